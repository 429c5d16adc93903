// strh: read and rewrite integer maps kept as record strings.
//
// A record string is a list of fields joined by a one-byte separator:
// single-key records "k=v", double-key records "k1=k2=v", plain fields,
// or number maps whose keys and values may carry a fraction.  Every
// function scans its input once from left to right.  Key and value texts
// are converted by the host's own numeral rules; a plain decimal integer
// is read directly, since the host would read it the same way.  The
// rewriters build their output in a write buffer whose first block lives
// in their own stack frame and whose further blocks are Lua userdata kept
// alive from one stack slot, so that no error can leak them.

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

#include <stdint.h>
#include <string.h>

#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ---------------------------------------------------------------------
// Write buffer
// ---------------------------------------------------------------------

constexpr size_t FIRST_BLOCK_SIZE = 1024;  // the rewriter's stack block
constexpr size_t HINT_RECORDS = 1024;      // changes counted in the first heap block's size
constexpr size_t RECORD_MAX = 64;          // "k1=k2=v" of three 64-bit integers, and more

// Header of a heap block; its text follows it in the same userdata.
struct block {
  block *prev;  // the block filled before this one; null for the first
  size_t used;  // bytes of text, set when the block is left full
};

// The write buffer.  The text is the first block's bytes until they
// overflow; then it moves into one heap block sized for the whole expected
// output, and only output beyond that grows a chain of further blocks.
struct wbuffer {
  lua_State *L;
  char *data;      // bytes of the block being filled
  size_t size;     // its capacity
  size_t ptr;      // bytes used in it
  size_t len;      // total bytes written
  size_t hint;     // expected length of the whole output
  block *current;  // the heap block being filled; null while in the stack block
  int anchor;      // stack slot of the newest heap block, which keeps the older ones
  int bfirst;      // 1 until the first piece has been appended
  char sep[1];     // byte written between pieces
};

// The text bytes of a heap block.
inline char *_bytes(block *b) {
  return reinterpret_cast<char *>(b + 1);
}

// Start an empty buffer over the caller's stack block; pushes the anchor slot.
inline void _init(wbuffer *wb, lua_State *L, char *first, char sep, size_t hint) {
  lua_pushnil(L);
  wb->L = L;
  wb->data = first;
  wb->size = FIRST_BLOCK_SIZE;
  wb->ptr = wb->len = 0;
  wb->hint = hint;
  wb->current = nullptr;
  wb->anchor = lua_gettop(L);
  wb->bfirst = 1;
  wb->sep[0] = sep;
}

// Release the heap blocks: the anchor no longer holds them.
void _free(wbuffer *wb) {
  lua_pushnil(wb->L);
  lua_replace(wb->L, wb->anchor);
  wb->data = nullptr;
  wb->current = nullptr;
  wb->size = wb->ptr = wb->len = 0;
  wb->bfirst = 0;
}

// Allocate a heap block of size bytes and chain it behind the current one.
// The new userdata holds the previous newest block as its user value and
// takes its place in the anchor slot.  Stack: unchanged.
block *_balloc(wbuffer *wb, size_t size) {
  lua_State *L = wb->L;
  block *b = static_cast<block *>(lua_newuserdata(L, sizeof(block) + size));
  b->prev = wb->current;
  b->used = 0;
  lua_pushvalue(L, wb->anchor);
  lua_setuservalue(L, -2);
  lua_replace(L, wb->anchor);
  return b;
}

// Make room for need more bytes in a new heap block.  Leaving the stack
// block, its text moves into the new block, so that an output that stays
// within the expected size ends up in one piece.
void _grow(wbuffer *wb, size_t need) {
  if (need > (SIZE_MAX >> 2) - wb->len)
    luaL_error(wb->L, "resulting string too large");
  size_t double_size = 2 * (wb->len + need);
  if (wb->current == nullptr) {
    size_t size = wb->hint > double_size ? wb->hint : double_size;
    block *b = _balloc(wb, size);
    memcpy(_bytes(b), wb->data, wb->ptr);
    wb->current = b;
    wb->data = _bytes(b);
    wb->size = size;
  } else {
    wb->current->used = wb->ptr;
    size_t size = 2 * wb->len > need ? 2 * wb->len : need;
    block *b = _balloc(wb, size);
    wb->current = b;
    wb->data = _bytes(b);
    wb->size = size;
    wb->ptr = 0;
  }
}

// Append raw bytes.
inline void _push(wbuffer *wb, const char *buf, size_t sz) {
  if (wb->size - wb->ptr < sz) {
    if (wb->current != nullptr) {  // fill the heap block before chaining another
      size_t room = wb->size - wb->ptr;
      memcpy(wb->data + wb->ptr, buf, room);
      wb->ptr += room;
      wb->len += room;
      buf += room;
      sz -= room;
    }
    _grow(wb, sz);
  }
  memcpy(wb->data + wb->ptr, buf, sz);
  wb->ptr += sz;
  wb->len += sz;
}

// Append one piece, preceded by the separator unless it is the first.
inline void _pushex(wbuffer *wb, const char *buf, size_t sz) {
  if (wb->bfirst)
    wb->bfirst = 0;
  else
    _push(wb, wb->sep, 1);
  _push(wb, buf, sz);
}

// Push the buffer's text as one Lua string, followed by tail as one more
// piece when tail is given (the unread rest of the input, which is never
// copied into blocks).  A text in one block is pushed from it; pieces are
// joined in a luaL_Buffer, whose area is freed as soon as the string is
// made.  The string replaces the anchor, which releases the heap blocks;
// the stack ends one slot above the arguments.
void _seri(wbuffer *wb, const char *tail, size_t taillen) {
  lua_State *L = wb->L;
  if (tail != nullptr && wb->bfirst) {
    lua_pushlstring(L, tail, taillen);
  } else {
    if (tail != nullptr && wb->current != nullptr && wb->size - wb->ptr > taillen) {
      _pushex(wb, tail, taillen);
      tail = nullptr;
    }
    if (tail == nullptr && (wb->current == nullptr || wb->current->prev == nullptr)) {
      lua_pushlstring(L, wb->data, wb->ptr);
    } else {
      size_t total = wb->len + (tail != nullptr ? 1 + taillen : 0);
      luaL_Buffer area;
      char *a = luaL_buffinitsize(L, &area, total);
      if (wb->current == nullptr) {
        memcpy(a, wb->data, wb->ptr);
      } else {  // the blocks from the last to the first
        char *w = a + wb->len;
        size_t used = wb->ptr;
        for (block *b = wb->current; b != nullptr; b = b->prev) {
          w -= used;
          memcpy(w, _bytes(b), used);
          used = b->prev != nullptr ? b->prev->used : 0;
        }
      }
      if (tail != nullptr) {
        a[wb->len] = wb->sep[0];
        memcpy(a + wb->len + 1, tail, taillen);
      }
      luaL_pushresultsize(&area, total);
    }
  }
  lua_replace(L, wb->anchor);
  lua_settop(L, wb->anchor);
}

// ---------------------------------------------------------------------
// Shared helpers: argument count, checks, field conversion
// ---------------------------------------------------------------------

constexpr size_t NUMERAL_MAX = 255;  // longest text converted from a stack copy

// Raise the argument-count error on argument 1 unless exactly n arguments were given.
void _argcount(lua_State *L, int n, const char *msg) {
  if (lua_gettop(L) != n)
    luaL_argerror(L, 1, msg);
}

// Raise msg unless ok; a rewriter's heap blocks are released first.
void _check(lua_State *L, wbuffer *b, int ok, const char *msg) {
  if (ok)
    return;
  if (b != nullptr)
    _free(b);
  luaL_error(L, msg);
}

// The separator: the first byte of the string argument at idx (NUL for "").
char _separator(lua_State *L, int idx) {
  return luaL_checklstring(L, idx, nullptr)[0];
}

// Whether plain decimal numerals can be read in place: not when the
// separator itself could be part of one.
bool _fastsep(char sep) {
  return !(sep >= '0' && sep <= '9') && sep != '+' && sep != '-';
}

// Read a plain decimal integer at p: an optional sign and 1 to 18 digits.
// Returns the byte after the digits, or null for any other text.  Such a
// numeral always fits in a lua_Integer, and the host reads it the same way.
// The scan stops at the string's terminating NUL at the latest.
inline const char *_decimal(const char *p, lua_Integer *v) {
  bool neg = *p == '-';
  if (neg || *p == '+')
    p++;
  const char *digits = p;
  lua_Unsigned a = 0;
  while (static_cast<unsigned char>(*p - '0') < 10) {
    a = a * 10 + static_cast<lua_Unsigned>(*p - '0');
    p++;
  }
  size_t n = static_cast<size_t>(p - digits);
  if (n == 0 || n > 18)
    return nullptr;
  *v = neg ? -static_cast<lua_Integer>(a) : static_cast<lua_Integer>(a);
  return p;
}

// Push what the host converts the text [p, p+len) from: for a short text,
// the number that the host reads from a NUL-terminated stack copy; for a
// long one, the text itself as a Lua string.  Returns 0, with nothing
// pushed, when a short text is no numeral (an embedded NUL shows as a
// numeral shorter than the text).
int _pushnumeral(lua_State *L, const char *p, size_t len) {
  if (len > NUMERAL_MAX) {
    lua_pushlstring(L, p, len);
    return 1;
  }
  char buf[NUMERAL_MAX + 1];
  memcpy(buf, p, len);
  buf[len] = '\0';
  size_t sz = lua_stringtonumber(L, buf);
  if (sz == len + 1)
    return 1;
  if (sz != 0)
    lua_settop(L, -2);
  return 0;
}

// Convert the text [p, p+len) to an integer by the host's rules.
lua_Integer _toint(lua_State *L, const char *p, size_t len, int *success) {
  if (!_pushnumeral(L, p, len)) {
    *success = 0;
    return 0;
  }
  lua_Integer v = lua_tointegerx(L, -1, success);
  lua_settop(L, -2);
  return v;
}

// End of the field starting at p: the first separator byte, or end when the
// search meets a NUL byte first.
inline const char *_fieldend(const char *p, const char *end, char sep) {
  const char *q = strchr(p, sep);
  return q != nullptr ? q : end;
}

// Start of the next field after a field ending at fix (never past end).
inline const char *_nextfield(const char *fix, const char *end) {
  return fix < end ? fix + 1 : end;
}

// Read the key text that starts at p and runs to the next "=" (a search
// that stops at a NUL byte); returns the position of that "=".
inline const char *_readkey(lua_State *L, wbuffer *wb, const char *p, bool fast,
                            const char *noeq, const char *notint, lua_Integer *key) {
  if (fast) {
    const char *q = _decimal(p, key);
    if (q != nullptr && *q == '=')
      return q;
  }
  const char *fix = strchr(p, '=');
  _check(L, wb, fix != nullptr, noeq);
  int success;
  *key = _toint(L, p, static_cast<size_t>(fix - p), &success);
  _check(L, wb, success, notint);
  return fix;
}

// Read the value text that starts at p and runs to the separator or to
// end; returns its end.
inline const char *_readvalue(lua_State *L, wbuffer *wb, const char *p, const char *end,
                              char sep, bool fast, const char *notint, lua_Integer *val) {
  if (fast) {
    const char *q = _decimal(p, val);
    if (q != nullptr && (*q == sep || q == end))
      return q;
  }
  const char *fix = _fieldend(p, end, sep);
  int success;
  *val = _toint(L, p, static_cast<size_t>(fix - p), &success);
  _check(L, wb, success, notint);
  return fix;
}

// Format the integers joined by "=" into out (RECORD_MAX bytes); returns the length.
size_t _format(char *out, const lua_Integer *nums, int count) {
  char *p = out;
  for (int i = 0; i < count; i++) {
    if (i > 0)
      *p++ = '=';
    p = std::to_chars(p, p + 20, nums[i]).ptr;
  }
  return static_cast<size_t>(p - out);
}

// ---------------------------------------------------------------------
// Records: the general reader, and plain records read a window at a time
// ---------------------------------------------------------------------

constexpr int WINDOW = 64;          // bytes classified at once
constexpr int WINDOW_RECORDS = 16;  // records that fit in a window ("1=2," has 4 bytes)
constexpr uint64_t ONES = 0x0101010101010101u;

// The fixed messages of one function's record errors.
struct messages {
  const char *noeq1;  // no first "="
  const char *key1;   // the (first) key does not convert
  const char *noeq2;  // no second "=" (double-key records)
  const char *key2;   // the second key does not convert
  const char *value;  // the value does not convert
};

// One record as read: its keys, its value, and where the next one starts.
// A record read from a window has its value converted only when asked for.
struct record {
  lua_Integer key1, key2, val;
  const char *next;
  const char *window;  // the window that holds the value's digits, or null
  unsigned voff, vlen; // their offset in it and their number
};

// Reads the records of a string one by one.  Where a window of 64 bytes
// starts with plain records (fields of 1 to 16 digits joined by "=", each
// record ended by the separator inside the window), they are read together
// in place; any other record goes through the general reader.
struct reader {
  const char *pos, *end;
  char sep;
  int depth;     // 1: "k=v"; 2: "k1=k2=v"
  bool fast;     // plain decimals may be read in place
  bool windows;  // windows of plain records may be read
  int count;     // records read ahead from the last window
  int taken;     // of which handed out
  record ahead[WINDOW_RECORDS];
};

// Eight bytes at p, the first in the lowest byte.
inline uint64_t _load8(const char *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    w = __builtin_bswap64(w);
  return w;
}

// The value of eight digits given as byte values 0 to 9, the first digit in
// the lowest byte: pairs, then quads, then all eight.
inline lua_Integer _eight(uint64_t x) {
  x = x * 10 + (x >> 8);
  x = (((x & 0x000000FF000000FFu) * 0x000F424000000064u) +
       (((x >> 16) & 0x000000FF000000FFu) * 0x0000271000000001u)) >> 32;
  return static_cast<lua_Integer>(x);
}

// The value of the n digits (1 to 8) that end just before w[stop], inside
// the window w: loaded so that they fill the top bytes of a word.
inline lua_Integer _lastdigits(const char *w, unsigned stop, unsigned n) {
  uint64_t x = stop >= 8 ? _load8(w + stop - 8) : _load8(w) << (8 * (8 - stop));
  x = (x ^ (0x30 * ONES)) & (~uint64_t{0} << (8 * (8 - n)));
  return _eight(x);
}

// The value of the n digits (1 to 16) at w[off], inside the window w.
inline lua_Integer _fieldvalue(const char *w, unsigned off, unsigned n) {
  if (n <= 8)
    return _lastdigits(w, off + n, n);
  return _lastdigits(w, off + n - 8, n - 8) * 100000000 + _lastdigits(w, off + n, 8);
}

// The byte classes of a window, one bit a byte (bit i for w[i]).
struct classes {
  uint64_t digit;  // '0' to '9'
  uint64_t eq;     // '='
  uint64_t sep;    // the separator
};

#if defined(__SSE2__)
// The bytes of the 16 at w + 16 * part for which test holds, as bits
// 16 * part to 16 * part + 15.
inline uint64_t _movemask(__m128i test, int part) {
  return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(test))) << (16 * part);
}
#endif

// Classify the 64 bytes at w.
inline classes _classify(const char *w, char sep) {
  classes c = {0, 0, 0};
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  const __m128i eq = _mm_set1_epi8('='), sp = _mm_set1_epi8(sep);
  for (int part = 0; part < WINDOW / 16; part++) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(w + 16 * part));
    const __m128i d = _mm_sub_epi8(v, zero);
    c.digit |= _movemask(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d), part);
    c.eq |= _movemask(_mm_cmpeq_epi8(v, eq), part);
    c.sep |= _movemask(_mm_cmpeq_epi8(v, sp), part);
  }
#else
  for (int i = 0; i < WINDOW; i++) {
    uint64_t bit = uint64_t{1} << i;
    if (static_cast<unsigned char>(w[i] - '0') < 10)
      c.digit |= bit;
    if (w[i] == '=')
      c.eq |= bit;
    if (w[i] == sep)
      c.sep |= bit;
  }
#endif
  return c;
}

// Bit i of the result: the parity of bits 0 to i of x.
inline uint64_t _prefixparity(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// For each bit of from (a byte that is no delimiter), the next delimiter
// after it: the carry of the addition runs over the bytes between.
inline uint64_t _nextdelim(uint64_t delim, uint64_t from) {
  return (~delim + from) & delim;
}

// The layout of a window as plain records.
struct layout {
  uint64_t bad;   // bytes that break the form; the lowest one ends the plain records
  uint64_t eq1;   // the "=" after each record's first key
  uint64_t eq2;   // the "=" after its second key (double-key records)
};

// Where the window's bytes stop forming plain records: a byte other than a
// digit, "=" and the separator; an empty field; a run of more than 16
// digits; a delimiter out of the order "=", separator (or "=", "=",
// separator).  Each bad bit lies where the form breaks, so a record whose
// separator comes before the lowest bad bit is plain.
inline layout _layout(const classes &c, int depth) {
  layout lo;
  uint64_t delim = c.eq | c.sep;
  uint64_t run = c.digit;  // bit i: digits from i on for 17 bytes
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
    lo.bad |= (_nextdelim(delim, c.sep << 1) & ~c.eq) | (_nextdelim(delim, c.eq << 1) & ~c.sep) |
              (first & ~c.eq);
  } else {
    uint64_t odd = _prefixparity(c.eq);  // the first, third ... "=" ends a first key
    lo.eq1 = c.eq & odd;
    lo.eq2 = c.eq & ~odd;
    lo.bad |= (_nextdelim(delim, c.sep << 1) & ~lo.eq1) |
              (_nextdelim(delim, lo.eq1 << 1) & ~lo.eq2) |
              (_nextdelim(delim, lo.eq2 << 1) & ~c.sep) | (first & ~lo.eq1);
  }
  return lo;
}

// The bits of mask below the lowest bit of bad (all of mask when bad is 0).
inline uint64_t _before(uint64_t mask, uint64_t bad) {
  return bad == 0 ? mask : mask & ((bad & (0 - bad)) - 1);
}

// Read the plain records at the start of the window at rd->pos into
// rd->ahead: fields of 1 to 16 digits, keys and value joined by "=", each
// record ended by the separator inside the window.
void _window(reader *rd) {
  const char *w = rd->pos;
  classes c = _classify(w, rd->sep);
  layout lo = _layout(c, rd->depth);
  uint64_t seps = _before(c.sep, lo.bad);
  uint64_t eq1 = lo.eq1, eq2 = lo.eq2;  // in step with seps: one each a record
  unsigned start = 0;
  int count = 0;
  while (seps != 0 && count < WINDOW_RECORDS) {
    unsigned stop = static_cast<unsigned>(__builtin_ctzll(seps));
    unsigned e1 = static_cast<unsigned>(__builtin_ctzll(eq1));
    unsigned last = e1;  // the "=" before the value
    seps &= seps - 1;
    eq1 &= eq1 - 1;
    record *r = &rd->ahead[count];
    r->key1 = _fieldvalue(w, start, e1 - start);
    r->key2 = 0;
    if (rd->depth == 2) {
      last = static_cast<unsigned>(__builtin_ctzll(eq2));
      eq2 &= eq2 - 1;
      r->key2 = _fieldvalue(w, e1 + 1, last - e1 - 1);
    }
    r->val = 0;
    r->window = w;
    r->voff = last + 1;
    r->vlen = stop - last - 1;
    r->next = w + stop + 1;
    start = stop + 1;
    count++;
  }
  rd->count = count;
  rd->taken = 0;
}

// A mask of the bytes of the window at w that equal b.
inline uint64_t _bytemask(const char *w, char b) {
  uint64_t m = 0;
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi8(b);
  for (int part = 0; part < WINDOW / 16; part++)
    m |= _movemask(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + 16 * part)), v), part);
#else
  for (int i = 0; i < WINDOW; i++)
    if (w[i] == b)
      m |= uint64_t{1} << i;
#endif
  return m;
}

constexpr int KEYTEXT_MAX = 16;  // keys sought by text

// The decimal texts of the keys sought (for double-key records, of the
// second keys), so that records whose key text is none of them can be
// passed over without being read one by one.  count is -1 when there are
// too many.
struct keytexts {
  int count;
  unsigned char len[KEYTEXT_MAX];
  char text[KEYTEXT_MAX][RECORD_MAX];
};

// Note a key sought.  A negative key has a sign, which no plain record
// has, so it needs no text.
inline void _keytext_add(keytexts *kt, lua_Integer key) {
  if (key < 0 || kt->count < 0)
    return;
  if (kt->count == KEYTEXT_MAX) {
    kt->count = -1;
    return;
  }
  kt->len[kt->count] = static_cast<unsigned char>(_format(kt->text[kt->count], &key, 1));
  kt->count++;
}

// The bytes of plain records at the start of the window at w that can be
// passed over: all are well formed, and none has a key (the second key of
// double-key records) whose text is one of kt's.  A key with a leading zero
// ends the run, since its value is not its text.  0 when the first record
// is not of that kind: the reader then reads it.
size_t _skip(const char *w, char sep, int depth, const keytexts *kt) {
  classes c = _classify(w, sep);
  layout lo = _layout(c, depth);
  uint64_t starts = 1 | (c.sep << 1);  // the first byte of each record
  uint64_t keys = depth == 1 ? starts : lo.eq1 << 1;
  uint64_t ends = depth == 1 ? c.eq : lo.eq2;
  lo.bad |= (starts | keys) & _bytemask(w, '0') & (c.digit >> 1);
  uint64_t seps = _before(c.sep, lo.bad);
  if (seps == 0)
    return 0;
  unsigned last = 63 - static_cast<unsigned>(__builtin_clzll(seps));
  uint64_t region = last == 63 ? ~uint64_t{0} : (uint64_t{2} << last) - 1;
  uint64_t cand = 0;  // keys of a sought length that begin with its first two bytes
  for (int j = 0; j < kt->count; j++) {
    uint64_t m = (ends >> kt->len[j]) & _bytemask(w, kt->text[j][0]);
    if (kt->len[j] > 1)
      m &= _bytemask(w, kt->text[j][1]) >> 1;
    cand |= m;
  }
  cand &= keys & region;
  for (; cand != 0; cand &= cand - 1) {
    unsigned i = static_cast<unsigned>(__builtin_ctzll(cand));
    for (int j = 0; j < kt->count; j++) {
      unsigned stop = i + kt->len[j];  // where the key text would end
      if (stop < WINDOW && ((ends >> stop) & 1) != 0 && memcmp(w + i, kt->text[j], kt->len[j]) == 0) {
        uint64_t before = c.sep & ((uint64_t{1} << i) - 1);  // the record starts after these
        return before == 0 ? 0 : 64 - static_cast<size_t>(__builtin_clzll(before));
      }
    }
  }
  return last + 1;
}

// Start reading the records of [p, end).
inline void _reader_init(reader *rd, const char *p, const char *end, char sep, int depth) {
  rd->pos = p;
  rd->end = end;
  rd->sep = sep;
  rd->depth = depth;
  rd->fast = _fastsep(sep);
  rd->windows = rd->fast && sep != '=';
  rd->count = rd->taken = 0;
}

// Read the next record (rd->pos is before the end), raising the function's
// message for a malformed one; a rewriter's buffer is released first.
inline void _next(lua_State *L, wbuffer *wb, reader *rd, const messages *msg, record *r) {
  if (rd->taken == rd->count && rd->windows && rd->end - rd->pos >= WINDOW)
    _window(rd);
  if (rd->taken < rd->count) {
    *r = rd->ahead[rd->taken++];
    rd->pos = r->next;
    return;
  }
  const char *fix = _readkey(L, wb, rd->pos, rd->fast, msg->noeq1, msg->key1, &r->key1);
  r->key2 = 0;
  if (rd->depth == 2)
    fix = _readkey(L, wb, fix + 1, rd->fast, msg->noeq2, msg->key2, &r->key2);
  fix = _readvalue(L, wb, fix + 1, rd->end, rd->sep, rd->fast, msg->value, &r->val);
  r->window = nullptr;
  r->next = _nextfield(fix, rd->end);
  rd->pos = r->next;
}

// The value of a record.
inline lua_Integer _value(const record *r) {
  return r->window != nullptr ? _fieldvalue(r->window, r->voff, r->vlen) : r->val;
}

// The float-or-integer rule: a field is read as a float when a '.' stands
// anywhere but in its last byte.
inline int _isdouble(const char *start, size_t len) {
  return len > 1 && memchr(start, '.', len - 1) != nullptr;
}

// Read a short decimal fraction: an optional sign, digits, ".", digits,
// with 1 to 15 digits in all.  Its digits as an integer and the power of
// ten are both exact doubles, so their quotient is the correctly rounded
// value that the host's strtod gives too.  False for any other text.
bool _fraction(const char *p, size_t len, lua_Number *n) {
  static constexpr double tens[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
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
  double v = static_cast<double>(digits) / tens[frac];
  *n = neg ? -v : v;
  return true;
}

// Push the field [p, fix) as a number by the float-or-integer rule; false,
// with nothing pushed, when it does not convert.
bool _pushnumber(lua_State *L, const char *p, const char *fix) {
  size_t len = static_cast<size_t>(fix - p);
  int isdouble = _isdouble(p, len);
  lua_Number f;
  if (isdouble && _fraction(p, len, &f)) {
    lua_pushnumber(L, f);
    return true;
  }
  if (!_pushnumeral(L, p, len))
    return false;
  int ok;
  if (isdouble) {
    lua_Number n = lua_tonumberx(L, -1, &ok);
    lua_settop(L, -2);
    if (ok)
      lua_pushnumber(L, n);
  } else {
    lua_Integer n = lua_tointegerx(L, -1, &ok);
    lua_settop(L, -2);
    if (ok)
      lua_pushinteger(L, n);
  }
  return ok != 0;
}

constexpr size_t TABLE_HINT_MAX = size_t{1} << 16;  // entries a new table is sized for at most

// The number of set bits of x.
inline unsigned _popcount(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * ONES) >> 56);
}

// The size to make a table of the fields of [p, end): the separators in it,
// plus one, within TABLE_HINT_MAX.
int _tablehint(const char *p, const char *end, char sep) {
  size_t n = 1;
  for (; end - p >= WINDOW && n < TABLE_HINT_MAX; p += WINDOW)
    n += _popcount(_bytemask(p, sep));
  for (; p < end && n < TABLE_HINT_MAX; p++)
    n += *p == sep;
  return static_cast<int>(n < TABLE_HINT_MAX ? n : TABLE_HINT_MAX);
}

// ---------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------

// The lookup of getv (depth 1: the first record "k=v" with key k1) and of
// getvdk (depth 2: the first record "k1=k2=v" with the key pair): its
// value, or def.  Records whose key (second key) cannot be the one sought
// are passed over a window at a time.
lua_Integer _lookup(lua_State *L, const char *pstr, size_t len, int depth, lua_Integer k1,
                    lua_Integer k2, lua_Integer def, char sep, const messages *msg) {
  reader rd;
  _reader_init(&rd, pstr, pstr + len, sep, depth);
  keytexts kt;
  kt.count = 0;
  _keytext_add(&kt, depth == 1 ? k1 : k2);
  while (rd.pos < rd.end) {
    if (rd.windows && rd.taken == rd.count && rd.end - rd.pos >= WINDOW) {
      size_t skip = _skip(rd.pos, sep, depth, &kt);
      rd.pos += skip;
      if (skip > 0)
        continue;
    }
    record r;
    _next(L, nullptr, &rd, msg, &r);
    if (r.key1 == k1 && r.key2 == k2)
      return _value(&r);
  }
  return def;
}

// getv(str, key, default, sep): the value of the first record with key.
int lgetv(lua_State *L) {
  static constexpr messages msg = {"lgetv: string formal error", "lgetv: key expected integer",
                                   nullptr, nullptr, "lgetv: value expect integer"};
  _argcount(L, 4, "lgetv: expected 4 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  lua_Integer k = luaL_checkinteger(L, 2);
  lua_Integer def = luaL_checkinteger(L, 3);
  char sep = _separator(L, 4);
  lua_pushinteger(L, _lookup(L, pstr, len, 1, k, 0, def, sep, &msg));
  return 1;
}

// getvdk(str, key1, key2, default, sep): the value of the first record with the key pair.
int lgetvdk(lua_State *L) {
  static constexpr messages msg = {"lgetvdk: key1 formal error", "lgetvdk: key1 expected integer",
                                   "lgetvdk: key2 formal error", "lgetvdk: key2 expected integer",
                                   "lgetvdk: value expected integer"};
  _argcount(L, 5, "lgetvdk: expected 5 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  lua_Integer k1 = luaL_checkinteger(L, 2);
  lua_Integer k2 = luaL_checkinteger(L, 3);
  lua_Integer def = luaL_checkinteger(L, 4);
  char sep = _separator(L, 5);
  lua_pushinteger(L, _lookup(L, pstr, len, 2, k1, k2, def, sep, &msg));
  return 1;
}

// value(str, index, sep): whether the list has field number index, and that
// field (or, when it has not, the list's last field).
int lvalue(lua_State *L) {
  _argcount(L, 3, "lvalue: expected 3 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  lua_Integer index = luaL_checkinteger(L, 2);
  char sep = _separator(L, 3);
  const char *end = pstr + len;
  const char *last = pstr;  // the last field passed over
  size_t lastlen = 0;
  // Fields are numbered from 1: an index below 1 matches none.
  for (lua_Integer i = 1; pstr < end; i++) {
    const char *fix = _fieldend(pstr, end, sep);
    size_t flen = static_cast<size_t>(fix - pstr);
    if (i == index) {
      lua_pushboolean(L, 1);
      lua_pushlstring(L, pstr, flen);
      return 2;
    }
    _check(L, nullptr, flen <= 32, "lvalue: number length large than 32");
    last = pstr;
    lastlen = flen;
    pstr = _nextfield(fix, end);
  }
  lua_pushboolean(L, 0);
  lua_pushlstring(L, last, lastlen);
  return 2;
}

// The separators of the window at w that end fields by the field scan:
// with a separator other than NUL, those before the first NUL byte.
inline uint64_t _fieldstops(const char *w, char sep) {
  uint64_t seps = _bytemask(w, sep);
  return sep == '\0' ? seps : _before(seps, _bytemask(w, '\0'));
}

// Push the field [p, fix) of a list: as a string, or with bnum as a number
// by the float-or-integer rule; false when it does not convert.
inline bool _pushfield(lua_State *L, const char *p, const char *fix, int bnum) {
  lua_Integer v = 0;
  if (!bnum)
    lua_pushlstring(L, p, static_cast<size_t>(fix - p));
  else if (_decimal(p, &v) == fix)
    lua_pushinteger(L, v);
  else
    return _pushnumber(L, p, fix);
  return true;
}

// toarray(str, bNum, sep): the list's fields as a new array, as strings or numbers.
int ltoarray(lua_State *L) {
  _argcount(L, 3, "ltoarray: expected 3 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  int bnum = lua_toboolean(L, 2);
  char sep = _separator(L, 3);
  const char *end = pstr + len;
  lua_createtable(L, _tablehint(pstr, end, sep), 0);
  lua_Integer i = 1;
  while (pstr < end) {
    // Stack: the arguments, the table.
    uint64_t stops = end - pstr >= WINDOW ? _fieldstops(pstr, sep) : 0;
    const char *w = pstr;
    for (; stops != 0; stops &= stops - 1) {  // the fields that end inside a window
      const char *fix = w + __builtin_ctzll(stops);
      _check(L, nullptr, _pushfield(L, pstr, fix, bnum), "ltoarray: value expected number");
      lua_rawseti(L, -2, i++);
      pstr = fix + 1;
    }
    if (pstr == w) {  // a field that runs past the window, or the last ones
      const char *fix = _fieldend(pstr, end, sep);
      _check(L, nullptr, _pushfield(L, pstr, fix, bnum), "ltoarray: value expected number");
      lua_rawseti(L, -2, i++);
      pstr = _nextfield(fix, end);
    }
  }
  return 1;
}

// The table key of a key number that is no integer: truncated toward zero;
// false when that lies outside the integer range.
bool _floatkey(lua_Number n, lua_Integer *key) {
  const lua_Number two63 = 9223372036854775808.0;  // exact as a double
  if (!(n >= -two63 && n < two63))
    return false;
  *key = static_cast<lua_Integer>(n);
  return true;
}

// Read a number map's key text, from p to the next "=", as a table key;
// returns the position of that "=".
const char *_readnumkey(lua_State *L, const char *p, bool fast, lua_Integer *key) {
  if (fast) {
    const char *q = _decimal(p, key);
    if (q != nullptr && *q == '=')
      return q;
  }
  const char *fix = strchr(p, '=');
  _check(L, nullptr, fix != nullptr, "ltonummap: string formal error");
  _check(L, nullptr, _pushnumeral(L, p, static_cast<size_t>(fix - p)),
         "ltonummap: key expected number");
  int ok;
  *key = lua_tointegerx(L, -1, &ok);
  if (!ok) {
    lua_Number n = lua_tonumberx(L, -1, &ok);
    _check(L, nullptr, ok, "ltonummap: key expected number");
    _check(L, nullptr, _floatkey(n, key), "ltonummap: key out of range");
  }
  lua_settop(L, -2);
  return fix;
}

// tonummap(str, sep): the number map as a new table.
int ltonummap(lua_State *L) {
  _argcount(L, 2, "ltonummap: expected 2 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  char sep = _separator(L, 2);
  bool fast = _fastsep(sep);
  const char *end = pstr + len;
  lua_createtable(L, 0, _tablehint(pstr, end, sep));
  while (pstr < end) {
    // Stack: the arguments, the table.
    lua_Integer key, v;
    const char *fix = _readnumkey(L, pstr, fast, &key) + 1;
    const char *q = fast ? _decimal(fix, &v) : nullptr;
    if (q != nullptr && (*q == sep || q == end)) {
      lua_pushinteger(L, v);
      fix = q;
    } else {
      const char *vstart = fix;
      fix = _fieldend(vstart, end, sep);
      _check(L, nullptr, _pushnumber(L, vstart, fix), "ltonummap: value expected number");
    }
    lua_rawseti(L, -2, key);
    pstr = _nextfield(fix, end);
  }
  return 1;
}

// ---------------------------------------------------------------------
// Rewriters
// ---------------------------------------------------------------------

// A bitmap of the hashed keys of the table of changes, so that the records
// that have no entry are passed over without a table lookup.  A set bit
// only means "look it up"; the table itself decides.
struct keyset {
  uint64_t bits[64];
};

// The bit of a key (modify) or of a key pair (moddk).
inline unsigned _keyhash(lua_Integer k1, lua_Integer k2) {
  uint64_t h = static_cast<uint64_t>(k1) * 0x9E3779B97F4A7C15u;
  h = (h ^ static_cast<uint64_t>(k2)) * 0xC2B2AE3D27D4EB4Fu;
  return static_cast<unsigned>(h >> 52);
}

// Note a key (or key pair) of the table of changes.
inline void _keyset_add(keyset *ks, lua_Integer k1, lua_Integer k2) {
  unsigned h = _keyhash(k1, k2);
  ks->bits[h >> 6] |= uint64_t{1} << (h & 63);
}

// Whether the table of changes may hold a key (or key pair).
inline bool _keyset_has(const keyset *ks, lua_Integer k1, lua_Integer k2) {
  unsigned h = _keyhash(k1, k2);
  return (ks->bits[h >> 6] >> (h & 63)) & 1;
}

// Count the entries of the table of changes at index 2 and note their keys
// (depth 1: its entries; depth 2: the entries of its sub-tables, while outer
// entries whose value is no table are passed over), hashed in ks and as
// texts in kt; *appendable counts those whose value is an integer, which
// would be appended if no record matched.  A key that is not an integer can
// never match a record and is refused.  Stack: unchanged.
size_t _table_length(lua_State *L, int depth, keyset *ks, keytexts *kt, size_t *appendable) {
  size_t n = 0;
  int isint;
  *appendable = 0;
  memset(ks->bits, 0, sizeof ks->bits);
  kt->count = 0;
  lua_pushnil(L);
  while (lua_next(L, 2)) {
    // Stack: key, value.
    if (depth == 1) {
      if (!lua_isinteger(L, -2))
        luaL_error(L, "lmodify: table key expected integer");
      _keyset_add(ks, lua_tointeger(L, -2), 0);
      _keytext_add(kt, lua_tointeger(L, -2));
      lua_tointegerx(L, -1, &isint);
      *appendable += isint != 0;
      n++;
    } else if (lua_type(L, -1) == LUA_TTABLE) {
      if (!lua_isinteger(L, -2))
        luaL_error(L, "lmoddk: table key1 expected integer");
      lua_Integer key1 = lua_tointeger(L, -2);
      lua_pushnil(L);
      while (lua_next(L, -2)) {
        // Stack: key1, sub-table, key2, value.
        if (!lua_isinteger(L, -2))
          luaL_error(L, "lmoddk: table key2 expected integer");
        _keyset_add(ks, key1, lua_tointeger(L, -2));
        _keytext_add(kt, lua_tointeger(L, -2));
        lua_tointegerx(L, -1, &isint);
        *appendable += isint != 0;
        n++;
        lua_settop(L, -2);
      }
    }
    lua_settop(L, -2);
  }
  return n;
}

// Append the entries left in the table of changes at index 2 as records and
// return how many there were.  Stack: unchanged.
size_t _pushtable(lua_State *L, wbuffer *b, int depth) {
  char tmp[RECORD_MAX];
  size_t appended = 0;
  lua_pushnil(L);
  while (lua_next(L, 2)) {
    // Stack: key, value.
    lua_Integer nums[3] = {lua_tointeger(L, -2), 0, 0};
    int success;
    if (depth == 1) {
      nums[1] = lua_tointegerx(L, -1, &success);
      if (success) {
        _pushex(b, tmp, _format(tmp, nums, 2));
        appended++;
      }
    } else if (lua_type(L, -1) == LUA_TTABLE) {
      lua_pushnil(L);
      while (lua_next(L, -2)) {
        // Stack: key1, sub-table, key2, value.
        nums[1] = lua_tointeger(L, -2);
        nums[2] = lua_tointegerx(L, -1, &success);
        if (success) {
          _pushex(b, tmp, _format(tmp, nums, 3));
          appended++;
        }
        lua_settop(L, -2);
      }
    }
    lua_settop(L, -2);
  }
  return appended;
}

// The wrap-around sum of two integers.
inline lua_Integer _add(lua_Integer a, lua_Integer b) {
  return static_cast<lua_Integer>(static_cast<lua_Unsigned>(a) + static_cast<lua_Unsigned>(b));
}

// Write a matched record: the unchanged stretch since the last match (up to
// the separator before the record), then the record written anew from
// nums, or nothing when the change deletes it.
void _rewrite(wbuffer *wb, const char *begin, const char *step, bool keep,
              const lua_Integer *nums, int count) {
  if (begin != step)
    _pushex(wb, begin, static_cast<size_t>(step - 1 - begin));
  if (keep) {
    char tmp[RECORD_MAX];
    _pushex(wb, tmp, _format(tmp, nums, count));
  }
}

// The result when every change has been applied before the end: what was
// written, then the rest of the input, unread.  An input left unchanged is
// returned itself.
void _earlyfinish(lua_State *L, wbuffer *wb, const char *start, const char *begin,
                  const char *end) {
  if (begin == start) {
    lua_pushvalue(L, 1);
    lua_replace(L, wb->anchor);
    return;
  }
  _seri(wb, begin, static_cast<size_t>(end - begin));
}

// The result after a full scan: what was written, the tail [begin, end)
// not yet written, then the entries left in the table of changes.  A
// separator that ends the tail is kept only when no record follows it.  An
// input that nothing matched and that gets nothing appended is returned
// itself.
void _finish(lua_State *L, wbuffer *wb, const char *start, const char *begin,
             const char *pstr, const char *end, int depth, size_t appendable) {
  if (begin == start && appendable == 0) {
    lua_pushvalue(L, 1);
    lua_replace(L, wb->anchor);
    return;
  }
  bool pending = false;
  if (begin != pstr) {
    size_t n = static_cast<size_t>(end - begin);
    pending = n > 0 && begin[n - 1] == wb->sep[0];
    _pushex(wb, begin, pending ? n - 1 : n);
  }
  if (_pushtable(L, wb, depth) == 0 && pending)
    _push(wb, wb->sep, 1);
  _seri(wb, nullptr, 0);
}

// The first heap block's size: the input's length and room for the changes.
inline size_t _hint(size_t len, size_t tlen) {
  return len + RECORD_MAX * (tlen < HINT_RECORDS ? tlen : HINT_RECORDS);
}

// Push the change that the table of changes holds for record r and return
// true (for depth 2 above the sub-table that holds it); return false, with
// the stack as before, when it holds none.
inline bool _change(lua_State *L, int depth, const record *r) {
  if (depth == 1) {
    if (lua_rawgeti(L, 2, r->key1) != LUA_TNIL)
      return true;
    lua_settop(L, -2);
  } else if (lua_rawgeti(L, 2, r->key1) != LUA_TTABLE) {
    lua_settop(L, -2);
  } else {
    if (lua_rawgeti(L, -1, r->key2) != LUA_TNIL)
      return true;
    lua_settop(L, -3);
  }
  return false;
}

// Remove record r's entry from the table of changes, after _change found it
// and its value was popped.  Stack: as before _change.
inline void _applied(lua_State *L, int depth, const record *r) {
  lua_pushnil(L);
  if (depth == 1) {
    lua_rawseti(L, 2, r->key1);
  } else {
    lua_rawseti(L, -2, r->key2);
    lua_settop(L, -2);
  }
}

// The rewrite of modify (depth 1: records "k=v", changes t[k]) and of moddk
// (depth 2: records "k1=k2=v", changes t[k1][k2]).
int _modify(lua_State *L, int depth, const char *countmsg, const messages *msg) {
  _argcount(L, 4, countmsg);
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  luaL_checktype(L, 2, LUA_TTABLE);
  keyset ks;
  keytexts kt;
  size_t appendable;
  size_t tlen = _table_length(L, depth, &ks, &kt, &appendable);
  int binc = lua_toboolean(L, 3);
  char sep = _separator(L, 4);
  const char *start = pstr, *begin = pstr, *end = pstr + len;
  reader rd;
  _reader_init(&rd, pstr, end, sep, depth);
  char temp[FIRST_BLOCK_SIZE];
  wbuffer wb;
  _init(&wb, L, temp, sep, _hint(len, tlen));
  bool skips = rd.windows && kt.count >= 0;
  while (rd.pos < end) {
    // Stack: the arguments, the buffer's anchor.
    if (skips && tlen > 0 && rd.taken == rd.count && end - rd.pos >= WINDOW) {
      size_t skip = _skip(rd.pos, sep, depth, &kt);  // unchanged records stay in the stretch
      rd.pos += skip;
      if (skip > 0)
        continue;
    }
    const char *step = rd.pos;
    record r;
    _next(L, &wb, &rd, msg, &r);
    if (_keyset_has(&ks, r.key1, r.key2) && _change(L, depth, &r)) {
      int success;
      lua_Integer rep = lua_tointegerx(L, -1, &success);
      lua_settop(L, -2);
      lua_Integer nums[3] = {r.key1, r.key2, 0};
      nums[depth] = binc ? _add(_value(&r), rep) : rep;
      _rewrite(&wb, begin, step, success, nums, depth + 1);
      _applied(L, depth, &r);
      tlen--;
      begin = rd.pos;
    }
    if (tlen == 0 && rd.pos < end) {
      _earlyfinish(L, &wb, start, begin, end);
      return 1;
    }
  }
  _finish(L, &wb, start, begin, rd.pos, end, depth, appendable);
  return 1;
}

// modify(str, changes, binc, sep): the single-key record string with the
// table of changes applied.
int lmodify(lua_State *L) {
  static constexpr messages msg = {"lmodify: string fromal error", "lmodify: key expected integer",
                                   nullptr, nullptr, "lmodify: value expected integer"};
  return _modify(L, 1, "lmodify: expected 4 argument", &msg);
}

// moddk(str, changes, binc, sep): the double-key record string with the
// two-level table of changes applied.
int lmoddk(lua_State *L) {
  static constexpr messages msg = {"lmoddk: string formal error", "lmoddk: key1 expected integer",
                                   "lmoddk: string formal error", "lmoddk: key2 expected integer",
                                   "lmoddk: value expected integer"};
  return _modify(L, 2, "lmoddk: expected 4 argument", &msg);
}

}  // namespace

// ---------------------------------------------------------------------
// Module entry
// ---------------------------------------------------------------------

// require "strh": check the host's version and number sizes, return the functions.
extern "C" __attribute__((visibility("default"))) int luaopen_strh(lua_State *L) {
  const luaL_Reg l[] = {
    {"modify", lmodify},
    {"moddk", lmoddk},
    {"getv", lgetv},
    {"getvdk", lgetvdk},
    {"toarray", ltoarray},
    {"tonummap", ltonummap},
    {"value", lvalue},
    {nullptr, nullptr},
  };
  luaL_checkversion_(L, LUA_VERSION_NUM, LUAL_NUMSIZES);
  lua_createtable(L, 0, static_cast<int>(sizeof l / sizeof l[0] - 1));
  luaL_setfuncs(L, l, 0);
  return 1;
}
