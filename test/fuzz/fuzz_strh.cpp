// libFuzzer target for the strh module.
//
// Each input is decoded into one call, or a short sequence of calls, of the
// module's seven functions on a Lua state that lives across runs.  Every
// call goes through lua_pcall without a message handler, and the harness
// checks:
//   - the status is LUA_OK or LUA_ERRRUN (LUA_ERRMEM too, but only while
//     allocation failures are injected);
//   - the stack holds exactly the results, or the one error value, above
//     the height it had before the call;
//   - the results have the expected count and types and equal what the plain
//     model of each function kept in this file computes for the same
//     arguments; an error carries the function's fixed message, or the
//     standard "bad argument #n" message for the argument the model names;
//   - the table of changes given to a rewriter is left exactly as the model
//     leaves its own copy, and no metamethod of it is ever called;
//   - for well-formed maps (decimal keys, no duplicate, integer values) the
//     round trip: the rewritten string, read back with getv/getvdk and
//     tonummap, equals the map that the harness updates on its own, and the
//     table of changes holds exactly the entries that matched no record.
// The state's stack must be empty after every run; every few hundred runs a
// full collection runs and the state's memory must come back near its
// baseline.
//
// Input layout: byte 0 selects the mode (see LLVMFuzzerTestOneInput); the
// rest is read on demand by a decoder that yields zeros once the input is
// used up, so that every input is valid.
//
// Environment:
//   STRH_FUZZ_VERBOSE=1  print each decoded call and its arguments;
//   STRH_FUZZ_FAULTS=1   byte 1 of the input becomes N: from the N-th Lua
//                        allocation of each module call on, every allocation
//                        fails until the call returns (0: none fails).

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern "C" int luaopen_strh(lua_State *L);

namespace {

enum { GETV, GETVDK, VALUE, TOARRAY, TONUMMAP, MODIFY, MODDK, NFN };
const char *const kName[NFN] = {"getv", "getvdk", "value", "toarray", "tonummap", "modify", "moddk"};
const int kArgc[NFN] = {4, 5, 3, 3, 2, 4, 4};
const int kNres[NFN] = {1, 1, 2, 1, 1, 1, 1};

lua_State *L;
int g_fn_ref[NFN];
int g_trap_mt_ref;
bool g_verbose;
bool g_faults;
long g_fail_at;  // 0: nothing fails; else the 1-based allocation from which on all fail
long g_nalloc;
bool g_armed;
size_t g_bytes;  // bytes held by the Lua state
size_t g_baseline;
unsigned long g_runs;
const char *g_mode = "";

const size_t kMaxText = 1 << 18;
const size_t kMemSlack = 8u << 20;
const unsigned kGcEvery = 256;

[[noreturn]] void fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "\nstrh fuzz: check failed (mode %s): ", g_mode);
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n(rerun the input with STRH_FUZZ_VERBOSE=1 to see the decoded calls)\n");
  va_end(ap);
  abort();
}

// ---------------------------------------------------------------------
// The Lua state's allocator: counts the bytes held, and fails on demand.
// ---------------------------------------------------------------------

void *fuzz_alloc(void *, void *ptr, size_t osize, size_t nsize) {
  size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    free(ptr);
    g_bytes -= old;
    return nullptr;
  }
  if (g_armed && nsize > old && ++g_nalloc >= g_fail_at)
    return nullptr;
  void *q = realloc(ptr, nsize);
  if (q)
    g_bytes = g_bytes - old + nsize;
  return q;
}

int trap(lua_State *) {
  fail("a metamethod of a table given to the module was called, or a function argument was called");
}

// ---------------------------------------------------------------------
// Input decoder
// ---------------------------------------------------------------------

struct Reader {
  const uint8_t *p, *e;
  bool more() const { return p < e; }
  uint8_t u8() { return p < e ? *p++ : 0; }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
      v = v << 8 | u8();
    return v;
  }
  std::string bytes(size_t n) {
    size_t left = static_cast<size_t>(e - p);
    if (n > left)
      n = left;
    std::string s(reinterpret_cast<const char *>(p), n);
    p += n;
    return s;
  }
};

// ---------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------

std::string escape(const std::string &s, size_t limit = 400) {
  std::string o;
  for (size_t i = 0; i < s.size() && i < limit; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      o += static_cast<char>(c);
    } else {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    }
  }
  if (s.size() > limit)
    o += "...(" + std::to_string(s.size()) + " bytes)";
  return o;
}

std::string fmt2(lua_Integer a, lua_Integer b) {
  char t[64];
  snprintf(t, sizeof t, "%lld=%lld", static_cast<long long>(a), static_cast<long long>(b));
  return t;
}

std::string fmt3(lua_Integer a, lua_Integer b, lua_Integer c) {
  char t[96];
  snprintf(t, sizeof t, "%lld=%lld=%lld", static_cast<long long>(a), static_cast<long long>(b),
           static_cast<long long>(c));
  return t;
}

lua_Integer wrap_add(lua_Integer a, lua_Integer b) {
  return static_cast<lua_Integer>(static_cast<lua_Unsigned>(a) + static_cast<lua_Unsigned>(b));
}

std::string str_at(int idx) {
  size_t n;
  const char *p = lua_tolstring(L, idx, &n);
  return std::string(p, n);
}

// The host's own conversions of a piece of text.
bool host_toint(const char *p, size_t n, lua_Integer *out) {
  int ok;
  lua_pushlstring(L, p, n);
  *out = lua_tointegerx(L, -1, &ok);
  lua_settop(L, -2);
  return ok != 0;
}

bool host_tonum(const char *p, size_t n, lua_Number *out) {
  int ok;
  lua_pushlstring(L, p, n);
  *out = lua_tonumberx(L, -1, &ok);
  lua_settop(L, -2);
  return ok != 0;
}

bool value_toint(int idx, lua_Integer *out) {
  int ok;
  *out = lua_tointegerx(L, idx, &ok);
  return ok != 0;
}

// Raw equality, with a NaN equal to itself (an entry left alone stays equal).
bool same_value(int i, int j) {
  if (lua_rawequal(L, i, j))
    return true;
  if (lua_type(L, i) != LUA_TNUMBER || lua_type(L, j) != LUA_TNUMBER || lua_isinteger(L, i) || lua_isinteger(L, j))
    return false;
  return isnan(lua_tonumber(L, i)) && isnan(lua_tonumber(L, j));
}

size_t table_count(int t) {
  size_t n = 0;
  lua_pushnil(L);
  while (lua_next(L, t)) {
    n++;
    lua_settop(L, -2);
  }
  return n;
}

// A short description of the value at idx, one level into tables (two for depth 2).
std::string describe(int idx, int depth = 2) {
  idx = lua_absindex(L, idx);
  switch (lua_type(L, idx)) {
  case LUA_TNIL:
    return "nil";
  case LUA_TBOOLEAN:
    return lua_toboolean(L, idx) ? "true" : "false";
  case LUA_TNUMBER: {
    char b[64];
    if (lua_isinteger(L, idx))
      snprintf(b, sizeof b, "%lld", static_cast<long long>(lua_tointeger(L, idx)));
    else
      snprintf(b, sizeof b, "%.17g", lua_tonumber(L, idx));
    return b;
  }
  case LUA_TSTRING:
    return "\"" + escape(str_at(idx)) + "\"";
  case LUA_TTABLE: {
    char b[32];
    snprintf(b, sizeof b, "table@%p", lua_topointer(L, idx));
    std::string o = b;
    if (depth <= 0)
      return o;
    o += "{";
    int n = 0;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
      if (n++ > 40) {
        o += "...";
        lua_settop(L, -3);
        break;
      }
      o += "[" + describe(-2, 0) + "]=" + describe(-1, depth - 1) + ",";
      lua_settop(L, -2);
    }
    return o + "}";
  }
  default:
    return lua_typename(L, lua_type(L, idx));
  }
}

// ---------------------------------------------------------------------
// What a call should give: the model's outcome
// ---------------------------------------------------------------------

struct Num {
  enum { INT, FLT, STR } kind;
  lua_Integer i = 0;
  lua_Number d = 0;
  std::string s;
};

struct Outcome {
  bool err = false;
  std::string msg;       // the exact message, or its start when prefix is set
  bool prefix = false;
  std::string contains;  // text that the message must also hold
  lua_Integer ival = 0;  // getv, getvdk
  bool found = false;    // value
  std::string text;      // value: the field; modify, moddk: the result
  std::vector<Num> array;              // toarray
  std::map<lua_Integer, Num> map;      // tonummap
  bool array_numbers = false;          // toarray: conversion asked for
};

Outcome error_outcome(const char *msg) {
  Outcome o;
  o.err = true;
  o.msg = msg;
  return o;
}

Outcome arg_error(int n) {
  Outcome o;
  o.err = true;
  o.prefix = true;
  o.msg = "bad argument #" + std::to_string(n) + " ";
  return o;
}

Outcome count_error(int fn) {
  Outcome o = arg_error(1);
  o.contains = std::string("(l") + kName[fn] + ": expected " + std::to_string(kArgc[fn]) + " argument)";
  return o;
}

// luaL_checklstring: strings and numbers are accepted (a number as its text).
bool arg_string(int idx, std::string *s) {
  int t = lua_type(L, idx);
  if (t != LUA_TSTRING && t != LUA_TNUMBER)
    return false;
  lua_pushvalue(L, idx);
  *s = str_at(-1);
  lua_settop(L, -2);
  return true;
}

// luaL_checkinteger.
bool arg_integer(int idx, lua_Integer *v) { return value_toint(idx, v); }

char sep_byte(const std::string &sep) { return sep.c_str()[0]; }

// The scans rely on the NUL byte after the text, as the module does on Lua strings.
struct Text {
  const std::string &s;
  const char *p;
  size_t len;
  explicit Text(const std::string &str) : s(str), p(str.c_str()), len(str.size()) {}
  // Position of the first '=' at or after i, stopping at a NUL byte; npos when none.
  size_t eq(size_t i) const {
    const char *f = strchr(p + i, '=');
    return f ? static_cast<size_t>(f - p) : std::string::npos;
  }
  // End of the field that starts at i: the first separator byte, or len when
  // the search meets a NUL byte first.
  size_t fend(size_t i, char sb) const {
    const char *f = strchr(p + i, sb);
    return f ? static_cast<size_t>(f - p) : len;
  }
};

// Float-or-integer rule: a '.' anywhere but in the field's last byte.
bool is_double(const char *p, size_t n) {
  for (size_t i = 0; i + 1 < n; i++)
    if (p[i] == '.')
      return true;
  return false;
}

bool convert_field(const char *p, size_t n, Num *out) {
  if (is_double(p, n)) {
    out->kind = Num::FLT;
    return host_tonum(p, n, &out->d);
  }
  out->kind = Num::INT;
  return host_toint(p, n, &out->i);
}

// ---------------------------------------------------------------------
// Models of the readers
// ---------------------------------------------------------------------

Outcome model_getv(int a, int argc) {
  if (argc != 4)
    return count_error(GETV);
  std::string s, sep;
  lua_Integer k, def;
  if (!arg_string(a, &s))
    return arg_error(1);
  if (!arg_integer(a + 1, &k))
    return arg_error(2);
  if (!arg_integer(a + 2, &def))
    return arg_error(3);
  if (!arg_string(a + 3, &sep))
    return arg_error(4);
  char sb = sep_byte(sep);
  Text t(s);
  Outcome o;
  o.ival = def;
  size_t i = 0;
  while (i < t.len) {
    size_t f = t.eq(i);
    if (f == std::string::npos)
      return error_outcome("lgetv: string formal error");
    lua_Integer key, val;
    if (!host_toint(t.p + i, f - i, &key))
      return error_outcome("lgetv: key expected integer");
    i = f + 1;
    size_t fe = t.fend(i, sb);
    if (!host_toint(t.p + i, fe - i, &val))
      return error_outcome("lgetv: value expect integer");
    i = fe + 1;
    if (key == k) {
      o.ival = val;
      break;
    }
  }
  return o;
}

Outcome model_getvdk(int a, int argc) {
  if (argc != 5)
    return count_error(GETVDK);
  std::string s, sep;
  lua_Integer k1, k2, def;
  if (!arg_string(a, &s))
    return arg_error(1);
  if (!arg_integer(a + 1, &k1))
    return arg_error(2);
  if (!arg_integer(a + 2, &k2))
    return arg_error(3);
  if (!arg_integer(a + 3, &def))
    return arg_error(4);
  if (!arg_string(a + 4, &sep))
    return arg_error(5);
  char sb = sep_byte(sep);
  Text t(s);
  Outcome o;
  o.ival = def;
  size_t i = 0;
  while (i < t.len) {
    size_t f = t.eq(i);
    if (f == std::string::npos)
      return error_outcome("lgetvdk: key1 formal error");
    lua_Integer key1, key2, val;
    if (!host_toint(t.p + i, f - i, &key1))
      return error_outcome("lgetvdk: key1 expected integer");
    i = f + 1;
    f = t.eq(i);
    if (f == std::string::npos)
      return error_outcome("lgetvdk: key2 formal error");
    if (!host_toint(t.p + i, f - i, &key2))
      return error_outcome("lgetvdk: key2 expected integer");
    i = f + 1;
    size_t fe = t.fend(i, sb);
    if (!host_toint(t.p + i, fe - i, &val))
      return error_outcome("lgetvdk: value expected integer");
    i = fe + 1;
    if (key1 == k1 && key2 == k2) {
      o.ival = val;
      break;
    }
  }
  return o;
}

Outcome model_value(int a, int argc) {
  if (argc != 3)
    return count_error(VALUE);
  std::string s, sep;
  lua_Integer index;
  if (!arg_string(a, &s))
    return arg_error(1);
  if (!arg_integer(a + 1, &index))
    return arg_error(2);
  if (!arg_string(a + 2, &sep))
    return arg_error(3);
  char sb = sep_byte(sep);
  Text t(s);
  Outcome o;
  size_t i = 0;
  lua_Integer passed = 0;  // fields passed over
  std::string last;
  while (i < t.len) {
    size_t fe = t.fend(i, sb);
    if (index >= 1 && passed == index - 1) {
      o.found = true;
      o.text = s.substr(i, fe - i);
      return o;
    }
    if (fe - i > 32)
      return error_outcome("lvalue: number length large than 32");
    last = s.substr(i, fe - i);
    i = fe + 1;
    passed++;
  }
  o.found = false;
  o.text = last;
  return o;
}

Outcome model_toarray(int a, int argc) {
  if (argc != 3)
    return count_error(TOARRAY);
  std::string s, sep;
  if (!arg_string(a, &s))
    return arg_error(1);
  bool bnum = lua_toboolean(L, a + 1) != 0;
  if (!arg_string(a + 2, &sep))
    return arg_error(3);
  char sb = sep_byte(sep);
  Text t(s);
  Outcome o;
  o.array_numbers = bnum;
  size_t i = 0;
  while (i < t.len) {
    size_t fe = t.fend(i, sb);
    Num n;
    if (bnum) {
      if (!convert_field(t.p + i, fe - i, &n))
        return error_outcome("ltoarray: value expected number");
    } else {
      n.kind = Num::STR;
      n.s = s.substr(i, fe - i);
    }
    o.array.push_back(n);
    i = fe + 1;
  }
  return o;
}

Outcome model_tonummap(int a, int argc) {
  if (argc != 2)
    return count_error(TONUMMAP);
  std::string s, sep;
  if (!arg_string(a, &s))
    return arg_error(1);
  if (!arg_string(a + 1, &sep))
    return arg_error(2);
  char sb = sep_byte(sep);
  Text t(s);
  Outcome o;
  size_t i = 0;
  while (i < t.len) {
    size_t f = t.eq(i);
    if (f == std::string::npos)
      return error_outcome("ltonummap: string formal error");
    lua_Integer key;
    if (!host_toint(t.p + i, f - i, &key)) {
      // Not an integer text: read as a float and truncated toward zero.
      lua_Number d;
      if (!host_tonum(t.p + i, f - i, &d))
        return error_outcome("ltonummap: key expected number");
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        return error_outcome("ltonummap: key out of range");
      key = static_cast<lua_Integer>(d);
    }
    i = f + 1;
    size_t fe = t.fend(i, sb);
    Num n;
    if (!convert_field(t.p + i, fe - i, &n))
      return error_outcome("ltonummap: value expected number");
    o.map[key] = n;
    i = fe + 1;
  }
  return o;
}

Outcome model_reader(int fn, int a, int argc) {
  switch (fn) {
  case GETV:
    return model_getv(a, argc);
  case GETVDK:
    return model_getvdk(a, argc);
  case VALUE:
    return model_value(a, argc);
  case TOARRAY:
    return model_toarray(a, argc);
  default:
    return model_tonummap(a, argc);
  }
}

// ---------------------------------------------------------------------
// Model of the rewriters.  Before the call: the argument checks, the count
// of the table of changes (with its key checks) on the caller's table, and a
// copy of that table (and of its sub-tables, sharing kept).  After the
// call: the scan runs on the copy; the records appended at the end are
// taken from the caller's table in the order lua_next gives them, which is
// the order the module saw, provided the caller's table was left like the
// copy, which is checked too.
// ---------------------------------------------------------------------

struct RwPre {
  bool done = false;  // the outcome is known before the scan
  Outcome o;
  bool copied = false;
  int table = 0;  // the caller's table of changes
  int mapt = 0;   // original table -> its copy
  int sets = 0;   // array of the original tables that were copied
  size_t tlen = 0;
  std::string s, sep;
  bool binc = false;
};

// The copy that stands for a value: a copied table's copy, else the value itself.
void push_mapped(int mapt, int idx) {
  idx = lua_absindex(L, idx);
  if (lua_type(L, idx) == LUA_TTABLE) {
    lua_pushvalue(L, idx);
    if (lua_rawget(L, mapt) != LUA_TNIL)
      return;
    lua_settop(L, -2);
  }
  lua_pushvalue(L, idx);
}

void copy_add(int mapt, int sets, int idx) {
  idx = lua_absindex(L, idx);
  lua_pushvalue(L, idx);
  if (lua_rawget(L, mapt) == LUA_TNIL) {
    lua_settop(L, -2);
    lua_pushvalue(L, idx);
    lua_newtable(L);
    lua_rawset(L, mapt);
    lua_pushvalue(L, idx);
    lua_rawseti(L, sets, static_cast<lua_Integer>(lua_rawlen(L, sets)) + 1);
  } else {
    lua_settop(L, -2);
  }
}

void build_copies(RwPre *pre, int depth) {
  lua_newtable(L);
  pre->mapt = lua_gettop(L);
  lua_newtable(L);
  pre->sets = lua_gettop(L);
  copy_add(pre->mapt, pre->sets, pre->table);
  if (depth == 2) {
    lua_pushnil(L);
    while (lua_next(L, pre->table)) {
      if (lua_type(L, -1) == LUA_TTABLE)
        copy_add(pre->mapt, pre->sets, -1);
      lua_settop(L, -2);
    }
  }
  lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, pre->sets));
  for (lua_Integer i = 1; i <= n; i++) {
    lua_rawgeti(L, pre->sets, i);
    int orig = lua_gettop(L);
    lua_pushvalue(L, orig);
    lua_rawget(L, pre->mapt);
    int cp = lua_gettop(L);
    lua_pushnil(L);
    while (lua_next(L, orig)) {
      lua_pushvalue(L, -2);
      push_mapped(pre->mapt, -2);
      lua_rawset(L, cp);
      lua_settop(L, -2);
    }
    lua_settop(L, orig - 1);
  }
  pre->copied = true;
}

// Every copied table must hold exactly what its copy holds.
void compare_copies(const RwPre &pre, int fn) {
  lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, pre.sets));
  for (lua_Integer i = 1; i <= n; i++) {
    lua_rawgeti(L, pre.sets, i);
    int orig = lua_gettop(L);
    lua_pushvalue(L, orig);
    lua_rawget(L, pre.mapt);
    int cp = lua_gettop(L);
    size_t no = table_count(orig), nc = table_count(cp);
    if (no != nc)
      fail("%s: a table of changes holds %zu entries afterwards, expected %zu: %s, expected %s",
           kName[fn], no, nc, describe(orig).c_str(), describe(cp).c_str());
    lua_pushnil(L);
    while (lua_next(L, orig)) {
      push_mapped(pre.mapt, -1);
      lua_pushvalue(L, -3);
      lua_rawget(L, cp);
      if (!same_value(-1, -2))
        fail("%s: the table of changes afterwards differs at key %s: %s, expected %s", kName[fn],
             describe(-4, 0).c_str(), describe(orig).c_str(), describe(cp).c_str());
      lua_settop(L, -4);
    }
    lua_settop(L, orig - 1);
  }
}

// Count the entries that can match (depth 1: all; depth 2: those of the
// table values), checking the keys on the way.  Empty string: fine.
std::string count_changes(int t, int fn, size_t *tlen) {
  int top = lua_gettop(L);
  size_t n = 0;
  std::string err;
  lua_pushnil(L);
  while (err.empty() && lua_next(L, t)) {
    if (fn == MODIFY) {
      if (!lua_isinteger(L, -2))
        err = "lmodify: table key expected integer";
      n++;
    } else if (lua_type(L, -1) == LUA_TTABLE) {
      if (!lua_isinteger(L, -2)) {
        err = "lmoddk: table key1 expected integer";
        break;
      }
      lua_pushnil(L);
      while (lua_next(L, -2)) {
        if (!lua_isinteger(L, -2)) {
          err = "lmoddk: table key2 expected integer";
          break;
        }
        n++;
        lua_settop(L, -2);
      }
      if (!err.empty())
        break;
    }
    lua_settop(L, -2);
  }
  lua_settop(L, top);
  *tlen = n;
  return err;
}

void rw_pre(int fn, int a, int argc, RwPre *pre) {
  if (argc >= 2 && lua_type(L, a + 1) == LUA_TTABLE) {
    pre->table = a + 1;
    build_copies(pre, fn == MODIFY ? 1 : 2);
  }
  pre->done = true;
  if (argc != 4) {
    pre->o = count_error(fn);
    return;
  }
  if (!arg_string(a, &pre->s)) {
    pre->o = arg_error(1);
    return;
  }
  if (!pre->copied) {
    pre->o = arg_error(2);
    return;
  }
  std::string err = count_changes(pre->table, fn, &pre->tlen);
  if (!err.empty()) {
    pre->o = error_outcome(err.c_str());
    return;
  }
  pre->binc = lua_toboolean(L, a + 2) != 0;
  if (!arg_string(a + 3, &pre->sep)) {
    pre->o = arg_error(4);
    return;
  }
  pre->done = false;
}

// Pieces joined by one separator byte, none before the first.
struct Joiner {
  std::string out;
  bool first = true;
  char sep;
  explicit Joiner(char c) : sep(c) {}
  void pushex(const std::string &piece) {
    if (!first)
      out += sep;
    first = false;
    out += piece;
  }
  void pushex(const char *p, size_t n) { pushex(std::string(p, n)); }
};

// The records appended for what is left in the caller's table; returns their count.
int append_leftovers(int t, int fn, Joiner *j) {
  int n = 0;
  lua_pushnil(L);
  while (lua_next(L, t)) {
    lua_Integer k = lua_tointegerx(L, -2, nullptr);
    if (fn == MODIFY) {
      lua_Integer v;
      if (value_toint(-1, &v)) {
        j->pushex(fmt2(k, v));
        n++;
      }
    } else if (lua_type(L, -1) == LUA_TTABLE) {
      lua_pushnil(L);
      while (lua_next(L, -2)) {
        lua_Integer k2 = lua_tointegerx(L, -2, nullptr);
        lua_Integer v;
        if (value_toint(-1, &v)) {
          j->pushex(fmt3(k, k2, v));
          n++;
        }
        lua_settop(L, -2);
      }
    }
    lua_settop(L, -2);
  }
  return n;
}

Outcome rw_post(int fn, RwPre *pre) {
  if (pre->done)
    return pre->o;
  const std::string &s = pre->s;
  char sb = sep_byte(pre->sep);
  Text t(s);
  Joiner j(sb);
  lua_pushvalue(L, pre->table);
  lua_rawget(L, pre->mapt);
  int c = lua_gettop(L);
  size_t tlen = pre->tlen;
  size_t begin = 0, i = 0;
  Outcome o;
  while (i < t.len) {
    size_t step = i;
    lua_Integer key1 = 0, key2 = 0, val;
    size_t f = t.eq(i);
    if (fn == MODIFY) {
      if (f == std::string::npos)
        return error_outcome("lmodify: string fromal error");
      if (!host_toint(t.p + i, f - i, &key1))
        return error_outcome("lmodify: key expected integer");
      i = f + 1;
      size_t fe = t.fend(i, sb);
      if (!host_toint(t.p + i, fe - i, &val))
        return error_outcome("lmodify: value expected integer");
      i = fe + 1;
    } else {
      if (f == std::string::npos)
        return error_outcome("lmoddk: string formal error");
      if (!host_toint(t.p + i, f - i, &key1))
        return error_outcome("lmoddk: key1 expected integer");
      i = f + 1;
      f = t.eq(i);
      if (f == std::string::npos)
        return error_outcome("lmoddk: string formal error");
      if (!host_toint(t.p + i, f - i, &key2))
        return error_outcome("lmoddk: key2 expected integer");
      i = f + 1;
      size_t fe = t.fend(i, sb);
      if (!host_toint(t.p + i, fe - i, &val))
        return error_outcome("lmoddk: value expected integer");
      i = fe + 1;
    }
    // The entry for this record, with the table that holds it below it.
    bool matched = false;
    if (fn == MODIFY) {
      lua_pushvalue(L, c);
      matched = lua_rawgeti(L, c, key1) != LUA_TNIL;
    } else if (lua_rawgeti(L, c, key1) == LUA_TTABLE) {
      matched = lua_rawgeti(L, -1, key2) != LUA_TNIL;
    }
    if (matched) {
      if (begin != step)
        j.pushex(t.p + begin, step - 1 - begin);
      lua_Integer rep;
      if (value_toint(-1, &rep)) {
        lua_Integer nv = pre->binc ? wrap_add(val, rep) : rep;
        j.pushex(fn == MODIFY ? fmt2(key1, nv) : fmt3(key1, key2, nv));
      }
      lua_settop(L, -2);
      lua_pushnil(L);
      lua_rawseti(L, -2, fn == MODIFY ? key1 : key2);
      tlen--;
      begin = i;
    }
    lua_settop(L, c);
    if (tlen == 0 && i < t.len) {
      j.pushex(t.p + begin, t.len - begin);
      o.text = j.out;
      return o;
    }
  }
  // The tail; a separator that ends it is kept only when nothing follows.
  bool pending = false;
  if (begin != i) {
    size_t n = t.len - begin;
    pending = n > 0 && t.p[t.len - 1] == sb;
    j.pushex(t.p + begin, pending ? n - 1 : n);
  }
  int appended = append_leftovers(pre->table, fn, &j);
  if (pending && appended == 0)
    j.out += sb;
  o.text = j.out;
  return o;
}

// ---------------------------------------------------------------------
// Calling the module and checking the call against the model
// ---------------------------------------------------------------------

bool num_equal(int idx, const Num &n) {
  switch (n.kind) {
  case Num::INT:
    return lua_isinteger(L, idx) && lua_tointeger(L, idx) == n.i;
  case Num::FLT: {
    if (lua_type(L, idx) != LUA_TNUMBER || lua_isinteger(L, idx))
      return false;
    lua_Number d = lua_tonumber(L, idx);
    return memcmp(&d, &n.d, sizeof d) == 0;
  }
  default:
    return lua_type(L, idx) == LUA_TSTRING && str_at(idx) == n.s;
  }
}

std::string num_text(const Num &n) {
  char b[64];
  switch (n.kind) {
  case Num::INT:
    snprintf(b, sizeof b, "integer %lld", static_cast<long long>(n.i));
    return b;
  case Num::FLT:
    snprintf(b, sizeof b, "float %.17g", n.d);
    return b;
  default:
    return "string \"" + escape(n.s) + "\"";
  }
}

// The shape of a successful result, whatever the model says.
void check_shape(int fn, int r, int a, int argc) {
  switch (fn) {
  case GETV:
  case GETVDK:
    if (!lua_isinteger(L, r))
      fail("%s returned a %s, not an integer", kName[fn], luaL_typename(L, r));
    break;
  case VALUE:
    if (lua_type(L, r) != LUA_TBOOLEAN || lua_type(L, r + 1) != LUA_TSTRING)
      fail("value returned %s, %s instead of a boolean and a string", luaL_typename(L, r),
           luaL_typename(L, r + 1));
    break;
  case MODIFY:
  case MODDK:
    if (lua_type(L, r) != LUA_TSTRING)
      fail("%s returned a %s, not a string", kName[fn], luaL_typename(L, r));
    break;
  default: {
    if (lua_type(L, r) != LUA_TTABLE)
      fail("%s returned a %s, not a table", kName[fn], luaL_typename(L, r));
    if (lua_getmetatable(L, r))
      fail("%s returned a table with a metatable", kName[fn]);
    bool strings = fn == TOARRAY && argc >= 2 && !lua_toboolean(L, a + 1);
    size_t n = table_count(r);
    lua_pushnil(L);
    while (lua_next(L, r)) {
      if (!lua_isinteger(L, -2))
        fail("%s returned a table with a key that is not an integer: %s", kName[fn], describe(-2, 0).c_str());
      if (fn == TOARRAY) {
        lua_Integer k = lua_tointeger(L, -2);
        if (k < 1 || static_cast<lua_Unsigned>(k) > n)
          fail("toarray returned a table with key %lld outside 1..%zu", static_cast<long long>(k), n);
      }
      int want = strings ? LUA_TSTRING : LUA_TNUMBER;
      if (lua_type(L, -1) != want)
        fail("%s returned a table holding a %s", kName[fn], luaL_typename(L, -1));
      lua_settop(L, -2);
    }
  }
  }
}

void check_against(int fn, const Outcome &o, int status, int r) {
  if (o.err) {
    if (status != LUA_ERRRUN)
      fail("%s succeeded where the error \"%s%s\" was expected", kName[fn], o.msg.c_str(),
           o.prefix ? "..." : "");
    std::string m = str_at(r);
    bool ok = o.prefix ? m.compare(0, o.msg.size(), o.msg) == 0 : m == o.msg;
    if (ok && !o.contains.empty())
      ok = m.find(o.contains) != std::string::npos;
    if (!ok)
      fail("%s raised \"%s\", expected \"%s%s\"%s%s", kName[fn], escape(m).c_str(), o.msg.c_str(),
           o.prefix ? "..." : "", o.contains.empty() ? "" : " holding ", o.contains.c_str());
    return;
  }
  if (status != LUA_OK)
    fail("%s raised \"%s\" where the model succeeds", kName[fn], escape(str_at(r)).c_str());
  switch (fn) {
  case GETV:
  case GETVDK:
    if (lua_tointeger(L, r) != o.ival)
      fail("%s returned %lld, expected %lld", kName[fn], static_cast<long long>(lua_tointeger(L, r)),
           static_cast<long long>(o.ival));
    break;
  case VALUE: {
    bool found = lua_toboolean(L, r) != 0;
    std::string f = str_at(r + 1);
    if (found != o.found || f != o.text)
      fail("value returned %s, \"%s\"; expected %s, \"%s\"", found ? "true" : "false", escape(f).c_str(),
           o.found ? "true" : "false", escape(o.text).c_str());
    break;
  }
  case TOARRAY: {
    size_t n = table_count(r);
    if (n != o.array.size())
      fail("toarray returned %zu entries, expected %zu", n, o.array.size());
    for (size_t i = 0; i < n; i++) {
      lua_rawgeti(L, r, static_cast<lua_Integer>(i + 1));
      if (!num_equal(-1, o.array[i]))
        fail("toarray entry %zu is %s, expected %s", i + 1, describe(-1).c_str(), num_text(o.array[i]).c_str());
      lua_settop(L, -2);
    }
    break;
  }
  case TONUMMAP: {
    size_t n = table_count(r);
    if (n != o.map.size())
      fail("tonummap returned %zu entries, expected %zu", n, o.map.size());
    for (const auto &e : o.map) {
      lua_rawgeti(L, r, e.first);
      if (!num_equal(-1, e.second))
        fail("tonummap entry %lld is %s, expected %s", static_cast<long long>(e.first), describe(-1).c_str(),
             num_text(e.second).c_str());
      lua_settop(L, -2);
    }
    break;
  }
  default: {
    std::string out = str_at(r);
    if (out != o.text)
      fail("%s returned \"%s\", expected \"%s\"", kName[fn], escape(out).c_str(), escape(o.text).c_str());
  }
  }
}

struct Result {
  int status;
  int r;  // index of the first result (or of the error value)
};

void verbose_call(int fn, int a, int argc) {
  fprintf(stderr, "[%s] %s(", g_mode, kName[fn]);
  for (int i = 0; i < argc; i++)
    fprintf(stderr, "%s%s", i ? ", " : "", describe(a + i).c_str());
  fprintf(stderr, ")\n");
}

// Call function fn on copies of the argc values at a, a+1, ...; check the
// call's status, stack and results, and compare with the model.  The
// results stay on the stack (the caller drops them).
Result invoke(int fn, int a, int argc) {
  if (!lua_checkstack(L, argc + 40))
    fail("no room on the Lua stack");
  if (g_verbose)
    verbose_call(fn, a, argc);
  bool rw = fn == MODIFY || fn == MODDK;
  RwPre pre;
  if (rw)
    rw_pre(fn, a, argc, &pre);
  int base = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, g_fn_ref[fn]);
  for (int i = 0; i < argc; i++)
    lua_pushvalue(L, a + i);
  if (g_fail_at > 0) {
    g_nalloc = 0;
    g_armed = true;
  }
  int status = lua_pcall(L, argc, LUA_MULTRET, 0);
  g_armed = false;
  int nres = lua_gettop(L) - base;
  if (g_verbose)
    fprintf(stderr, "  -> status %d: %s\n", status, nres > 0 ? describe(base + 1).c_str() : "");
  if (status == LUA_OK) {
    if (nres != kNres[fn])
      fail("%s left %d values above its arguments, expected %d", kName[fn], nres, kNres[fn]);
    check_shape(fn, base + 1, a, argc);
  } else if (status == LUA_ERRRUN || (status == LUA_ERRMEM && g_fail_at > 0)) {
    if (nres != 1)
      fail("%s failed leaving %d values instead of its error value", kName[fn], nres);
    if (lua_type(L, base + 1) != LUA_TSTRING)
      fail("%s raised a %s, not a message", kName[fn], luaL_typename(L, base + 1));
  } else {
    fail("%s returned the status %d", kName[fn], status);
  }
  if (status != LUA_ERRMEM) {
    Outcome o = rw ? rw_post(fn, &pre) : model_reader(fn, a, argc);
    lua_settop(L, base + nres);
    check_against(fn, o, status, base + 1);
    if (pre.copied)
      compare_copies(pre, fn);
  }
  return Result{status, base + 1};
}

// ---------------------------------------------------------------------
// Generators
// ---------------------------------------------------------------------

const lua_Integer kExtreme[] = {
    INT64_MIN, INT64_MAX, 0, -1, 1, INT64_MIN + 1, INT64_MAX - 1, 32, 33, INT32_MAX,
    static_cast<lua_Integer>(INT32_MAX) + 1, INT32_MIN, static_cast<lua_Integer>(1) << 53,
    (static_cast<lua_Integer>(1) << 53) + 1, -(static_cast<lua_Integer>(1) << 53) - 1,
    static_cast<lua_Integer>(1) << 32, 128, 127, 129, 256, 257,
};
const size_t kNExtreme = sizeof kExtreme / sizeof kExtreme[0];

// Texts at the edges of the host's numeral rules.
const char *const kTexts[] = {
    " 7 ", "0x10", "0X1f", "7.0", "1e2", "2.5", ".5", "7.", "-0", "+3", "", "1e300", "-1e300", "1e999",
    "nan", "inf", "0x", "--1", "9223372036854775807", "-9223372036854775808", "9223372036854775808",
    "-9223372036854775809", "1e19", "-1e19", "0xffffffffffffffff", "9007199254740993", "1.5e3", "\t8\n",
    "0x7fffffffffffffff", "3.0000000000000001", "00000000000000000000000000000000000007",
    "-9.2233720368547758e18", "9.2233720368547758e18", "0x1p4", "1.", "-.5", "5 5", "0x8000000000000000",
    "2.9", "-2.9", "1e-400", "-0.0",
};
const size_t kNTexts = sizeof kTexts / sizeof kTexts[0];

const std::string kSeps[] = {
    ",", "", "=", " ", "\t", "\n", ";,", ", ", "==", ".", "\xff", std::string("\0x", 2), "x", "-", "0",
    ",=", ";", "|", "\r\n", "e", "+",
};
const size_t kNSeps = sizeof kSeps / sizeof kSeps[0];

lua_Integer gen_small(Reader &R) { return static_cast<lua_Integer>(R.u8() % 20) - 2; }

lua_Integer gen_int(Reader &R) {
  uint8_t k = R.u8();
  switch (k % 8) {
  case 5:
    return kExtreme[R.u8() % kNExtreme];
  case 6:
    return static_cast<lua_Integer>(R.u64());
  case 7:
    return static_cast<lua_Integer>(R.u8() << 8 | R.u8()) - 1000;
  default:
    return gen_small(R);
  }
}

std::string gen_sep(Reader &R) {
  uint8_t k = R.u8() % (kNSeps + 8);
  if (k < kNSeps)
    return kSeps[k];
  if (k < kNSeps + 4)
    return kSeps[0];
  if (k < kNSeps + 6)
    return R.bytes(1);
  return R.bytes(R.u8() % 4);
}

// A record string: either raw bytes or a string assembled from tokens
// (numbers, '=', separators, whole records, edge texts, NUL bytes, long
// runs, repetitions).
std::string gen_text(Reader &R, char sb) {
  uint8_t mode = R.u8();
  if (mode % 4 == 0) {
    size_t n = R.u8();
    if (mode & 0x80)
      n = n * 16 + R.u8() % 16;
    return R.bytes(n);
  }
  std::string s;
  size_t ntok = R.u8() % 64 + 1;
  for (size_t i = 0; i < ntok && R.more() && s.size() < kMaxText; i++) {
    uint8_t t = R.u8();
    switch (t % 16) {
    case 0:
    case 1:
    case 2:
      s += std::to_string(gen_small(R));
      break;
    case 3:
      s += std::to_string(kExtreme[R.u8() % kNExtreme]);
      break;
    case 4:
      s += '=';
      break;
    case 5:
      s += sb;
      break;
    case 6:
    case 7:
      s += fmt2(gen_small(R), gen_small(R));
      s += sb;
      break;
    case 8:
      s += fmt3(gen_small(R), gen_small(R), gen_small(R));
      s += sb;
      break;
    case 9:
      s += kTexts[R.u8() % kNTexts];
      break;
    case 10:
      s += static_cast<char>(R.u8());
      break;
    case 11:
      s += '\0';
      break;
    case 12: {
      // A run of one digit or of blanks, long enough to pass any fixed buffer.
      uint8_t n = R.u8();
      size_t len = (n & 0x80) ? static_cast<size_t>(n & 0x7f) * 8 : n % 48;
      static const char fill[] = "0123456789 \t";
      s += std::string(len, fill[R.u8() % 12]);
      break;
    }
    case 13: {
      // Repeat what is there, doubling it a few times.
      int rep = R.u8() % 8;
      for (int k = 0; k < rep && s.size() * 2 <= kMaxText; k++)
        s += s;
      break;
    }
    case 14: {
      // An edge text as the value, or as the key.
      uint8_t k = R.u8();
      const char *text = kTexts[R.u8() % kNTexts];
      if (k & 1)
        s += std::string(text) + "=" + std::to_string(gen_small(R)) + sb;
      else
        s += std::to_string(gen_small(R)) + "=" + text + sb;
      break;
    }
    default:
      s += std::to_string(gen_small(R)) + "=" + std::to_string(gen_int(R)) + sb;
      break;
    }
  }
  return s;
}

// A number-like argument: usually an integer, sometimes a float, a string
// or a value that luaL_checkinteger refuses.
void push_int_arg(Reader &R) {
  uint8_t k = R.u8();
  switch (k % 16) {
  case 9:
    lua_pushinteger(L, kExtreme[R.u8() % kNExtreme]);
    break;
  case 10:
    lua_pushinteger(L, static_cast<lua_Integer>(R.u64()));
    break;
  case 11:
    lua_pushnumber(L, static_cast<lua_Number>(gen_small(R)));
    break;
  case 12:
    lua_pushnumber(L, static_cast<lua_Number>(gen_small(R)) + 0.5);
    break;
  case 13:
    lua_pushstring(L, kTexts[R.u8() % kNTexts]);
    break;
  case 14:
    switch (R.u8() % 4) {
    case 0:
      lua_pushnil(L);
      break;
    case 1:
      lua_pushboolean(L, 1);
      break;
    case 2:
      lua_newtable(L);
      break;
    default:
      lua_pushnumber(L, 1e300);
      break;
    }
    break;
  default:
    lua_pushinteger(L, gen_small(R));
    break;
  }
}

void push_boolish(Reader &R) {
  switch (R.u8() % 8) {
  case 0:
    lua_pushnil(L);
    break;
  case 1:
    lua_pushboolean(L, 0);
    break;
  case 2:
    lua_pushboolean(L, 1);
    break;
  case 3:
    lua_pushinteger(L, 0);
    break;
  case 4:
    lua_pushliteral(L, "");
    break;
  case 5:
    lua_pushnumber(L, 1.5);
    break;
  case 6:
    lua_newtable(L);
    break;
  default:
    lua_pushliteral(L, "false");
    break;
  }
}

void set_trap(int t) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, g_trap_mt_ref);
  lua_setmetatable(L, t);
}

// The pool holds the tables made for one input, so that later entries can share them.
int new_pool() {
  lua_newtable(L);
  return lua_gettop(L);
}

void pool_add(int pool, int idx) {
  idx = lua_absindex(L, idx);
  lua_pushvalue(L, idx);
  lua_rawseti(L, pool, static_cast<lua_Integer>(lua_rawlen(L, pool)) + 1);
}

void push_pooled(Reader &R, int pool) {
  size_t n = lua_rawlen(L, pool);
  if (n == 0) {
    lua_newtable(L);
    pool_add(pool, -1);
    return;
  }
  lua_rawgeti(L, pool, static_cast<lua_Integer>(R.u8() % n) + 1);
}

// A key of a table of changes (never nil nor NaN).
void push_key(Reader &R, int pool) {
  uint8_t k = R.u8() % 32;
  if (k < 20) {
    lua_pushinteger(L, gen_small(R));
    return;
  }
  switch (k) {
  case 20:
  case 21:
    lua_pushinteger(L, kExtreme[R.u8() % kNExtreme]);
    break;
  case 22:
    lua_pushinteger(L, static_cast<lua_Integer>(R.u64()));
    break;
  case 23:
  case 24:
    lua_pushnumber(L, static_cast<lua_Number>(gen_small(R)));  // stored as an integer key
    break;
  case 25:
    lua_pushnumber(L, static_cast<lua_Number>(gen_small(R)) + 0.5);
    break;
  case 26:
    lua_pushstring(L, std::to_string(gen_small(R)).c_str());
    break;
  case 27:
    lua_pushliteral(L, "a");
    break;
  case 28:
    lua_pushboolean(L, R.u8() & 1);
    break;
  case 29:
    push_pooled(R, pool);
    break;
  default:
    lua_pushinteger(L, gen_small(R));
    break;
  }
}

void push_value(Reader &R, int pool, int self) {
  uint8_t k = R.u8() % 24;
  if (k < 8) {
    lua_pushinteger(L, gen_small(R));
    return;
  }
  switch (k) {
  case 8:
    lua_pushinteger(L, kExtreme[R.u8() % kNExtreme]);
    break;
  case 9:
    lua_pushinteger(L, static_cast<lua_Integer>(R.u64()));
    break;
  case 10:
    lua_pushnumber(L, static_cast<lua_Number>(gen_small(R)));
    break;
  case 11:
    lua_pushnumber(L, static_cast<lua_Number>(gen_small(R)) + 0.25);
    break;
  case 12:
    lua_pushstring(L, kTexts[R.u8() % kNTexts]);
    break;
  case 13:
    lua_pushstring(L, std::to_string(gen_small(R)).c_str());
    break;
  case 14:
    lua_pushboolean(L, 0);
    break;
  case 15:
    lua_pushboolean(L, 1);
    break;
  case 16: {
    lua_newtable(L);
    if (R.u8() & 1) {
      lua_pushinteger(L, 1);
      lua_rawseti(L, -2, gen_small(R));
    }
    pool_add(pool, -1);
    break;
  }
  case 17:
    push_pooled(R, pool);
    break;
  case 18:
    lua_pushvalue(L, self);
    break;
  case 19: {
    static const lua_Number f[] = {1e300, -1e300, HUGE_VAL, -HUGE_VAL, NAN, -0.0, 9223372036854775808.0,
                                   -9223372036854775808.0, 4503599627370496.5};
    lua_pushnumber(L, f[R.u8() % (sizeof f / sizeof f[0])]);
    break;
  }
  default:
    lua_pushinteger(L, gen_small(R));
    break;
  }
}

// Bulk entries, rarely: up to 2048 evenly spaced keys, optionally of 19 or
// 20 digits, with long values, so that the output outgrows any size guessed
// from the count of changes.
struct Bulk {
  size_t count = 0;
  lua_Integer base = 0, step = 1, value = 0;
  lua_Integer key(size_t i) const {
    return wrap_add(base, static_cast<lua_Integer>(static_cast<lua_Unsigned>(step) * i));
  }
  lua_Integer val(size_t i) const { return wrap_add(value, static_cast<lua_Integer>(i)); }
};

Bulk gen_bulk(Reader &R) {
  Bulk b;
  if (R.u8() != 0xb5)
    return b;
  b.count = (static_cast<size_t>(R.u8() % 128) + 1) * 16;
  b.base = gen_int(R);
  if (b.base >= 0 && b.base < 1000 && (R.u8() & 1))
    b.base += INT64_MIN + 1000;
  b.step = R.u8() % 4 + 1;
  b.value = (R.u8() & 1) ? INT64_MIN : gen_int(R);
  return b;
}

void bulk_fill(Reader &R, int t) {
  Bulk b = gen_bulk(R);
  for (size_t i = 0; i < b.count; i++) {
    lua_pushinteger(L, b.val(i));
    lua_rawseti(L, t, b.key(i));
  }
}

// A table of changes for modify: pushed, with its index returned.
int push_changes1(Reader &R, int pool) {
  lua_newtable(L);
  int t = lua_gettop(L);
  pool_add(pool, t);
  size_t n = R.u8();
  n = (n & 0x80) ? (n & 0x7f) * 4 : n % 24;
  for (size_t i = 0; i < n && R.more(); i++) {
    push_key(R, pool);
    push_value(R, pool, t);
    lua_rawset(L, t);
  }
  bulk_fill(R, t);
  if (R.u8() % 4 == 0)
    set_trap(t);
  return t;
}

void fill_sub(Reader &R, int pool, int self, size_t n) {
  int st = lua_gettop(L);
  for (size_t i = 0; i < n && R.more(); i++) {
    push_key(R, pool);
    push_value(R, pool, self);
    lua_rawset(L, st);
  }
}

// A two-level table of changes for moddk.
int push_changes2(Reader &R, int pool) {
  lua_newtable(L);
  int t = lua_gettop(L);
  pool_add(pool, t);
  size_t n = R.u8() % 16;
  bool traps = R.u8() % 4 == 0;
  for (size_t i = 0; i < n && R.more(); i++) {
    push_key(R, pool);
    switch (R.u8() % 8) {
    case 4:
      push_pooled(R, pool);
      break;
    case 5:
      lua_pushvalue(L, t);
      break;
    case 6:
      push_value(R, pool, t);
      break;
    default: {
      lua_newtable(L);
      pool_add(pool, -1);
      fill_sub(R, pool, t, R.u8() % 12);
      bulk_fill(R, lua_gettop(L));
      if (traps)
        set_trap(lua_gettop(L));
      break;
    }
    }
    lua_rawset(L, t);
  }
  if (traps)
    set_trap(t);
  return t;
}

// Any value at all, for the argument checks.
void push_any(Reader &R, int pool) {
  switch (R.u8() % 20) {
  case 0:
    lua_pushnil(L);
    break;
  case 1:
    lua_pushboolean(L, 0);
    break;
  case 2:
    lua_pushboolean(L, 1);
    break;
  case 3:
    lua_pushinteger(L, gen_int(R));
    break;
  case 4:
    lua_pushnumber(L, static_cast<lua_Number>(gen_small(R)));
    break;
  case 5:
    lua_pushnumber(L, static_cast<lua_Number>(gen_small(R)) + 0.5);
    break;
  case 6:
    lua_pushstring(L, kTexts[R.u8() % kNTexts]);
    break;
  case 7:
    lua_pushliteral(L, "1=2,3=4");
    break;
  case 8:
    lua_pushliteral(L, "1=2=3,4=5=6");
    break;
  case 9:
    lua_pushliteral(L, "5,8,13");
    break;
  case 10:
    lua_pushliteral(L, "");
    break;
  case 11:
    lua_pushliteral(L, ",");
    break;
  case 12:
    lua_newtable(L);
    break;
  case 13:
    lua_newtable(L);
    lua_pushinteger(L, 2);
    lua_rawseti(L, -2, 1);
    break;
  case 14:
    lua_newtable(L);
    lua_newtable(L);
    lua_pushinteger(L, 3);
    lua_rawseti(L, -2, 2);
    lua_rawseti(L, -2, 1);
    break;
  case 15:
    lua_pushcfunction(L, trap);
    break;
  case 16:
    push_changes1(R, pool);
    break;
  case 17:
    push_changes2(R, pool);
    break;
  default: {
    std::string s = gen_text(R, ',');
    lua_pushlstring(L, s.data(), s.size());
    break;
  }
  }
}

// ---------------------------------------------------------------------
// Modes
// ---------------------------------------------------------------------

// One call on decoded, mostly well-typed arguments.
void run_raw(Reader &R, int fn) {
  int pool = new_pool();
  std::string sep = gen_sep(R);
  std::string s = gen_text(R, sep_byte(sep));
  int a = lua_gettop(L) + 1;
  lua_pushlstring(L, s.data(), s.size());
  switch (fn) {
  case GETV:
    push_int_arg(R);
    push_int_arg(R);
    break;
  case GETVDK:
    push_int_arg(R);
    push_int_arg(R);
    push_int_arg(R);
    break;
  case VALUE:
    push_int_arg(R);
    break;
  case TOARRAY:
    push_boolish(R);
    break;
  case TONUMMAP:
    break;
  case MODIFY:
    push_changes1(R, pool);
    push_boolish(R);
    break;
  default:
    push_changes2(R, pool);
    push_boolish(R);
    break;
  }
  lua_pushlstring(L, sep.data(), sep.size());
  invoke(fn, a, kArgc[fn]);
}

// One call with any number of arguments of any type.
void run_args(Reader &R) {
  int pool = new_pool();
  int fn = R.u8() % NFN;
  int argc = R.u8() % 8;
  if (R.u8() & 1)
    argc = kArgc[fn];
  int a = lua_gettop(L) + 1;
  for (int i = 0; i < argc; i++)
    push_any(R, pool);
  invoke(fn, a, argc);
}

// Separators that cannot occur inside a decimal numeral.
const std::string kCanonSeps[] = {",", ",", ",", ",", ";", " ", "=", "", "\n", ",;", "\xff", "|"};
const size_t kNCanonSeps = sizeof kCanonSeps / sizeof kCanonSeps[0];

// A change of a well-formed map: how its value is pushed.
struct Change {
  int kind = 0;
  lua_Integer i = 0;
  std::string str;
  int pool = 0;       // index of a shared table, for kind TABLE
  bool fkey = false;  // key pushed as a float with an integral value
};
enum { C_INT, C_FLOATI, C_FLOATF, C_STR, C_FALSE, C_TRUE, C_TABLE };

Change gen_change(Reader &R, int npool) {
  Change c;
  uint8_t k = R.u8() % 16;
  c.fkey = (R.u8() % 8) == 0;
  if (k < 8) {
    c.kind = C_INT;
    c.i = k < 6 ? gen_small(R) : gen_int(R);
    return c;
  }
  switch (k) {
  case 8:
    c.kind = C_FLOATI;
    c.i = gen_small(R);
    break;
  case 9:
    c.kind = C_FLOATF;
    c.i = gen_small(R);
    break;
  case 10: {
    // A numeral in one of the forms the host converts.
    static const char *const f[] = {"%lld", " %lld ", "0x%llx", "%lld.0", "+%lld", "%llde0"};
    char b[64];
    lua_Integer v = gen_int(R);
    snprintf(b, sizeof b, f[R.u8() % 6], static_cast<long long>(v));
    c.kind = C_STR;
    c.str = b;
    break;
  }
  case 11:
    c.kind = C_STR;
    c.str = kTexts[R.u8() % kNTexts];
    break;
  case 12:
    c.kind = C_FALSE;
    break;
  case 13:
    c.kind = C_TRUE;
    break;
  case 14:
    c.kind = C_TABLE;
    c.pool = R.u8() % npool;
    break;
  default:
    c.kind = C_INT;
    c.i = kExtreme[R.u8() % kNExtreme];
    break;
  }
  return c;
}

void push_change(const Change &c, int pool) {
  switch (c.kind) {
  case C_INT:
    lua_pushinteger(L, c.i);
    break;
  case C_FLOATI:
    lua_pushnumber(L, static_cast<lua_Number>(c.i));
    break;
  case C_FLOATF:
    lua_pushnumber(L, static_cast<lua_Number>(c.i) + 0.5);
    break;
  case C_STR:
    lua_pushlstring(L, c.str.data(), c.str.size());
    break;
  case C_FALSE:
    lua_pushboolean(L, 0);
    break;
  case C_TRUE:
    lua_pushboolean(L, 1);
    break;
  default:
    lua_rawgeti(L, pool, c.pool + 1);
    break;
  }
}

void push_key_of(lua_Integer k, bool fkey) {
  // A float with an integral value becomes the integer key when exact.
  if (fkey && k > -(static_cast<lua_Integer>(1) << 53) && k < (static_cast<lua_Integer>(1) << 53))
    lua_pushnumber(L, static_cast<lua_Number>(k));
  else
    lua_pushinteger(L, k);
}

// The value a change converts to, by the host's rule.
bool change_int(const Change &c, int pool, lua_Integer *v) {
  push_change(c, pool);
  bool ok = value_toint(-1, v);
  lua_settop(L, -2);
  return ok;
}

int make_canon_pool(Reader &R, int *npool) {
  int pool = new_pool();
  *npool = R.u8() % 3 + 1;
  for (int i = 0; i < *npool; i++) {
    lua_newtable(L);
    if (i == 1) {
      lua_pushinteger(L, 5);
      lua_rawseti(L, -2, 1);
    }
    lua_rawseti(L, pool, i + 1);
  }
  return pool;
}

void push_binc(Reader &R, bool on) {
  uint8_t k = R.u8();
  if (on) {
    if (k & 1)
      lua_pushboolean(L, 1);
    else
      lua_pushinteger(L, 0);
  } else {
    if (k & 1)
      lua_pushboolean(L, 0);
    else
      lua_pushnil(L);
  }
}

// Read-back of a single-key map through getv and tonummap.
void readback1(const std::string &out, const std::string &sep, const std::map<lua_Integer, lua_Integer> &want,
               const std::vector<lua_Integer> &absent, lua_Integer def) {
  int top = lua_gettop(L);
  int a = top + 1;
  lua_pushlstring(L, out.data(), out.size());
  lua_pushlstring(L, sep.data(), sep.size());
  Result r = invoke(TONUMMAP, a, 2);
  if (r.status == LUA_ERRMEM)
    return;
  if (r.status != LUA_OK)
    fail("tonummap refused the output \"%s\": %s", escape(out).c_str(), escape(str_at(r.r)).c_str());
  if (table_count(r.r) != want.size())
    fail("tonummap read %zu entries from \"%s\", the map holds %zu", table_count(r.r), escape(out).c_str(),
         want.size());
  for (const auto &e : want) {
    lua_rawgeti(L, r.r, e.first);
    if (!lua_isinteger(L, -1) || lua_tointeger(L, -1) != e.second)
      fail("tonummap read %s under %lld from \"%s\", the map holds %lld", describe(-1).c_str(),
           static_cast<long long>(e.first), escape(out).c_str(), static_cast<long long>(e.second));
    lua_settop(L, -2);
  }
  lua_settop(L, top);
  // getv on a sample of the keys, and on keys that must be absent.
  std::vector<std::pair<lua_Integer, lua_Integer>> probes;
  size_t stride = want.size() / (want.size() > 256 ? 3 : 8) + 1, i = 0;
  for (const auto &e : want)
    if (i++ % stride == 0)
      probes.push_back(e);
  if (!want.empty())
    probes.push_back(*want.rbegin());
  for (size_t k = 0; k < absent.size() && k < 4; k++)
    if (!want.count(absent[k]))
      probes.push_back({absent[k], def});
  for (const auto &p : probes) {
    lua_pushlstring(L, out.data(), out.size());
    lua_pushinteger(L, p.first);
    lua_pushinteger(L, def);
    lua_pushlstring(L, sep.data(), sep.size());
    r = invoke(GETV, a, 4);
    if (r.status == LUA_ERRMEM)
      return;
    if (r.status != LUA_OK || lua_tointeger(L, r.r) != p.second)
      fail("getv(\"%s\", %lld) gave %s, the map holds %lld", escape(out).c_str(), static_cast<long long>(p.first),
           describe(r.r).c_str(), static_cast<long long>(p.second));
    lua_settop(L, top);
  }
}

// The round trip of modify on a well-formed map.
void run_canon_modify(Reader &R) {
  int npool;
  int pool = make_canon_pool(R, &npool);
  std::string sep = kCanonSeps[R.u8() % kNCanonSeps];
  char sb = sep_byte(sep);
  size_t n = R.u8();
  n = (n & 0x80) ? (n & 0x7f) * 4 : n % 40;
  std::vector<std::pair<lua_Integer, lua_Integer>> recs;
  std::map<lua_Integer, lua_Integer> map;
  for (size_t i = 0; i < n && R.more(); i++) {
    lua_Integer k = gen_int(R), v = gen_int(R);
    if (map.emplace(k, v).second)
      recs.push_back({k, v});
  }
  bool trailing = !recs.empty() && (R.u8() & 1);
  std::string s;
  for (size_t i = 0; i < recs.size(); i++) {
    if (i)
      s += sb;
    s += fmt2(recs[i].first, recs[i].second);
  }
  if (trailing)
    s += sb;
  std::map<lua_Integer, Change> ch;
  size_t m = R.u8();
  m = (m & 0x80) ? (m & 0x7f) * 2 : m % 24;
  for (size_t i = 0; i < m && R.more(); i++) {
    lua_Integer k = (!recs.empty() && R.u8() % 3) ? recs[R.u8() % recs.size()].first : gen_int(R);
    ch[k] = gen_change(R, npool);
  }
  Bulk bulk = gen_bulk(R);
  for (size_t i = 0; i < bulk.count; i++) {
    Change c;
    c.kind = C_INT;
    c.i = bulk.val(i);
    ch[bulk.key(i)] = c;
  }
  lua_Integer def = gen_int(R);
  int top = lua_gettop(L);
  for (int pass = 0; pass < 2; pass++) {
    bool binc = pass == 1;
    int a = top + 1;
    lua_pushlstring(L, s.data(), s.size());
    lua_newtable(L);
    int t = a + 1;
    std::map<lua_Integer, std::pair<bool, lua_Integer>> conv;
    for (const auto &e : ch) {
      push_key_of(e.first, e.second.fkey);
      push_change(e.second, pool);
      lua_rawset(L, t);
      lua_Integer v;
      bool ok = change_int(e.second, pool, &v);
      conv[e.first] = {ok, v};
    }
    push_binc(R, binc);
    lua_pushlstring(L, sep.data(), sep.size());
    Result r = invoke(MODIFY, a, 4);
    if (r.status == LUA_ERRMEM)
      return;
    if (r.status != LUA_OK)
      fail("modify refused the well-formed \"%s\": %s", escape(s).c_str(), escape(str_at(r.r)).c_str());
    std::string out = str_at(r.r);
    // What the harness expects: the records with their changes, then the leftovers.
    Joiner j(sb);
    std::map<lua_Integer, lua_Integer> want;
    std::vector<lua_Integer> gone;
    for (const auto &rec : recs) {
      auto c = ch.find(rec.first);
      if (c == ch.end()) {
        j.pushex(fmt2(rec.first, rec.second));
        want[rec.first] = rec.second;
      } else if (conv[rec.first].first) {
        lua_Integer nv = binc ? wrap_add(rec.second, conv[rec.first].second) : conv[rec.first].second;
        j.pushex(fmt2(rec.first, nv));
        want[rec.first] = nv;
      } else {
        gone.push_back(rec.first);
      }
    }
    // The table must hold exactly the changes whose key has no record.
    size_t left = 0;
    for (const auto &e : ch) {
      if (map.count(e.first)) {
        lua_rawgeti(L, t, e.first);
        if (!lua_isnil(L, -1))
          fail("modify left the applied change [%lld] in the table", static_cast<long long>(e.first));
        lua_settop(L, -2);
        continue;
      }
      left++;
      lua_rawgeti(L, t, e.first);
      push_change(e.second, pool);
      if (!lua_rawequal(L, -1, -2))
        fail("modify changed the unmatched entry [%lld]: %s", static_cast<long long>(e.first),
             describe(-2).c_str());
      lua_settop(L, -3);
    }
    if (table_count(t) != left)
      fail("modify left %zu entries in the table of changes, expected %zu", table_count(t), left);
    int appended = 0;
    lua_pushnil(L);
    while (lua_next(L, t)) {
      lua_Integer k = lua_tointeger(L, -2);
      if (conv[k].first) {
        j.pushex(fmt2(k, conv[k].second));
        want[k] = conv[k].second;
        appended++;
      } else {
        gone.push_back(k);
      }
      lua_settop(L, -2);
    }
    if (trailing && !ch.count(recs.back().first) && appended == 0)
      j.out += sb;
    if (out != j.out)
      fail("modify(\"%s\") gave \"%s\", the map gives \"%s\"", escape(s).c_str(), escape(out).c_str(),
           escape(j.out).c_str());
    gone.push_back(def);
    gone.push_back(gen_int(R));
    readback1(out, sep, want, gone, def);
    lua_settop(L, top);
  }
}

// The round trip of moddk on a well-formed double-key map, with shared sub-tables.
void run_canon_moddk(Reader &R) {
  int npool;
  int pool = make_canon_pool(R, &npool);
  std::string sep = kCanonSeps[R.u8() % kNCanonSeps];
  char sb = sep_byte(sep);
  size_t n = R.u8();
  n = (n & 0x80) ? (n & 0x7f) * 4 : n % 40;
  // First keys from a small set, so that records share them.
  std::vector<lua_Integer> k1s;
  size_t nk1 = R.u8() % 6 + 1;
  for (size_t i = 0; i < nk1; i++)
    k1s.push_back(gen_int(R));
  typedef std::pair<lua_Integer, lua_Integer> Key;
  std::vector<std::pair<Key, lua_Integer>> recs;
  std::map<Key, lua_Integer> map;
  for (size_t i = 0; i < n && R.more(); i++) {
    Key k{k1s[R.u8() % nk1], gen_int(R)};
    lua_Integer v = gen_int(R);
    if (map.emplace(k, v).second)
      recs.push_back({k, v});
  }
  bool trailing = !recs.empty() && (R.u8() & 1);
  std::string s;
  for (size_t i = 0; i < recs.size(); i++) {
    if (i)
      s += sb;
    s += fmt3(recs[i].first.first, recs[i].first.second, recs[i].second);
  }
  if (trailing)
    s += sb;
  // Sub-tables, then the outer entries that hold them (two may hold the same one).
  size_t nsub = R.u8() % 6 + 1;
  std::vector<std::map<lua_Integer, Change>> subs(nsub);
  for (size_t si = 0; si < nsub; si++) {
    size_t m = R.u8() % 12;
    for (size_t i = 0; i < m && R.more(); i++) {
      lua_Integer k2 = (!recs.empty() && R.u8() % 3) ? recs[R.u8() % recs.size()].first.second : gen_int(R);
      subs[si][k2] = gen_change(R, npool);
    }
  }
  Bulk bulk = gen_bulk(R);
  for (size_t i = 0; i < bulk.count; i++) {
    Change c;
    c.kind = C_INT;
    c.i = bulk.val(i);
    subs[0][bulk.key(i)] = c;
  }
  struct Outer {
    int sub;  // index into subs, or -1 for a value that is not a table
    Change other;
  };
  std::map<lua_Integer, Outer> outer;
  size_t no = R.u8() % 8;
  for (size_t i = 0; i < no && R.more(); i++) {
    lua_Integer k1 = (R.u8() % 4) ? k1s[R.u8() % nk1] : gen_int(R);
    Outer o;
    o.sub = (R.u8() % 6) ? static_cast<int>(R.u8() % nsub) : -1;
    if (o.sub < 0) {
      o.other = gen_change(R, npool);
      if (o.other.kind == C_TABLE)
        o.other.kind = C_INT;
    }
    outer[k1] = o;
  }
  lua_Integer def = gen_int(R);
  int top = lua_gettop(L);
  for (int pass = 0; pass < 2; pass++) {
    bool binc = pass == 1;
    int a = top + 1;
    lua_pushlstring(L, s.data(), s.size());
    lua_newtable(L);
    int t = a + 1;
    // The sub-tables, in an array just above the arguments.
    std::vector<std::map<lua_Integer, std::pair<bool, lua_Integer>>> conv(nsub);
    std::vector<std::map<lua_Integer, Change>> state = subs;
    push_binc(R, binc);
    lua_pushlstring(L, sep.data(), sep.size());
    lua_newtable(L);
    int subt = a + 4;
    for (size_t si = 0; si < nsub; si++) {
      lua_newtable(L);
      for (const auto &e : subs[si]) {
        push_key_of(e.first, e.second.fkey);
        push_change(e.second, pool);
        lua_rawset(L, -3);
        lua_Integer v;
        bool ok = change_int(e.second, pool, &v);
        conv[si][e.first] = {ok, v};
      }
      lua_rawseti(L, subt, static_cast<lua_Integer>(si) + 1);
    }
    for (const auto &e : outer) {
      lua_pushinteger(L, e.first);
      if (e.second.sub >= 0)
        lua_rawgeti(L, subt, e.second.sub + 1);
      else
        push_change(e.second.other, pool);
      lua_rawset(L, t);
    }
    Result r = invoke(MODDK, a, 4);
    if (r.status == LUA_ERRMEM)
      return;
    if (r.status != LUA_OK)
      fail("moddk refused the well-formed \"%s\": %s", escape(s).c_str(), escape(str_at(r.r)).c_str());
    std::string out = str_at(r.r);
    // Replay the scan on the harness's own description of the tables.
    Joiner j(sb);
    std::map<Key, lua_Integer> want;
    bool last_changed = false;
    for (const auto &rec : recs) {
      lua_Integer k1 = rec.first.first, k2 = rec.first.second;
      auto o = outer.find(k1);
      last_changed = false;
      if (o != outer.end() && o->second.sub >= 0 && state[o->second.sub].count(k2)) {
        int si = o->second.sub;
        state[si].erase(k2);
        last_changed = true;
        if (conv[si][k2].first) {
          lua_Integer nv = binc ? wrap_add(rec.second, conv[si][k2].second) : conv[si][k2].second;
          j.pushex(fmt3(k1, k2, nv));
          want[rec.first] = nv;
        }
      } else {
        j.pushex(fmt3(k1, k2, rec.second));
        want[rec.first] = rec.second;
      }
    }
    // The outer table is unchanged; each sub-table holds what did not match.
    if (table_count(t) != outer.size())
      fail("moddk changed the outer table of changes: %s", describe(t).c_str());
    for (const auto &e : outer) {
      lua_rawgeti(L, t, e.first);
      if (e.second.sub >= 0)
        lua_rawgeti(L, subt, e.second.sub + 1);
      else
        push_change(e.second.other, pool);
      if (!lua_rawequal(L, -1, -2))
        fail("moddk replaced the outer entry [%lld]", static_cast<long long>(e.first));
      lua_settop(L, -3);
    }
    for (size_t si = 0; si < nsub; si++) {
      lua_rawgeti(L, subt, static_cast<lua_Integer>(si) + 1);
      int st = lua_gettop(L);
      if (table_count(st) != state[si].size())
        fail("moddk left %zu entries in a sub-table, expected %zu: %s", table_count(st), state[si].size(),
             describe(st).c_str());
      for (const auto &e : state[si]) {
        lua_rawgeti(L, st, e.first);
        push_change(e.second, pool);
        if (!lua_rawequal(L, -1, -2))
          fail("moddk changed the unmatched entry [%lld] of a sub-table", static_cast<long long>(e.first));
        lua_settop(L, -3);
      }
      lua_settop(L, st - 1);
    }
    int appended = 0;
    lua_pushnil(L);
    while (lua_next(L, t)) {
      lua_Integer k1 = lua_tointeger(L, -2);
      auto o = outer.find(k1);
      if (o != outer.end() && o->second.sub >= 0) {
        int si = o->second.sub;
        lua_pushnil(L);
        while (lua_next(L, -2)) {
          lua_Integer k2 = lua_tointeger(L, -2);
          if (conv[si][k2].first) {
            Key k{k1, k2};
            if (want.count(k))
              fail("moddk: the leftover [%lld][%lld] has a record", static_cast<long long>(k1),
                   static_cast<long long>(k2));
            j.pushex(fmt3(k1, k2, conv[si][k2].second));
            want[k] = conv[si][k2].second;
            appended++;
          }
          lua_settop(L, -2);
        }
      }
      lua_settop(L, -2);
    }
    if (trailing && !last_changed && appended == 0)
      j.out += sb;
    if (out != j.out)
      fail("moddk(\"%s\") gave \"%s\", the tables give \"%s\"", escape(s).c_str(), escape(out).c_str(),
           escape(j.out).c_str());
    // Read back a sample of the pairs, and pairs that must be absent.
    std::vector<std::pair<Key, lua_Integer>> probes;
    size_t stride = want.size() / (want.size() > 256 ? 3 : 8) + 1, i = 0;
    for (const auto &e : want)
      if (i++ % stride == 0)
        probes.push_back(e);
    if (!want.empty())
      probes.push_back(*want.rbegin());
    for (const auto &rec : recs)
      if (!want.count(rec.first) && probes.size() < 16)
        probes.push_back({rec.first, def});
    Key other{k1s[0], gen_int(R)};
    if (!want.count(other))
      probes.push_back({other, def});
    for (const auto &p : probes) {
      int b = lua_gettop(L) + 1;
      lua_pushlstring(L, out.data(), out.size());
      lua_pushinteger(L, p.first.first);
      lua_pushinteger(L, p.first.second);
      lua_pushinteger(L, def);
      lua_pushlstring(L, sep.data(), sep.size());
      Result g = invoke(GETVDK, b, 5);
      if (g.status == LUA_ERRMEM)
        return;
      if (g.status != LUA_OK || lua_tointeger(L, g.r) != p.second)
        fail("getvdk(\"%s\", %lld, %lld) gave %s, the map holds %lld", escape(out).c_str(),
             static_cast<long long>(p.first.first), static_cast<long long>(p.first.second),
             describe(g.r).c_str(), static_cast<long long>(p.second));
      lua_settop(L, b - 1);
    }
    lua_settop(L, top);
  }
}

// Well-formed lists of integers and decimal fractions through toarray and value.
void run_canon_list(Reader &R) {
  std::string sep = kCanonSeps[R.u8() % kNCanonSeps];
  char sb = sep_byte(sep);
  size_t n = R.u8() % 40;
  std::vector<std::string> fields;
  std::vector<Num> nums;
  for (size_t i = 0; i < n && R.more(); i++) {
    Num v;
    char b[64];
    uint8_t k = R.u8() % 4;
    if (k == 0) {
      // A decimal fraction: the float that strtod reads from it.
      unsigned digits = R.u8() % 6 + 1;
      unsigned frac = (R.u8() << 8 | R.u8()) % 1000000;
      snprintf(b, sizeof b, "%s%lld.%0*u", (R.u8() & 1) ? "-" : "", static_cast<long long>(R.u8() % 100),
               static_cast<int>(digits), frac % static_cast<unsigned>(pow(10, digits)));
      v.kind = Num::FLT;
      v.d = strtod(b, nullptr);
    } else if (k == 1) {
      // An integer with a final '.', still read as an integer.
      lua_Integer x = gen_small(R) * 1000;
      snprintf(b, sizeof b, "%lld.", static_cast<long long>(x));
      v.kind = Num::INT;
      v.i = x;
    } else {
      v.kind = Num::INT;
      v.i = gen_int(R);
      snprintf(b, sizeof b, "%lld", static_cast<long long>(v.i));
    }
    fields.push_back(b);
    nums.push_back(v);
  }
  std::string s;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i)
      s += sb;
    s += fields[i];
  }
  if (!fields.empty() && (R.u8() & 1))
    s += sb;
  int top = lua_gettop(L), a = top + 1;
  for (int conv = 0; conv < 2; conv++) {
    lua_pushlstring(L, s.data(), s.size());
    lua_pushboolean(L, conv);
    lua_pushlstring(L, sep.data(), sep.size());
    Result r = invoke(TOARRAY, a, 3);
    if (r.status == LUA_ERRMEM)
      return;
    if (r.status != LUA_OK || table_count(r.r) != fields.size())
      fail("toarray(\"%s\") did not give the %zu fields", escape(s).c_str(), fields.size());
    for (size_t i = 0; i < fields.size(); i++) {
      lua_rawgeti(L, r.r, static_cast<lua_Integer>(i + 1));
      Num want = nums[i];
      if (!conv) {
        want.kind = Num::STR;
        want.s = fields[i];
      }
      if (!num_equal(-1, want))
        fail("toarray(\"%s\") entry %zu is %s, expected %s", escape(s).c_str(), i + 1, describe(-1).c_str(),
             num_text(want).c_str());
      lua_settop(L, -2);
    }
    lua_settop(L, top);
  }
  std::vector<lua_Integer> idx = {0, -1, static_cast<lua_Integer>(fields.size()) + 1, INT64_MIN, INT64_MAX};
  for (size_t i = 1; i <= fields.size(); i += fields.size() / 6 + 1)
    idx.push_back(static_cast<lua_Integer>(i));
  if (!fields.empty())
    idx.push_back(static_cast<lua_Integer>(fields.size()));
  for (lua_Integer i : idx) {
    lua_pushlstring(L, s.data(), s.size());
    lua_pushinteger(L, i);
    lua_pushlstring(L, sep.data(), sep.size());
    Result r = invoke(VALUE, a, 3);
    if (r.status == LUA_ERRMEM)
      return;
    bool in = i >= 1 && static_cast<size_t>(i) <= fields.size();
    std::string want = in ? fields[static_cast<size_t>(i) - 1] : (fields.empty() ? "" : fields.back());
    if (r.status != LUA_OK || (lua_toboolean(L, r.r) != 0) != in || str_at(r.r + 1) != want)
      fail("value(\"%s\", %lld) is wrong", escape(s).c_str(), static_cast<long long>(i));
    lua_settop(L, top);
  }
}

void init() {
  g_verbose = getenv("STRH_FUZZ_VERBOSE") && atoi(getenv("STRH_FUZZ_VERBOSE"));
  g_faults = getenv("STRH_FUZZ_FAULTS") && atoi(getenv("STRH_FUZZ_FAULTS"));
  L = lua_newstate(fuzz_alloc, nullptr);
  if (!L)
    fail("cannot create a Lua state");
  luaL_openlibs(L);
  luaL_requiref(L, "strh", luaopen_strh, 0);
  int m = lua_gettop(L);
  if (lua_type(L, m) != LUA_TTABLE)
    fail("require \"strh\" did not give a table");
  if (table_count(m) != NFN + 1)  // the functions and _VERSION
    fail("the module table holds %zu entries, not %d", table_count(m), NFN + 1);
  for (int i = 0; i < NFN; i++) {
    if (lua_getfield(L, m, kName[i]) != LUA_TFUNCTION)
      fail("the module has no function %s", kName[i]);
    g_fn_ref[i] = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  lua_settop(L, 0);
  lua_createtable(L, 0, 6);
  static const char *const events[] = {"__index", "__newindex", "__pairs", "__len", "__eq", "__call"};
  for (const char *e : events) {
    lua_pushcfunction(L, trap);
    lua_setfield(L, -2, e);
  }
  g_trap_mt_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_gc(L, LUA_GCCOLLECT, 0);
  g_baseline = g_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!L)
    init();
  if (lua_gettop(L) != 0)
    fail("the stack holds %d values between runs", lua_gettop(L));
  Reader R{data, data + size};
  uint8_t op = R.u8();
  g_fail_at = g_faults ? R.u8() : 0;
  switch (op % 16) {
  case 7:
  case 8:
    g_mode = "modify round trip";
    run_canon_modify(R);
    break;
  case 9:
  case 10:
    g_mode = "moddk round trip";
    run_canon_moddk(R);
    break;
  case 11:
    g_mode = "list";
    run_canon_list(R);
    break;
  case 12:
    g_mode = "arguments";
    run_args(R);
    break;
  case 13:
    g_mode = "raw";
    run_raw(R, MODIFY);
    break;
  case 14:
    g_mode = "raw";
    run_raw(R, MODDK);
    break;
  case 15:
    g_mode = "raw";
    run_raw(R, GETVDK);
    break;
  default:
    g_mode = "raw";
    run_raw(R, op % 16);
    break;
  }
  lua_settop(L, 0);
  if (++g_runs % kGcEvery == 0) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    if (g_bytes > g_baseline + kMemSlack)
      fail("the Lua state holds %zu bytes after a full collection, %zu at the start", g_bytes, g_baseline);
  }
  return 0;
}
