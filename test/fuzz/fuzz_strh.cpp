// libFuzzer target for the strh module.
//
// One Lua state lives across runs, with the standard libraries and the
// module (compiled into this binary, preloaded as "strh").  Each input goes
// to the Lua function of test/fuzz/input.lua, which decodes it into calls
// and checks them against the model or by a round trip; it returns nil, or
// the text of a difference, which aborts the run here.  The harness itself
// checks that the stack is empty after every run and, every few hundred
// runs, that a full collection brings the state's memory back near where it
// started.  The Lua files are found under $STRH_ROOT (default: the current
// directory), the root of the source tree.

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

extern "C" int luaopen_strh(lua_State *L);

namespace {

lua_State *L;
int check_ref;
size_t baseline_kb;
unsigned long runs;

const unsigned kGcEvery = 256;
const size_t kSlackKb = 8192;

// Report a failure and stop: libFuzzer keeps the input as a crash artifact.
[[noreturn]] void fail(const char *what, const char *detail) {
  fprintf(stderr, "\nstrh fuzz: check failed: %s%s\n", what, detail ? detail : "");
  fprintf(stderr, "(rerun the input with STRH_FUZZ_VERBOSE=1 to see the decoded calls)\n");
  abort();
}

// The state, the module preloaded, and the checking function of test/fuzz/input.lua.
void init() {
  L = luaL_newstate();
  if (L == nullptr)
    fail("cannot create a Lua state", nullptr);
  luaL_openlibs(L);
  luaL_requiref(L, "strh", luaopen_strh, 0);
  lua_settop(L, 0);
  const char *root = getenv("STRH_ROOT");
  lua_getglobal(L, "package");
  lua_pushfstring(L, "%s/?.lua", root && *root ? root : ".");
  lua_setfield(L, -2, "path");
  lua_settop(L, 0);
  lua_getglobal(L, "require");
  lua_pushstring(L, "test.fuzz.input");
  if (lua_pcall(L, 1, 1, 0) != LUA_OK)
    fail("cannot load test/fuzz/input.lua: ", lua_tostring(L, -1));
  check_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_gc(L, LUA_GCCOLLECT, 0);
  baseline_kb = static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, check_ref);
  lua_pushlstring(L, reinterpret_cast<const char *>(data), size);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK)
    fail("the checking code raised: ", lua_tostring(L, -1));
  if (!lua_isnil(L, -1))
    fail("", lua_tostring(L, -1));
  lua_settop(L, 0);
  if (++runs % kGcEvery == 0) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    size_t kb = static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0));
    if (kb > baseline_kb + kSlackKb) {
      char b[96];
      snprintf(b, sizeof b, "%zu KiB after a full collection, %zu KiB at the start", kb, baseline_kb);
      fail("the Lua state keeps growing: ", b);
    }
  }
  return 0;
}
