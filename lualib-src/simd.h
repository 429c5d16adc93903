// simd.h: the vector units that classify a 64-byte window, and the choice
// among them at load time.
//
// Owns the level traits: each holds a window's 64 bytes as loaded once
// (block) and answers, as a 64-bit mask with bit i for byte i, which bytes
// equal a given byte and which are digits.  The code that reads windows
// (window.h) and the seven functions are written once as templates over
// these traits, and each level has its own instantiation of them; at the
// AVX levels simd_code compiles it for the level's instruction set, so
// that the file as a whole stays baseline code and the choice is made at
// run time:
//   SIMD_PORTABLE  plain 64-bit words, on every machine (port.h's helpers)
//   SIMD_SSE2      x86: four 16-byte registers (the x86-64 baseline)
//   SIMD_AVX2      x86-64: two 32-byte registers (with BMI1, BMI2 and PCLMUL,
//                  which every AVX2 processor has: shifts by a variable count
//                  in one step, and carry-less multiplication)
//   SIMD_AVX512    x86-64: one 64-byte register and mask registers (AVX-512BW)
//   SIMD_NEON      little-endian AArch64: four 16-byte registers (its baseline);
//                  on such a machine the levels are portable and neon
// Which levels a build has is port.h's choice (STRH_HAVE_SSE2, _NEON,
// _AVX).  simd_detect asks the CPU (cpuid: every feature that a level's
// code may hold) and the operating system (xgetbv: whether it saves the
// YMM and ZMM registers) once, from luaopen_strh; on AArch64 there is
// nothing to ask.  No Lua calls and no state: the chosen level is the
// caller's to keep.  The traits of the baseline levels (portable, SSE2,
// NEON) are always inlined: their code has no target function that
// inlines everything (flatten), and the compiler's limit on the growth of
// this unit would otherwise leave some masks to a call each, as it did in
// the readers of toarray and tonummap.

#ifndef STRH_SIMD_H
#define STRH_SIMD_H

#include <stdint.h>

#include "port.h"

#if defined(STRH_HAVE_SSE2)
#include <emmintrin.h>
#endif

#if defined(STRH_HAVE_NEON)
#include <arm_neon.h>
#endif

#if defined(STRH_HAVE_AVX)
#include <cpuid.h>
#include <immintrin.h>
#endif

// The levels of this machine, in order: a higher one may run wherever the
// CPU has it.  The names that STRH_SIMD takes, indexed by level.
#if defined(STRH_HAVE_NEON)
enum simd_level { SIMD_PORTABLE = 0, SIMD_NEON = 1 };
constexpr const char *SIMD_NAMES[] = {"portable", "neon"};
#else
enum simd_level { SIMD_PORTABLE = 0, SIMD_SSE2 = 1, SIMD_AVX2 = 2, SIMD_AVX512 = 3 };
constexpr const char *SIMD_NAMES[] = {"portable", "sse2", "avx2", "avx512"};
#endif
constexpr int SIMD_LEVELS = sizeof SIMD_NAMES / sizeof SIMD_NAMES[0];

// Plain 64-bit words: eight words of eight bytes each.
struct simd_portable {
  static constexpr bool CHEAP_PARITY = false;  // prefix_xor takes six shifts and six xors
  static constexpr bool KEYS_BY_LOADS = false;  // no keyends

  struct block {
    uint64_t w[8];
  };

  // The 64 bytes at p, into *b.
  [[gnu::always_inline]] static void load(const char *p, block *b) {
    for (int i = 0; i < 8; i++)
      b->w[i] = port_load64(p + 8 * i);
  }

  // The top bit of each byte of x (0x80 or 0) gathered into bits 0 to 7, byte
  // 0's in bit 0.  Shifted to bits 0, 8, ..., 56, the multiply moves byte i's
  // bit to bit 56 + i; no two partial products meet, so nothing carries.
  // Example x = 0x0000000000800080 (bytes 0 and 2): x >> 7 = 0x10001, times
  // 0x0102040810204080 has bits 56 and 58 in its top byte: 0b101.
  [[gnu::always_inline]] static uint64_t gather8(uint64_t x) {
    return ((x >> 7) * 0x0102040810204080u) >> 56;
  }

  // The top bit set in each zero byte of x, exactly: the low seven bits plus
  // 0x7F reach the top bit unless they are all 0, and or-ing x adds its own
  // top bit.  Example x = 0x00000000000A0100: per byte (0x00, 0x01, 0x0A, 0,
  // ...): +0x7F gives 0x7F, 0x80, 0x89; or x: 0x7F, 0x81, 0x8B; the
  // complement's top bits mark bytes 0 and 3 to 7.
  [[gnu::always_inline]] static uint64_t zerobytes(uint64_t x) {
    const uint64_t low7 = 0x7F * PORT_ONES;
    return ~(((x & low7) + low7) | x) & (0x80 * PORT_ONES);
  }

  // The top bit set in each byte of x that is below 10, exactly, as above
  // with 0x76 (0x80 - 10).  Example bytes 0x09, 0x0A: 0x09 + 0x76 = 0x7F
  // (kept), 0x0A + 0x76 = 0x80 (dropped).
  [[gnu::always_inline]] static uint64_t below10(uint64_t x) {
    const uint64_t low7 = 0x7F * PORT_ONES;
    return ~(((x & low7) + 0x76 * PORT_ONES) | x) & (0x80 * PORT_ONES);
  }

  // The bytes of b equal to c.
  [[gnu::always_inline]] static uint64_t eq(const block &b, char c) {
    const uint64_t pattern = static_cast<unsigned char>(c) * PORT_ONES;
    uint64_t m = 0;
    for (int i = 0; i < 8; i++)
      m |= gather8(zerobytes(b.w[i] ^ pattern)) << (8 * i);
    return m;
  }

  // The bytes of b from '0' to '9'.
  [[gnu::always_inline]] static uint64_t digit(const block &b) {
    uint64_t m = 0;
    for (int i = 0; i < 8; i++)
      m |= gather8(below10(b.w[i] ^ ('0' * PORT_ONES))) << (8 * i);
    return m;
  }

  // Bit i of the result: the parity of bits 0 to i of x.  Each step doubles
  // the span that a bit has summed.  Example x = 0b00000101 (low byte):
  // 0b00001111, 0b00110011, 0b00000011, then unchanged: bits 0 and 1 follow
  // an odd number of set bits.
  [[gnu::always_inline]] static uint64_t prefix_xor(uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
  }
};

#if defined(STRH_HAVE_SSE2)
// SSE2: four registers of 16 bytes.
struct simd_sse2 {
  static constexpr bool CHEAP_PARITY = false;  // prefix_xor takes six shifts and six xors
  static constexpr bool KEYS_BY_LOADS = true;   // keyends: one mask for two byte tests

  struct block {
    __m128i v[4];
  };

  // The 64 bytes at p, into *b: all four loaded before any is stored, since
  // a store through a vector type may alias the input for the compiler.
  [[gnu::always_inline]] static void load(const char *p, block *b) {
    const __m128i *q = reinterpret_cast<const __m128i *>(p);
    const __m128i v0 = _mm_loadu_si128(q), v1 = _mm_loadu_si128(q + 1);
    const __m128i v2 = _mm_loadu_si128(q + 2), v3 = _mm_loadu_si128(q + 3);
    b->v[0] = v0;
    b->v[1] = v1;
    b->v[2] = v2;
    b->v[3] = v3;
  }

  // The four byte tests gathered into one mask, 16 bits each.
  [[gnu::always_inline]] static uint64_t gather(__m128i t0, __m128i t1, __m128i t2, __m128i t3) {
    const uint32_t lo = static_cast<uint32_t>(_mm_movemask_epi8(t0)) |
                        static_cast<uint32_t>(_mm_movemask_epi8(t1)) << 16;
    const uint32_t hi = static_cast<uint32_t>(_mm_movemask_epi8(t2)) |
                        static_cast<uint32_t>(_mm_movemask_epi8(t3)) << 16;
    return uint64_t{lo} | uint64_t{hi} << 32;
  }

  // The bytes of b equal to c.
  [[gnu::always_inline]] static uint64_t eq(const block &b, char c) {
    const __m128i v = _mm_set1_epi8(c);
    return gather(_mm_cmpeq_epi8(b.v[0], v), _mm_cmpeq_epi8(b.v[1], v), _mm_cmpeq_epi8(b.v[2], v),
                  _mm_cmpeq_epi8(b.v[3], v));
  }

  // Whether each byte of v is from '0' to '9': adding 0x46 (wrapping) moves
  // '0' to '9' onto 0x76 to 0x7F, the ten greatest signed bytes, and every
  // other byte below them.  Example '7' (0x37) + 0x46 = 0x7D > 0x75, kept;
  // ':' (0x3A) gives 0x80 (-128), '/' (0x2F) gives 0x75: not kept.
  [[gnu::always_inline]] static __m128i isdigit(__m128i v) {
    return _mm_cmpgt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x46)), _mm_set1_epi8(0x75));
  }

  // The bytes of b from '0' to '9'.
  [[gnu::always_inline]] static uint64_t digit(const block &b) {
    return gather(isdigit(b.v[0]), isdigit(b.v[1]), isdigit(b.v[2]), isdigit(b.v[3]));
  }

  // The bytes w[i] of a window with last at w[i - 1] and first at w[i - n]
  // (n from 1 to 63, the n bytes before w readable): both tests on bytes
  // loaded from before w, joined before they are gathered, so that a key
  // text's two ends cost one mask, not two masks and their shifts.
  // Example n = 4, first '1', last '5': bit i is set where w[i - 4] is '1'
  // and w[i - 1] is '5', as at the "=" of "1005=".
  [[gnu::always_inline]] static uint64_t keyends(const char *w, unsigned n, char first, char last) {
    const __m128i f = _mm_set1_epi8(first), l = _mm_set1_epi8(last);
    return gather(ends16(w - 1, w - n, l, f), ends16(w + 15, w + 16 - n, l, f),
                  ends16(w + 31, w + 32 - n, l, f), ends16(w + 47, w + 48 - n, l, f));
  }

  // Of keyends: the 16 bytes at a equal to l where those at b equal f.
  [[gnu::always_inline]] static __m128i ends16(const char *a, const char *b, __m128i l, __m128i f) {
    return _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(a)), l),
                         _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(b)), f));
  }

  // The prefix parity of x, as simd_portable::prefix_xor.
  [[gnu::always_inline]] static uint64_t prefix_xor(uint64_t x) {
    return simd_portable::prefix_xor(x);
  }
};
#endif

#if defined(STRH_HAVE_NEON)
// NEON: four registers of 16 bytes.
struct simd_neon {
  static constexpr bool CHEAP_PARITY = false;  // prefix_xor takes six shifts and six xors
  static constexpr bool KEYS_BY_LOADS = false;  // no keyends

  struct block {
    uint8x16_t v[4];
  };

  // The 64 bytes at p, into *b.
  [[gnu::always_inline]] static void load(const char *p, block *b) {
    const uint8_t *q = reinterpret_cast<const uint8_t *>(p);
    for (int i = 0; i < 4; i++)
      b->v[i] = vld1q_u8(q + 16 * i);
  }

  // The four byte tests (bytes of 0xFF or 0) gathered into one mask, 16
  // bits each.  NEON has no movemask: each byte keeps the bit of its place
  // in its group of eight (0x01 to 0x80), and three rounds of pairwise adds
  // sum each group into one byte, group k into byte k.  Example: tests true
  // at bytes 0, 2 and 9 of t0 only: the and leaves 0x01, 0x04 and 0x02
  // there; the first round gives bytes 0x01, 0x04, 0, 0, 0x02, ...; the
  // second 0x05, 0, 0x02, ...; the third 0x05, 0x02: mask 0x0205.
  [[gnu::always_inline]] static uint64_t gather(uint8x16_t t0, uint8x16_t t1, uint8x16_t t2, uint8x16_t t3) {
    static constexpr uint8_t places[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                           1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t bits = vld1q_u8(places);
    const uint8x16_t s0 = vpaddq_u8(vandq_u8(t0, bits), vandq_u8(t1, bits));
    const uint8x16_t s1 = vpaddq_u8(vandq_u8(t2, bits), vandq_u8(t3, bits));
    const uint8x16_t s = vpaddq_u8(s0, s1);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(s, s)), 0);
  }

  // The bytes of b equal to c.
  [[gnu::always_inline]] static uint64_t eq(const block &b, char c) {
    const uint8x16_t v = vdupq_n_u8(static_cast<uint8_t>(c));
    return gather(vceqq_u8(b.v[0], v), vceqq_u8(b.v[1], v), vceqq_u8(b.v[2], v),
                  vceqq_u8(b.v[3], v));
  }

  // Whether each byte of v is from '0' to '9': v - '0' as unsigned bytes is
  // at most 9.
  [[gnu::always_inline]] static uint8x16_t isdigit(uint8x16_t v) {
    return vcleq_u8(vsubq_u8(v, vdupq_n_u8('0')), vdupq_n_u8(9));
  }

  // The bytes of b from '0' to '9'.
  [[gnu::always_inline]] static uint64_t digit(const block &b) {
    return gather(isdigit(b.v[0]), isdigit(b.v[1]), isdigit(b.v[2]), isdigit(b.v[3]));
  }

  // The prefix parity of x, as simd_portable::prefix_xor (the carry-less
  // multiply is an extension that not every AArch64 processor has).
  [[gnu::always_inline]] static uint64_t prefix_xor(uint64_t x) {
    return simd_portable::prefix_xor(x);
  }
};
#endif

// The code of level V for the function f: f itself at a level that is the
// build's baseline code; at an AVX level a function compiled for the
// level's instruction set that runs f with every call it makes inlined
// (flatten), since a template compiled without that set cannot inline the
// level's masks.  fn is that code for a function of its own (the seven
// functions); apart is the same kept out of the function that calls it
// (noinline), for a loop over windows that only long inputs reach, so
// that the caller's code for short inputs keeps its registers.  The
// features that these target attributes let the compiler use are those
// that simd_detect asks for.
template <class V, auto f>
struct simd_code {
  static constexpr auto fn = f;
  static constexpr auto apart = f;
};

#if defined(STRH_HAVE_AVX)
// AVX2: two registers of 32 bytes.
struct simd_avx2 {
  static constexpr bool CHEAP_PARITY = true;  // prefix_xor is one carry-less multiplication
  static constexpr bool KEYS_BY_LOADS = false;  // no keyends

  struct block {
    __m256i v[2];
  };

  // The 64 bytes at p, into *b.
  __attribute__((target("avx2"))) static void load(const char *p, block *b) {
    b->v[0] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    b->v[1] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
  }

  // The two byte tests gathered into one mask, 32 bits each.
  __attribute__((target("avx2"))) static uint64_t gather(__m256i lo, __m256i hi) {
    return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(lo))} |
           uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32;
  }

  // The bytes of b equal to c.
  __attribute__((target("avx2"))) static uint64_t eq(const block &b, char c) {
    const __m256i v = _mm256_set1_epi8(c);
    return gather(_mm256_cmpeq_epi8(b.v[0], v), _mm256_cmpeq_epi8(b.v[1], v));
  }

  // Whether each byte of v is from '0' to '9', as simd_sse2::isdigit.
  __attribute__((target("avx2"))) static __m256i isdigit(__m256i v) {
    return _mm256_cmpgt_epi8(_mm256_add_epi8(v, _mm256_set1_epi8(0x46)), _mm256_set1_epi8(0x75));
  }

  // The bytes of b from '0' to '9'.
  __attribute__((target("avx2"))) static uint64_t digit(const block &b) {
    return gather(isdigit(b.v[0]), isdigit(b.v[1]));
  }

  // The prefix parity of x (simd_portable::prefix_xor) in one carry-less
  // multiplication by all ones: bit i of the product is the xor of bits 0
  // to i of x.  Example x = 0b101: 0b101 * 0b111... = 0b011 in the low bits.
  __attribute__((target("pclmul"))) static uint64_t prefix_xor(uint64_t x) {
    const __m128i p = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                           _mm_set1_epi8(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(p));
  }
};

// AVX-512BW: one register of 64 bytes; the tests give masks directly.
struct simd_avx512 {
  static constexpr bool CHEAP_PARITY = true;  // prefix_xor is one carry-less multiplication
  static constexpr bool KEYS_BY_LOADS = false;  // no keyends

  struct block {
    __m512i v;
  };

  // The 64 bytes at p, into *b.  (A block is never returned by value: code
  // compiled without the level's target would expect it elsewhere than in
  // a vector register, as it does when the compiler does not inline.)
  __attribute__((target("avx512bw"))) static void load(const char *p, block *b) {
    b->v = _mm512_loadu_si512(p);
  }

  // The bytes of b equal to c.
  __attribute__((target("avx512bw"))) static uint64_t eq(const block &b, char c) {
    return _mm512_cmpeq_epi8_mask(b.v, _mm512_set1_epi8(c));
  }

  // The bytes of b from '0' to '9': b - '0' as unsigned bytes is at most 9.
  __attribute__((target("avx512bw"))) static uint64_t digit(const block &b) {
    return _mm512_cmple_epu8_mask(_mm512_sub_epi8(b.v, _mm512_set1_epi8('0')),
                                  _mm512_set1_epi8(9));
  }

  // The prefix parity of x, as simd_avx2::prefix_xor.
  __attribute__((target("pclmul"))) static uint64_t prefix_xor(uint64_t x) {
    return simd_avx2::prefix_xor(x);
  }
};

// At the AVX2 level (SIMD_AVX2_ECX1, SIMD_AVX2_EBX7).
template <class R, class... A, R (*f)(A...)>
struct simd_code<simd_avx2, f> {
  __attribute__((target("avx2,bmi,bmi2,pclmul"), flatten)) static R fn(A... args) {
    return f(args...);
  }
  __attribute__((target("avx2,bmi,bmi2,pclmul"), flatten, noinline)) static R apart(A... args) {
    return f(args...);
  }
};

// At the AVX-512 level (SIMD_AVX512_ECX1, SIMD_AVX512_EBX7).
template <class R, class... A, R (*f)(A...)>
struct simd_code<simd_avx512, f> {
  __attribute__((target("avx512bw,bmi,bmi2,pclmul"), flatten)) static R fn(A... args) {
    return f(args...);
  }
  __attribute__((target("avx512bw,bmi,bmi2,pclmul"), flatten, noinline)) static R apart(
      A... args) {
    return f(args...);
  }
};

// What the CPU and the operating system report of themselves: CPUID leaf 1's
// ECX, leaf 7's (subleaf 0) EBX, and XCR0, the register state that the
// system saves (bit 1 XMM, bit 2 YMM, bits 5 to 7 the AVX-512 mask and ZMM
// registers).
struct simd_cpu {
  uint32_t ecx1, ebx7;
  uint64_t xcr0;
};

// The features that each AVX level's code may hold: all that its target
// attribute lets GCC or Clang use, not only those it asks for by name.
// "avx2,bmi,bmi2,pclmul" (AVX2): AVX and all that it implies (SSE3, SSSE3,
// SSE4.1, SSE4.2 with its CRC32, and POPCNT, which GCC emits for
// port_popcount64), PCLMUL, BMI1, BMI2, AVX2; and OSXSAVE, without which
// xgetbv faults.  "avx512bw,bmi,bmi2,pclmul" (AVX-512) adds AVX-512F,
// AVX-512BW, and FMA and F16C, which Clang's avx512f implies (GCC emits a
// VEX-encoded vfmadd132sd, an FMA instruction, for tonummap's fractions).
constexpr uint32_t SIMD_AVX2_ECX1 = bit_SSE3 | bit_PCLMUL | bit_SSSE3 | bit_SSE4_1 | bit_SSE4_2 |
                                    bit_POPCNT | bit_OSXSAVE | bit_AVX;
constexpr uint32_t SIMD_AVX2_EBX7 = bit_BMI | bit_AVX2 | bit_BMI2;
constexpr uint64_t SIMD_AVX2_XCR0 = 0x6;
constexpr uint32_t SIMD_AVX512_ECX1 = SIMD_AVX2_ECX1 | bit_FMA | bit_F16C;
constexpr uint32_t SIMD_AVX512_EBX7 = SIMD_AVX2_EBX7 | bit_AVX512F | bit_AVX512BW;
constexpr uint64_t SIMD_AVX512_XCR0 = 0xE6;

// Whether cpu has every feature of the masks.
inline bool simd_has(const simd_cpu &cpu, uint32_t ecx1, uint32_t ebx7, uint64_t xcr0) {
  return (cpu.ecx1 & ecx1) == ecx1 && (cpu.ebx7 & ebx7) == ebx7 && (cpu.xcr0 & xcr0) == xcr0;
}

// The best level that a CPU with these features allows.
inline simd_level simd_level_of(const simd_cpu &cpu) {
  if (simd_has(cpu, SIMD_AVX512_ECX1, SIMD_AVX512_EBX7, SIMD_AVX512_XCR0))
    return SIMD_AVX512;
  if (simd_has(cpu, SIMD_AVX2_ECX1, SIMD_AVX2_EBX7, SIMD_AVX2_XCR0))
    return SIMD_AVX2;
  return SIMD_SSE2;
}

// The operating system's register state (XCR0), where OSXSAVE says that
// xgetbv may be asked.
inline uint64_t simd_xcr0() {
  uint32_t lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return uint64_t{lo} | uint64_t{hi} << 32;
}

// What this CPU and its operating system report (a leaf that the CPU does
// not have reports nothing).
inline simd_cpu simd_ask() {
  simd_cpu cpu = {0, 0, 0};
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d))
    cpu.ecx1 = c;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
    cpu.ebx7 = b;
  if ((cpu.ecx1 & bit_OSXSAVE) != 0)
    cpu.xcr0 = simd_xcr0();
  return cpu;
}
#endif

// The best level that this build, the CPU and the operating system allow.
inline simd_level simd_detect() {
#if defined(STRH_HAVE_AVX)
  return simd_level_of(simd_ask());
#elif defined(STRH_HAVE_SSE2)
  return SIMD_SSE2;
#elif defined(STRH_HAVE_NEON)
  return SIMD_NEON;
#else
  return SIMD_PORTABLE;
#endif
}

// The level to use: the one named by want (STRH_SIMD) when it is not above
// best, else best (also for a null or unknown name).
inline simd_level simd_choose(const char *want, simd_level best) {
  if (want == nullptr)
    return best;
  for (int i = SIMD_PORTABLE; i < SIMD_LEVELS; i++) {
    const char *n = SIMD_NAMES[i];
    int k = 0;
    while (n[k] != '\0' && want[k] == n[k])
      k++;
    if (n[k] == '\0' && want[k] == '\0')
      return i <= best ? static_cast<simd_level>(i) : best;
  }
  return best;
}

#endif
