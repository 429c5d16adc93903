// window.h: 64-byte windows of a record string, classified at once.
//
// Owns the byte classes of a window (one bit a byte: bit i for w[i]), the
// layout of plain records in it (fields of digits joined by "=" and the
// separator), reading those records' numbers in place, and passing over
// records whose key cannot be one sought.  A window is always 64 readable
// bytes of the input.  No Lua calls, no allocation, no state: what does not
// fit the plain form is left to the caller's general reader, and every
// error is the caller's to raise.  Each reader of windows is a template
// over the level traits of simd.h (V): a window's bytes are loaded once and
// every mask is computed once from them.  Nothing here picks a level: the
// readers and rewriters of each level call their level's instantiations,
// and at the AVX levels those are compiled into the functions of the level
// (simd_code), so that no window costs a call.

#ifndef STRH_WINDOW_H
#define STRH_WINDOW_H

#include "numeral.h"
#include "port.h"
#include "simd.h"

constexpr int WIN_SIZE = 64;     // bytes classified at once
constexpr int WIN_RECORDS = 16;  // records that fit in a window ("1=2," has 4 bytes)
constexpr int WIN_KEYTEXTS = 16;  // keys sought by text at most

// The byte classes of a window.
struct win_classes {
  uint64_t digit;  // '0' to '9'
  uint64_t eq;     // '='
  uint64_t sep;    // the separator
};

// Classify the window b.
template <class V>
inline win_classes win_classify(const typename V::block &b, char sep) {
  return win_classes{V::digit(b), V::eq(b, '='), V::eq(b, sep)};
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
    uint64_t odd = simd_portable::prefix_xor(c.eq);  // the first, third ... "=" ends a first key
    lo.eq1 = c.eq & odd;
    lo.eq2 = c.eq & ~odd;
    lo.bad |= (win_nextdelim(delim, c.sep << 1) & ~lo.eq1) |
              (win_nextdelim(delim, lo.eq1 << 1) & ~lo.eq2) |
              (win_nextdelim(delim, lo.eq2 << 1) & ~c.sep) | (first & ~lo.eq1);
  }
  return lo;
}

// The value of the n digits (1 to 8) at w[start] on, inside the window w:
// loaded from start (near the window's end, from its last eight bytes,
// shifted down), then shifted up so that the n digits fill the top bytes
// of the word and zero bytes fill the rest.  Example "4217,..." at start:
// the low bytes are '4', '2', '1', '7'; shifted up by 32 bits they are
// the top four, and num_eight reads "\0\0\0\0" "4217" as 4217.
inline lua_Integer win_digits(const char *w, unsigned start, unsigned n) {
  constexpr unsigned last = WIN_SIZE - 8;  // the window's last eight bytes
  const uint64_t x = start <= last ? port_load64(w + start)
                                   : port_load64(w + last) >> (8 * (start - last));
  return num_eight(x << (64 - 8 * n));
}

// The value of the n digits (1 to 16) at w[off], inside the window w.
inline lua_Integer win_fieldvalue(const char *w, unsigned off, unsigned n) {
  if (n <= 8)
    return win_digits(w, off, n);
  return win_digits(w, off, n - 8) * 100000000 + win_digits(w, off + n - 8, 8);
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
template <class V>
inline int win_records(const char *w, char sep, int depth, win_record *out) {
  typename V::block b;
  V::load(w, &b);
  win_classes c = win_classify<V>(b, sep);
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
// passed over without being read one by one, and the keys they are the
// texts of.  count is -1 when there are too many.
struct win_keytexts {
  int count;
  unsigned char len[WIN_KEYTEXTS];
  char text[WIN_KEYTEXTS][NUM_RECORD_MAX];
  lua_Integer key[WIN_KEYTEXTS];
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
  kt->key[kt->count] = key;
  kt->count++;
}

// Whether the n bytes at a equal those at b: a loop, not a call, so that
// the caller's loop keeps its vector registers.
inline bool win_same(const char *a, const char *b, unsigned n) {
  unsigned i = 0;
  while (i < n && a[i] == b[i])
    i++;
  return i == n;
}

// Whether every byte of x is nonzero: the low seven bits plus 0x7F reach
// the top bit unless they are all 0, and or-ing x adds its own top bit.
// For a mask of the delimiters of a window, it says that each group of 8
// bytes holds one, so that no run of digits inside the window is longer
// than 14.  Example
// x = 0x0100...0080: bytes 1 to 6 are 0, so not every byte is set.
inline bool win_everybyte(uint64_t x) {
  const uint64_t low7 = 0x7F * PORT_ONES, high = 0x80 * PORT_ONES;
  return ((((x & low7) + low7) | x) & high) == high;
}

// x shifted up by n bits (1 to 63), its low bits filled from the top of
// before, the same mask of the window before.  Example n = 2: bit 0 of the
// result is bit 62 of before, bit 2 is bit 0 of x.
inline uint64_t win_shiftin(uint64_t x, uint64_t before, unsigned n) {
  return (x << n) | (before >> (64 - n));
}

// The lowest bit of the window w where a run of records from p stops: the
// lowest of bad, or the end of a key whose text is one sought (found marks
// the possible ends, below bad): the text stands before the end, and
// before it only zeros back to the delimiter that starts the key (the
// separator, or the run's start p; depth 2: the first "="), since "0999"
// is the key 999 too.  0 when there is none.  With one key text (one),
// found already holds only ends with the text's first and last byte in
// place, so that only the bytes between them are compared: for the text
// "1005", a bit of found at the "=" of "1095=" says that '1' stands four
// bytes before it and '5' one byte before; "09" against "00" rejects it.
// Inlined in the run's loop: a call, with its saved registers, cost a
// short lookup more than the compare itself.
template <bool one>
[[gnu::always_inline]] inline uint64_t win_firststop(const char *p, const char *w, char sep,
                                                     int depth, uint64_t bad, uint64_t found,
                                                     const win_keytexts *kt) {
  const uint64_t stop = bad & (0 - bad);
  found &= stop == 0 ? ~uint64_t{0} : stop - 1;
  const char start = depth == 1 ? sep : '=';
  const unsigned inner = one ? 1 : 0;  // bytes at each end of a text that need no compare
  for (; found != 0; found &= found - 1) {
    const char *e = w + port_ctz64(found);
    for (int j = 0; j < (one ? 1 : kt->count); j++) {
      const unsigned n = kt->len[j];
      if (static_cast<size_t>(e - p) < n ||
          (n > 2 * inner && !win_same(e - n + inner, kt->text[j] + inner, n - 2 * inner)))
        continue;
      const char *q = e - n;
      while (q > p && q[-1] == '0')
        q--;
      if (q == p ? depth == 1 : q[-1] == start)
        return uint64_t{1} << (e - w);
    }
  }
  return stop;
}

// What a window of a passing-over run needs of the window before it, a few
// words carried from one to the next (the windows do not overlap).  At the
// run's start p a record starts, as after a separator.
struct win_carry {
  uint64_t delim;    // 1 when its last byte was a delimiter (at p: yes)
  uint64_t invalue;  // depth 1: 1 when its last byte lay in a value, after the "="
  uint64_t second;   // depth 2: 1 when it lay after a second "=" (of those and separators)
  uint64_t odd;      // depth 2: 1 when it held an odd number of "=" (it lay after a first "=")
  uint64_t seps;     // its separators (at p: one just before it, bit 63)
  uint64_t digits;   // its digits, so that a run of them across the border is seen
};

// The runs of 16 digits or more in a window (digits) after a window that
// ended in the digits of digits_before: bit i where bytes i to i + 15 are
// digits (the mask and-ed with itself shifted by 1, 2, 4 and 8: each step
// doubles the bytes that a bit covers), and bit 0 where the digits at the
// window's start (lead) and those at the end of the window before (trail)
// make 16 together.  Example: the window before ends in "=12345678901", so
// ~digits_before has its top 11 bits clear and trail = 63 - highbit = 11;
// this one starts "23456=", so ~digits has its low 5 bits clear and
// lead = ctz = 5: 11 + 5 = 16 digits across the border, bit 0 is set.
[[gnu::always_inline]] inline uint64_t win_longruns(uint64_t digits, uint64_t digits_before) {
  uint64_t run = digits & (digits >> 1);
  run &= run >> 2;
  run &= run >> 4;
  run &= run >> 8;
  const unsigned lead = port_ctz64(~digits | (uint64_t{1} << 63));
  const unsigned trail = 63 - port_highbit64(~digits_before | 1);
  return run | static_cast<uint64_t>(lead + trail >= 16);
}

// The bytes of a window where the plain form breaks by the bytes alone: a
// byte other than a digit, "=" and the separator; a delimiter at byte 0 or
// after another (an empty field); a run of more than 15 digits, also one
// begun in the window before.  The runs are formed only where a group of 8
// bytes, here or in the window before, holds no delimiter (shortruns,
// shortruns_before): otherwise none is longer than 14.  Example "1,,2" after a
// separator: delims 0b0110, shifted up with the carried delimiter 0b1101,
// and-ed 0b0100: the second separator ends an empty field.
[[gnu::always_inline]] inline uint64_t win_formbreaks(uint64_t digits, uint64_t delims,
                                                      bool shortruns, bool shortruns_before,
                                                      const win_carry &carry) {
  uint64_t bad = ~(digits | delims) | (delims & ((delims << 1) | carry.delim));
  if (!shortruns || !shortruns_before)
    bad |= win_longruns(digits, carry.digits);
  return bad;
}

// The order check of depth 1 where the prefix parity is one instruction
// (CHEAP_PARITY): the delimiters alternate "=", separator, so a byte
// follows an odd number of them since the record's start exactly when it
// lies in a value (invalue); an "=" there, or a separator outside one,
// breaks the order.  Example "1=2=3,": delims 0b101010, invalue 0b100110,
// and eqs ^ invalue marks the delimiters at bits 3 and 5: the second "="
// breaks it.
template <class V>
[[gnu::always_inline]] inline uint64_t win_order1_parity(uint64_t eqs, uint64_t seps,
                                                         win_carry *carry) {
  const uint64_t delims = eqs | seps;
  const uint64_t invalue = V::prefix_xor(delims) ^ (0 - carry->invalue);
  carry->invalue = invalue >> 63;
  return delims & (eqs ^ invalue);
}

// The order check of depth 1 where the parity takes six shifts and six
// xors: each delimiter is checked against the one before it instead.
// win_nextdelim from each separator must meet an "=", from each "=" a
// separator; the carry in at bit 0 is the last delimiter before the
// window.  Example "1=2=3,": from the "=" at bit 1 the next delimiter is
// the "=" at bit 3: bad there, where the parity finds it too.  A window
// that does not stop holds a separator, so its delimiters are not all "="
// nor none, and the highest is an "=" when eqs > seps (the two are disjoint).
[[gnu::always_inline]] inline uint64_t win_order1_next(uint64_t eqs, uint64_t seps,
                                                       win_carry *carry) {
  const uint64_t delims = eqs | seps;
  const uint64_t afterseps = win_nextdelim(delims, (seps << 1) | (carry->invalue ^ 1));
  const uint64_t aftereqs = win_nextdelim(delims, (eqs << 1) | carry->invalue);
  carry->invalue = eqs > seps;
  return (afterseps & seps) | (aftereqs & eqs);
}

// The order check of depth 2 by the prefix parity: the "=" alternate first
// and second (oddeqs), the second ones alternate with separators
// (invalue), and so do the first ones (afterfirst): then each record holds
// a first "=", a second one and a separator, in order.  The prefix parity
// is linear and the first "=", the second ones and the separators are
// disjoint, so that of the first ones and the separators is that of the
// second ones and the separators xor that of all "=", from the run's start
// on: afterfirst needs no parity of its own, nor a bit carried.  Example
// "1=2=3,": eqs 0b001010, seps 0b100000; oddeqs 0b000110, firsteqs
// 0b000010, secondeqs 0b001000; invalue, the parity of 0b101000, is
// 0b011000, and afterfirst = invalue ^ oddeqs = 0b011110, the parity of
// firsteqs | seps = 0b100010.  *secondeqs: the "=" that end a second key.
template <class V>
[[gnu::always_inline]] inline uint64_t win_order2_parity(uint64_t eqs, uint64_t seps,
                                                         win_carry *carry, uint64_t *secondeqs) {
  const uint64_t oddeqs = V::prefix_xor(eqs) ^ (0 - carry->odd);
  const uint64_t firsteqs = eqs & oddeqs;
  *secondeqs = eqs & ~oddeqs;
  const uint64_t invalue = V::prefix_xor(*secondeqs | seps) ^ (0 - carry->second);
  const uint64_t afterfirst = invalue ^ oddeqs;
  carry->second = invalue >> 63;
  carry->odd = oddeqs >> 63;
  return (*secondeqs & ~invalue) | (seps & invalue) | (firsteqs & ~afterfirst) |
         (seps & afterfirst);
}

// The order check of depth 2 by the delimiter before each, as at depth 1:
// after a separator comes a first "=" (firsteqs), after that a second one
// (*secondeqs), after that a separator; what each step finds is where the
// next starts from.  Example "1=2=3,": from the run's start (a separator
// before it) firsteqs = 0b000010, from there secondeqs = 0b001000, from
// there the separator at bit 5: every step met its kind, so nothing breaks.
[[gnu::always_inline]] inline uint64_t win_order2_next(uint64_t eqs, uint64_t seps,
                                                       win_carry *carry, uint64_t *secondeqs) {
  const uint64_t delims = eqs | seps;
  const uint64_t firsteqs = win_nextdelim(delims, (seps << 1) | ((carry->odd | carry->second) ^ 1));
  *secondeqs = win_nextdelim(delims, (firsteqs << 1) | carry->odd);
  const uint64_t aftersecond = win_nextdelim(delims, (*secondeqs << 1) | carry->second);
  carry->odd = firsteqs > (*secondeqs | seps);  // the highest delimiter is a first "="
  carry->second = *secondeqs > (firsteqs | seps);
  return ((firsteqs | *secondeqs) & seps) | (aftersecond & eqs);
}

// The bytes of a window where the order of the delimiters breaks, by the
// check that suits the level and the depth; *keyeqs: the "=" that end a
// key sought (all "=", or at depth 2 the second ones).
template <class V, int depth>
[[gnu::always_inline]] inline uint64_t win_orderbreaks(uint64_t eqs, uint64_t seps,
                                                       win_carry *carry, uint64_t *keyeqs) {
  if constexpr (depth == 1) {
    *keyeqs = eqs;
    return V::CHEAP_PARITY ? win_order1_parity<V>(eqs, seps, carry)
                           : win_order1_next(eqs, seps, carry);
  } else {
    return V::CHEAP_PARITY ? win_order2_parity<V>(eqs, seps, carry, keyeqs)
                           : win_order2_next(eqs, seps, carry, keyeqs);
  }
}

// The one key text of a run that seeks one, held in locals: its length,
// its first and last byte (NUL for a text of one byte), and the masks of
// those bytes in the window before.
struct win_onetext {
  unsigned len;
  char first, last;
  uint64_t firsts, lasts;
};

// The one key text of kt (kt->count is 1).
inline win_onetext win_onetext_of(const win_keytexts *kt) {
  const unsigned len = kt->len[0];
  return {len, kt->text[0][0], len > 1 ? kt->text[0][len - 1] : '\0', 0, 0};
}

// The masks of each key text's first and last byte in the window before,
// for a run that seeks several.
struct win_textmasks {
  uint64_t firsts[WIN_KEYTEXTS], lasts[WIN_KEYTEXTS];
};

// The "=" of keyeqs that may end the one key text, by the bytes before
// them as they stand (V::keyends: one mask for both ends), for a level that
// tests two bytes in one mask by loads (KEYS_BY_LOADS) and a text of two
// bytes or more in a window after the run's first, whose bytes before are
// the run's own.
template <class V>
[[gnu::always_inline]] inline uint64_t win_match_loads(const char *w, uint64_t keyeqs,
                                                       const win_onetext &text) {
  return keyeqs & V::keyends(w, text.len, text.first, text.last);
}

// The "=" of keyeqs that may end the one key text, by the masks of its
// first and last byte: the first len bytes before the "=", the last one
// byte before, both carried from the window before for the bytes before
// w.  Example "1005=" from w with the text "1005": firsts has bit 0,
// shifted in by 4 it is bit 4; lasts has bit 3, shifted by 1 bit 4; and
// the "=" at bit 4: a candidate.
template <class V>
[[gnu::always_inline]] inline uint64_t win_match_one(const typename V::block &b, uint64_t keyeqs,
                                                     win_onetext *text) {
  const uint64_t firsts = V::eq(b, text->first);
  uint64_t found = keyeqs & win_shiftin(firsts, text->firsts, text->len);
  text->firsts = firsts;
  if (text->len > 1) {
    const uint64_t lasts = V::eq(b, text->last);
    found &= win_shiftin(lasts, text->lasts, 1);
    text->lasts = lasts;
  }
  return found;
}

// The "=" of keyeqs that may end any of the key texts of kt, as
// win_match_one finds them for each.
template <class V>
[[gnu::always_inline]] inline uint64_t win_match_many(const typename V::block &b, uint64_t keyeqs,
                                                      const win_keytexts *kt,
                                                      win_textmasks *masks) {
  uint64_t found = 0;
  for (int j = 0; j < kt->count; j++) {
    const unsigned n = kt->len[j];
    const uint64_t firsts = V::eq(b, kt->text[j][0]);
    uint64_t m = keyeqs & win_shiftin(firsts, masks->firsts[j], n);
    masks->firsts[j] = firsts;
    if (n > 1) {
      const uint64_t lasts = V::eq(b, kt->text[j][n - 1]);
      m &= win_shiftin(lasts, masks->lasts[j], 1);
      masks->lasts[j] = lasts;
    }
    found |= m;
  }
  return found;
}

// The byte after the last separator of the window before w: bit 63 of
// seps_before stands just before w, bit 63 - k k bytes before that.
// Example: its highest separator at bit 60 stands at w - 4, so the record
// after it starts at w - 3.
inline const char *win_afterlast(const char *w, uint64_t seps_before) {
  return w - (63 - port_highbit64(seps_before));
}

// The start of the record that holds the bit stop of the window w: after
// the highest separator below stop, or after the last one of the window
// before when there is none.  Example seps = 0b1000000 (byte 6), stop at
// bit 9 (0b1000000000): below = seps & 0b111111111 = 0b1000000, so the
// record starts at w + 7.
inline const char *win_recordat(const char *w, uint64_t seps, uint64_t seps_before,
                                uint64_t stop) {
  const uint64_t below = seps & (stop - 1);
  return below != 0 ? w + port_highbit64(below) + 1 : win_afterlast(w, seps_before);
}

// Pass over plain records from p (the start of a record) on, 64 bytes at a
// time, and return the start of the first record that must be read one by
// one: the first that is not plain or whose key (the second key of
// double-key records) may be one sought, or the one that runs past the
// last whole window.  Plain: fields of 1 to 15 digits joined by "=" and
// the separator in the order of depth.  Each window's digits, "=" and
// separators set a bit where the form breaks (bad: win_formbreaks,
// win_orderbreaks) or where a key text sought may end (found: an "=" that
// ends a key with the text's last byte before it and its first byte n
// bytes before, then compared in full by win_firststop); the record that
// holds the lowest such bit is where the run stops.  Example depth 1,
// "12=7,30=4," from p, key text "30": seps = 0b1000010000, eqs =
// 0b0010000100; the delimiters alternate, no byte is of another class, so
// bad is 0; the "=" at bit 7 has '0' at bit 6 and '3' at bit 5: found, and
// "30" matches, preceded by the separator at bit 4; the run stops at the
// record after it, p + 5.  With one key text (one), it is held in locals;
// where the level tests two bytes in one mask by loads (KEYS_BY_LOADS:
// SSE2), a text of two bytes or more is found in every window after the
// first by the bytes before its "=" as they stand (V::keyends), which
// needs no carry.  At a stop where a key text matched, *keyed is the "="
// that ends it (null at any other stop).
template <class V, int depth, bool one>
inline const char *win_skiprun_of(const char *p, const char *end, char sep,
                                  const win_keytexts *kt, bool *stopped, const char **keyed) {
  win_carry carry = {1, 0, 0, 0, uint64_t{1} << 63, 0};
  // Whether each group of 8 bytes of the window before held a delimiter: a
  // local beside win_carry, since as a field of it GCC's AVX-512 code moved
  // it through memory and a mask register every window.
  bool shortruns_before = true;
  win_onetext text = {0, '\0', '\0', 0, 0};
  win_textmasks masks;
  if constexpr (one) {
    text = win_onetext_of(kt);
  } else {
    for (int j = 0; j < kt->count; j++)
      masks.firsts[j] = masks.lasts[j] = 0;
  }
  const char *w = p;
  for (; end - w >= WIN_SIZE; w += WIN_SIZE) {
    typename V::block b;
    V::load(w, &b);
    const uint64_t digits = V::digit(b), eqs = V::eq(b, '='), seps = V::eq(b, sep);
    const uint64_t delims = eqs | seps;
    const bool shortruns = win_everybyte(delims);
    uint64_t keyeqs;
    uint64_t bad = win_formbreaks(digits, delims, shortruns, shortruns_before, carry);
    bad |= win_orderbreaks<V, depth>(eqs, seps, &carry, &keyeqs);
    uint64_t found;
    if constexpr (!one)
      found = win_match_many<V>(b, keyeqs, kt, &masks);
    else if constexpr (V::KEYS_BY_LOADS)
      found = text.len > 1 && w != p ? win_match_loads<V>(w, keyeqs, text)
                                     : win_match_one<V>(b, keyeqs, &text);
    else
      found = win_match_one<V>(b, keyeqs, &text);
    if ((bad | found) != 0) {
      const uint64_t stop = win_firststop<one>(p, w, sep, depth, bad, found, kt);
      if (stop != 0) {
        *stopped = true;
        *keyed = (stop & bad) == 0 ? w + port_ctz64(stop) : nullptr;  // a match lies below every bad bit
        return win_recordat(w, seps, carry.seps, stop);
      }
    }
    carry.delim = delims >> 63;
    carry.seps = seps;  // not 0: a plain record, its fields of at most 15 digits, is shorter than a window
    carry.digits = digits;
    shortruns_before = shortruns;
  }
  *stopped = false;
  return win_afterlast(w, carry.seps);
}

// win_skiprun_of for either depth and any number of key texts.
template <class V>
inline const char *win_skiprun_any(const char *p, const char *end, char sep, int depth,
                                   const win_keytexts *kt, bool *stopped, const char **keyed) {
  if (kt->count == 1)
    return depth == 1 ? win_skiprun_of<V, 1, true>(p, end, sep, kt, stopped, keyed)
                      : win_skiprun_of<V, 2, true>(p, end, sep, kt, stopped, keyed);
  return depth == 1 ? win_skiprun_of<V, 1, false>(p, end, sep, kt, stopped, keyed)
                    : win_skiprun_of<V, 2, false>(p, end, sep, kt, stopped, keyed);
}

// win_skiprun_of over the whole windows from p, then over the rest of the
// input (less than a window, or the record that straddled the last border
// with it: less than two), copied to a stack buffer and followed by
// separators.  There the last record ends at a separator as it ends at the
// end of the input by the field scan, and the second separator after it
// breaks the plain form (an empty field), so that the run stops there: a
// stop at or beyond the copied bytes means the whole input was passed.
// *keyed: the "=" that ends the key text sought of the record returned, or
// null when the run stopped for another reason (or did not stop).
template <class V>
inline const char *win_skiprun(const char *p, const char *end, char sep, int depth,
                               const win_keytexts *kt, const char **keyed) {
  bool stopped = false;
  *keyed = nullptr;
  if (end - p >= WIN_SIZE)  // else no whole window: the run starts in the copy
    p = win_skiprun_any<V>(p, end, sep, depth, kt, &stopped, keyed);
  const size_t n = static_cast<size_t>(end - p);
  char pad[2 * WIN_SIZE];
  if (stopped || n == 0 || n >= sizeof pad)
    return p;
  memset(pad, sep, sizeof pad);  // a fixed size: a few stores, where the rest's would be a call
  memcpy(pad, p, n);
  const char *padkeyed = nullptr;
  const char *q = win_skiprun_any<V>(pad, pad + sizeof pad, sep, depth, kt, &stopped, &padkeyed);
  const size_t used = static_cast<size_t>(q - pad);
  if (used >= n)
    return end;
  if (padkeyed != nullptr)  // the copy's "=" is one of the input's
    *keyed = p + (padkeyed - pad);
  return p + used;
}

// The separators of the window b that end fields by the field scan: with a
// separator other than NUL, those before the first NUL byte.
template <class V>
inline uint64_t win_stops(const typename V::block &b, char sep) {
  uint64_t seps = V::eq(b, sep);
  return sep == '\0' ? seps : win_before(seps, V::eq(b, '\0'));
}

// The field stops of the window at w (win_stops).
template <class V>
inline uint64_t win_fieldstops(const char *w, char sep) {
  typename V::block b;
  V::load(w, &b);
  return win_stops<V>(b, sep);
}

// Count, a window at a time from *p on, the separators that end a field of
// at least minlen bytes (0 to 3), up to the first that ends a shorter one
// (then *stop is set), until fewer than a window of bytes remain or the
// count reaches limit; *p moves past the windows counted, and *before
// holds the last one's separators.  A separator at bit i ends a short field
// when another stands at one of bits i - 1 to i - minlen; the window before
// supplies those bits for the first bytes.  Example "1=2,,3=4" with minlen
// 3: separators 0b11000; shifted by 1, 2 and 3 (with bit 63 of the window
// before: the start counts as a separator) they cover 0b11110111, so the
// separator at bit 4 ends a short field; the one at bit 3 before it ends
// "1=2": one counted.
template <class V>
inline size_t win_countfields(const char **p, const char *end, char sep, unsigned minlen,
                              size_t limit, uint64_t *before, bool *stop) {
  size_t n = 0;
  const char *q = *p;
  uint64_t prev = *before;
  for (; end - q >= WIN_SIZE && n < limit; q += WIN_SIZE) {
    typename V::block b;
    V::load(q, &b);
    uint64_t seps = V::eq(b, sep), near = 0;
    for (unsigned k = 1; k <= minlen; k++)
      near |= (seps << k) | (prev >> (64 - k));
    const uint64_t shortfield = seps & near;
    n += port_popcount64(win_before(seps, shortfield));
    if (shortfield != 0) {
      *stop = true;
      break;
    }
    prev = seps;
  }
  *p = q;
  *before = prev;
  return n;
}

// The bits i of x that start a run of 33 set bits (bits i to i + 32), by
// and-ing x with itself shifted: after >> 1, 2, 4, 8 and 16 a bit covers
// 32 bits, one more >> 1 makes 33.  Example x = 0x1FFFFFFFF (33 bits):
// only bit 0 is left.
inline uint64_t win_run33(uint64_t x) {
  x &= x >> 1;
  x &= x >> 2;
  x &= x >> 4;
  x &= x >> 8;
  x &= x >> 16;
  return x & (x >> 1);
}

// Whether every 16-bit lane of x is nonzero, as win_everybyte does it for
// bytes.  For the separators of a window it says that no field inside it
// is longer than 30 bytes.  Example x = 0x0001000100010000: lane 0 is 0.
inline bool win_every16(uint64_t x) {
  const uint64_t low = 0x7FFF7FFF7FFF7FFFu, high = 0x8000800080008000u;
  return ((((x & low) + low) | x) & high) == high;
}

// The lowest k set bits of stops (k from 1 to their count): the k - 1
// lowest cleared from a copy, whose lowest bit left is then the k-th, and
// the bits of stops up to that one kept.  Example stops = 0b10110100, k =
// 2: the copy is 0b10110000 after one clearing, its lowest bit 0b10000,
// shifted up and less one 0b11111, and-ed with stops 0b10100.
inline uint64_t win_lowest(uint64_t stops, uint64_t k) {
  uint64_t t = stops;
  for (uint64_t i = 1; i < k; i++)
    t &= t - 1;
  return stops & (((t & (0 - t)) << 1) - 1);
}

// Pass over fields for value, 64 bytes at a time from p (the start of a
// field) on: at most todo fields, each of at most 32 bytes and ended by a
// separator by the field scan.  Returns where the field scan goes on (the
// start of the next field); *count is the number passed over, and *last
// the start of the last of them (left as it was when none was).  What
// stops the run is marked in bad: a NUL byte when the separator is another
// byte (the field that holds it runs to the end), a run of 33 bytes without
// a separator (win_run33), or a field begun before the window (open bytes
// of it there) that reaches 33 bytes.  Example "5,8,13," from p with todo
// 2: separators 0b1001010, the first two are passed, the run ends at "13".
template <class V>
inline const char *win_fieldrun(const char *p, const char *end, char sep, uint64_t todo,
                                uint64_t *count, const char **last) {
  uint64_t n = 0;
  const char *start = p;  // the start of the field being read
  size_t open = 0;        // its bytes before the window
  for (const char *w = p; end - w >= WIN_SIZE && n < todo; w += WIN_SIZE) {
    typename V::block b;
    V::load(w, &b);
    const uint64_t seps = V::eq(b, sep);
    uint64_t bad = sep == '\0' ? 0 : V::eq(b, '\0');
    if (!win_every16(seps))
      bad |= win_run33(~seps);
    // The field begun before the window: its open bytes there and those up
    // to the first separator here (ctz; 63 when there is none).  Example
    // open 30 and the first separator at byte 3: 33 bytes, bad at bit 0.
    bad |= static_cast<uint64_t>(open + port_ctz64(seps | (uint64_t{1} << 63)) > 32);
    uint64_t stops = win_before(seps, bad);
    uint64_t k = port_popcount64(stops);
    bool final = bad != 0;
    if (k >= todo - n) {  // the field asked for starts in this window: keep the stops before it
      stops = win_lowest(stops, todo - n);
      k = todo - n;
      final = true;
    }
    if (stops != 0) {  // the last field passed starts after the stop below the top one
      const unsigned top = port_highbit64(stops);
      const uint64_t rest = stops & ~(uint64_t{1} << top);
      *last = rest == 0 ? start : w + port_highbit64(rest) + 1;
      start = w + top + 1;
      n += k;
    }
    if (final)
      break;
    open = static_cast<size_t>(w + WIN_SIZE - start);
  }
  *count = n;
  return start;
}

// The separators that end the plain integer fields at the start of the
// window at w: fields of digits, not empty, each ended by a separator
// inside the window (a NUL byte is no digit, so the field scan's rule about
// it needs no test).  The caller reads each field's value in place and
// stops at one of more than 16 digits: its length is known there, so no
// mask of runs is formed for it.  Example "5,8,13,x,": digits 0b000110101,
// separators 0b101001010; the "x" at bit 7 is neither, so the separators
// below it, 0b001001010, end the fields 5, 8 and 13.
template <class V>
inline uint64_t win_numstops(const char *w, char sep) {
  typename V::block b;
  V::load(w, &b);
  const uint64_t digit = V::digit(b), seps = V::eq(b, sep);
  const uint64_t bad = ~(digit | seps) | (seps & ((seps << 1) | 1));
  return win_before(seps, bad);
}

// One record of a number map read from a window: its key, and its value as
// an integer or (isfloat) a float.
struct win_numrecord {
  lua_Integer key, ival;
  lua_Number fval;
  bool isfloat;
};

// The "." of a window that break a number map's form: one without a digit
// just before it (digits << 1 has bit i where byte i - 1 is a digit), or
// just after it (digits >> 1), or whose next mark ("=", separator or ".",
// by win_nextdelim) is no separator.  Example "7=1.5.2,": digits
// 0b01010101, dots 0b00101000, both with a digit on each side; from them
// the next marks are the dot at bit 5 and the separator at bit 7, so the
// dot at bit 5 breaks the form.
inline uint64_t win_baddots(uint64_t digits, uint64_t dots, uint64_t eqs, uint64_t seps) {
  const uint64_t marks = eqs | seps | dots;
  return (dots & ~(digits << 1)) | (dots & ~(digits >> 1)) |
         (win_nextdelim(marks, dots << 1) & ~seps);
}

// The records "k=v" at the start of the window at w whose key is 1 to 16
// digits and whose value is 1 to 16 digits, or digits, ".", digits with
// 1 to 15 digits in all (read as num_fraction reads it: its digits as an
// integer over a power of ten, both exact; none where a division does not
// round once, NUM_EXACT_DIVISION), each ended by a separator
// inside the window.  Their values go to out (room for WIN_RECORDS) and
// *used is the bytes they take with their separators.  Returns how many.
// A "." must stand between two digits, in a value, and alone in it: the
// next delimiter or "." after it must be the separator.
template <class V>
inline int win_nummap(const char *w, char sep, win_numrecord *out, size_t *used) {
  typename V::block b;
  V::load(w, &b);
  win_classes c = win_classify<V>(b, sep);
  uint64_t dot = V::eq(b, '.');
  win_classes cd = {c.digit | dot, c.eq, c.sep};  // a "." counts as a digit in the layout
  win_layout lo = win_layout_of(cd, 1);
  lo.bad |= win_baddots(c.digit, dot, c.eq, c.sep);
  uint64_t seps = win_before(c.sep, lo.bad), eqs = c.eq, dots = dot;
  unsigned start = 0;
  int count = 0;
  for (; seps != 0 && count < WIN_RECORDS; seps &= seps - 1) {
    unsigned stop = port_ctz64(seps), e = port_ctz64(eqs);
    unsigned d = dots != 0 ? port_ctz64(dots) : WIN_SIZE;
    win_numrecord *r = &out[count];
    r->key = win_fieldvalue(w, start, e - start);
    r->isfloat = d < stop;
    if (r->isfloat) {
      unsigned ilen = d - e - 1, flen = stop - d - 1;
      if (ilen + flen > 15 || !NUM_EXACT_DIVISION)  // the general reader takes it
        break;
      lua_Integer frac = win_fieldvalue(w, d + 1, flen);
      lua_Integer whole = win_fieldvalue(w, e + 1, ilen);
      const double scale = NUM_TENS[flen];
      r->fval = (static_cast<double>(whole) * scale + static_cast<double>(frac)) / scale;
      dots &= dots - 1;
    } else {
      r->ival = win_fieldvalue(w, e + 1, stop - e - 1);
    }
    eqs &= eqs - 1;
    start = stop + 1;
    count++;
  }
  *used = start;
  return count;
}

#endif
