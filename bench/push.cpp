// bench/push.cpp: the benchmark's floor for a list of strings.
//
// push.fields(s, sep) finds the fields of s between the bytes sep once, and
// returns their bounds as a userdata; push.push(s, bounds) then returns those
// fields as a table of strings. push.push does nothing but what any C
// function must do to return them: it creates the table at its final size
// and calls lua_pushlstring and lua_rawseti once per field. Its time is the
// host's own cost of the result.
#include <stdint.h>
#include <string.h>

#include <lua.hpp>

namespace {

// The bounds of the fields: offsets of starts and ends, count entries each.
struct bounds {
  size_t count;
  size_t length;  // of the string they were found in
  size_t offset[1];  // start, end, start, end, ...
};

// Number of fields in s[0, len): one more than the separators it holds.
size_t _fieldcount(const char *s, size_t len, char sep) {
  size_t count = 1;
  for (size_t i = 0; i < len; i++) count += s[i] == sep;
  return count;
}

// push.fields(s, sep): the bounds of the fields of s ("" has none).
int lfields(lua_State *L) {
  size_t len, seplen;
  const char *s = luaL_checklstring(L, 1, &len);
  const char *sep = luaL_checklstring(L, 2, &seplen);
  luaL_argcheck(L, seplen == 1, 2, "one byte expected");
  size_t count = len == 0 ? 0 : _fieldcount(s, len, sep[0]);
  luaL_argcheck(L, count < SIZE_MAX / 2 / sizeof(size_t) - 2, 1, "too many fields");
  bounds *b = static_cast<bounds *>(
      lua_newuserdata(L, sizeof(bounds) + 2 * count * sizeof(size_t)));
  luaL_setmetatable(L, "push.bounds");
  b->count = count;
  b->length = len;
  size_t start = 0, k = 0;
  for (size_t i = 0; i <= len && k < count; i++) {
    if (i == len || s[i] == sep[0]) {
      b->offset[2 * k] = start;
      b->offset[2 * k + 1] = i;
      k++;
      start = i + 1;
    }
  }
  return 1;
}

// push.push(s, bounds): the fields of s as a table of strings.
int lpush(lua_State *L) {
  size_t len;
  const char *s = luaL_checklstring(L, 1, &len);
  const bounds *b = static_cast<const bounds *>(luaL_checkudata(L, 2, "push.bounds"));
  luaL_argcheck(L, b->length == len, 2, "bounds of this string expected");
  lua_createtable(L, b->count < 65536 ? static_cast<int>(b->count) : 65536, 0);
  for (size_t k = 0; k < b->count; k++) {
    size_t start = b->offset[2 * k], end = b->offset[2 * k + 1];
    lua_pushlstring(L, s + start, end - start);
    lua_rawseti(L, -2, static_cast<lua_Integer>(k + 1));
  }
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_push(lua_State *L) {
  luaL_newmetatable(L, "push.bounds");
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushcfunction(L, lfields);
  lua_setfield(L, -2, "fields");
  lua_pushcfunction(L, lpush);
  lua_setfield(L, -2, "push");
  return 1;
}
