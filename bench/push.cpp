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
// push.setenv sets STRH_SIMD, so that the module can be loaded at each level.
// push.masks forms only the byte masks of getv's passing-over run, at one
// vector level: the floor of that run at the level.  push.find and
// push.finddk are lookups with no check of the string at all, and
// push.rewrite a modify of one record likewise: the floors of getv, getvdk
// and modify on a short string.  push.runfind, push.runfinddk and
// push.runrewrite are the same with the record found by the module's own
// passing-over run (window.h), which checks the string on its way as the
// functions do: what they cost made of that run and nothing else.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>

#include <lua.hpp>

#include "../lualib-src/host.h"
#include "../lualib-src/simd.h"
#include "../lualib-src/window.h"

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

// push.args(s, ..., sep): reads its arguments as a reader does (the count
// with lua_gettop, the string and the separator with lua_tolstring, each
// argument between with lua_tointegerx, or lua_toboolean for a boolean,
// raising luaL_checklstring's or luaL_checkinteger's error for one of the
// wrong type) and returns the integer 0: a reader's cost without its scan.
int largs(lua_State *L) {
  int n = lua_gettop(L);
  arg_string(L, 1, nullptr);
  for (int i = 2; i < n; i++) {
    if (lua_isboolean(L, i))
      lua_toboolean(L, i);
    else
      arg_integer(L, i);
  }
  arg_string(L, n, nullptr);
  lua_pushinteger(L, 0);
  return 1;
}

// push.modify(s, changes, binc, sep): the host's part of a modify that
// rewrites one record, without the scan and the formatting: the arguments
// read, the table of changes walked once, its entry looked up and removed,
// and a result string of the input's length made.
int lmodify_api(lua_State *L) {
  size_t len;
  const char *s = arg_string(L, 1, &len);
  luaL_checktype(L, 2, LUA_TTABLE);
  lua_Integer key = 0;
  lua_pushnil(L);
  while (lua_next(L, 2)) {
    key = lua_tointeger(L, -2);
    lua_tointegerx(L, -1, nullptr);
    lua_settop(L, -2);
  }
  lua_toboolean(L, 3);
  arg_string(L, 4, nullptr);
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

// push.setenv(name, value): sets the environment variable name to value,
// or removes it when value is nil, so that the benchmark loads the module
// again with another STRH_SIMD (the module reads it in luaopen_strh).
int lsetenv(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  const char *value = luaL_optstring(L, 2, nullptr);
  int failed = value != nullptr ? setenv(name, value, 1) : unsetenv(name);
  luaL_argcheck(L, failed == 0, 1, "cannot set the variable");
  return 0;
}

constexpr size_t MASKS_WINDOW = 64;

// The masks that the passing-over run of getv forms for each whole window
// of [p, p + len) (digits, "=", the separator, the key text's first and
// last byte) and, at the levels that check the delimiters' order by it, the
// prefix parity of its delimiters, summed, and nothing else: no test of
// the grammar, no key compare.
template <class V>
inline uint64_t masks_sum(const char *p, size_t len, char sep, char first, char last) {
  uint64_t sum = 0;
  for (size_t i = 0; i + MASKS_WINDOW <= len; i += MASKS_WINDOW) {
    typename V::block b;
    V::load(p + i, &b);
    const uint64_t digits = V::digit(b), eqs = V::eq(b, '='), seps = V::eq(b, sep);
    sum += digits ^ eqs ^ seps ^ V::eq(b, first) ^ V::eq(b, last);
    if (V::CHEAP_PARITY)
      sum ^= V::prefix_xor(eqs | seps);
  }
  return sum;
}

using masks_fn = uint64_t (*)(const char *, size_t, char, char, char);

// The masks_sum of the level named, compiled for that level's instruction
// set, or null when this build or this CPU (whose best level is best) has
// no such level.
masks_fn masks_of(const char *name, lua_Integer best) {
  int level = -1;
  for (int i = 0; i < SIMD_LEVELS; i++)
    if (strcmp(name, SIMD_NAMES[i]) == 0)
      level = i;
  if (level < 0 || level > best)
    return nullptr;
  switch (level) {
#if defined(STRH_HAVE_SSE2)
    case SIMD_SSE2:
      return simd_code<simd_sse2, masks_sum<simd_sse2>>::fn;
#endif
#if defined(STRH_HAVE_AVX)
    case SIMD_AVX2:
      return simd_code<simd_avx2, masks_sum<simd_avx2>>::fn;
    case SIMD_AVX512:
      return simd_code<simd_avx512, masks_sum<simd_avx512>>::fn;
#endif
#if defined(STRH_HAVE_NEON)
    case SIMD_NEON:
      return simd_code<simd_neon, masks_sum<simd_neon>>::fn;
#endif
    default:
      return level == SIMD_PORTABLE ? masks_sum<simd_portable> : nullptr;
  }
}

// push.masks(s, level, key, sep): the passing-over run's masks over s at
// the level named, for the key text given (its first and last byte are
// read at run time, as the run reads them); returns the sum's low bit.
// Upvalue 1 is the CPU's best level, asked once when push is loaded, so
// that no timed call runs cpuid.
int lmasks(lua_State *L) {
  size_t len, keylen;
  const char *s = luaL_checklstring(L, 1, &len);
  masks_fn fn = masks_of(luaL_checkstring(L, 2), lua_tointeger(L, lua_upvalueindex(1)));
  const char *key = luaL_checklstring(L, 3, &keylen);
  const char *sep = luaL_checkstring(L, 4);
  luaL_argcheck(L, fn != nullptr, 2, "no such level here");
  luaL_argcheck(L, keylen > 0, 3, "empty key text");
  lua_pushinteger(L, static_cast<lua_Integer>(fn(s, len, sep[0], key[0], key[keylen - 1]) & 1));
  return 1;
}

// Whether the n bytes at a equal those at b: a loop, as the module compares
// its key texts.
inline bool find_same(const char *a, const char *b, size_t n) {
  size_t i = 0;
  while (i < n && a[i] == b[i])
    i++;
  return i == n;
}

// The start of the value of the first record whose keys and "=" are the
// text pat[1, plen) (pat[0] is the separator) in s[0, len), or null: the
// record at the start is compared first, then each "=" that follows the
// text's last key byte, as the byte masks of 64-byte windows show it, is
// compared back to the separator before the record.  The rest after the
// last whole window is copied into a pad for its masks.  Nothing about the
// string's form is checked.
template <class V>
inline const char *find_value(const char *s, size_t len, const char *pat, size_t plen) {
  if (len >= plen - 1 && find_same(s, pat + 1, plen - 1))
    return s + plen - 1;
  const char last = pat[plen - 2];
  uint64_t carry = 0;  // whether the last byte of the window before was the text's last key byte
  for (size_t i = 0; i < len; i += MASKS_WINDOW) {
    typename V::block b;
    const size_t rest = len - i;
    if (rest >= MASKS_WINDOW) {
      V::load(s + i, &b);
    } else {
      char pad[MASKS_WINDOW];
      memset(pad, 0, sizeof pad);
      memcpy(pad, s + i, rest);
      V::load(pad, &b);
    }
    const uint64_t lasts = V::eq(b, last);
    uint64_t hits = V::eq(b, '=') & ((lasts << 1) | carry);
    carry = lasts >> 63;
    for (; hits != 0; hits &= hits - 1) {
      const size_t after = i + static_cast<size_t>(__builtin_ctzll(hits)) + 1;
      if (after >= plen && find_same(s + after - plen, pat, plen))
        return s + after;
    }
  }
  return nullptr;
}

// The arguments of a lookup of count keys, read as a reader reads them.
struct lookup_args {
  const char *s;
  size_t len;
  lua_Integer keys[2];
  lua_Integer def;
  char sep;
};

// Read the arguments of push.find (count 1) or push.finddk (count 2).
inline void lookup_read(lua_State *L, int count, lookup_args *a) {
  a->s = arg_string(L, 1, &a->len);
  for (int i = 0; i < count; i++)
    a->keys[i] = arg_integer(L, 2 + i);
  a->def = arg_integer(L, 2 + count);
  a->sep = arg_string(L, 3 + count, nullptr)[0];
}

// Push the value whose text starts at v, read as decimal digits up to the
// separator or the end, or the default when v is null.
inline int lookup_push(lua_State *L, const lookup_args *a, const char *v) {
  lua_Integer value = a->def;
  if (v != nullptr) {
    const char *end = a->s + a->len;
    uint64_t digits = 0;
    for (; v < end && *v != a->sep; v++)
      digits = digits * 10 + static_cast<unsigned char>(*v - '0');
    value = static_cast<lua_Integer>(digits);
  }
  lua_pushinteger(L, value);
  return 1;
}

// The lookup of push.find (count 1: "k=v") and push.finddk (count 2:
// "k1=k2=v") at the level of V: the arguments read as a reader reads them,
// the record found by find_value, its value read as decimal digits up to
// the separator, or the default pushed.
template <class V>
inline int find_record(lua_State *L, int count) {
  lookup_args a;
  lookup_read(L, count, &a);
  char pat[48];
  char *w = pat;
  *w++ = a.sep;
  for (int i = 0; i < count; i++) {
    w = std::to_chars(w, w + 20, a.keys[i]).ptr;
    *w++ = '=';
  }
  return lookup_push(L, &a, find_value<V>(a.s, a.len, pat, static_cast<size_t>(w - pat)));
}

// The start of the value of the record with the keys sought (count 1:
// "k=v"; 2: "k1=k2=v") in [s, end), found as getv, getvdk and modify find
// it: the module's passing-over run at the level of V, run once,
// checks every record it passes and stops at the last key's text, and for
// two keys the first key is then compared.  Null where the run stops for
// anything else or nowhere; *rec is the start of the record it stopped at.
template <class V>
inline const char *run_value(const char *s, const char *end, char sep,
                             int count, const lua_Integer *keys, const char **rec) {
  win_keytexts kt;
  kt.count = 0;
  win_keytext_add(&kt, keys[count - 1]);
  const char *keyed;
  *rec = win_skiprun<V>(s, end, sep, count, &kt, &keyed);
  if (keyed == nullptr)
    return nullptr;
  if (count == 2) {
    lua_Integer key1;
    const char *q = num_decimal(*rec, &key1);
    if (q == nullptr || *q != '=' || key1 != keys[0])
      return nullptr;
  }
  return keyed + 1;
}

// The lookup of push.runfind and push.runfinddk: push.find's and
// push.finddk's, with the record found by run_value, which checks the
// string as the readers check it up to the record.
template <class V>
inline int run_record(lua_State *L, int count) {
  lookup_args a;
  lookup_read(L, count, &a);
  const char *rec;
  return lookup_push(L, &a, run_value<V>(a.s, a.s + a.len, a.sep, count, a.keys, &rec));
}

constexpr size_t REWRITE_STACK = 1024;  // output built on the C stack up to this length

// The arguments of push.rewrite, read as modify reads them (the table
// walked once for its one entry), and the text of the record to write: the
// separator, the key text and "=", to which the value's text is added.
struct rewrite_args {
  const char *s;
  size_t len;
  lua_Integer key, value;
  int binc;
  char sep;
  char pat[48];
  size_t plen;  // the separator, the key text and "="
};

// Read the arguments of push.rewrite and start the record's text.
inline void rewrite_read(lua_State *L, rewrite_args *a) {
  a->s = arg_string(L, 1, &a->len);
  luaL_checktype(L, 2, LUA_TTABLE);
  a->key = a->value = 0;
  lua_pushnil(L);
  while (lua_next(L, 2)) {
    a->key = lua_tointeger(L, -2);
    a->value = lua_tointegerx(L, -1, nullptr);
    lua_settop(L, -2);
  }
  a->binc = lua_toboolean(L, 3);
  a->sep = arg_string(L, 4, nullptr)[0];
  char *w = a->pat;
  *w++ = a->sep;
  w = std::to_chars(w, w + 20, a->key).ptr;
  *w++ = '=';
  a->plen = static_cast<size_t>(w - a->pat);
}

// The change applied where the record found starts at head with its value
// at v (null when none was found): the record written anew (its key text,
// "=", the value, or the sum with the old one) between the string's two
// other parts, or appended after a separator; the entry of a record found
// is removed from the table.
inline int rewrite_write(lua_State *L, rewrite_args *a, const char *head, const char *v) {
  const char *s = a->s, *end = s + a->len;
  const char *tail = end;  // the part after the record written
  lua_Integer value = a->value;
  if (v != nullptr) {
    uint64_t digits = 0;
    for (tail = v; tail < end && *tail != a->sep; tail++)
      digits = digits * 10 + static_cast<unsigned char>(*tail - '0');
    if (a->binc)
      value = static_cast<lua_Integer>(digits + static_cast<uint64_t>(value));
  } else {
    head = end;
  }
  char *w = std::to_chars(a->pat + a->plen, a->pat + a->plen + 20, value).ptr;
  const char *rec = v != nullptr || a->len == 0 ? a->pat + 1 : a->pat;  // appended: after a separator
  const size_t reclen = static_cast<size_t>(w - rec);
  const size_t before = static_cast<size_t>(head - s), after = static_cast<size_t>(end - tail);
  const size_t total = before + reclen + after;
  char stack_block[REWRITE_STACK];
  luaL_Buffer area;
  char *out = total <= sizeof stack_block ? stack_block : luaL_buffinitsize(L, &area, total);
  memcpy(out, s, before);
  memcpy(out + before, rec, reclen);
  memcpy(out + before + reclen, tail, after);
  if (out == stack_block)
    lua_pushlstring(L, out, total);
  else
    luaL_pushresultsize(&area, total);
  if (v != nullptr) {
    lua_pushnil(L);
    lua_rawseti(L, 2, a->key);
  }
  return 1;
}

// The change of push.rewrite (a table of one entry key = value, binc) applied
// to s[0, len) at the level of V, with the record of the key found by
// find_value.  The string's form is not checked.
template <class V>
inline int rewrite_record(lua_State *L) {
  rewrite_args a;
  rewrite_read(L, &a);
  const char *v = find_value<V>(a.s, a.len, a.pat, a.plen);
  return rewrite_write(L, &a, v != nullptr ? v - (a.plen - 1) : nullptr, v);
}

// The change of push.runrewrite: push.rewrite's, with the record found by
// run_value, which checks the string as modify checks it up to the record
// (the whole string when the key is absent).
template <class V>
inline int run_rewrite(lua_State *L) {
  rewrite_args a;
  rewrite_read(L, &a);
  const char *head;
  const char *v = run_value<V>(a.s, a.s + a.len, a.sep, 1, &a.key, &head);
  return rewrite_write(L, &a, head, v);
}

// push.find(s, key, default, sep), push.finddk(s, key1, key2, default, sep)
// and push.rewrite(s, changes, binc, sep) at each level: getv's and
// getvdk's answers, and modify's for a table of one change, on strings of
// records with plain decimal keys and values, with no check of their form;
// push.runfind, push.runfinddk and push.runrewrite the same, with the
// record found by the module's own passing-over run, which checks the
// string on its way.  Each level has its own functions, as the module's
// have, so that no call reads its level; at the AVX levels they are
// compiled for the level's instruction set (simd_code).
template <class V>
int find_at(lua_State *L) {
  return find_record<V>(L, 1);
}
template <class V>
int finddk_at(lua_State *L) {
  return find_record<V>(L, 2);
}
template <class V>
int rewrite_at(lua_State *L) {
  return rewrite_record<V>(L);
}
template <class V>
int runfind_at(lua_State *L) {
  return run_record<V>(L, 1);
}
template <class V>
int runfinddk_at(lua_State *L) {
  return run_record<V>(L, 2);
}
template <class V>
int runrewrite_at(lua_State *L) {
  return run_rewrite<V>(L);
}

// The floors of the lookups and of modify at one level: those that check
// nothing, then those made of the module's run.
struct floor_fns {
  lua_CFunction find, finddk, rewrite, runfind, runfinddk, runrewrite;
};

// Those of level V.
template <class V>
floor_fns floors_at() {
  return {simd_code<V, find_at<V>>::fn,    simd_code<V, finddk_at<V>>::fn,
          simd_code<V, rewrite_at<V>>::fn, simd_code<V, runfind_at<V>>::fn,
          simd_code<V, runfinddk_at<V>>::fn, simd_code<V, runrewrite_at<V>>::fn};
}

// Those of the level given (the portable ones for a level this build has not).
floor_fns floors_of(int level) {
  switch (level) {
#if defined(STRH_HAVE_SSE2)
    case SIMD_SSE2:
      return floors_at<simd_sse2>();
#endif
#if defined(STRH_HAVE_AVX)
    case SIMD_AVX2:
      return floors_at<simd_avx2>();
    case SIMD_AVX512:
      return floors_at<simd_avx512>();
#endif
#if defined(STRH_HAVE_NEON)
    case SIMD_NEON:
      return floors_at<simd_neon>();
#endif
    default:
      return floors_at<simd_portable>();
  }
}

// Set push.find, push.finddk, push.rewrite and their run-made twins, at
// the best level of this build and CPU, in the table on top of the stack.
void set_floors(lua_State *L, int level) {
  const floor_fns fns = floors_of(level);
  const luaL_Reg l[] = {
      {"find", fns.find},       {"finddk", fns.finddk},       {"rewrite", fns.rewrite},
      {"runfind", fns.runfind}, {"runfinddk", fns.runfinddk}, {"runrewrite", fns.runrewrite},
      {nullptr, nullptr},
  };
  luaL_setfuncs(L, l, 0);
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
  lua_pushcfunction(L, lsetenv);
  lua_setfield(L, -2, "setenv");
  lua_pushinteger(L, simd_detect());
  lua_pushcclosure(L, lmasks, 1);
  lua_setfield(L, -2, "masks");
  set_floors(L, simd_detect());
  return 1;
}
