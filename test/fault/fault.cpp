// Fault-injection host for strh.
//
// Embeds Lua with an allocator of its own and runs test/fault/fault.lua,
// which calls the seven functions on long inputs and, for each call, refuses
// every allocation of the call in turn.  Lua retries a failed allocation
// after an emergency collection, so the N-th allocation and every later one
// of the call are refused, until the call returns.  The module allocates
// only through Lua (its heap blocks are userdata), so this allocator sees
// every allocation of a call.
//
// The host passes the Lua driver a table `fault` (and a filter on the case
// names, its second argument):
//   fault.call(n, f, ...)  calls f(...) with allocations refused from the n-th
//                          on (n = 0: none); returns the status of lua_pcall,
//                          the allocations made, the allocations refused,
//                          whether every string argument still holds the
//                          bytes it held before the call, then the results
//                          (or the error value);
//   fault.live()           full collections until the heap stops shrinking;
//                          returns the bytes the Lua state then holds.
// At the end lua_close must leave no byte allocated.  The host is built with
// AddressSanitizer and UndefinedBehaviorSanitizer (run.sh).

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" int luaopen_strh(lua_State *L);

namespace {

struct Accounting {
  size_t live = 0;              // bytes handed out to the Lua state
  bool armed = false;           // inside fault.call's call
  unsigned long count = 0;      // allocations of that call so far
  unsigned long fail_from = 0;  // 0: none is refused
  unsigned long refused = 0;
};
Accounting acct;

// The Lua allocator.  Only requests for new memory (a new block, or a block
// grown) count as allocations and may be refused: Lua does not expect a
// shrinking reallocation to fail.
void *counting_alloc(void *, void *ptr, size_t osize, size_t nsize) {
  size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    free(ptr);
    acct.live -= old;
    return nullptr;
  }
  if (acct.armed && nsize > old) {
    ++acct.count;
    if (acct.fail_from != 0 && acct.count >= acct.fail_from) {
      ++acct.refused;
      return nullptr;
    }
  }
  void *p = realloc(ptr, nsize);
  if (p != nullptr)
    acct.live = acct.live - old + nsize;
  return p;
}

// fault.call(n, f, ...): see the head of this file.
int fault_call(lua_State *L) {
  lua_Integer n = luaL_checkinteger(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  int nargs = lua_gettop(L) - 2;
  luaL_checkstack(L, nargs + 8, "fault.call");
  std::vector<std::string> before(static_cast<size_t>(nargs));
  for (int i = 0; i < nargs; ++i)
    if (lua_type(L, 3 + i) == LUA_TSTRING) {
      size_t len;
      const char *s = lua_tolstring(L, 3 + i, &len);
      before[static_cast<size_t>(i)].assign(s, len);
    }
  lua_pushinteger(L, 0);  // slots for the figures, filled in below
  lua_pushinteger(L, 0);
  lua_pushinteger(L, 0);
  lua_pushboolean(L, 0);
  int base = lua_gettop(L);
  lua_pushvalue(L, 2);
  for (int i = 0; i < nargs; ++i)
    lua_pushvalue(L, 3 + i);
  acct.count = acct.refused = 0;
  acct.fail_from = n > 0 ? static_cast<unsigned long>(n) : 0;
  acct.armed = true;
  int status = lua_pcall(L, nargs, LUA_MULTRET, 0);
  acct.armed = false;
  bool same = true;
  for (int i = 0; i < nargs; ++i)
    if (lua_type(L, 3 + i) == LUA_TSTRING) {
      size_t len;
      const char *s = lua_tolstring(L, 3 + i, &len);
      const std::string &b = before[static_cast<size_t>(i)];
      same = same && len == b.size() && memcmp(s, b.data(), len) == 0;
    }
  lua_pushinteger(L, status);
  lua_replace(L, base - 3);
  lua_pushinteger(L, static_cast<lua_Integer>(acct.count));
  lua_replace(L, base - 2);
  lua_pushinteger(L, static_cast<lua_Integer>(acct.refused));
  lua_replace(L, base - 1);
  lua_pushboolean(L, same);
  lua_replace(L, base);
  return lua_gettop(L) - (base - 4);
}

// fault.live(): see the head of this file.
int fault_live(lua_State *L) {
  size_t prev = 0;
  for (int i = 0; i < 10; ++i) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    if (i >= 1 && acct.live == prev)
      break;
    prev = acct.live;
  }
  lua_pushinteger(L, static_cast<lua_Integer>(acct.live));
  return 1;
}

// Report a Lua panic (an error outside any protected call) and stop.
int panic(lua_State *L) {
  fprintf(stderr, "fault: Lua panic: %s\n", lua_tostring(L, -1));
  abort();
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // a sanitizer report at exit must not swallow the figures
  lua_State *L = lua_newstate(counting_alloc, nullptr);
  if (L == nullptr) {
    fprintf(stderr, "fault: cannot create a Lua state\n");
    return 1;
  }
  lua_atpanic(L, panic);
  luaL_openlibs(L);
  luaL_requiref(L, "strh", luaopen_strh, 0);
  lua_settop(L, 0);
  const char *root = getenv("STRH_ROOT");
  if (root == nullptr || *root == '\0')
    root = ".";
  lua_getglobal(L, "package");
  lua_pushfstring(L, "%s/?.lua", root);
  lua_setfield(L, -2, "path");
  lua_settop(L, 0);
  std::string driver = std::string(root) + "/test/fault/fault.lua";
  int status = luaL_loadfile(L, driver.c_str());
  if (status == LUA_OK) {
    const luaL_Reg fns[] = {{"call", fault_call}, {"live", fault_live}, {nullptr, nullptr}};
    luaL_newlib(L, fns);
    lua_pushstring(L, argc > 1 ? argv[1] : "");  // a filter on the case names
    status = lua_pcall(L, 2, 1, 0);
  }
  bool ok = status == LUA_OK && lua_toboolean(L, -1);
  if (status != LUA_OK)
    fprintf(stderr, "fault: %s\n", lua_tostring(L, -1));
  lua_close(L);
  if (acct.live != 0) {
    fprintf(stderr, "fault: lua_close left %zu bytes allocated\n", acct.live);
    ok = false;
  }
  return ok ? 0 : 1;
}
