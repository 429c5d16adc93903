// Many Lua states at once: runs the seven strh functions in several threads
// (8 by default), one lua_State each, for a few seconds, every thread checking
// every result against a known answer: a fixed set of examples with their
// answers written out, and random inputs whose answers come from the reference
// model (test/fault/model.h).  Built with ThreadSanitizer by run.sh (or run
// under helgrind), so any state that the module shared between calls or
// states would show up as a data race or as a wrong answer.
//
// Usage: threads [seconds [threads]]; the environment variables
// STRH_THREADS_SECONDS and STRH_THREADS give the same (arguments win).

#include "../fault/model.h"

#include <lualib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" int luaopen_strh(lua_State *L);

using namespace strhtest;

namespace {

// Examples with their answers.  The chunk gets the module table and returns
// a function that runs every example once and returns the number of calls
// made, the number of wrong answers and a description of the first one.
const char *const examples = R"lua(
local strh = ...
local mtype = math.type

local function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) == "number" then return mtype(a) == mtype(b) and a == b end
  if type(a) ~= "table" then return a == b end
  for k, v in next, a do if not same(v, rawget(b, k)) then return false end end
  for k in next, b do if rawget(a, k) == nil then return false end end
  return true
end

local function show(v)
  if type(v) == "table" then
    local parts = {}
    for k, x in next, v do parts[#parts + 1] = tostring(k) .. "=" .. show(x) end
    table.sort(parts)
    return "{" .. table.concat(parts, ",") .. "}"
  elseif type(v) == "string" then
    return string.format("%q", v)
  elseif mtype(v) == "float" then
    return string.format("%.17g(float)", v)
  end
  return tostring(v)
end

local calls, wrong, first

local function fail(name, what)
  wrong = wrong + 1
  first = first or (name .. ": " .. what)
end

-- f(...) must return exactly the values in want; after, when given, must
-- hold for the table of changes.
local function expect(name, want, f, ...)
  calls = calls + 1
  local res = table.pack(pcall(f, ...))
  if not res[1] then return fail(name, "raised " .. tostring(res[2])) end
  if res.n - 1 ~= #want then return fail(name, "returned " .. (res.n - 1) .. " values") end
  for i = 1, #want do
    if not same(res[i + 1], want[i]) then
      return fail(name, "result " .. i .. " is " .. show(res[i + 1]) .. ", expected " .. show(want[i]))
    end
  end
end

local function expect_error(name, msg, f, ...)
  calls = calls + 1
  local ok, err = pcall(f, ...)
  if ok then return fail(name, "returned instead of raising " .. msg) end
  if err ~= msg then return fail(name, "raised " .. show(err) .. ", expected " .. show(msg)) end
end

local function expect_table(name, t, want)
  if not same(t, want) then fail(name, "table of changes is " .. show(t) .. ", expected " .. show(want)) end
end

return function()
  calls, wrong, first = 0, 0, nil
  local getv, getvdk, value, toarray = strh.getv, strh.getvdk, strh.value, strh.toarray
  local tonummap, modify, moddk = strh.tonummap, strh.modify, strh.moddk

  expect("getv 1", {3}, getv, "5=10,7=3", 7, 0, ",")
  expect("getv 2", {-1}, getv, "5=10,7=3", 9, -1, ",")
  expect("getv 3", {4}, getv, "", 1, 4, ",")
  expect("getv 4", {1}, getv, "7=1,7=2", 7, 0, ",")
  expect("getv 5", {1}, getv, "7=1,x", 7, 0, ",")
  expect("getv 6", {-3}, getv, "-5=-3", -5, 0, ",")
  expect("getv 7", {3}, getv, " 7 = 3 ", 7, 0, ",")
  expect("getv 8", {3}, getv, "0x7=3", 7, 0, ",")
  expect("getv 9", {3}, getv, "7.0=3", 7, 0, ",")
  expect("getv 10", {3}, getv, "5=10=7=3", 7, 0, "=")
  expect("getv 11", {3}, getv, "5=10 7=3", 7, 0, " ")
  expect("getv 12", {5}, getv, "5=10,7=3", 9, 5.0, ",")
  expect_error("getv 13", "lgetv: value expect integer", getv, "5=x,7=3", 7, 0, ",")
  expect_error("getv 14", "lgetv: string formal error", getv, "5=10,,", 7, 0, ",")
  expect_error("getv 15", "lgetv: key expected integer", getv, "5=10,,7=3", 7, 0, ",")
  expect_error("getv 16", "lgetv: value expect integer", getv, "5=10,7=3", 7, 0, "")

  expect("getvdk 1", {40}, getvdk, "1=2=30,1=3=40", 1, 3, 0, ",")
  expect("getvdk 2", {30}, getvdk, "1=2=30,1=3=40", 1, 2, 0, ",")
  expect("getvdk 3", {-9}, getvdk, "1=2=30,1=3=40", 2, 1, -9, ",")
  expect("getvdk 4", {30}, getvdk, "1=2=30,,1=3=40", 1, 2, 0, ",")
  expect("getvdk 5", {0}, getvdk, "1=2=30,", 1, 3, 0, ",")
  expect_error("getvdk 6", "lgetvdk: key2 formal error", getvdk, "1=2=30,1=3", 1, 3, 0, ",")
  expect_error("getvdk 7", "lgetvdk: key2 expected integer", getvdk, "1=2,1=3=40", 1, 3, 0, ",")
  expect_error("getvdk 8", "lgetvdk: value expected integer", getvdk, "1=2=3=4", 1, 2, 0, ",")
  expect_error("getvdk 9", "lgetvdk: key1 formal error", getvdk, "7", 1, 2, 0, ",")

  expect("value 1", {true, "8"}, value, "5,8,13", 2, ",")
  expect("value 2", {true, "13"}, value, "5,8,13", 3, ",")
  expect("value 3", {false, "13"}, value, "5,8,13", 4, ",")
  expect("value 4", {false, "13"}, value, "5,8,13", 0, ",")
  expect("value 5", {false, ""}, value, "", 1, ",")
  expect("value 6", {false, "13"}, value, "5,8,13,", 4, ",")
  expect("value 7", {true, ""}, value, ",5", 1, ",")
  expect("value 8", {true, ""}, value, "5,,8", 2, ",")
  expect("value 9", {true, "08"}, value, "08", 1, ",")
  expect("value 10", {true, string.rep("a", 40)}, value, string.rep("a", 40) .. ",b", 1, ",")
  expect_error("value 11", "lvalue: number length large than 32", value, string.rep("a", 40) .. ",b", 2, ",")
  expect("value 12", {false, "a\0b,c"}, value, "a\0b,c", 2, ",")

  expect("toarray 1", {{"a", "b", "c"}}, toarray, "a,b,c", false, ",")
  expect("toarray 2", {{"a", "b"}}, toarray, "a,b,", false, ",")
  expect("toarray 3", {{}}, toarray, "", true, ",")
  expect("toarray 4", {{1, 2.5, 3}}, toarray, "1,2.5,3.", true, ",")
  expect("toarray 5", {{1.0, 0.5}}, toarray, "1.0,.5", 0, ",")
  expect_error("toarray 6", "ltoarray: value expected number", toarray, "1,,2", true, ",")
  expect_error("toarray 7", "ltoarray: value expected number", toarray, "1.2.3", true, ",")

  expect("tonummap 1", {{[1001] = 5, [1002] = 7}}, tonummap, "1001=5,1002=7", ",")
  expect("tonummap 2", {{[3] = 2.5}}, tonummap, "3=2.5", ",")
  expect("tonummap 3", {{[3] = 2.0}}, tonummap, "3=2.0", ",")
  expect("tonummap 4", {{[3] = 7}}, tonummap, "3=7.", ",")
  expect("tonummap 5", {{[2] = 1, [-2] = 1, [0] = 1}}, tonummap, "2.9=1,-2.9=1,0.5=1", ",")
  expect("tonummap 6", {{[5] = 2}}, tonummap, "5.2=1,5.7=2", ",")
  expect("tonummap 7", {{[1] = 2, [3] = 4}}, tonummap, "1=2=3=4", "=")
  expect_error("tonummap 8", "ltonummap: string formal error", tonummap, "1=2,3", ",")
  expect_error("tonummap 9", "ltonummap: key expected number", tonummap, "1=2,3,4=5", ",")
  expect_error("tonummap 10", "ltonummap: value expected number", tonummap, "1=2=3", ",")

  local t = {[2] = 0, [9] = 4}
  expect("modify 1", {"1=5,2=0,3=9,9=4"}, modify, "1=5,2=7,3=9", t, false, ",")
  expect_table("modify 1", t, {[9] = 4})
  t = {[2] = 0, [9] = 4}
  expect("modify 2", {"1=5,2=7,3=9,9=4"}, modify, "1=5,2=7,3=9", t, true, ",")
  t = {[2] = false}
  expect("modify 3", {"1=5,3=9"}, modify, "1=5,2=7,3=9", t, false, ",")
  expect_table("modify 3", t, {})
  expect("modify 4", {""}, modify, "1=5", {[1] = 7.5}, false, ",")
  expect("modify 5", {"1=7"}, modify, "1=5", {[1] = "7"}, false, ",")
  expect("modify 6", {"1=9,1=6"}, modify, "1=5,1=6", {[1] = 9}, false, ",")
  expect("modify 7", {"1=1,2"}, modify, "1=5,2", {[1] = 1}, false, ",")
  expect("modify 8", {"1=05,2=10"}, modify, "1=05,2=7", {[2] = 3}, true, ",")
  expect("modify 9", {"1=5;2=3"}, modify, "1=5;2=7", {[2] = 3}, false, ";,")
  t = {[1] = 3, [1.5] = 7}  -- a key that can never match is refused before the scan
  expect_error("modify 10", "lmodify: table key expected integer", modify, "1=5", t, false, ",")
  expect_table("modify 10", t, {[1] = 3, [1.5] = 7})
  expect("modify 11", {"1=" .. math.mininteger}, modify, "1=" .. math.maxinteger, {[1] = 1}, true, ",")
  t = {[1] = 5, [3] = 7}
  expect_error("modify 12", "lmodify: value expected integer", modify, "1=10,2=x,3=30", t, false, ",")
  expect_table("modify 12", t, {[3] = 7})
  expect_error("modify 13", "lmodify: string fromal error", modify, "1=5,2", {[9] = 1}, false, ",")

  t = {[1] = {[4] = 0}, [3] = {[1] = 7}}
  expect("moddk 1", {"1=2=3,1=4=0,2=2=9,3=1=7"}, moddk, "1=2=3,1=4=5,2=2=9", t, false, ",")
  expect_table("moddk 1", t, {[1] = {}, [3] = {[1] = 7}})
  t = {[1] = {[4] = 0}, [3] = {[1] = 7}}
  expect("moddk 2", {"1=2=3,1=4=5,2=2=9,3=1=7"}, moddk, "1=2=3,1=4=5,2=2=9", t, true, ",")
  expect("moddk 3", {"1=2=3,3=4=6"}, moddk, "1=2=3,3=4=1", {[3] = {[4] = 5}}, true, ",")
  expect("moddk 4", {"1=2=3,3=4=1,1=9=7"}, moddk, "1=2=3,3=4=1", {[1] = {[9] = 7}}, false, ",")
  expect("moddk 5", {"1=2=3,7=8=9"}, moddk, "1=2=3,4=5=6,7=8=9", {[4] = {[5] = false}}, false, ",")
  expect("moddk 6", {"1=2=11,1=4=14"}, moddk, "1=2=3,1=4=5", {[1] = {[4] = 9, [2] = 8}}, true, ",")
  expect("moddk 7", {"1=2=3"}, moddk, "", {[1] = {[2] = 3}}, false, ",")
  expect("moddk 8", {"1=2=1,4"}, moddk, "1=2=3,4", {[1] = {[2] = 1}}, false, ",")
  expect("moddk 9", {"1=2=5,4=5=6"}, moddk, "01=2=3,4=5=6", {[1] = {[2] = 5}}, false, ",")
  local s = {[2] = 5}
  expect_error("moddk 10", "lmoddk: string formal error", moddk, "1=2=3,4", {[1] = s, [3] = s}, false, ",")
  expect_table("moddk 10", s, {})
  expect_error("moddk 11", "lmoddk: key2 expected integer", moddk, "1=b=3", {}, false, ",")
  return calls, wrong, first
end
)lua";

struct Worker {
  int id = 0;
  unsigned long calls = 0, rounds = 0, wrong = 0;
  unsigned long per_fn[7] = {0, 0, 0, 0, 0, 0, 0};
  std::string first_wrong;
};

const char *const fnames[7] = {"getv", "getvdk", "value", "toarray", "tonummap", "modify", "moddk"};

// A separator string and its byte.
struct Sep {
  std::string str;
  char ch;
};
// Built before main, so no thread initialises it (helgrind does not follow
// the guard of a function-local static).
const Sep seps[] = {{",", ','}, {";,", ';'}, {"|", '|'}, {" ", ' '}, {"\t", '\t'}, {"=", '='}, {"", '\0'}};
Sep pick_sep(Rng &r) { return seps[rnd(r, 0, 6)]; }
size_t pick_size(Rng &r) {
  switch (rnd(r, 0, 9)) {
  case 0: return 0;
  case 1: return static_cast<size_t>(rnd(r, 100, 400));
  default: return static_cast<size_t>(rnd(r, 1, 40));
  }
}

class Runner {
public:
  Runner(Worker &w) : w_(w), rng_(0x5eed0000ULL + static_cast<unsigned long long>(w.id) * 7919) {}

  bool open() {
    L_ = luaL_newstate();
    if (L_ == nullptr)
      return false;
    luaL_requiref(L_, "_G", luaopen_base, 1);
    luaL_requiref(L_, LUA_TABLIBNAME, luaopen_table, 1);
    luaL_requiref(L_, LUA_STRLIBNAME, luaopen_string, 1);
    luaL_requiref(L_, LUA_MATHLIBNAME, luaopen_math, 1);
    lua_settop(L_, 0);
    luaL_requiref(L_, "strh", luaopen_strh, 0);
    for (int i = 0; i < 7; ++i) {
      lua_getfield(L_, 1, fnames[i]);
      fn_[i] = luaL_ref(L_, LUA_REGISTRYINDEX);
    }
    if (luaL_loadstring(L_, examples) != LUA_OK) {
      note("examples", lua_tostring(L_, -1));
      return false;
    }
    lua_pushvalue(L_, 1);
    if (lua_pcall(L_, 1, 1, 0) != LUA_OK) {
      note("examples", lua_tostring(L_, -1));
      return false;
    }
    examples_ = luaL_ref(L_, LUA_REGISTRYINDEX);
    lua_settop(L_, 0);
    return true;
  }
  void close() {
    if (L_)
      lua_close(L_);
    L_ = nullptr;
  }

  void round() {
    run_examples();
    for (int rep = 0; rep < 3; ++rep)
      for (int f = 0; f < 7; ++f)
        random_call(f);
    if (++w_.rounds % 16 == 0)
      lua_gc(L_, LUA_GCCOLLECT, 0);
  }

private:
  void note(const std::string &what, const std::string &detail) {
    ++w_.wrong;
    if (w_.first_wrong.empty())
      w_.first_wrong = what + ": " + detail;
  }

  void run_examples() {
    lua_rawgeti(L_, LUA_REGISTRYINDEX, examples_);
    if (lua_pcall(L_, 0, 3, 0) != LUA_OK) {
      note("examples", lua_tostring(L_, -1));
      lua_settop(L_, 0);
      return;
    }
    w_.calls += static_cast<unsigned long>(lua_tointeger(L_, 1));
    lua_Integer wrong = lua_tointeger(L_, 2);
    if (wrong) {
      w_.wrong += static_cast<unsigned long>(wrong) - 1;
      note("examples", lua_tostring(L_, 3) ? lua_tostring(L_, 3) : "?");
    }
    lua_settop(L_, 0);
  }

  // Call function f with the nargs values above it; the outcome as a string
  // (same form as the model's), the table of changes at keepidx included.
  std::string call(int f, int nargs, int keepidx) {
    int fnidx = lua_gettop(L_) - nargs;
    int st = lua_pcall(L_, nargs, LUA_MULTRET, 0);
    ++w_.calls;
    ++w_.per_fn[f];
    std::string o;
    if (st == LUA_OK) {
      o = "ok";
      for (int i = fnidx; i <= lua_gettop(L_); ++i)
        o += "|" + describe(L_, i);
    } else {
      o = std::string("err|") + (lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "?");
    }
    if (keepidx)
      o += "|post=" + describe(L_, keepidx);
    return o;
  }
  void push_fn(int f) { lua_rawgeti(L_, LUA_REGISTRYINDEX, fn_[f]); }
  void push_str(const std::string &s) { lua_pushlstring(L_, s.data(), s.size()); }
  void compare(int f, const std::string &input, const std::string &got, const std::string &want) {
    if (got != want) {
      std::string in = input.size() > 200 ? input.substr(0, 200) + "..." : input;
      note(fnames[f], "input " + sdesc(in) + "\n    expected " + want.substr(0, 300) + "\n    actual   " +
                          got.substr(0, 300));
    }
  }

  void random_call(int f) {
    Rng &r = rng_;
    Sep sep = pick_sep(r);
    size_t n = pick_size(r);
    switch (f) {
    case 0: {
      auto recs = gen_recs1(r, n, sep.ch, 20);
      std::string s = text_of(recs, sep.ch);
      ll k = (!recs.empty() && rnd(r, 0, 3)) ? recs[static_cast<size_t>(rnd(r, 0, static_cast<ll>(n) - 1))].k
                                              : rnd(r, 5000000, 6000000);
      ll def = gen_value(r);
      push_fn(f);
      push_str(s);
      lua_pushinteger(L_, k);
      lua_pushinteger(L_, def);
      push_str(sep.str);
      compare(f, s, call(f, 4, 0), "ok|" + idesc(model_getv(recs, k, def)));
      break;
    }
    case 1: {
      auto recs = gen_recs2(r, n, sep.ch, 20);
      std::string s = text_of(recs, sep.ch);
      ll k1 = 0, k2 = 0;
      if (!recs.empty()) {
        const Rec2 &x = recs[static_cast<size_t>(rnd(r, 0, static_cast<ll>(n) - 1))];
        k1 = x.k1;
        k2 = rnd(r, 0, 3) ? x.k2 : rnd(r, 5000000, 6000000);
      }
      ll def = gen_value(r);
      push_fn(f);
      push_str(s);
      lua_pushinteger(L_, k1);
      lua_pushinteger(L_, k2);
      lua_pushinteger(L_, def);
      push_str(sep.str);
      compare(f, s, call(f, 5, 0), "ok|" + idesc(model_getvdk(recs, k1, k2, def)));
      break;
    }
    case 2: {
      auto fields = gen_fields(r, n, sep.ch, 32, rnd(r, 0, 1) == 1);
      ll index = rnd(r, -1, static_cast<ll>(n) + 2);
      if (!fields.empty() && index >= 1 && index <= static_cast<ll>(n) && rnd(r, 0, 3) == 0)
        fields[static_cast<size_t>(index - 1)] += std::string(static_cast<size_t>(rnd(r, 33, 300)), 'w');
      std::string s = join(fields, sep.ch);
      push_fn(f);
      push_str(s);
      lua_pushinteger(L_, index);
      push_str(sep.str);
      compare(f, s, call(f, 3, 0), model_value(fields, index));
      break;
    }
    case 3: {
      bool bnum = rnd(r, 0, 1) == 1;
      auto fields = gen_fields(r, n, sep.ch, 24, bnum, true);
      std::string s = join(fields, sep.ch);
      push_fn(f);
      push_str(s);
      lua_pushboolean(L_, bnum);
      push_str(sep.str);
      compare(f, s, call(f, 3, 0), model_toarray(fields, bnum));
      break;
    }
    case 4: {
      auto recs = gen_numrecs(r, n);
      std::string s = numrec_text(recs, sep.ch);
      push_fn(f);
      push_str(s);
      push_str(sep.str);
      compare(f, s, call(f, 2, 0), model_tonummap(recs));
      break;
    }
    case 5: {
      auto recs = gen_recs1(r, n, sep.ch, 20);
      size_t hits = static_cast<size_t>(rnd(r, 0, static_cast<ll>(n)));
      size_t misses = static_cast<size_t>(rnd(r, 0, 3) ? rnd(r, 0, 20) : 0);
      auto changes = gen_changes1(r, recs, hits, misses, rnd(r, 0, 1) ? SIZE_MAX : n / 2 + 1);
      bool binc = rnd(r, 0, 1) == 1;
      std::string s = text_of(recs, sep.ch);
      push_changes1(L_, changes);
      int keepidx = lua_gettop(L_);
      push_fn(f);
      push_str(s);
      lua_pushvalue(L_, keepidx);
      lua_pushboolean(L_, binc);
      push_str(sep.str);
      std::string got = call(f, 4, keepidx);
      Mod1 m = model_modify(recs, changes, binc);
      appended1(L_, keepidx, m.scan);
      compare(f, s, got, "ok|" + sdesc(join(m.scan, sep.ch)) + "|post=" + remaining_desc(m.remaining));
      break;
    }
    case 6: {
      auto recs = gen_recs2(r, n, sep.ch, 20);
      size_t hits = static_cast<size_t>(rnd(r, 0, static_cast<ll>(n)));
      size_t misses = static_cast<size_t>(rnd(r, 0, 3) ? rnd(r, 0, 20) : 0);
      auto changes = gen_changes2(r, recs, hits, misses, rnd(r, 0, 1) ? SIZE_MAX : n / 2 + 1);
      bool binc = rnd(r, 0, 1) == 1;
      std::string s = text_of(recs, sep.ch);
      push_changes2(L_, changes);
      int keepidx = lua_gettop(L_);
      push_fn(f);
      push_str(s);
      lua_pushvalue(L_, keepidx);
      lua_pushboolean(L_, binc);
      push_str(sep.str);
      std::string got = call(f, 4, keepidx);
      Mod2 m = model_moddk(recs, changes, binc);
      appended2(L_, keepidx, m.scan);
      compare(f, s, got, "ok|" + sdesc(join(m.scan, sep.ch)) + "|post=" + remaining_desc(m.remaining));
      break;
    }
    }
    lua_settop(L_, 0);
  }

  Worker &w_;
  Rng rng_;
  lua_State *L_ = nullptr;
  int fn_[7] = {0, 0, 0, 0, 0, 0, 0};
  int examples_ = 0;
};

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
      Runner run(w);
      bool ok = run.open();
      std::chrono::steady_clock::time_point until;
      {
        std::unique_lock<std::mutex> lock(m);
        if (!ok)
          ++failed_open;
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
        until = deadline;
      }
      if (ok) {
        // Every thread does at least one round, however short the run.
        do
          run.round();
        while (std::chrono::steady_clock::now() < until);
      }
      run.close();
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

  unsigned long calls = 0, wrong = 0, rounds = 0, per_fn[7] = {0, 0, 0, 0, 0, 0, 0};
  for (auto &w : workers) {
    printf("thread %d: %lu rounds, %lu calls, %lu wrong\n", w.id, w.rounds, w.calls, w.wrong);
    if (!w.first_wrong.empty())
      fprintf(stderr, "thread %d, first wrong answer: %s\n", w.id, w.first_wrong.c_str());
    calls += w.calls;
    wrong += w.wrong;
    rounds += w.rounds;
    for (int f = 0; f < 7; ++f)
      per_fn[f] += w.per_fn[f];
  }
  printf("random calls checked against the model:");
  for (int f = 0; f < 7; ++f)
    printf(" %s %lu", fnames[f], per_fn[f]);
  printf("\n%d threads, %.1f s, %lu rounds, %lu calls, %lu wrong answers\n", nthreads, seconds, rounds, calls,
         wrong);
  if (failed_open)
    fprintf(stderr, "%d threads could not set up their Lua state\n", failed_open);
  unsigned long failed = wrong + static_cast<unsigned long>(failed_open);
  printf("threads: %lu passed, %lu failed\n", calls - (wrong < calls ? wrong : calls), failed);
  return failed ? 1 : 0;
}
