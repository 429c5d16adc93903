// host.h: what the module asks of the host, the Lua state it is called in.
//
// Owns the reading of a function's arguments (arg_*: the checks of
// lauxlib, with one call less where the argument is right), the
// conversions of numeral texts by the host's own rules (host_*: for all
// that numeral.h cannot read with certainty), and the raising of a fixed
// message (host_check, host_messages).  It reads no record and makes no
// table or string of a result: that is the readers' and the rewriters'.
// Each conversion leaves the Lua stack as it found it, or with the one
// number it says it pushed.

#ifndef STRH_HOST_H
#define STRH_HOST_H

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

#include <string.h>

#include "numeral.h"

namespace {

constexpr size_t HOST_COPY_MAX = 255;  // longest text converted from a stack copy

// Raise the argument-count error on argument 1 unless exactly n arguments were given.
inline void arg_count(lua_State *L, int n, const char *msg) {
  if (lua_gettop(L) != n)
    luaL_argerror(L, 1, msg);
}

// The string argument at idx, as luaL_checklstring gives it: read by
// lua_tolstring, as the check reads it, which is then called only to raise
// its error when there is none.  This saves a call on every argument.
inline const char *arg_string(lua_State *L, int idx, size_t *len) {
  const char *s = lua_tolstring(L, idx, len);
  return s != nullptr ? s : luaL_checklstring(L, idx, len);
}

// The integer argument at idx, as luaL_checkinteger gives it, likewise.
inline lua_Integer arg_integer(lua_State *L, int idx) {
  int isint;
  const lua_Integer v = lua_tointegerx(L, idx, &isint);
  return isint ? v : luaL_checkinteger(L, idx);
}

// The separator: the first byte of the string argument at idx (NUL for "").
inline char arg_separator(lua_State *L, int idx) {
  return arg_string(L, idx, nullptr)[0];
}

// Raise the fixed message msg unless ok.
inline void host_check(lua_State *L, bool ok, const char *msg) {
  if (!ok)
    luaL_error(L, "%s", msg);
}

// The fixed messages of one function's record errors.
struct host_messages {
  const char *noeq1;  // no first "="
  const char *key1;   // the (first) key does not convert
  const char *noeq2;  // no second "=" (double-key records)
  const char *key2;   // the second key does not convert
  const char *value;  // the value does not convert
  const char *range;  // a number map's key is a float outside the integers (null: keys are integers)
};

// Push what the host converts the text [p, p+len) from: for a short text,
// the number that the host reads from a NUL-terminated stack copy; for a
// long one, the text itself as a Lua string.  Returns false, with nothing
// pushed, when a short text is no numeral (an embedded NUL shows as a
// numeral shorter than the text).
inline bool host_numeral(lua_State *L, const char *p, size_t len) {
  if (len > HOST_COPY_MAX) {
    lua_pushlstring(L, p, len);
    return true;
  }
  char buf[HOST_COPY_MAX + 1];
  memcpy(buf, p, len);
  buf[len] = '\0';
  size_t sz = lua_stringtonumber(L, buf);
  if (sz == len + 1)
    return true;
  if (sz != 0)
    lua_settop(L, -2);
  return false;
}

// Convert the text [p, p+len) to an integer by the host's rules; false
// when it is no integer numeral.
inline bool host_integer(lua_State *L, const char *p, size_t len, lua_Integer *v) {
  *v = 0;
  if (!host_numeral(L, p, len))
    return false;
  int ok;
  *v = lua_tointegerx(L, -1, &ok);
  lua_settop(L, -2);
  return ok != 0;
}

// Convert the text [p, p+len) to a number map's key by the host's rules:
// an integer numeral as that integer, any other numeral as its value
// truncated toward zero (num_floatkey).  Raises notkey for a text that is
// no numeral and range for a float outside the integers.
inline void host_floatkey(lua_State *L, const char *p, size_t len, const char *notkey,
                          const char *range, lua_Integer *key) {
  host_check(L, host_numeral(L, p, len), notkey);
  int ok;
  *key = lua_tointegerx(L, -1, &ok);
  if (!ok) {
    lua_Number n = lua_tonumberx(L, -1, &ok);
    host_check(L, ok, notkey);
    host_check(L, num_floatkey(n, key), range);
  }
  lua_settop(L, -2);
}

// Push the field [p, fieldend) as a number by the float-or-integer rule;
// false, with nothing pushed, when it does not convert.  A field without
// '.' that is no integer but a float numeral, such as Lua's own "1e-05" or
// "1e+20", is read as that float; one with an integral value in range,
// such as "1e+15", stays an integer.
inline bool host_number(lua_State *L, const char *p, const char *fieldend) {
  size_t len = static_cast<size_t>(fieldend - p);
  bool isdouble = num_isdouble(p, len);
  lua_Number f;
  if (isdouble && num_fraction(p, len, &f)) {
    lua_pushnumber(L, f);
    return true;
  }
  if (!host_numeral(L, p, len))
    return false;
  // Stack: the numeral (a number, or a long text).
  int ok = 0;
  if (!isdouble) {
    lua_Integer n = lua_tointegerx(L, -1, &ok);
    if (ok) {
      lua_settop(L, -2);
      lua_pushinteger(L, n);
      return true;
    }
  }
  lua_Number n = lua_tonumberx(L, -1, &ok);
  lua_settop(L, -2);
  if (ok)
    lua_pushnumber(L, n);
  return ok != 0;
}

}  // namespace

#endif
