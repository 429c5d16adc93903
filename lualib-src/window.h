// window.h: 64-byte windows of a record string, classified at once.
//
// Owns the byte classes of a window (one bit a byte: bit i for w[i]), the
// layout of plain records in it (fields of digits joined by "=" and the
// separator), reading those records' numbers in place, and passing over
// records whose key cannot be one sought.  A window is always 64 readable
// bytes of the input.  No Lua calls, no allocation, no state: what does not
// fit the plain form is left to the caller's general reader, and every
// error is the caller's to raise.  The vector unit sits behind
// win_bytemask and win_classify: SSE2 where there is one, and plain 64-bit
// words everywhere.

#ifndef STRH_WINDOW_H
#define STRH_WINDOW_H

#include "numeral.h"
#include "port.h"

#if defined(STRH_HAVE_SSE2)
#include <emmintrin.h>
#endif

constexpr int WIN_SIZE = 64;     // bytes classified at once
constexpr int WIN_RECORDS = 16;  // records that fit in a window ("1=2," has 4 bytes)
constexpr int WIN_KEYTEXTS = 16;  // keys sought by text at most

// The byte classes of a window.
struct win_classes {
  uint64_t digit;  // '0' to '9'
  uint64_t eq;     // '='
  uint64_t sep;    // the separator
};

#if defined(STRH_HAVE_SSE2)
// The bytes of the 16 at w + 16 * part for which test holds, as bits
// 16 * part to 16 * part + 15.
inline uint64_t win_movemask(__m128i test, int part) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(test))) << (16 * part);
}
#else
// The top bit of each byte of x (0x80 or 0) gathered into bits 0 to 7, byte
// 0's in bit 0.  Shifted to bits 0, 8, ..., 56, the multiply moves byte i's
// bit to bit 56 + i; no two partial products meet, so nothing carries.
// Example x = 0x0000000000800080 (bytes 0 and 2): x >> 7 = 0x10001, times
// 0x0102040810204080 has bits 56 and 58 in its top byte: 0b101.
inline uint64_t win_gather8(uint64_t x) {
  return ((x >> 7) * 0x0102040810204080u) >> 56;
}

// The top bit set in each zero byte of x, exactly: the low seven bits plus
// 0x7F reach the top bit unless they are all 0, and or-ing x adds its own
// top bit.  Example x = 0x00000000000A0100: per byte (0x00, 0x01, 0x0A, 0,
// ...): +0x7F gives 0x7F, 0x80, 0x89; or x: 0x7F, 0x81, 0x8B; the complement's
// top bits mark bytes 0 and 3 to 7.
inline uint64_t win_zerobytes(uint64_t x) {
  const uint64_t low7 = 0x7F * PORT_ONES;
  return ~(((x & low7) + low7) | x) & (0x80 * PORT_ONES);
}

// The top bit set in each byte of x that is below 10, exactly, as above with
// 0x76 (0x80 - 10).  Example bytes 0x09, 0x0A: 0x09 + 0x76 = 0x7F (kept),
// 0x0A + 0x76 = 0x80 (dropped).
inline uint64_t win_below10(uint64_t x) {
  const uint64_t low7 = 0x7F * PORT_ONES;
  return ~(((x & low7) + 0x76 * PORT_ONES) | x) & (0x80 * PORT_ONES);
}
#endif

// A mask of the bytes of the window at w that equal b.
inline uint64_t win_bytemask(const char *w, char b) {
  uint64_t m = 0;
#if defined(STRH_HAVE_SSE2)
  const __m128i v = _mm_set1_epi8(b);
  for (int part = 0; part < WIN_SIZE / 16; part++)
    m |= win_movemask(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + 16 * part)), v), part);
#else
  const uint64_t pattern = static_cast<unsigned char>(b) * PORT_ONES;
  for (int i = 0; i < WIN_SIZE / 8; i++)
    m |= win_gather8(win_zerobytes(port_load64(w + 8 * i) ^ pattern)) << (8 * i);
#endif
  return m;
}

// Classify the 64 bytes at w.
inline win_classes win_classify(const char *w, char sep) {
  win_classes c = {0, 0, 0};
#if defined(STRH_HAVE_SSE2)
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  const __m128i eq = _mm_set1_epi8('='), sp = _mm_set1_epi8(sep);
  for (int part = 0; part < WIN_SIZE / 16; part++) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + 16 * part));
    const __m128i d = _mm_sub_epi8(v, zero);
    c.digit |= win_movemask(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d), part);
    c.eq |= win_movemask(_mm_cmpeq_epi8(v, eq), part);
    c.sep |= win_movemask(_mm_cmpeq_epi8(v, sp), part);
  }
#else
  const uint64_t zeros = '0' * PORT_ONES, eqs = '=' * PORT_ONES;
  const uint64_t seps = static_cast<unsigned char>(sep) * PORT_ONES;
  for (int i = 0; i < WIN_SIZE / 8; i++) {
    uint64_t x = port_load64(w + 8 * i);
    c.digit |= win_gather8(win_below10(x ^ zeros)) << (8 * i);
    c.eq |= win_gather8(win_zerobytes(x ^ eqs)) << (8 * i);
    c.sep |= win_gather8(win_zerobytes(x ^ seps)) << (8 * i);
  }
#endif
  return c;
}

// Bit i of the result: the parity of bits 0 to i of x.  Each step doubles
// the span that a bit has summed.  Example x = 0b00000101 (low byte):
// 0b00001111, 0b00110011, 0b00000011, then unchanged: bits 0 and 1 follow an
// odd number of set bits.
inline uint64_t win_prefixparity(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// For each bit of from (a byte that is no delimiter), the next delimiter
// after it: the carry of the addition runs over the bytes between.  Example
// delim = 0b100100, from = 0b001000: ~delim ends in 0b011011, plus from gives
// 0b100011 (the carry ran from bit 3 to bit 5), and with delim 0b100000.
inline uint64_t win_nextdelim(uint64_t delim, uint64_t from) {
  return (~delim + from) & delim;
}

// The bits of mask below the lowest bit of bad (all of mask when bad is 0).
// Example mask = 0b1011, bad = 0b0100: bad & -bad = 0b0100, less one 0b0011,
// and with mask 0b0011.
inline uint64_t win_before(uint64_t mask, uint64_t bad) {
  return bad == 0 ? mask : mask & ((bad & (0 - bad)) - 1);
}

// The layout of a window as plain records.
struct win_layout {
  uint64_t bad;  // bytes that break the form; the lowest one ends the plain records
  uint64_t eq1;  // the "=" after each record's first key
  uint64_t eq2;  // the "=" after its second key (double-key records)
};

// Where the window's bytes stop forming plain records: a byte other than a
// digit, "=" and the separator; an empty field (a delimiter at byte 0 or
// after another); a run of more than 16 digits; a delimiter out of the
// order "=", separator (or "=", "=", separator).  Each bad bit lies where
// the form breaks, so a record whose separator comes before the lowest bad
// bit is plain.  The run of digits: after and-ing x >> 1, >> 2, >> 4 and
// >> 8, bit i says that bytes i to i + 15 are digits, and one more >> 1
// makes that 17 bytes.  Example "12=7,": digit 0b01011, eq 0b00100, sep
// 0b10000; the separator's next delimiter is beyond the window, the "="'s
// next is the separator, so bad is 0 and eq1 = 0b00100.
inline win_layout win_layout_of(const win_classes &c, int depth) {
  win_layout lo;
  uint64_t delim = c.eq | c.sep;
  uint64_t run = c.digit;
  run &= run >> 1;
  run &= run >> 2;
  run &= run >> 4;
  run &= run >> 8;
  run &= run >> 1;
  lo.bad = ~(c.digit | delim) | (delim & ((delim << 1) | 1)) | run;
  uint64_t first = delim & (0 - delim);  // the first delimiter must be a first "="
  if (depth == 1) {
    lo.eq1 = c.eq;
    lo.eq2 = 0;
    lo.bad |= (win_nextdelim(delim, c.sep << 1) & ~c.eq) |
              (win_nextdelim(delim, c.eq << 1) & ~c.sep) | (first & ~c.eq);
  } else {
    uint64_t odd = win_prefixparity(c.eq);  // the first, third ... "=" ends a first key
    lo.eq1 = c.eq & odd;
    lo.eq2 = c.eq & ~odd;
    lo.bad |= (win_nextdelim(delim, c.sep << 1) & ~lo.eq1) |
              (win_nextdelim(delim, lo.eq1 << 1) & ~lo.eq2) |
              (win_nextdelim(delim, lo.eq2 << 1) & ~c.sep) | (first & ~lo.eq1);
  }
  return lo;
}

// The value of the n digits (1 to 8) that end just before w[stop], inside
// the window w: loaded so that they fill the top bytes of a word, the rest
// masked to zero digits.  Example "...=4217," with stop at the ",": the word
// holds the eight bytes before it, "4217" in its top four; xor 0x30 makes
// them 4, 2, 1, 7, the mask clears the lower four, and num_eight reads
// "00004217" as 4217.
inline lua_Integer win_lastdigits(const char *w, unsigned stop, unsigned n) {
  uint64_t x = stop >= 8 ? port_load64(w + stop - 8) : port_load64(w) << (8 * (8 - stop));
  x = (x ^ (0x30 * PORT_ONES)) & (~uint64_t{0} << (8 * (8 - n)));
  return num_eight(x);
}

// The value of the n digits (1 to 16) at w[off], inside the window w.
inline lua_Integer win_fieldvalue(const char *w, unsigned off, unsigned n) {
  if (n <= 8)
    return win_lastdigits(w, off + n, n);
  return win_lastdigits(w, off + n - 8, n - 8) * 100000000 + win_lastdigits(w, off + n, 8);
}

// One plain record of a window: its keys, where its value's digits are,
// and its separator.
struct win_record {
  lua_Integer key1, key2;  // key2 is 0 for single-key records
  unsigned voff, vlen;     // the value's digits
  unsigned stop;           // the separator that ends it
};

// Read the plain records at the start of the window w into out (room for
// WIN_RECORDS): fields of 1 to 16 digits, keys and value joined by "=",
// each record ended by the separator inside the window.  Returns how many.
inline int win_records(const char *w, char sep, int depth, win_record *out) {
  win_classes c = win_classify(w, sep);
  win_layout lo = win_layout_of(c, depth);
  uint64_t seps = win_before(c.sep, lo.bad);
  uint64_t eq1 = lo.eq1, eq2 = lo.eq2;  // in step with seps: one each a record
  unsigned start = 0;
  int count = 0;
  while (seps != 0 && count < WIN_RECORDS) {
    unsigned stop = port_ctz64(seps);
    unsigned e1 = port_ctz64(eq1);
    unsigned last = e1;  // the "=" before the value
    seps &= seps - 1;
    eq1 &= eq1 - 1;
    win_record *r = &out[count];
    r->key1 = win_fieldvalue(w, start, e1 - start);
    r->key2 = 0;
    if (depth == 2) {
      last = port_ctz64(eq2);
      eq2 &= eq2 - 1;
      r->key2 = win_fieldvalue(w, e1 + 1, last - e1 - 1);
    }
    r->voff = last + 1;
    r->vlen = stop - last - 1;
    r->stop = stop;
    start = stop + 1;
    count++;
  }
  return count;
}

// The decimal texts of the keys sought (for double-key records, of the
// second keys), so that records whose key text is none of them can be
// passed over without being read one by one.  count is -1 when there are
// too many.
struct win_keytexts {
  int count;
  unsigned char len[WIN_KEYTEXTS];
  char text[WIN_KEYTEXTS][NUM_RECORD_MAX];
};

// Note a key sought.  A negative key has a sign, which no plain record
// has, so it needs no text.
inline void win_keytext_add(win_keytexts *kt, lua_Integer key) {
  if (key < 0 || kt->count < 0)
    return;
  if (kt->count == WIN_KEYTEXTS) {
    kt->count = -1;
    return;
  }
  kt->len[kt->count] = static_cast<unsigned char>(num_format(kt->text[kt->count], &key, 1));
  kt->count++;
}

// The bytes of plain records at the start of the window w that can be
// passed over: all are well formed, and none has a key (the second key of
// double-key records) whose text is one of kt's.  A key with a leading zero
// ends the run, since its value is not its text.  0 when the first record
// is not of that kind: the caller then reads it.  A key text of length n
// starting at byte i ends where an "=" stands at i + n, so ends >> n marks
// the starts of keys n bytes long; and-ed with the bytes equal to the
// text's first byte (and its second, shifted by one) it leaves the
// candidates, which are then compared in full.
inline size_t win_skip(const char *w, char sep, int depth, const win_keytexts *kt) {
  win_classes c = win_classify(w, sep);
  win_layout lo = win_layout_of(c, depth);
  uint64_t starts = 1 | (c.sep << 1);  // the first byte of each record
  uint64_t keys = depth == 1 ? starts : lo.eq1 << 1;
  uint64_t ends = depth == 1 ? c.eq : lo.eq2;
  lo.bad |= (starts | keys) & win_bytemask(w, '0') & (c.digit >> 1);
  uint64_t seps = win_before(c.sep, lo.bad);
  if (seps == 0)
    return 0;
  unsigned last = port_highbit64(seps);
  uint64_t region = last == 63 ? ~uint64_t{0} : (uint64_t{2} << last) - 1;
  uint64_t cand = 0;  // keys of a sought length that begin with its first two bytes
  for (int j = 0; j < kt->count; j++) {
    uint64_t m = (ends >> kt->len[j]) & win_bytemask(w, kt->text[j][0]);
    if (kt->len[j] > 1)
      m &= win_bytemask(w, kt->text[j][1]) >> 1;
    cand |= m;
  }
  cand &= keys & region;
  for (; cand != 0; cand &= cand - 1) {
    unsigned i = port_ctz64(cand);
    for (int j = 0; j < kt->count; j++) {
      unsigned stop = i + kt->len[j];  // where the key text would end
      if (stop < WIN_SIZE && ((ends >> stop) & 1) != 0 && memcmp(w + i, kt->text[j], kt->len[j]) == 0) {
        uint64_t before = c.sep & ((uint64_t{1} << i) - 1);  // the record starts after these
        return before == 0 ? 0 : port_highbit64(before) + 1;
      }
    }
  }
  return last + 1;
}

// The separators of the window w that end fields by the field scan: with a
// separator other than NUL, those before the first NUL byte.
inline uint64_t win_fieldstops(const char *w, char sep) {
  uint64_t seps = win_bytemask(w, sep);
  return sep == '\0' ? seps : win_before(seps, win_bytemask(w, '\0'));
}

// The number of separators in the window w.
inline unsigned win_count(const char *w, char sep) {
  return port_popcount64(win_bytemask(w, sep));
}

#endif
