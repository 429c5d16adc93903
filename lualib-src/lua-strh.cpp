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
// copied into blocks).  The string replaces the anchor, which releases the
// heap blocks; the stack ends one slot above the arguments.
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
      char *area = static_cast<char *>(lua_newuserdata(L, total));
      if (wb->current == nullptr) {
        memcpy(area, wb->data, wb->ptr);
      } else {  // the blocks from the last to the first
        char *w = area + wb->len;
        size_t used = wb->ptr;
        for (block *b = wb->current; b != nullptr; b = b->prev) {
          w -= used;
          memcpy(w, _bytes(b), used);
          used = b->prev != nullptr ? b->prev->used : 0;
        }
      }
      if (tail != nullptr) {
        area[wb->len] = wb->sep[0];
        memcpy(area + wb->len + 1, tail, taillen);
      }
      lua_pushlstring(L, area, total);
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

// The float-or-integer rule: a field is read as a float when a '.' stands
// anywhere but in its last byte.
inline int _isdouble(const char *start, size_t len) {
  return len > 1 && memchr(start, '.', len - 1) != nullptr;
}

// Push the field [p, fix) as a number by the float-or-integer rule; false,
// with nothing pushed, when it does not convert.
bool _pushnumber(lua_State *L, const char *p, const char *fix) {
  size_t len = static_cast<size_t>(fix - p);
  int isdouble = _isdouble(p, len);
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

// ---------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------

// getv(str, key, default, sep): the value of the first record with key.
int lgetv(lua_State *L) {
  _argcount(L, 4, "lgetv: expected 4 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  lua_Integer k = luaL_checkinteger(L, 2);
  lua_Integer result = luaL_checkinteger(L, 3);
  char sep = _separator(L, 4);
  bool fast = _fastsep(sep);
  const char *end = pstr + len;
  while (pstr < end) {
    lua_Integer key, val;
    const char *fix = _readkey(L, nullptr, pstr, fast, "lgetv: string formal error",
                               "lgetv: key expected integer", &key);
    fix = _readvalue(L, nullptr, fix + 1, end, sep, fast, "lgetv: value expect integer", &val);
    pstr = _nextfield(fix, end);
    if (key == k) {
      result = val;
      break;
    }
  }
  lua_pushinteger(L, result);
  return 1;
}

// getvdk(str, key1, key2, default, sep): the value of the first record with the key pair.
int lgetvdk(lua_State *L) {
  _argcount(L, 5, "lgetvdk: expected 5 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  lua_Integer k1 = luaL_checkinteger(L, 2);
  lua_Integer k2 = luaL_checkinteger(L, 3);
  lua_Integer result = luaL_checkinteger(L, 4);
  char sep = _separator(L, 5);
  bool fast = _fastsep(sep);
  const char *end = pstr + len;
  while (pstr < end) {
    lua_Integer key1, key2, val;
    const char *fix = _readkey(L, nullptr, pstr, fast, "lgetvdk: key1 formal error",
                               "lgetvdk: key1 expected integer", &key1);
    fix = _readkey(L, nullptr, fix + 1, fast, "lgetvdk: key2 formal error",
                   "lgetvdk: key2 expected integer", &key2);
    fix = _readvalue(L, nullptr, fix + 1, end, sep, fast, "lgetvdk: value expected integer",
                     &val);
    pstr = _nextfield(fix, end);
    if (key1 == k1 && key2 == k2) {
      result = val;
      break;
    }
  }
  lua_pushinteger(L, result);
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

// toarray(str, bNum, sep): the list's fields as a new array, as strings or numbers.
int ltoarray(lua_State *L) {
  _argcount(L, 3, "ltoarray: expected 3 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  int bnum = lua_toboolean(L, 2);
  char sep = _separator(L, 3);
  bool fast = bnum && _fastsep(sep);
  const char *end = pstr + len;
  lua_createtable(L, 0, 0);
  for (lua_Integer i = 1; pstr < end; i++) {
    // Stack: the arguments, the table.
    lua_Integer v;
    const char *fix = fast ? _decimal(pstr, &v) : nullptr;
    if (fix != nullptr && (*fix == sep || fix == end)) {
      lua_pushinteger(L, v);
    } else {
      fix = _fieldend(pstr, end, sep);
      if (bnum)
        _check(L, nullptr, _pushnumber(L, pstr, fix), "ltoarray: value expected number");
      else
        lua_pushlstring(L, pstr, static_cast<size_t>(fix - pstr));
    }
    lua_rawseti(L, -2, i);
    pstr = _nextfield(fix, end);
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
  lua_createtable(L, 0, 0);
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

inline void _keyset_add(keyset *ks, lua_Integer k1, lua_Integer k2) {
  unsigned h = _keyhash(k1, k2);
  ks->bits[h >> 6] |= uint64_t{1} << (h & 63);
}

inline bool _keyset_has(const keyset *ks, lua_Integer k1, lua_Integer k2) {
  unsigned h = _keyhash(k1, k2);
  return (ks->bits[h >> 6] >> (h & 63)) & 1;
}

// Count the entries of the table of changes at index 2 and note their keys
// (depth 1: its entries; depth 2: the entries of its sub-tables, while outer
// entries whose value is no table are passed over).  A key that is not an
// integer can never match a record and is refused.  Stack: unchanged.
size_t _table_length(lua_State *L, int depth, keyset *ks) {
  size_t n = 0;
  memset(ks->bits, 0, sizeof ks->bits);
  lua_pushnil(L);
  while (lua_next(L, 2)) {
    // Stack: key, value.
    if (depth == 1) {
      if (!lua_isinteger(L, -2))
        luaL_error(L, "lmodify: table key expected integer");
      _keyset_add(ks, lua_tointeger(L, -2), 0);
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
        n++;
        lua_settop(L, -2);
      }
    }
    lua_settop(L, -2);
  }
  return n;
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

// Append the entries left in the table of changes at index 2 as records and
// return how many there were; with no buffer, only count them.
// Stack: unchanged.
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
        if (b != nullptr)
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
          if (b != nullptr)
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
// separator that ends the tail is kept only when no record follows it.
void _finish(lua_State *L, wbuffer *wb, const char *start, const char *begin,
             const char *pstr, const char *end, int depth) {
  if (begin == start && _pushtable(L, nullptr, depth) == 0) {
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

// modify(str, changes, binc, sep): the single-key record string with the
// table of changes applied.
int lmodify(lua_State *L) {
  _argcount(L, 4, "lmodify: expected 4 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  luaL_checktype(L, 2, LUA_TTABLE);
  keyset ks;
  size_t tlen = _table_length(L, 1, &ks);
  int binc = lua_toboolean(L, 3);
  char sep = _separator(L, 4);
  bool fast = _fastsep(sep);
  const char *start = pstr, *begin = pstr, *end = pstr + len;
  char temp[FIRST_BLOCK_SIZE];
  wbuffer wb;
  _init(&wb, L, temp, sep, _hint(len, tlen));
  while (pstr < end) {
    // Stack: the arguments, the buffer's anchor.
    const char *step = pstr;
    lua_Integer key, val;
    const char *fix = _readkey(L, &wb, pstr, fast, "lmodify: string fromal error",
                               "lmodify: key expected integer", &key);
    fix = _readvalue(L, &wb, fix + 1, end, sep, fast, "lmodify: value expected integer", &val);
    pstr = _nextfield(fix, end);
    if (_keyset_has(&ks, key, 0)) {
      if (lua_rawgeti(L, 2, key) == LUA_TNIL) {
        lua_settop(L, -2);
      } else {
        int success;
        lua_Integer rep = lua_tointegerx(L, -1, &success);
        lua_settop(L, -2);
        const lua_Integer nums[2] = {key, binc ? _add(val, rep) : rep};
        _rewrite(&wb, begin, step, success, nums, 2);
        lua_pushnil(L);
        lua_rawseti(L, 2, key);
        tlen--;
        begin = pstr;
      }
    }
    if (tlen == 0 && pstr < end) {
      _earlyfinish(L, &wb, start, begin, end);
      return 1;
    }
  }
  _finish(L, &wb, start, begin, pstr, end, 1);
  return 1;
}

// moddk(str, changes, binc, sep): the double-key record string with the
// two-level table of changes applied.
int lmoddk(lua_State *L) {
  _argcount(L, 4, "lmoddk: expected 4 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  luaL_checktype(L, 2, LUA_TTABLE);
  keyset ks;
  size_t tlen = _table_length(L, 2, &ks);
  int binc = lua_toboolean(L, 3);
  char sep = _separator(L, 4);
  bool fast = _fastsep(sep);
  const char *start = pstr, *begin = pstr, *end = pstr + len;
  char temp[FIRST_BLOCK_SIZE];
  wbuffer wb;
  _init(&wb, L, temp, sep, _hint(len, tlen));
  while (pstr < end) {
    // Stack: the arguments, the buffer's anchor.
    const char *step = pstr;
    lua_Integer key1, key2, val;
    const char *fix = _readkey(L, &wb, pstr, fast, "lmoddk: string formal error",
                               "lmoddk: key1 expected integer", &key1);
    fix = _readkey(L, &wb, fix + 1, fast, "lmoddk: string formal error",
                   "lmoddk: key2 expected integer", &key2);
    fix = _readvalue(L, &wb, fix + 1, end, sep, fast, "lmoddk: value expected integer", &val);
    pstr = _nextfield(fix, end);
    if (_keyset_has(&ks, key1, key2)) {
      if (lua_rawgeti(L, 2, key1) != LUA_TTABLE) {
        lua_settop(L, -2);
      } else if (lua_rawgeti(L, -1, key2) == LUA_TNIL) {
        lua_settop(L, -3);
      } else {
        // Stack: ..., the sub-table, its change.
        int success;
        lua_Integer rep = lua_tointegerx(L, -1, &success);
        lua_settop(L, -2);
        const lua_Integer nums[3] = {key1, key2, binc ? _add(val, rep) : rep};
        _rewrite(&wb, begin, step, success, nums, 3);
        lua_pushnil(L);
        lua_rawseti(L, -2, key2);
        lua_settop(L, -2);
        tlen--;
        begin = pstr;
      }
    }
    if (tlen == 0 && pstr < end) {
      _earlyfinish(L, &wb, start, begin, end);
      return 1;
    }
  }
  _finish(L, &wb, start, begin, pstr, end, 2);
  return 1;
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
