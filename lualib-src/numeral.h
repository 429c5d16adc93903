// numeral.h: integer and number texts read and written in place.
//
// Owns the short cuts that read the numerals whose value is certain without
// the host (plain decimals, short decimal fractions) and the formatting of
// records.  Every text it does not read with certainty it leaves to the
// caller, which asks the host.  Pure arithmetic on bytes: no Lua calls, no
// allocation, no state.

#ifndef STRH_NUMERAL_H
#define STRH_NUMERAL_H

extern "C" {
#include <lua.h>
}

#include <float.h>
#include <stdint.h>
#include <string.h>

#include <charconv>

constexpr size_t NUM_RECORD_MAX = 64;  // "k1=k2=v" of three 64-bit integers, and more
constexpr size_t NUM_DECIMAL_MAX = 18;  // digits of a decimal that always fits a lua_Integer

// Whether plain decimal numerals can be read in place in fields joined by
// sep: not when the separator itself could be part of one.
inline bool num_inplace(char sep) {
  return !(sep >= '0' && sep <= '9') && sep != '+' && sep != '-';
}

// Read a plain decimal integer at p: an optional sign and 1 to 18 digits.
// Returns the byte after the digits, or null for any other text.  Such a
// numeral always fits in a lua_Integer, and the host reads it the same way.
// The scan reads at most one digit more than it accepts (so that a long
// run of digits costs no more than a short one) and stops at the string's
// terminating NUL at the latest.
inline const char *num_decimal(const char *p, lua_Integer *v) {
  bool neg = *p == '-';
  if (neg || *p == '+')
    p++;
  lua_Unsigned a = 0;
  size_t n = 0;
  while (n <= NUM_DECIMAL_MAX && static_cast<unsigned char>(*p - '0') < 10) {
    a = a * 10 + static_cast<lua_Unsigned>(*p - '0');
    p++;
    n++;
  }
  if (n == 0 || n > NUM_DECIMAL_MAX)
    return nullptr;
  *v = neg ? -static_cast<lua_Integer>(a) : static_cast<lua_Integer>(a);
  return p;
}

// The value of eight decimal digits, the first (most significant) in the
// lowest byte, each given by its text ('0' to '9') or by a zero byte (a
// leading zero): the low four bits of a byte are its digit.  Pairs, then
// quads, then all eight, a mask and one multiplication each (the well-known
// SWAR digit parse, as published by Wojciech Mula and Daniel Lemire); no
// sum of a step reaches the next lane, so nothing carries between them.
// Example "\0\0\0\0" "4217" (the four digits in the top bytes):
//   & 0x0F.. gives the bytes 0, 0, 0, 0, 4, 2, 1, 7;
//   times 0xA01, >> 8: byte i holds 10 * digit i + digit i + 1: the even
//   bytes hold the pairs 0, 0, 42, 17;
//   their 16-bit lanes times 0x640001 (100 << 16 | 1), >> 16: the even
//   lanes hold the quads 0 and 4217;
//   their 32-bit halves times 10000 << 32 | 1, >> 32: 0 * 10000 + 4217.
inline lua_Integer num_eight(uint64_t x) {
  x = ((x & 0x0F0F0F0F0F0F0F0Fu) * 0xA01) >> 8;
  x = ((x & 0x00FF00FF00FF00FFu) * 0x640001) >> 16;
  x = ((x & 0x0000FFFF0000FFFFu) * 0x271000000001u) >> 32;
  return static_cast<lua_Integer>(x);
}

// The float-or-integer rule: a field is read as a float when a '.' stands
// anywhere but in its last byte.
inline bool num_isdouble(const char *start, size_t len) {
  return len > 1 && memchr(start, '.', len - 1) != nullptr;
}

// Whether a double division rounds once, to double: not where the machine
// divides in a wider format (the x87 unit of 32-bit x86 without SSE2 math),
// whose result rounded again to double can miss the correctly rounded one.
constexpr bool NUM_EXACT_DIVISION = FLT_EVAL_METHOD == 0;

// The powers of ten 10^0 to 10^15, by exponent, all exact doubles: a short
// fraction's divisor.
constexpr double NUM_TENS[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Read a short decimal fraction: an optional sign, digits, ".", digits,
// with 1 to 15 digits in all.  Its digits as an integer and the power of
// ten are both exact doubles, so their quotient is the correctly rounded
// value that the host's strtod gives too, on a machine whose division
// rounds once.  False for any other text, and always where it does not.
inline bool num_fraction(const char *p, size_t len, lua_Number *n) {
  if (!NUM_EXACT_DIVISION)
    return false;
  const char *end = p + len;
  bool neg = p < end && *p == '-';
  if (p < end && (neg || *p == '+'))
    p++;
  uint64_t digits = 0;
  int count = 0, frac = -1;  // frac: digits after the "." (-1 before it)
  for (; p < end; p++) {
    if (*p == '.' && frac < 0) {
      frac = 0;
    } else if (static_cast<unsigned char>(*p - '0') < 10 && count < 15) {
      digits = digits * 10 + static_cast<uint64_t>(*p - '0');
      count++;
      if (frac >= 0)
        frac++;
    } else {
      return false;
    }
  }
  if (count == 0 || frac < 0)
    return false;
  double v = static_cast<double>(digits) / NUM_TENS[frac];
  *n = neg ? -v : v;
  return true;
}

// The table key of a key number that is no integer: truncated toward zero;
// false when that lies outside the integer range.
inline bool num_floatkey(lua_Number n, lua_Integer *key) {
  const lua_Number two63 = 9223372036854775808.0;  // exact as a double
  if (!(n >= -two63 && n < two63))
    return false;
  *key = static_cast<lua_Integer>(n);
  return true;
}

// Format the integers joined by "=" into out (NUM_RECORD_MAX bytes); returns the length.
inline size_t num_format(char *out, const lua_Integer *nums, int count) {
  char *p = out;
  for (int i = 0; i < count; i++) {
    if (i > 0)
      *p++ = '=';
    p = std::to_chars(p, p + 20, nums[i]).ptr;
  }
  return static_cast<size_t>(p - out);
}

// The wrap-around sum of two integers.
inline lua_Integer num_addwrap(lua_Integer a, lua_Integer b) {
  return static_cast<lua_Integer>(static_cast<lua_Unsigned>(a) + static_cast<lua_Unsigned>(b));
}

#endif
