// Many Lua states at once: several threads (8 by default), one lua_State
// each, every thread running compare.run of test/compare.lua (the module
// against the model, on calls that test/gen.lua makes from a seed) with seeds
// of its own, round after round, for a few seconds.  Built with
// ThreadSanitizer by run.sh (or run under helgrind), so any state that the
// module shared between calls or states would show up as a data race or as
// a difference from the model.  The Lua files are found under $STRH_ROOT
// (default: the current directory).
//
// Usage: threads [seconds [threads]]; the environment variables
// STRH_THREADS_SECONDS and STRH_THREADS give the same (arguments win).

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" int luaopen_strh(lua_State *L);

namespace {

const int kCallsPerRound = 100;

struct Worker {
  int id = 0;
  unsigned long rounds = 0, calls = 0, differences = 0;
  std::string first;  // the first difference, or why the state could not be set up
};

// A state with the standard libraries, the module as "strh", and the runner
// function(seed) -> calls checked, difference or nil, left on its stack.
lua_State *open_state(Worker &w) {
  lua_State *L = luaL_newstate();
  if (L == nullptr) {
    w.first = "cannot create a Lua state";
    return nullptr;
  }
  luaL_openlibs(L);
  luaL_requiref(L, "strh", luaopen_strh, 0);
  lua_settop(L, 0);
  const char *root = getenv("STRH_ROOT");
  lua_getglobal(L, "package");
  lua_pushfstring(L, "%s/?.lua", root && *root ? root : ".");
  lua_setfield(L, -2, "path");
  lua_settop(L, 0);
  const char *chunk =
      "local strh, model, compare = require 'strh', require 'test.model', require 'test.compare'\n"
      "local count = ...\n"
      "return function(seed) return compare.run(strh, model, seed, count) end\n";
  if (luaL_loadstring(L, chunk) != LUA_OK || (lua_pushinteger(L, kCallsPerRound), lua_pcall(L, 1, 1, 0)) != LUA_OK) {
    w.first = lua_tostring(L, -1);
    lua_close(L);
    return nullptr;
  }
  return L;
}

// One round: kCallsPerRound calls from a seed that no other thread or round uses.
void round(lua_State *L, Worker &w) {
  lua_pushvalue(L, 1);
  lua_pushinteger(L, static_cast<lua_Integer>(w.id) * 1000000007 + static_cast<lua_Integer>(w.rounds));
  ++w.rounds;
  if (lua_pcall(L, 1, 2, 0) != LUA_OK) {
    ++w.differences;
    if (w.first.empty())
      w.first = std::string("the runner raised: ") + lua_tostring(L, -1);
    lua_settop(L, 1);
    return;
  }
  w.calls += static_cast<unsigned long>(lua_tointeger(L, 2));
  if (!lua_isnil(L, 3)) {
    ++w.differences;
    if (w.first.empty())
      w.first = lua_tostring(L, 3);
  }
  lua_settop(L, 1);
}

// A number from the environment, or def.
double env_number(const char *name, double def) {
  const char *v = getenv(name);
  return v && *v ? atof(v) : def;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : env_number("STRH_THREADS_SECONDS", 3.0);
  int nthreads = argc > 2 ? atoi(argv[2]) : static_cast<int>(env_number("STRH_THREADS", 8));
  if (nthreads < 1)
    nthreads = 1;

  std::vector<Worker> workers(static_cast<size_t>(nthreads));
  std::vector<std::thread> threads;
  // Start barrier: every thread opens its state, then all start together.
  // Mutex and condition variable rather than atomics, so helgrind sees the order too.
  std::mutex m;
  std::condition_variable cv;
  int ready = 0, failed_open = 0;
  bool go = false;
  auto deadline = std::chrono::steady_clock::now();  // set once all states are open

  for (int i = 0; i < nthreads; ++i) {
    workers[static_cast<size_t>(i)].id = i;
    threads.emplace_back([&, i] {
      Worker &w = workers[static_cast<size_t>(i)];
      lua_State *L = open_state(w);
      std::chrono::steady_clock::time_point until;
      {
        std::unique_lock<std::mutex> lock(m);
        if (L == nullptr)
          ++failed_open;
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
        until = deadline;
      }
      if (L == nullptr)
        return;
      // Every thread does at least one round, however short the run.
      do
        round(L, w);
      while (std::chrono::steady_clock::now() < until);
      lua_close(L);
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready == nthreads; });
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    cv.notify_all();
  }
  for (auto &t : threads)
    t.join();

  unsigned long calls = 0, differences = 0;
  for (auto &w : workers) {
    printf("thread %d: %lu rounds, %lu calls checked, %lu differences\n", w.id, w.rounds, w.calls, w.differences);
    if (!w.first.empty())
      fprintf(stderr, "thread %d: %s\n", w.id, w.first.c_str());
    calls += w.calls;
    differences += w.differences;
  }
  printf("threads: %d threads, %.1f s, %lu calls checked, %lu differences, %d states not set up\n", nthreads, seconds,
         calls, differences, failed_open);
  return differences || failed_open ? 1 : 0;
}
