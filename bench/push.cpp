// bench/push.cpp: the benchmark's floor for a list of strings.
//
// push.fields(s, sep) finds the fields of s between the bytes sep once, and
// returns their bounds as a userdata; push.push(s, bounds) then returns those
// fields as a table of strings. push.push does nothing but what any C
// function must do to return them: it creates the table at its final size
// and calls lua_pushlstring and lua_rawseti once per field. Its time is the
// host's own cost of the result. push.ints and push.intmap make tables of
// integers as toarray and tonummap return them. push.args only reads its
// arguments as a reader does and returns 0; push.modify makes the API calls
// of a modify that rewrites one record, and nothing else. push.empty does
// nothing: with a reader's arguments, its time is the cost of the call alone.
#include <stdint.h>
#include <string.h>

#include <lua.hpp>

namespace {

// The bounds userdata is an array of words: the field count, the length of
// the string they were found in, then the start and end offset of each field.
constexpr size_t COUNT = 0, LENGTH = 1, FIRST = 2;

// Number of fields in s[0, len), len > 0: one more than the separators it
// holds, unless it ends in one (a final separator ends a field, starts none).
size_t field_count(const char *s, size_t len, char sep) {
  size_t count = s[len - 1] == sep ? 0 : 1;
  for (size_t i = 0; i < len; i++) count += s[i] == sep;
  return count;
}

// push.fields(s, sep): the bounds of the fields of s, as toarray splits it
// (without its checks and without its rule for NUL bytes); "" has none.
int lfields(lua_State *L) {
  size_t len, seplen;
  const char *s = luaL_checklstring(L, 1, &len);
  const char *sep = luaL_checklstring(L, 2, &seplen);
  luaL_argcheck(L, seplen == 1, 2, "one byte expected");
  size_t count = len == 0 ? 0 : field_count(s, len, sep[0]);
  luaL_argcheck(L, count < SIZE_MAX / 2 / sizeof(size_t) - FIRST, 1, "too many fields");
  size_t *words = static_cast<size_t *>(lua_newuserdata(L, (FIRST + 2 * count) * sizeof(size_t)));
  luaL_setmetatable(L, "push.bounds");
  words[COUNT] = count;
  words[LENGTH] = len;
  size_t *offset = words + FIRST;
  size_t start = 0;
  for (size_t i = 0, k = 0; i <= len && k < count; i++) {
    if (i == len || s[i] == sep[0]) {
      offset[2 * k] = start;
      offset[2 * k + 1] = i;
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
  const size_t *words = static_cast<const size_t *>(luaL_checkudata(L, 2, "push.bounds"));
  luaL_argcheck(L, words[LENGTH] == len, 2, "bounds of this string expected");
  size_t count = words[COUNT];
  const size_t *offset = words + FIRST;
  lua_createtable(L, count < 65536 ? static_cast<int>(count) : 65536, 0);
  for (size_t k = 0; k < count; k++) {
    lua_pushlstring(L, s + offset[2 * k], offset[2 * k + 1] - offset[2 * k]);
    lua_rawseti(L, -2, static_cast<lua_Integer>(k + 1));
  }
  return 1;
}

// push.ints(n): a table of the integers 1 to n at keys 1 to n, made at its
// final size: the host's cost of toarray's result for n numbers.
int lints(lua_State *L) {
  lua_Integer n = luaL_checkinteger(L, 1);
  lua_createtable(L, n < 65536 ? static_cast<int>(n) : 65536, 0);
  for (lua_Integer k = 1; k <= n; k++) {
    lua_pushinteger(L, k);
    lua_rawseti(L, -2, k);
  }
  return 1;
}

// push.intmap(n, k0): a table of n integers at keys k0 + 1 to k0 + n, made
// at its final size in the part that tonummap makes them in: the array part
// when k0 + n is at most one and a half times n (dense keys; n counted up
// to 65536, as the module counts), else the hash part: the host's cost of
// tonummap's result.
int lintmap(lua_State *L) {
  lua_Integer n = luaL_checkinteger(L, 1);
  lua_Integer k0 = luaL_checkinteger(L, 2);
  int size = n < 65536 ? static_cast<int>(n) : 65536;
  if (k0 + n <= size + size / 2)
    lua_createtable(L, static_cast<int>(k0 + n), 0);
  else
    lua_createtable(L, 0, size);
  for (lua_Integer k = 1; k <= n; k++) {
    lua_pushinteger(L, k);
    lua_rawseti(L, -2, k0 + k);
  }
  return 1;
}

// push.args(...): reads its arguments as a reader does (a string with
// luaL_checklstring, a number with luaL_checkinteger, anything else with
// lua_toboolean) and returns the integer 0: a reader's cost without its scan.
int largs(lua_State *L) {
  int n = lua_gettop(L);
  for (int i = 1; i <= n; i++) {
    if (lua_type(L, i) == LUA_TSTRING)
      luaL_checklstring(L, i, nullptr);
    else if (lua_type(L, i) == LUA_TNUMBER)
      luaL_checkinteger(L, i);
    else
      lua_toboolean(L, i);
  }
  lua_pushinteger(L, 0);
  return 1;
}

// push.modify(s, changes, binc, sep): the host's part of a modify that
// rewrites one record, without the scan and the formatting: the arguments
// read, the table of changes walked once, its entry looked up and removed,
// and a result string of the input's length made.
int lmodify_api(lua_State *L) {
  size_t len;
  const char *s = luaL_checklstring(L, 1, &len);
  luaL_checktype(L, 2, LUA_TTABLE);
  lua_Integer key = 0;
  lua_pushnil(L);
  while (lua_next(L, 2)) {
    key = lua_tointeger(L, -2);
    lua_tointegerx(L, -1, nullptr);
    lua_settop(L, -2);
  }
  lua_toboolean(L, 3);
  luaL_checklstring(L, 4, nullptr);
  lua_rawgeti(L, 2, key);
  lua_settop(L, -2);
  lua_pushnil(L);
  lua_rawseti(L, 2, key);
  lua_pushlstring(L, s, len);
  return 1;
}

// push.empty(...): nothing, the cost of calling a C function with these arguments.
int lempty(lua_State *) {
  return 0;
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
  lua_pushcfunction(L, lints);
  lua_setfield(L, -2, "ints");
  lua_pushcfunction(L, lintmap);
  lua_setfield(L, -2, "intmap");
  lua_pushcfunction(L, largs);
  lua_setfield(L, -2, "args");
  lua_pushcfunction(L, lmodify_api);
  lua_setfield(L, -2, "modify");
  lua_pushcfunction(L, lempty);
  lua_setfield(L, -2, "empty");
  return 1;
}
