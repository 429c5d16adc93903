// The write buffer's refusal of an output that its lengths cannot hold
// ("resulting string too large", lualib-src/wbuf.h), which no input reaches
// on a 64-bit machine: it takes an output of a quarter of the address space
// (2^62 bytes there; 1 GiB on a 32-bit one).  Each case gives a buffer the
// lengths that such an output would have reached, without its bytes, and
// calls the operation that checks them, in a protected call of a real Lua
// state: one past the limit it must raise that message; at the limit it
// must pass the check (the allocation that follows then fails with another
// error, before any byte is written).  Built and run natively by make
// test-sizes.
// Prints "sizes: N passed, N failed".

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <stdio.h>
#include <string.h>

#include "../../lualib-src/numeral.h"
#include "../../lualib-src/wbuf.h"

namespace {

constexpr size_t LIMIT = SIZE_MAX >> 2;  // the longest output the buffer takes
constexpr const char *TOO_LARGE = "resulting string too large";

// One case: what it does to a fresh buffer, and whether that is past the limit.
struct limit_case {
  const char *name;
  void (*run)(wbuf *wb);
  bool past;
};

// Growing out of the stack block, with len bytes written and need more to come.
void grow_from_stack(wbuf *wb, size_t len, size_t need) {
  wb->len = len;
  wbuf_grow(wb, need);
}

// Room for count records of NUM_RECORD_MAX bytes each.
void reserve(wbuf *wb, size_t count) {
  wbuf_reserve(wb, count, NUM_RECORD_MAX);
}

// The result after one piece, with an unread tail of taillen bytes that does
// not fit the block being filled (the tail is never read: the sum is checked first).
void result_with_tail(wbuf *wb, size_t taillen) {
  static const char tail[1] = {'x'};
  wbuf_piece(wb, "1=2", 3);
  wbuf_result(wb, tail, taillen);
}

const limit_case cases[] = {
    {"grow to the limit + 1", [](wbuf *wb) { grow_from_stack(wb, LIMIT, 1); }, true},
    {"grow to the limit", [](wbuf *wb) { grow_from_stack(wb, LIMIT - 1, 1); }, false},
    {"grow past SIZE_MAX", [](wbuf *wb) { grow_from_stack(wb, SIZE_MAX - 1, 5); }, true},
    {"reserve one record past the limit",
     [](wbuf *wb) { reserve(wb, LIMIT / NUM_RECORD_MAX + 1); }, true},
    {"reserve up to the limit", [](wbuf *wb) { reserve(wb, LIMIT / NUM_RECORD_MAX); }, false},
    {"reserve records whose bytes wrap around",
     [](wbuf *wb) { reserve(wb, SIZE_MAX / NUM_RECORD_MAX + 2); }, true},
    {"result with a tail past SIZE_MAX",
     [](wbuf *wb) { result_with_tail(wb, SIZE_MAX - 3); }, true},
    {"result with a tail up to SIZE_MAX",
     [](wbuf *wb) { result_with_tail(wb, SIZE_MAX - 4); }, false},
};

// Runs the case whose address is upvalue 1 on a buffer over a stack block.
int run_case(lua_State *L) {
  const limit_case *c = static_cast<const limit_case *>(lua_touserdata(L, lua_upvalueindex(1)));
  char stack_block[WBUF_STACK_SIZE];
  wbuf wb;
  wbuf_init(&wb, L, stack_block, ',', 0);
  c->run(&wb);
  return 0;
}

// Whether case c ends as it must; prints it when it does not.
bool check_case(lua_State *L, const limit_case *c) {
  lua_pushlightuserdata(L, const_cast<limit_case *>(c));
  lua_pushcclosure(L, run_case, 1);
  const int status = lua_pcall(L, 0, 0, 0);
  const char *err = status == LUA_OK ? "(no error)" : lua_tostring(L, -1);
  const bool too_large = status != LUA_OK && err != nullptr && strcmp(err, TOO_LARGE) == 0;
  const bool right = too_large == c->past;
  if (!right)
    printf("sizes: %s: %s, expected %s\n", c->name, err != nullptr ? err : "(an error object)",
           c->past ? TOO_LARGE : "no refusal");
  lua_settop(L, 0);
  return right;
}

}  // namespace

int main() {
  lua_State *L = luaL_newstate();
  if (L == nullptr) {
    printf("sizes: cannot create a Lua state\n");
    return 1;
  }
  int passed = 0, failed = 0;
  for (const limit_case &c : cases)
    (check_case(L, &c) ? passed : failed)++;
  lua_close(L);
  printf("sizes: the write buffer's limit of %zu bytes\n", LIMIT);
  printf("sizes: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
