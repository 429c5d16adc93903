// Fault-injection host for strh.
//
// Embeds Lua with its own allocator and runs each of the seven functions on
// long inputs (hundreds of records, output of many 128-byte blocks, tables of
// hundreds of changes).  A call is first made unarmed, to learn its result and
// the number A of allocations it makes; then, for every N from 1 to A (and a
// few more), the call is repeated with the N-th allocation and every later one
// failing until the call returns.  Lua retries a failed allocation after an
// emergency collection, so failing a single allocation would test nothing.
//
// The module's own heap calls (malloc, calloc, realloc, free and the C++
// allocation functions) are redirected to this host when it is built (see
// run.sh: objcopy renames them in the module's object file), so they are
// counted and failed in the same sequence as the Lua allocations, and the
// module's live heap is known at every point.
//
// Every fault point must give either exactly the result of the unarmed call,
// or the memory error (LUA_ERRMEM, or a LUA_ERRRUN whose message holds "not
// enough memory", as an error re-raised by the module arrives); after a full
// collection the Lua heap must be back at the size it had before the call and
// the module must hold no heap block; at the end lua_close must leave no Lua
// byte allocated.  The host is built with AddressSanitizer, so LeakSanitizer
// also reports any malloc'd block lost on the way.

#include "model.h"

#include <malloc.h>

#include <functional>
#include <memory>
#include <set>

extern "C" int luaopen_strh(lua_State *L);

using namespace strhtest;

namespace {

// ---------------------------------------------------------------------------
// Allocation accounting and fault injection.
// ---------------------------------------------------------------------------

struct Accounting {
  size_t lua_live = 0;     // bytes handed out by the Lua allocator
  size_t mod_live = 0;     // bytes the module holds on the C heap
  size_t mod_blocks = 0;   // blocks the module holds on the C heap
  bool window = false;     // inside the call under test
  unsigned long count = 0, lua_count = 0, mod_count = 0;
  unsigned long fail_at = 0;  // 0: nothing fails
  unsigned long failed = 0;
  bool first_failed_in_module = false;
  unsigned long throwing_new = 0;  // operator new calls, which cannot be failed
};
Accounting acct;

// Count one allocation; false when it is to fail.
bool take(bool module) {
  if (!acct.window)
    return true;
  ++acct.count;
  if (module)
    ++acct.mod_count;
  else
    ++acct.lua_count;
  if (acct.fail_at != 0 && acct.count >= acct.fail_at) {
    if (acct.failed++ == 0)
      acct.first_failed_in_module = module;
    return false;
  }
  return true;
}

// The Lua allocator.  Only requests that need new memory (a new block, or a
// block grown) count as allocations and may fail: Lua does not expect a
// shrinking reallocation to fail.
void *lua_alloc(void *, void *ptr, size_t osize, size_t nsize) {
  if (nsize == 0) {
    if (ptr) {
      acct.lua_live -= osize;
      free(ptr);
    }
    return nullptr;
  }
  size_t old = ptr ? osize : 0;
  if ((ptr == nullptr || nsize > osize) && !take(false))
    return nullptr;
  void *p = realloc(ptr, nsize);
  if (p == nullptr)
    return nullptr;
  acct.lua_live = acct.lua_live - old + nsize;
  return p;
}

int panic(lua_State *L) {
  fprintf(stderr, "fault: Lua panic: %s\n", lua_tostring(L, -1));
  abort();
}

void mod_gain(void *p) {
  acct.mod_live += malloc_usable_size(p);
  ++acct.mod_blocks;
}
void mod_lose(void *p) {
  acct.mod_live -= malloc_usable_size(p);
  --acct.mod_blocks;
}

}  // namespace

// The module's heap calls arrive here (renamed in its object file).
extern "C" void *strh_fault_malloc(size_t n) {
  if (!take(true))
    return nullptr;
  void *p = malloc(n);
  if (p)
    mod_gain(p);
  return p;
}
extern "C" void *strh_fault_calloc(size_t n, size_t m) {
  if (!take(true))
    return nullptr;
  void *p = calloc(n, m);
  if (p)
    mod_gain(p);
  return p;
}
extern "C" void strh_fault_free(void *p) {
  if (p) {
    mod_lose(p);
    free(p);
  }
}
extern "C" void *strh_fault_realloc(void *p, size_t n) {
  if (p == nullptr)
    return strh_fault_malloc(n);
  if (n == 0) {
    strh_fault_free(p);
    return nullptr;
  }
  if (!take(true))
    return nullptr;
  size_t old = malloc_usable_size(p);
  void *q = realloc(p, n);
  if (q) {
    acct.mod_live = acct.mod_live - old + malloc_usable_size(q);
  }
  return q;
}
extern "C" void *strh_fault_new(size_t n) {  // operator new, new[]: counted, never failed
  if (acct.window)
    ++acct.throwing_new;
  void *p = malloc(n ? n : 1);
  if (p == nullptr)
    abort();
  mod_gain(p);
  return p;
}
extern "C" void *strh_fault_new_nothrow(size_t n, const void *) { return strh_fault_malloc(n ? n : 1); }
extern "C" void strh_fault_delete(void *p) { strh_fault_free(p); }
extern "C" void strh_fault_delete_sized(void *p, size_t) { strh_fault_free(p); }
extern "C" void *strh_fault_new_array(size_t n) { return strh_fault_new(n); }
extern "C" void *strh_fault_new_array_nothrow(size_t n, const void *t) { return strh_fault_new_nothrow(n, t); }
extern "C" void strh_fault_delete_array(void *p) { strh_fault_free(p); }
extern "C" void strh_fault_delete_array_sized(void *p, size_t) { strh_fault_free(p); }

namespace {

// ---------------------------------------------------------------------------
// Running one call.
// ---------------------------------------------------------------------------

std::map<std::string, int> fnref;  // registry references to the module's functions

int keep_string(lua_State *L, const std::string &s) {
  lua_pushlstring(L, s.data(), s.size());
  return luaL_ref(L, LUA_REGISTRYINDEX);
}
void push_ref(lua_State *L, int ref) { lua_rawgeti(L, LUA_REGISTRYINDEX, ref); }

// Full collections until the Lua heap stops shrinking (at least two).
void settle(lua_State *L) {
  size_t prev = SIZE_MAX;
  for (int i = 0; i < 10; ++i) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    if (i >= 1 && acct.lua_live == prev)
      break;
    prev = acct.lua_live;
  }
}

// The entries of a table of changes, flattened; sub-tables carry their identity.
void flatten(lua_State *L, int idx, int depth, std::set<std::string> &out, std::set<std::string> &subs,
             const std::string &prefix = "") {
  idx = lua_absindex(L, idx);
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    std::string k = describe(L, -2);
    if (depth == 2 && lua_type(L, -1) == LUA_TTABLE) {
      char id[64];
      snprintf(id, sizeof id, "@%p", lua_topointer(L, -1));
      subs.insert(k + id);
      flatten(L, -1, 1, out, subs, k + id + "/");
    } else {
      out.insert(prefix + k + "=>" + describe(L, -1));
    }
    lua_settop(L, -2);
  }
}

// Append every value of the table at idx (of its sub-tables at depth 2) to the array at into.
void shadow_values(lua_State *L, int idx, int into, int depth) {
  idx = lua_absindex(L, idx);
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    if (depth == 2 && lua_type(L, -1) == LUA_TTABLE)
      shadow_values(L, -1, into, 1);
    lua_pushvalue(L, -1);
    lua_rawseti(L, into, static_cast<lua_Integer>(lua_rawlen(L, into)) + 1);
    lua_settop(L, -2);
  }
}

struct Case {
  std::string name, fn;
  int depth = 0;                                        // 0 reader, 1 modify, 2 moddk
  std::function<void(lua_State *)> push_changes;        // the table of changes (rewriters)
  std::function<int(lua_State *, int keepidx)> push_args;
  std::function<std::string(lua_State *, int keepidx)> model;  // expected outcome, after the call
};

struct Result {
  int status = 0;
  std::string out, model, detail;
  unsigned long allocs = 0, lua_allocs = 0, mod_allocs = 0, failed = 0;
  bool first_in_module = false;
  long long lua_delta = 0, mod_delta = 0;
  long long mod_at_return = 0;  // module heap still held when the call returned
  bool stack_ok = true, subset_ok = true;
};

// The outcome of a call as one string: status, results, and the table of
// changes as it stands afterwards.
std::string outcome(lua_State *L, int status, int first, int keepidx, bool &stack_ok) {
  std::string o;
  int top = lua_gettop(L);
  if (status == LUA_OK) {
    o = "ok";
    for (int i = first; i <= top; ++i)
      o += "|" + describe(L, i);
  } else {
    o = "err|";
    if (lua_type(L, -1) == LUA_TSTRING)
      o += lua_tostring(L, -1);
    else
      o += lua_typename(L, lua_type(L, -1));
    stack_ok = (top == first);
  }
  if (keepidx)
    o += "|post=" + describe(L, keepidx);
  return o;
}

Result run_once(lua_State *L, Case &c, unsigned long fail_at, bool want_model) {
  Result r;
  int base = lua_gettop(L);
  int keepidx = 0;
  if (c.depth) {
    c.push_changes(L);
    keepidx = lua_gettop(L);
  }
  std::set<std::string> orig, origsubs;
  int top_kept = base;
  if (keepidx) {
    flatten(L, keepidx, c.depth, orig, origsubs);
    // Entries that the call removes would free their string values, which is
    // no leak: a second table keeps every value of the changes alive.
    lua_createtable(L, 0, 0);
    shadow_values(L, keepidx, lua_gettop(L), c.depth);
    top_kept = lua_gettop(L);
  }
  push_ref(L, fnref[c.fn]);
  int fnidx = lua_gettop(L);
  int nargs = c.push_args(L, keepidx);

  settle(L);
  size_t lua_before = acct.lua_live, mod_before = acct.mod_live;
  acct.count = acct.lua_count = acct.mod_count = acct.failed = 0;
  acct.first_failed_in_module = false;
  acct.fail_at = fail_at;
  acct.window = true;
  r.status = lua_pcall(L, nargs, LUA_MULTRET, 0);
  acct.window = false;
  acct.fail_at = 0;
  r.allocs = acct.count;
  r.lua_allocs = acct.lua_count;
  r.mod_allocs = acct.mod_count;
  r.failed = acct.failed;
  r.first_in_module = acct.first_failed_in_module;
  r.mod_at_return = static_cast<long long>(acct.mod_live) - static_cast<long long>(mod_before);

  r.out = outcome(L, r.status, fnidx, keepidx, r.stack_ok);
  if (want_model)
    r.model = c.model(L, keepidx);
  if (keepidx && r.status != LUA_OK) {
    // What a failed call may leave: entries removed, none added or changed,
    // every sub-table still in place.
    std::set<std::string> post, postsubs;
    flatten(L, keepidx, c.depth, post, postsubs);
    for (auto &e : post)
      if (!orig.count(e)) {
        r.subset_ok = false;
        r.detail += "entry not in the original table: " + e + "\n";
      }
    if (postsubs != origsubs) {
      r.subset_ok = false;
      r.detail += "the sub-tables of the table of changes differ\n";
    }
  }
  lua_settop(L, top_kept);
  settle(L);
  r.lua_delta = static_cast<long long>(acct.lua_live) - static_cast<long long>(lua_before);
  r.mod_delta = static_cast<long long>(acct.mod_live) - static_cast<long long>(mod_before);
  lua_settop(L, base);
  return r;
}

std::string clip(const std::string &s, size_t n = 300) {
  if (s.size() <= n)
    return s;
  return s.substr(0, n) + "... (" + std::to_string(s.size()) + " bytes)";
}

// Fault points are the runs in which at least one allocation was refused; the
// runs past the last allocation (nothing refused) are counted apart.
struct Tally {
  unsigned long tried = 0, survived = 0, right = 0, errmem = 0, errrun_nomem = 0, module_first = 0,
                held_until_gc = 0, beyond = 0, beyond_ok = 0;
};

// ---------------------------------------------------------------------------
// The cases.
// ---------------------------------------------------------------------------

std::vector<Case> make_cases(lua_State *L) {
  std::vector<Case> cases;
  Rng rng(20240611);

  struct Sep {
    std::string str;
    char ch;
  };
  auto sepref = [&](const Sep &s) { return keep_string(L, s.str); };
  const Sep comma{",", ','}, semi{";,", ';'}, bar{"|", '|'}, space{" ", ' '}, nul{"", '\0'};

  // getv: the key in the last record, and an absent key.
  for (int variant = 0; variant < 2; ++variant) {
    Sep sep = variant ? space : comma;
    auto recs = std::make_shared<std::vector<Rec1>>(gen_recs1(rng, 420, sep.ch, variant ? 30 : 0));
    int s = keep_string(L, text_of(*recs, sep.ch)), sp = sepref(sep);
    ll k = variant ? 987654321 : recs->back().k, def = variant ? 42 : -1;
    Case c;
    c.name = variant ? "getv, absent key, mixed notation" : "getv, key in the last record";
    c.fn = "getv";
    c.push_args = [=](lua_State *L, int) {
      push_ref(L, s);
      lua_pushinteger(L, k);
      lua_pushinteger(L, def);
      push_ref(L, sp);
      return 4;
    };
    c.model = [=](lua_State *, int) { return "ok|" + idesc(model_getv(*recs, k, def)); };
    cases.push_back(c);
  }

  // getvdk: the pair in the last record, and an absent pair.
  for (int variant = 0; variant < 2; ++variant) {
    Sep sep = variant ? nul : semi;
    auto recs = std::make_shared<std::vector<Rec2>>(gen_recs2(rng, 420, sep.ch, variant ? 30 : 0));
    int s = keep_string(L, text_of(*recs, sep.ch)), sp = sepref(sep);
    ll k1 = recs->back().k1, k2 = variant ? 987654321 : recs->back().k2, def = 7;
    Case c;
    c.name = variant ? "getvdk, absent pair, mixed notation" : "getvdk, pair in the last record";
    c.fn = "getvdk";
    c.push_args = [=](lua_State *L, int) {
      push_ref(L, s);
      lua_pushinteger(L, k1);
      lua_pushinteger(L, k2);
      lua_pushinteger(L, def);
      push_ref(L, sp);
      return 5;
    };
    c.model = [=](lua_State *, int) { return "ok|" + idesc(model_getvdk(*recs, k1, k2, def)); };
    cases.push_back(c);
  }

  // value: a long wanted field at the end, and an index past the end.
  for (int variant = 0; variant < 2; ++variant) {
    auto fields = std::make_shared<std::vector<std::string>>(gen_fields(rng, 400, ',', 32, false));
    if (!variant)
      fields->back() = std::string(700, 'v') + "end";
    int s = keep_string(L, join(*fields, ',')), sp = sepref(comma);
    ll index = variant ? 0 : 400;
    Case c;
    c.name = variant ? "value, index 0 (not found)" : "value, long last field";
    c.fn = "value";
    c.push_args = [=](lua_State *L, int) {
      push_ref(L, s);
      lua_pushinteger(L, index);
      push_ref(L, sp);
      return 3;
    };
    c.model = [=](lua_State *, int) { return model_value(*fields, index); };
    cases.push_back(c);
  }

  // toarray: words kept as strings, numerals converted.
  for (int variant = 0; variant < 2; ++variant) {
    bool bnum = variant == 1;
    Sep sep = bnum ? comma : bar;
    auto fields = std::make_shared<std::vector<std::string>>(gen_fields(rng, 400, sep.ch, 24, bnum, true));
    int s = keep_string(L, join(*fields, sep.ch)), sp = sepref(sep);
    Case c;
    c.name = bnum ? "toarray, numbers" : "toarray, strings";
    c.fn = "toarray";
    c.push_args = [=](lua_State *L, int) {
      push_ref(L, s);
      lua_pushboolean(L, bnum);
      push_ref(L, sp);
      return 3;
    };
    c.model = [=](lua_State *, int) { return model_toarray(*fields, bnum); };
    cases.push_back(c);
  }

  // tonummap.
  for (int variant = 0; variant < 2; ++variant) {
    Sep sep = variant ? nul : comma;
    auto recs = std::make_shared<std::vector<NumRec>>(gen_numrecs(rng, 400));
    int s = keep_string(L, numrec_text(*recs, sep.ch)), sp = sepref(sep);
    Case c;
    c.name = variant ? "tonummap, NUL separator" : "tonummap";
    c.fn = "tonummap";
    c.push_args = [=](lua_State *L, int) {
      push_ref(L, s);
      push_ref(L, sp);
      return 2;
    };
    c.model = [=](lua_State *, int) { return model_tonummap(*recs); };
    cases.push_back(c);
  }

  // modify and moddk: replace, add, early finish, and an error at the last record.
  // All but the first write some numbers in other notations (" 12", "0x0c", "12.0").
  const char *variants[] = {"replace", "add, mixed", "early finish, mixed", "error at the end, mixed"};
  for (int variant = 0; variant < 4; ++variant) {
    Sep sep = variant == 1 ? semi : comma;
    bool binc = variant == 1;
    auto recs = std::make_shared<std::vector<Rec1>>(gen_recs1(rng, 400, sep.ch, variant ? 25 : 0));
    auto changes = std::make_shared<Changes1>(
        variant == 2 ? gen_changes1(rng, *recs, 150, 0, 200, true) : gen_changes1(rng, *recs, 250, 120));
    std::string text = text_of(*recs, sep.ch);
    if (variant == 3)
      text += std::string(1, sep.ch) + "x";
    int s = keep_string(L, text), sp = sepref(sep);
    Case c;
    c.name = std::string("modify, ") + variants[variant];
    c.fn = "modify";
    c.depth = 1;
    c.push_changes = [=](lua_State *L) { push_changes1(L, *changes); };
    c.push_args = [=](lua_State *L, int keepidx) {
      push_ref(L, s);
      lua_pushvalue(L, keepidx);
      lua_pushboolean(L, binc);
      push_ref(L, sp);
      return 4;
    };
    c.model = [=](lua_State *L, int keepidx) {
      Mod1 m = model_modify(*recs, *changes, binc);
      if (variant == 3)
        return "err|lmodify: string fromal error|post=" + remaining_desc(m.remaining);
      appended1(L, keepidx, m.scan);
      return "ok|" + sdesc(join(m.scan, sep.ch)) + "|post=" + remaining_desc(m.remaining);
    };
    cases.push_back(c);
  }
  for (int variant = 0; variant < 4; ++variant) {
    Sep sep = variant == 1 ? space : comma;
    bool binc = variant == 1;
    auto recs = std::make_shared<std::vector<Rec2>>(gen_recs2(rng, 400, sep.ch, variant ? 25 : 0));
    auto changes = std::make_shared<Changes2>(
        variant == 2 ? gen_changes2(rng, *recs, 150, 0, 200, true) : gen_changes2(rng, *recs, 250, 120));
    std::string text = text_of(*recs, sep.ch);
    if (variant == 3)
      text += std::string(1, sep.ch) + "1=2";
    int s = keep_string(L, text), sp = sepref(sep);
    Case c;
    c.name = std::string("moddk, ") + variants[variant];
    c.fn = "moddk";
    c.depth = 2;
    c.push_changes = [=](lua_State *L) { push_changes2(L, *changes); };
    c.push_args = [=](lua_State *L, int keepidx) {
      push_ref(L, s);
      lua_pushvalue(L, keepidx);
      lua_pushboolean(L, binc);
      push_ref(L, sp);
      return 4;
    };
    c.model = [=](lua_State *L, int keepidx) {
      Mod2 m = model_moddk(*recs, *changes, binc);
      if (variant == 3)
        return "err|lmoddk: string formal error|post=" + remaining_desc(m.remaining);
      appended2(L, keepidx, m.scan);
      return "ok|" + sdesc(join(m.scan, sep.ch)) + "|post=" + remaining_desc(m.remaining);
    };
    cases.push_back(c);
  }
  // Many appended records with the longest numbers: the output outgrows the
  // size that the count of changes suggests.
  for (int which = 1; which <= 2; ++which) {
    Sep sep = comma;
    auto recs1 = std::make_shared<std::vector<Rec1>>(gen_recs1(rng, 20));
    auto recs2 = std::make_shared<std::vector<Rec2>>(gen_recs2(rng, 20));
    auto ch1 = std::make_shared<Changes1>();
    auto ch2 = std::make_shared<Changes2>();
    for (ll i = 0; i < 4000; ++i)
      ch1->emplace_back(INT64_MIN + 1 + i * 1000003, Change{Change::INT, INT64_MIN + i});
    for (ll g = 0; g < 40; ++g) {
      Changes1 sub;
      for (ll i = 0; i < 100; ++i)
        sub.emplace_back(INT64_MIN + 7 + i * 999983, Change{Change::INT, INT64_MIN + g * 100 + i});
      ch2->emplace_back(INT64_MIN + 3 + g * 17, sub);
    }
    int s = keep_string(L, which == 1 ? text_of(*recs1, sep.ch) : text_of(*recs2, sep.ch)), sp = sepref(sep);
    Case c;
    c.name = which == 1 ? "modify, 4000 long records appended" : "moddk, 4000 long records appended";
    c.fn = which == 1 ? "modify" : "moddk";
    c.depth = which;
    c.push_changes = [=](lua_State *L) {
      if (which == 1)
        push_changes1(L, *ch1);
      else
        push_changes2(L, *ch2);
    };
    c.push_args = [=](lua_State *L, int keepidx) {
      push_ref(L, s);
      lua_pushvalue(L, keepidx);
      lua_pushboolean(L, 0);
      push_ref(L, sp);
      return 4;
    };
    c.model = [=](lua_State *L, int keepidx) {
      if (which == 1) {
        Mod1 m = model_modify(*recs1, *ch1, false);
        appended1(L, keepidx, m.scan);
        return "ok|" + sdesc(join(m.scan, sep.ch)) + "|post=" + remaining_desc(m.remaining);
      }
      Mod2 m = model_moddk(*recs2, *ch2, false);
      appended2(L, keepidx, m.scan);
      return "ok|" + sdesc(join(m.scan, sep.ch)) + "|post=" + remaining_desc(m.remaining);
    };
    cases.push_back(c);
  }
  return cases;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long extra = 4;  // fault points past the count of the unarmed call
  const char *only = argc > 1 ? argv[1] : nullptr;  // run only the cases whose name holds this

  setvbuf(stdout, nullptr, _IOLBF, 0);  // the leak report at exit must not swallow the figures
  lua_State *L = lua_newstate(lua_alloc, nullptr);
  if (L == nullptr) {
    fprintf(stderr, "fault: cannot create a Lua state\n");
    return 1;
  }
  lua_atpanic(L, panic);
  lua_checkstack(L, 64);
  luaL_requiref(L, "strh", luaopen_strh, 0);
  for (const char *name : {"getv", "getvdk", "value", "toarray", "tonummap", "modify", "moddk"}) {
    lua_getfield(L, -1, name);
    if (!lua_isfunction(L, -1)) {
      fprintf(stderr, "fault: the module has no function '%s'\n", name);
      return 1;
    }
    fnref[name] = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  lua_settop(L, 0);

  std::vector<Case> cases = make_cases(L);
  std::map<std::string, Tally> byfn;
  std::vector<std::string> fnorder;
  unsigned long failures = 0, other_failures = 0, total_tried = 0, total_survived = 0, total_beyond = 0,
                total_beyond_ok = 0;
  unsigned long case_failures = 0;  // only the first few of a case are shown
  auto fail = [&](const Case &c, const std::string &what, bool at_point = true) {
    ++failures;
    if (!at_point)
      ++other_failures;
    if (++case_failures <= 6)
      fprintf(stderr, "FAIL [%s] %s\n", c.name.c_str(), what.c_str());
  };

  printf("A: allocations of the unarmed call (Lua, module heap); a fault point refuses allocation N and all later\n");
  printf("ok: fault points survived; right: right result; ERRMEM / ERRRUN: memory error raised as such / re-raised\n");
  printf("past: runs with N past the last allocation (nothing refused), all of which must give the right result\n\n");
  printf("%-38s %6s %6s %6s | %6s %6s %6s %6s %6s %6s\n", "case", "A", "lua", "mod", "tried", "ok", "right",
         "ERRMEM", "ERRRUN", "past");
  for (Case &c : cases) {
    if (only && c.name.find(only) == std::string::npos)
      continue;
    if (!byfn.count(c.fn))
      fnorder.push_back(c.fn);
    case_failures = 0;
    Tally &t = byfn[c.fn];

    // Unarmed: the right result (checked against the model), and the count A.
    Result r0 = run_once(L, c, 0, true);
    if (r0.out != r0.model) {
      fail(c, "unarmed call differs from the model\n  expected: " + clip(r0.model) + "\n  actual:   " + clip(r0.out),
           false);
      continue;
    }
    Result r1 = run_once(L, c, 0, false);
    if (r1.out != r0.out)
      fail(c, "second unarmed call gives another result: " + clip(r1.out), false);
    if (r1.lua_delta != 0 || r1.mod_delta != 0 || r0.mod_delta != 0)
      fail(c, "unarmed call leaves Lua bytes " + std::to_string(r1.lua_delta) + ", module bytes " +
                  std::to_string(r1.mod_delta),
           false);
    if (r1.allocs != r0.allocs)
      printf("  note: [%s] allocation count varies between unarmed calls: %lu, %lu\n", c.name.c_str(), r0.allocs,
             r1.allocs);
    unsigned long A = std::max(r0.allocs, r1.allocs);
    const std::string &expected = r0.out;
    Tally ct;

    for (unsigned long n = 1; n <= A + extra; ++n) {
      Result r = run_once(L, c, n, false);
      bool point = r.failed != 0;
      if (point)
        ++ct.tried;
      else
        ++ct.beyond;
      std::string where = "fault point " + std::to_string(n) + " of " + std::to_string(A) + ": ";
      bool ok = true;
      bool nomem = r.status != LUA_OK && r.out.find("not enough memory") != std::string::npos;
      if (r.out == expected) {
        if (point)
          ++ct.right;
      } else if (nomem && (r.status == LUA_ERRMEM || r.status == LUA_ERRRUN)) {
        if (r.status == LUA_ERRMEM)
          ++ct.errmem;
        else
          ++ct.errrun_nomem;
        if (!r.subset_ok) {
          ok = false;
          fail(c, where + "the table of changes was altered beyond removals\n" + r.detail);
        }
      } else {
        ok = false;
        fail(c, where + "wrong outcome (status " + std::to_string(r.status) + ", " +
                    std::to_string(r.failed) + " allocations refused)\n  expected: " + clip(expected) +
                    "\n  actual:   " + clip(r.out));
      }
      if (r.failed == 0 && r.out != expected) {
        ok = false;
        fail(c, where + "no allocation was refused, yet the outcome differs");
      }
      if (!r.stack_ok) {
        ok = false;
        fail(c, where + "the error left more than the error value on the stack");
      }
      if (r.lua_delta != 0) {
        ok = false;
        fail(c, where + "Lua heap after a full collection differs from the baseline by " +
                    std::to_string(r.lua_delta) + " bytes");
      }
      if (r.mod_delta != 0) {
        ok = false;
        fail(c, where + "the module still holds " + std::to_string(r.mod_delta) + " heap bytes");
      }
      if (r.mod_at_return != 0)
        ++ct.held_until_gc;
      if (r.failed && r.first_in_module)
        ++ct.module_first;
      if (ok && point)
        ++ct.survived;
      if (ok && !point)
        ++ct.beyond_ok;
    }
    printf("%-38s %6lu %6lu %6lu | %6lu %6lu %6lu %6lu %6lu %3lu/%-2lu\n", c.name.c_str(), A, r0.lua_allocs,
           r0.mod_allocs, ct.tried, ct.survived, ct.right, ct.errmem, ct.errrun_nomem, ct.beyond_ok, ct.beyond);
    if (ct.module_first)
      printf("  %lu fault points began with a refused module heap allocation\n", ct.module_first);
    if (ct.held_until_gc)
      printf("  %lu fault points: module heap held after the call until a collection released it\n",
             ct.held_until_gc);
    t.tried += ct.tried;
    t.survived += ct.survived;
    t.right += ct.right;
    t.errmem += ct.errmem;
    t.errrun_nomem += ct.errrun_nomem;
    t.module_first += ct.module_first;
    t.beyond += ct.beyond;
    t.beyond_ok += ct.beyond_ok;
    total_tried += ct.tried;
    total_survived += ct.survived;
    total_beyond += ct.beyond;
    total_beyond_ok += ct.beyond_ok;
  }
  if (acct.throwing_new)
    printf("note: the module called operator new %lu times (counted, never failed)\n", acct.throwing_new);

  printf("\nper function: fault points tried / survived (right result, ERRMEM, ERRRUN \"not enough memory\");"
         " runs past the end right / made\n");
  for (auto &fn : fnorder) {
    Tally &t = byfn[fn];
    printf("  %-9s %7lu / %-7lu (%lu, %lu, %lu); %lu / %lu\n", fn.c_str(), t.tried, t.survived, t.right, t.errmem,
           t.errrun_nomem, t.beyond_ok, t.beyond);
  }

  fnref.clear();
  lua_close(L);
  if (acct.lua_live != 0) {
    ++failures;
    ++other_failures;
    fprintf(stderr, "FAIL lua_close left %zu Lua bytes allocated\n", acct.lua_live);
  }
  if (acct.mod_live != 0 || acct.mod_blocks != 0) {
    ++failures;
    ++other_failures;
    fprintf(stderr, "FAIL the module holds %zu heap blocks (%zu bytes) at exit\n", acct.mod_blocks, acct.mod_live);
  }
  printf("fault points tried %lu, survived %lu; runs past the end %lu, right %lu; Lua bytes at exit %zu\n",
         total_tried, total_survived, total_beyond, total_beyond_ok, acct.lua_live);
  printf("fault: %lu passed, %lu failed\n", total_survived + total_beyond_ok,
         total_tried - total_survived + total_beyond - total_beyond_ok + other_failures);
  return failures ? 1 : 0;
}
