// port.h: what differs between compilers and machines.
//
// Owns the export macro, the bit-scan and byte-load helpers and the choice
// of the vector units at compile time: which of simd.h's levels this build
// has (STRH_HAVE_SSE2, STRH_HAVE_NEON, STRH_HAVE_AVX).  Everything here is
// plain arithmetic on integers: no Lua calls, no allocation, no state, and
// no choice made at run time (that is simd_detect's).  With STRH_PORTABLE
// defined, only standard C++ is used (no builtins, no intrinsics), which is
// the code that every compiler and machine can run; the test matrix builds
// it on every platform.

#ifndef STRH_PORT_H
#define STRH_PORT_H

#include <stddef.h>
#include <stdint.h>

// The one exported symbol, luaopen_strh, is declared with this.
#if defined(_WIN32)
#define STRH_EXPORT extern "C" __declspec(dllexport)
#else
#define STRH_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The GCC/Clang builtins, unless the portable build is asked for.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(STRH_PORTABLE)
#define STRH_HAVE_BUILTINS 1
#endif

// SSE2 windows on x86 (always there on x86-64), unless the portable build is asked for.
#if defined(__SSE2__) && !defined(STRH_PORTABLE)
#define STRH_HAVE_SSE2 1
#endif

// NEON windows on little-endian AArch64 (always there), unless the portable
// build is asked for.
#if defined(__aarch64__) && defined(__ARM_NEON) && defined(__BYTE_ORDER__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(STRH_PORTABLE)
#define STRH_HAVE_NEON 1
#endif

// The AVX2 and AVX-512 levels on x86-64, compiled by GCC and Clang outside
// Windows (where GCC cannot keep 32-byte spills aligned on the stack), unless
// the portable build is asked for.
#if defined(STRH_HAVE_SSE2) && defined(STRH_HAVE_BUILTINS) && defined(__x86_64__) && \
    !defined(_WIN32)
#define STRH_HAVE_AVX 1
#endif

// The sum of two lengths in *sum, or false when it does not fit a size_t
// (the same test on 32-bit and 64-bit machines).  Example on 32 bits:
// 0xFFFFFFF0 + 0x10 wraps to 0, below its first term: false.
inline bool port_addsize(size_t a, size_t b, size_t *sum) {
  *sum = a + b;
  return *sum >= a;
}

constexpr uint64_t PORT_ONES = 0x0101010101010101u;  // 0x01 in every byte

// The eight bytes at p as a word, p[0] in the lowest byte, on any byte
// order.  Compilers turn the shifts into one load (and a byte swap on a
// big-endian machine).
inline uint64_t port_load64(const char *p) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
  return uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24 |
         uint64_t{b[4]} << 32 | uint64_t{b[5]} << 40 | uint64_t{b[6]} << 48 | uint64_t{b[7]} << 56;
}

// The number of set bits of x, in halves, nibbles, then bytes summed by a
// multiply.  Example x = 0xF0F1: pairs 0xA0A1 (per 2 bits: 2,2,0,0,2,2,0,1),
// nibbles 0x4041, bytes 0x0401, and the multiply adds the bytes into the top
// one: 4 + 1 = 5.  (The builtin would call libgcc on a machine without a
// popcount instruction.)
inline unsigned port_popcount64(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * PORT_ONES) >> 56);
}

// The index of the lowest set bit of x (x is not 0).  Portably: x ^ (x - 1)
// sets the bits up to and including that bit, and multiplying by a de Bruijn
// sequence leaves a pattern in the top six bits that differs for each
// count.  Example x = 0b1000 (bit 3): x ^ (x - 1) = 0b1111 = 15, and
// (15 * 0x03F79D71B4CB0A89) >> 58 = 14 (mod 2^64), and entry 14 of the table
// is 3.
inline unsigned port_ctz64(uint64_t x) {
#if defined(STRH_HAVE_BUILTINS)
  return static_cast<unsigned>(__builtin_ctzll(x));
#else
  static constexpr unsigned char index[64] = {
      0,  47, 1,  56, 48, 27, 2,  60, 57, 49, 41, 37, 28, 16, 3,  61,
      54, 58, 35, 52, 50, 42, 21, 44, 38, 32, 29, 23, 17, 11, 4,  62,
      46, 55, 26, 59, 40, 36, 15, 53, 34, 51, 20, 43, 31, 22, 10, 45,
      25, 39, 14, 33, 19, 30, 9,  24, 13, 18, 8,  12, 7,  6,  5,  63};
  return index[((x ^ (x - 1)) * 0x03F79D71B4CB0A89u) >> 58];
#endif
}

// The index of the highest set bit of x (x is not 0).  Portably: smear the
// bit down over all lower bits, then count them.  Example x = 0b10100: the
// smear gives 0b11111, whose popcount 5 less one is 4.
inline unsigned port_highbit64(uint64_t x) {
#if defined(STRH_HAVE_BUILTINS)
  return 63 - static_cast<unsigned>(__builtin_clzll(x));
#else
  x |= x >> 1;
  x |= x >> 2;
  x |= x >> 4;
  x |= x >> 8;
  x |= x >> 16;
  x |= x >> 32;
  return port_popcount64(x) - 1;
#endif
}

#endif
