// strh: read and rewrite integer maps kept as record strings.
//
// A record string is a list of fields joined by a one-byte separator:
// single-key records "k=v", double-key records "k1=k2=v", plain fields,
// or number maps whose keys and values may carry a fraction.  Every
// function scans its input once from left to right; the rewriters build
// their output in a chunked write buffer whose first block lives in their
// own stack frame.

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// ---------------------------------------------------------------------
// Chunked write buffer
// ---------------------------------------------------------------------

constexpr size_t BLOCK_SIZE = 128;

// One chunk of output text, linked to the next.
struct block {
  block *next;
  char buffer[BLOCK_SIZE];
};

// The write buffer: a chain of blocks, the first one owned by the caller.
struct wbuffer {
  lua_State *L;
  block *head;
  block *current;
  size_t len;   // bytes written into the chain
  size_t ptr;   // bytes used in current
  int bfirst;   // 1 until the first piece has been appended
  char sep[1];  // byte written between pieces
};

// Release the heap blocks (never the caller's first block) and clear the buffer.
void _free(wbuffer *wb) {
  block *b = wb->head ? wb->head->next : nullptr;
  while (b) {
    block *next = b->next;
    free(b);
    b = next;
  }
  wb->L = nullptr;
  wb->head = wb->current = nullptr;
  wb->len = wb->ptr = 0;
  wb->bfirst = 0;
  wb->sep[0] = '\0';
}

// Allocate one heap block; on failure release the chain and raise a memory error.
inline block *_balloc(wbuffer *wb) {
  block *b = static_cast<block *>(malloc(sizeof(block)));
  if (b == nullptr) {
    lua_State *L = wb->L;
    _free(wb);
    luaL_error(L, "not enough memory");
  }
  b->next = nullptr;
  return b;
}

// Start an empty buffer over the caller's first block.
inline void _init(wbuffer *wb, lua_State *L, block *b, char sep) {
  wb->L = L;
  wb->head = wb->current = b;
  wb->len = wb->ptr = 0;
  wb->bfirst = 1;
  wb->sep[0] = sep;
}

// Append raw bytes, running across as many new blocks as they need.
inline void _push(wbuffer *wb, const void *buf, size_t sz) {
  const char *src = static_cast<const char *>(buf);
  for (;;) {
    if (wb->ptr == BLOCK_SIZE) {
      block *b = _balloc(wb);
      wb->current->next = b;
      wb->current = b;
      wb->ptr = 0;
    }
    size_t room = BLOCK_SIZE - wb->ptr;
    if (sz <= room) {
      memcpy(wb->current->buffer + wb->ptr, src, sz);
      wb->ptr += sz;
      wb->len += sz;
      return;
    }
    memcpy(wb->current->buffer + wb->ptr, src, room);
    src += room;
    wb->ptr = BLOCK_SIZE;
    wb->len += room;
    sz -= room;
  }
}

// Append one piece, preceded by the separator unless it is the first.
inline void _pushex(wbuffer *wb, const void *buf, size_t sz) {
  if (wb->bfirst)
    wb->bfirst = 0;
  else
    _push(wb, wb->sep, 1);
  _push(wb, buf, sz);
}

// Push the first len bytes of the chain starting at b as one Lua string.
void _seri(wbuffer *wb, block *b, size_t len) {
  lua_State *L = wb->L;
  char *area = static_cast<char *>(malloc(len ? len : 1));
  if (area == nullptr) {
    _free(wb);
    luaL_error(L, "not enough memory");
  }
  char *w = area;
  size_t sz = len;
  while (sz > 0) {
    size_t n = sz < BLOCK_SIZE ? sz : BLOCK_SIZE;
    memcpy(w, b->buffer, n);
    w += n;
    sz -= n;
    b = b->next;
  }
  lua_pushlstring(L, area, len);
  free(area);
}

// ---------------------------------------------------------------------
// Shared helpers: argument count, checks, field conversion
// ---------------------------------------------------------------------

// Raise the argument-count error on argument 1 unless exactly n arguments were given.
void _argcount(lua_State *L, int n, const char *msg) {
  if (lua_gettop(L) != n)
    luaL_argerror(L, 1, msg);
}

// Raise msg unless ok; a rewriter's heap blocks are released first.
void _check(lua_State *L, wbuffer *b, int ok, const char *msg) {
  if (ok)
    return;
  if (b)
    _free(b);
  luaL_error(L, msg);
}

// Convert the text [p, p+len) to an integer by the host's own rules.
lua_Integer _toint(lua_State *L, const char *p, size_t len, int *success) {
  lua_pushlstring(L, p, len);
  lua_Integer v = lua_tointegerx(L, -1, success);
  lua_settop(L, -2);
  return v;
}

// The separator: the first byte of the string argument at idx (NUL for "").
char _separator(lua_State *L, int idx) {
  return luaL_checklstring(L, idx, nullptr)[0];
}

// End of the field starting at p: the first separator byte, or end when the
// search meets a NUL byte first.
const char *_fieldend(const char *p, const char *end, char sep) {
  const char *q = strchr(p, sep);
  return q ? q : end;
}

// Start of the next field after a field ending at fix (never past end).
const char *_nextfield(const char *fix, const char *end) {
  return fix < end ? fix + 1 : end;
}

// Nonzero when a field [start, last] is to be read as a float: a '.'
// anywhere but in its last byte.
int _isdouble(const char *start, const char *last) {
  for (const char *p = start; p < last; p++)
    if (*p == '.')
      return 1;
  return 0;
}

// Convert the string on top of the stack in place to a number: a float
// when isdouble, an integer otherwise; false when it does not convert.
bool _tonumber(lua_State *L, int isdouble) {
  int ok;
  if (isdouble) {
    lua_Number n = lua_tonumberx(L, -1, &ok);
    if (!ok)
      return false;
    lua_settop(L, -2);
    lua_pushnumber(L, n);
  } else {
    lua_Integer n = lua_tointegerx(L, -1, &ok);
    if (!ok)
      return false;
    lua_settop(L, -2);
    lua_pushinteger(L, n);
  }
  return true;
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
  const char *end = pstr + len;
  while (pstr < end) {
    int success;
    const char *fix = strchr(pstr, '=');
    _check(L, nullptr, fix != nullptr, "lgetv: string formal error");
    lua_Integer key = _toint(L, pstr, static_cast<size_t>(fix - pstr), &success);
    _check(L, nullptr, success, "lgetv: key expected integer");
    pstr = fix + 1;
    fix = _fieldend(pstr, end, sep);
    lua_Integer val = _toint(L, pstr, static_cast<size_t>(fix - pstr), &success);
    _check(L, nullptr, success, "lgetv: value expect integer");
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
  const char *end = pstr + len;
  while (pstr < end) {
    int success;
    const char *fix = strchr(pstr, '=');
    _check(L, nullptr, fix != nullptr, "lgetvdk: key1 formal error");
    lua_Integer key1 = _toint(L, pstr, static_cast<size_t>(fix - pstr), &success);
    _check(L, nullptr, success, "lgetvdk: key1 expected integer");
    pstr = fix + 1;
    fix = strchr(pstr, '=');
    _check(L, nullptr, fix != nullptr, "lgetvdk: key2 formal error");
    lua_Integer key2 = _toint(L, pstr, static_cast<size_t>(fix - pstr), &success);
    _check(L, nullptr, success, "lgetvdk: key2 expected integer");
    pstr = fix + 1;
    fix = _fieldend(pstr, end, sep);
    lua_Integer val = _toint(L, pstr, static_cast<size_t>(fix - pstr), &success);
    _check(L, nullptr, success, "lgetvdk: value expected integer");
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
  char tmp[33];
  size_t tmpl = 0;
  // Field numbers start at 1; i counts the fields passed over.
  lua_Integer i = 1;
  while (pstr < end) {
    const char *fix = _fieldend(pstr, end, sep);
    size_t flen = static_cast<size_t>(fix - pstr);
    if (i == index) {
      lua_pushboolean(L, 1);
      lua_pushlstring(L, pstr, flen);
      return 2;
    }
    _check(L, nullptr, flen <= 32, "lvalue: number length large than 32");
    memcpy(tmp, pstr, flen);
    tmpl = flen;
    pstr = _nextfield(fix, end);
    i++;
  }
  lua_pushboolean(L, 0);
  lua_pushlstring(L, tmp, tmpl);
  return 2;
}

// toarray(str, bNum, sep): the list's fields as a new array, as strings or numbers.
int ltoarray(lua_State *L) {
  _argcount(L, 3, "ltoarray: expected 3 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  int bnum = lua_toboolean(L, 2);
  char sep = _separator(L, 3);
  const char *end = pstr + len;
  lua_createtable(L, 0, 0);
  lua_Integer i = 1;
  while (pstr < end) {
    const char *fix = _fieldend(pstr, end, sep);
    lua_pushlstring(L, pstr, static_cast<size_t>(fix - pstr));
    if (bnum)
      _check(L, nullptr, _tonumber(L, fix > pstr && _isdouble(pstr, fix - 1)),
             "ltoarray: value expected number");
    lua_rawseti(L, -2, i);
    i++;
    pstr = _nextfield(fix, end);
  }
  return 1;
}

// The integer table key of a float key: truncated toward zero, refused
// when it lies outside the integer range (or is not a number).
bool _floatkey(lua_Number n, lua_Integer *key) {
  // -2^63 and 2^63 are exact doubles; the truncation must lie in [-2^63, 2^63).
  const lua_Number lo = -9223372036854775808.0;
  if (!(n >= lo && n < -lo))
    return false;
  *key = static_cast<lua_Integer>(n);
  return true;
}

// tonummap(str, sep): the number map as a new table.
int ltonummap(lua_State *L) {
  _argcount(L, 2, "ltonummap: expected 2 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  char sep = _separator(L, 2);
  const char *end = pstr + len;
  lua_createtable(L, 0, 0);
  while (pstr < end) {
    int ok;
    const char *fix = strchr(pstr, '=');
    _check(L, nullptr, fix != nullptr, "ltonummap: string formal error");
    lua_pushlstring(L, pstr, static_cast<size_t>(fix - pstr));
    lua_Integer key = lua_tointegerx(L, -1, &ok);
    if (!ok) {
      lua_Number n = lua_tonumberx(L, -1, &ok);
      _check(L, nullptr, ok, "ltonummap: key expected number");
      _check(L, nullptr, _floatkey(n, &key), "ltonummap: key out of range");
    }
    lua_settop(L, -2);
    pstr = fix + 1;
    fix = _fieldend(pstr, end, sep);
    lua_pushlstring(L, pstr, static_cast<size_t>(fix - pstr));
    _check(L, nullptr, _tonumber(L, fix > pstr && _isdouble(pstr, fix - 1)),
           "ltonummap: value expected number");
    pstr = _nextfield(fix, end);
    lua_rawseti(L, -2, key);
  }
  return 1;
}

// ---------------------------------------------------------------------
// Rewriters
// ---------------------------------------------------------------------

// Count the entries of the table of changes at index 2 (depth 1: entries;
// depth 2: entries of the sub-tables), refusing keys that are not integers.
// Stack: unchanged on return.
size_t _table_length(lua_State *L, int depth) {
  size_t n = 0;
  lua_pushnil(L);
  while (lua_next(L, 2)) {
    if (depth == 1) {
      if (!lua_isinteger(L, -2))
        luaL_error(L, "lmodify: table key expected integer");
      n++;
    } else if (lua_type(L, -1) == LUA_TTABLE) {
      if (!lua_isinteger(L, -2))
        luaL_error(L, "lmoddk: table key1 expected integer");
      lua_pushnil(L);
      while (lua_next(L, -2)) {
        if (!lua_isinteger(L, -2))
          luaL_error(L, "lmoddk: table key2 expected integer");
        n++;
        lua_settop(L, -2);
      }
    }
    lua_settop(L, -2);
  }
  return n;
}

// Append the entries left in the table of changes at index 2 as records;
// returns how many were appended.  Stack: unchanged on return.
int _pushtable(lua_State *L, wbuffer *b, int depth) {
  char tmp[98];
  int appended = 0;
  lua_pushnil(L);
  while (lua_next(L, 2)) {
    lua_Integer key = lua_tointegerx(L, -2, nullptr);
    if (depth == 1) {
      int success;
      lua_Integer val = lua_tointegerx(L, -1, &success);
      if (success) {
        int n = snprintf(tmp, sizeof tmp, "%lld=%lld", static_cast<long long>(key),
                         static_cast<long long>(val));
        _pushex(b, tmp, static_cast<size_t>(n));
        appended++;
      }
    } else if (lua_type(L, -1) == LUA_TTABLE) {
      lua_pushnil(L);
      while (lua_next(L, -2)) {
        int success;
        lua_Integer key2 = lua_tointegerx(L, -2, nullptr);
        lua_Integer val = lua_tointegerx(L, -1, &success);
        if (success) {
          int n = snprintf(tmp, sizeof tmp, "%lld=%lld=%lld", static_cast<long long>(key),
                           static_cast<long long>(key2), static_cast<long long>(val));
          _pushex(b, tmp, static_cast<size_t>(n));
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
lua_Integer _add(lua_Integer a, lua_Integer b) {
  return static_cast<lua_Integer>(static_cast<lua_Unsigned>(a) + static_cast<lua_Unsigned>(b));
}

// Copy the tail [begin, end) and the leftover entries; a separator that ends
// the tail is kept only when no record is appended after it.
void _finish(lua_State *L, wbuffer *wb, const char *begin, const char *pstr,
             const char *end, int depth) {
  bool pending = false;
  if (begin != pstr) {
    size_t n = static_cast<size_t>(end - begin);
    pending = n > 0 && begin[n - 1] == wb->sep[0];
    _pushex(wb, begin, pending ? n - 1 : n);
  }
  if (_pushtable(L, wb, depth) == 0 && pending)
    _push(wb, wb->sep, 1);
}

// modify(str, changes, binc, sep): the single-key record string with the
// table of changes applied.
int lmodify(lua_State *L) {
  _argcount(L, 4, "lmodify: expected 4 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  luaL_checktype(L, 2, LUA_TTABLE);
  size_t tlen = _table_length(L, 1);
  int binc = lua_toboolean(L, 3);
  char sep = _separator(L, 4);
  const char *begin = pstr;
  const char *end = pstr + len;
  block temp;
  wbuffer wb;
  temp.next = nullptr;
  _init(&wb, L, &temp, sep);
  while (pstr < end) {
    int success;
    const char *step = pstr;
    const char *fix = strchr(pstr, '=');
    _check(L, &wb, fix != nullptr, "lmodify: string fromal error");
    lua_Integer key = _toint(L, pstr, static_cast<size_t>(fix - pstr), &success);
    _check(L, &wb, success, "lmodify: key expected integer");
    pstr = fix + 1;
    fix = _fieldend(pstr, end, sep);
    lua_Integer val = _toint(L, pstr, static_cast<size_t>(fix - pstr), &success);
    _check(L, &wb, success, "lmodify: value expected integer");
    pstr = _nextfield(fix, end);
    // Stack: args; the change for key on top.
    if (lua_rawgeti(L, 2, key) == LUA_TNIL) {
      lua_settop(L, -2);
    } else {
      if (begin != step)
        _pushex(&wb, begin, static_cast<size_t>(step - 1 - begin));
      lua_Integer rep = lua_tointegerx(L, -1, &success);
      lua_settop(L, -2);
      if (success) {
        char tmp[65];
        int n = snprintf(tmp, sizeof tmp, "%lld=%lld", static_cast<long long>(key),
                         static_cast<long long>(binc ? _add(val, rep) : rep));
        _pushex(&wb, tmp, static_cast<size_t>(n));
      }
      lua_pushnil(L);
      lua_rawseti(L, 2, key);
      tlen--;
      begin = pstr;
    }
    if (tlen == 0 && pstr < end) {
      _pushex(&wb, begin, static_cast<size_t>(end - begin));
      _seri(&wb, wb.head, wb.len);
      _free(&wb);
      return 1;
    }
  }
  _finish(L, &wb, begin, pstr, end, 1);
  _seri(&wb, wb.head, wb.len);
  _free(&wb);
  return 1;
}

// moddk(str, changes, binc, sep): the double-key record string with the
// two-level table of changes applied.
int lmoddk(lua_State *L) {
  _argcount(L, 4, "lmoddk: expected 4 argument");
  size_t len;
  const char *pstr = luaL_checklstring(L, 1, &len);
  luaL_checktype(L, 2, LUA_TTABLE);
  size_t tlen = _table_length(L, 2);
  int binc = lua_toboolean(L, 3);
  char sep = _separator(L, 4);
  const char *begin = pstr;
  const char *end = pstr + len;
  block temp;
  wbuffer wb;
  temp.next = nullptr;
  _init(&wb, L, &temp, sep);
  while (pstr < end) {
    int success;
    const char *step = pstr;
    const char *fix = strchr(pstr, '=');
    _check(L, &wb, fix != nullptr, "lmoddk: string formal error");
    lua_Integer key1 = _toint(L, pstr, static_cast<size_t>(fix - pstr), &success);
    _check(L, &wb, success, "lmoddk: key1 expected integer");
    pstr = fix + 1;
    fix = strchr(pstr, '=');
    _check(L, &wb, fix != nullptr, "lmoddk: string formal error");
    lua_Integer key2 = _toint(L, pstr, static_cast<size_t>(fix - pstr), &success);
    _check(L, &wb, success, "lmoddk: key2 expected integer");
    pstr = fix + 1;
    fix = _fieldend(pstr, end, sep);
    lua_Integer val = _toint(L, pstr, static_cast<size_t>(fix - pstr), &success);
    _check(L, &wb, success, "lmoddk: value expected integer");
    pstr = _nextfield(fix, end);
    // Stack: args; the sub-table for key1, then its change for key2.
    if (lua_rawgeti(L, 2, key1) != LUA_TTABLE) {
      lua_settop(L, -2);
    } else if (lua_rawgeti(L, -1, key2) == LUA_TNIL) {
      lua_settop(L, -3);
    } else {
      if (begin != step)
        _pushex(&wb, begin, static_cast<size_t>(step - 1 - begin));
      lua_Integer rep = lua_tointegerx(L, -1, &success);
      lua_settop(L, -2);
      if (success) {
        char tmp[98];
        int n = snprintf(tmp, sizeof tmp, "%lld=%lld=%lld", static_cast<long long>(key1),
                         static_cast<long long>(key2),
                         static_cast<long long>(binc ? _add(val, rep) : rep));
        _pushex(&wb, tmp, static_cast<size_t>(n));
      }
      lua_pushnil(L);
      lua_rawseti(L, -2, key2);
      lua_settop(L, -2);
      tlen--;
      begin = pstr;
    }
    if (tlen == 0 && pstr < end) {
      _pushex(&wb, begin, static_cast<size_t>(end - begin));
      _seri(&wb, wb.head, wb.len);
      _free(&wb);
      return 1;
    }
  }
  _finish(L, &wb, begin, pstr, end, 2);
  _seri(&wb, wb.head, wb.len);
  _free(&wb);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------
// Module entry
// ---------------------------------------------------------------------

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
