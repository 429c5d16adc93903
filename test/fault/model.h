// Reference model of the seven strh functions for canonical inputs, shared by
// the fault-injection host (test/fault) and the many-states host (test/threads).
//
// Canonical inputs: keys are plain decimal integers without duplicates, every
// record is well formed, no field holds the separator byte, no NUL byte inside
// a field.  For such inputs the result of every function follows directly from
// the data, so each host can check the module's answers without trusting it.
//
// The one thing the model cannot know by itself is the order in which lua_next
// visits the entries of a table of changes; the rewriters append their unmatched
// entries in that order.  appended1/appended2 read that order from the table
// after the call (setting entries to nil never moves the others, so the module
// saw the same order).
#pragma once

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace strhtest {

typedef long long ll;

inline ll wrap_add(ll a, ll b) {
  return static_cast<ll>(static_cast<unsigned long long>(a) + static_cast<unsigned long long>(b));
}

inline std::string i2s(ll v) {
  char b[32];
  snprintf(b, sizeof b, "%lld", v);
  return b;
}

// ---------------------------------------------------------------------------
// Canonical descriptions of Lua values, so results compare as plain strings.
// ---------------------------------------------------------------------------

inline std::string idesc(ll v) { return "i:" + i2s(v); }
inline std::string fdesc(double d) {
  char b[64];
  snprintf(b, sizeof b, "f:%a", d);
  return b;
}
inline std::string sdesc(const char *p, size_t n) {
  return "s" + std::to_string(n) + ":" + std::string(p, n);
}
inline std::string sdesc(const std::string &s) { return sdesc(s.data(), s.size()); }

// A table: its entries as (key, value) descriptions, sorted.
inline std::string tdesc(std::vector<std::pair<std::string, std::string>> kv) {
  std::sort(kv.begin(), kv.end());
  std::string out = "{";
  for (auto &e : kv) {
    out += e.first;
    out += "=>";
    out += e.second;
    out += ";";
  }
  return out + "}";
}

// Describe the value at idx.  Tables are read raw; numbers are never turned
// into strings in place (so a lua_next traversal is not disturbed).
inline std::string describe(lua_State *L, int idx, int depth = 0) {
  idx = lua_absindex(L, idx);
  switch (lua_type(L, idx)) {
  case LUA_TNIL:
    return "nil";
  case LUA_TBOOLEAN:
    return lua_toboolean(L, idx) ? "true" : "false";
  case LUA_TNUMBER:
    if (lua_isinteger(L, idx))
      return idesc(lua_tointeger(L, idx));
    return fdesc(lua_tonumber(L, idx));
  case LUA_TSTRING: {
    size_t n;
    const char *p = lua_tolstring(L, idx, &n);
    return sdesc(p, n);
  }
  case LUA_TTABLE: {
    if (depth > 4)
      return "{...}";
    std::vector<std::pair<std::string, std::string>> kv;
    lua_pushnil(L);
    while (lua_next(L, idx)) {
      std::string v = describe(L, -1, depth + 1);
      std::string k = describe(L, -2, depth + 1);
      kv.emplace_back(k, v);
      lua_settop(L, -2);
    }
    return tdesc(kv);
  }
  default:
    return lua_typename(L, lua_type(L, idx));
  }
}

// ---------------------------------------------------------------------------
// Records, lists and changes.
// ---------------------------------------------------------------------------

// A record: its numbers, and optionally the texts that stand for them in the
// record string (another notation of the same number: " 12", "0x0c", "12.0");
// an empty text means plain decimal.
struct Rec1 {
  ll k, v;
  std::string kt, vt;
};
struct Rec2 {
  ll k1, k2, v;
  std::string k1t, k2t, vt;
};

inline std::string join(const std::vector<std::string> &parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i)
      out += sep;
    out += parts[i];
  }
  return out;
}
inline std::string ntext(ll v, const std::string &t) { return t.empty() ? i2s(v) : t; }
inline std::string rtext(const Rec1 &r) { return ntext(r.k, r.kt) + "=" + ntext(r.v, r.vt); }
inline std::string rtext(const Rec2 &r) {
  return ntext(r.k1, r.k1t) + "=" + ntext(r.k2, r.k2t) + "=" + ntext(r.v, r.vt);
}
template <class R> std::string text_of(const std::vector<R> &recs, char sep) {
  std::vector<std::string> parts;
  for (auto &r : recs)
    parts.push_back(rtext(r));
  return join(parts, sep);
}

// One value of a table of changes.
struct Change {
  enum Kind { INT, FLOATINT, STRINT, FALSEV, FRACTION, WORD } kind;
  ll iv;
  bool converts() const { return kind == INT || kind == FLOATINT || kind == STRINT; }
  void push(lua_State *L) const {
    switch (kind) {
    case INT: lua_pushinteger(L, iv); break;
    case FLOATINT: lua_pushnumber(L, static_cast<double>(iv)); break;
    case STRINT: lua_pushstring(L, i2s(iv).c_str()); break;
    case FALSEV: lua_pushboolean(L, 0); break;
    case FRACTION: lua_pushnumber(L, static_cast<double>(iv) + 0.5); break;
    case WORD: lua_pushstring(L, "x"); break;
    }
  }
  std::string desc() const {
    switch (kind) {
    case INT: return idesc(iv);
    case FLOATINT: return fdesc(static_cast<double>(iv));
    case STRINT: return sdesc(i2s(iv));
    case FALSEV: return "false";
    case FRACTION: return fdesc(static_cast<double>(iv) + 0.5);
    case WORD: return sdesc(std::string("x"));
    }
    return "?";
  }
};

typedef std::vector<std::pair<ll, Change>> Changes1;            // insertion order
typedef std::vector<std::pair<ll, Changes1>> Changes2;          // t[k1][k2]

inline void push_changes1(lua_State *L, const Changes1 &c) {
  lua_createtable(L, 0, 0);
  for (auto &e : c) {
    e.second.push(L);
    lua_rawseti(L, -2, e.first);
  }
}
inline void push_changes2(lua_State *L, const Changes2 &c) {
  lua_createtable(L, 0, 0);
  for (auto &o : c) {
    push_changes1(L, o.second);
    lua_rawseti(L, -2, o.first);
  }
}

// ---------------------------------------------------------------------------
// The model.
// ---------------------------------------------------------------------------

inline ll model_getv(const std::vector<Rec1> &recs, ll k, ll def) {
  for (auto &r : recs)
    if (r.k == k)
      return r.v;
  return def;
}
inline ll model_getvdk(const std::vector<Rec2> &recs, ll k1, ll k2, ll def) {
  for (auto &r : recs)
    if (r.k1 == k1 && r.k2 == k2)
      return r.v;
  return def;
}

// value: fields passed over are at most 32 bytes in canonical lists, and the
// last field is never empty (a final separator would end the list early).
inline std::string model_value(const std::vector<std::string> &fields, ll index) {
  if (fields.empty())
    return "ok|false|" + sdesc(std::string());
  if (index >= 1 && index <= static_cast<ll>(fields.size()))
    return "ok|true|" + sdesc(fields[static_cast<size_t>(index - 1)]);
  return "ok|false|" + sdesc(fields.back());
}

// The float-or-integer rule: a '.' anywhere but in the last byte picks the float reading.
inline bool isdouble(const std::string &t) {
  if (t.size() < 2)
    return false;
  return t.find('.') < t.size() - 1;
}
// A numeric field as toarray/tonummap read it (texts made by num_text below).
inline std::string numdesc(const std::string &t) {
  if (isdouble(t))
    return fdesc(strtod(t.c_str(), nullptr));
  std::string d = t;
  if (!d.empty() && d.back() == '.')
    d.pop_back();  // "7." reads as the integer 7
  return idesc(strtoll(d.c_str(), nullptr, 10));
}

inline std::string model_toarray(const std::vector<std::string> &fields, bool bnum) {
  std::vector<std::pair<std::string, std::string>> kv;
  for (size_t i = 0; i < fields.size(); ++i)
    kv.emplace_back(idesc(static_cast<ll>(i + 1)), bnum ? numdesc(fields[i]) : sdesc(fields[i]));
  return "ok|" + tdesc(kv);
}

// tonummap: key texts are decimal integers or decimals with a fraction (truncated).
struct NumRec {
  std::string ktext, vtext;
};
inline ll trunc_key(const std::string &k) { return static_cast<ll>(strtod(k.c_str(), nullptr)); }
inline std::string numrec_text(const std::vector<NumRec> &recs, char sep) {
  std::vector<std::string> parts;
  for (auto &r : recs)
    parts.push_back(r.ktext + "=" + r.vtext);
  return join(parts, sep);
}
inline std::string model_tonummap(const std::vector<NumRec> &recs) {
  std::map<ll, std::string> m;
  for (auto &r : recs)
    m[trunc_key(r.ktext)] = numdesc(r.vtext);
  std::vector<std::pair<std::string, std::string>> kv;
  for (auto &e : m)
    kv.emplace_back(idesc(e.first), e.second);
  return "ok|" + tdesc(kv);
}

// modify's scan for canonical input: the records of the output before the
// appended ones, and what stays in the table of changes.
struct Mod1 {
  std::vector<std::string> scan;
  Changes1 remaining;
};
inline Mod1 model_modify(const std::vector<Rec1> &recs, const Changes1 &changes, bool binc) {
  Mod1 out;
  std::map<ll, Change> pending;
  for (auto &e : changes)
    pending.emplace(e.first, e.second);
  for (auto &r : recs) {
    auto it = pending.find(r.k);
    if (it == pending.end()) {
      out.scan.push_back(rtext(r));
      continue;
    }
    if (it->second.converts())
      out.scan.push_back(rtext(Rec1{r.k, binc ? wrap_add(r.v, it->second.iv) : it->second.iv, "", ""}));
    pending.erase(it);
  }
  for (auto &e : changes)
    if (pending.count(e.first))
      out.remaining.push_back(e);
  return out;
}
struct Mod2 {
  std::vector<std::string> scan;
  Changes2 remaining;  // every sub-table stays, emptied or not
};
inline Mod2 model_moddk(const std::vector<Rec2> &recs, const Changes2 &changes, bool binc) {
  Mod2 out;
  std::map<std::pair<ll, ll>, Change> pending;
  for (auto &o : changes)
    for (auto &e : o.second)
      pending.emplace(std::make_pair(o.first, e.first), e.second);
  for (auto &r : recs) {
    auto it = pending.find(std::make_pair(r.k1, r.k2));
    if (it == pending.end()) {
      out.scan.push_back(rtext(r));
      continue;
    }
    if (it->second.converts())
      out.scan.push_back(rtext(Rec2{r.k1, r.k2, binc ? wrap_add(r.v, it->second.iv) : it->second.iv, "", "", ""}));
    pending.erase(it);
  }
  for (auto &o : changes) {
    Changes1 sub;
    for (auto &e : o.second)
      if (pending.count(std::make_pair(o.first, e.first)))
        sub.push_back(e);
    out.remaining.emplace_back(o.first, sub);
  }
  return out;
}
inline std::string remaining_desc(const Changes1 &c) {
  std::vector<std::pair<std::string, std::string>> kv;
  for (auto &e : c)
    kv.emplace_back(idesc(e.first), e.second.desc());
  return tdesc(kv);
}
inline std::string remaining_desc(const Changes2 &c) {
  std::vector<std::pair<std::string, std::string>> kv;
  for (auto &o : c)
    kv.emplace_back(idesc(o.first), remaining_desc(o.second));
  return tdesc(kv);
}

// The records that the rewriters append, in the traversal order of the table
// (at idx) as it stands after the call.
inline void appended1(lua_State *L, int idx, std::vector<std::string> &out, const std::string &prefix = "") {
  idx = lua_absindex(L, idx);
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    int ok = 0;
    ll v = lua_tointegerx(L, -1, &ok);
    if (ok)
      out.push_back(prefix + i2s(lua_tointegerx(L, -2, nullptr)) + "=" + i2s(v));
    lua_settop(L, -2);
  }
}
inline void appended2(lua_State *L, int idx, std::vector<std::string> &out) {
  idx = lua_absindex(L, idx);
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    if (lua_type(L, -1) == LUA_TTABLE)
      appended1(L, -1, out, i2s(lua_tointegerx(L, -2, nullptr)) + "=");
    lua_settop(L, -2);
  }
}

// ---------------------------------------------------------------------------
// Generators of canonical inputs.
// ---------------------------------------------------------------------------

typedef std::mt19937_64 Rng;

inline ll rnd(Rng &r, ll lo, ll hi) { return std::uniform_int_distribution<ll>(lo, hi)(r); }

// A record value: mostly small, sometimes negative, now and then near the
// ends of the 64-bit range (so that adding wraps around).
inline ll gen_value(Rng &r) {
  switch (rnd(r, 0, 9)) {
  case 0: return rnd(r, INT64_MAX - 1000, INT64_MAX);
  case 1: return rnd(r, INT64_MIN, INT64_MIN + 1000);
  case 2: case 3: return rnd(r, -100000, -1);
  default: return rnd(r, 0, 1000000000);
  }
}

// n distinct keys, in random order, from a sparse range.
inline std::vector<ll> gen_keys(Rng &r, size_t n, ll base = 1) {
  std::vector<ll> keys;
  ll k = base;
  for (size_t i = 0; i < n; ++i) {
    k += rnd(r, 1, 9);
    keys.push_back(rnd(r, 0, 7) == 0 ? -k : k);
  }
  std::shuffle(keys.begin(), keys.end(), r);
  return keys;
}

// v with a few hundred leading zeros: too long for any small fixed buffer.
inline std::string long_text(Rng &r, ll v) {
  std::string zeros(static_cast<size_t>(rnd(r, 200, 400)), '0');
  return v < 0 ? "-" + zeros + i2s(v).substr(1) : zeros + i2s(v);
}

// Another notation of v that the host's conversion reads as v, or "" (plain
// decimal) for `percent` out of 100 draws or when v is too large for it.
// Whitespace forms are left out when the separator is whitespace.
inline std::string alt_text(Rng &r, ll v, char sep, int percent) {
  if (rnd(r, 0, 99) >= percent || v <= -(1LL << 40) || v >= (1LL << 40))
    return "";
  char b[64];
  bool ws_sep = sep == ' ' || sep == '\t' || sep == '\n' || sep == '\r' || sep == '\v' || sep == '\f';
  ll form = rnd(r, 0, ws_sep ? 4 : 6);
  switch (form) {
  case 0:
    snprintf(b, sizeof b, v < 0 ? "-0x%llx" : "0x%llX", static_cast<unsigned long long>(v < 0 ? -v : v));
    return b;
  case 1: return i2s(v) + ".0";
  case 2: return v < 0 ? "-00" + i2s(-v) : "+0" + i2s(v);
  case 3: return i2s(v) + ".000";
  case 4: return long_text(r, v);
  case 5: return " " + i2s(v);
  default: return i2s(v) + "  ";
  }
}

inline std::vector<Rec1> gen_recs1(Rng &r, size_t n, char sep = ',', int alt = 0) {
  std::vector<Rec1> recs;
  for (ll k : gen_keys(r, n, rnd(r, 0, 100000))) {
    ll v = gen_value(r);
    recs.push_back(Rec1{k, v, alt_text(r, k, sep, alt), alt_text(r, v, sep, alt)});
  }
  return recs;
}

// Double-key records in a few groups of first keys, second keys distinct per group.
inline std::vector<Rec2> gen_recs2(Rng &r, size_t n, char sep = ',', int alt = 0) {
  std::vector<Rec2> recs;
  size_t groups = n / 10 + 1;
  std::vector<ll> k1s = gen_keys(r, groups, rnd(r, 0, 1000));
  std::vector<std::vector<ll>> k2s(groups);
  for (size_t g = 0; g < groups; ++g)
    k2s[g] = gen_keys(r, n, rnd(r, 0, 1000));
  std::vector<size_t> used(groups, 0);
  for (size_t i = 0; i < n; ++i) {
    size_t g = static_cast<size_t>(rnd(r, 0, static_cast<ll>(groups) - 1));
    ll k2 = k2s[g][used[g]++], v = gen_value(r);
    recs.push_back(Rec2{k1s[g], k2, v, alt_text(r, k1s[g], sep, alt), alt_text(r, k2, sep, alt),
                        alt_text(r, v, sep, alt)});
  }
  return recs;
}

inline Change gen_change(Rng &r, bool only_converting = false) {
  ll p = rnd(r, 0, 99);
  if (only_converting)
    p = p % 76;
  if (p < 60) return Change{Change::INT, gen_value(r)};
  if (p < 68) return Change{Change::FLOATINT, rnd(r, -1000000, 1000000)};
  if (p < 76) return Change{Change::STRINT, gen_value(r)};
  if (p < 86) return Change{Change::FALSEV, 0};
  if (p < 93) return Change{Change::FRACTION, rnd(r, -1000, 1000)};
  return Change{Change::WORD, 0};
}

// Changes for single-key records: `hits` of the existing keys (from the first
// `window` records) and `misses` new keys.
inline Changes1 gen_changes1(Rng &r, const std::vector<Rec1> &recs, size_t hits, size_t misses,
                             size_t window = SIZE_MAX, bool only_converting = false) {
  Changes1 c;
  size_t w = std::min(window, recs.size());
  std::vector<size_t> idx(w);
  for (size_t i = 0; i < w; ++i)
    idx[i] = i;
  std::shuffle(idx.begin(), idx.end(), r);
  std::map<ll, bool> taken;
  for (auto &rec : recs)
    taken[rec.k] = true;
  for (size_t i = 0; i < hits && i < w; ++i)
    c.emplace_back(recs[idx[i]].k, gen_change(r, only_converting));
  for (size_t i = 0; i < misses; ++i) {
    ll k;
    do
      k = rnd(r, -2000000, 2000000);
    while (taken[k]);
    taken[k] = true;
    c.emplace_back(k, gen_change(r, only_converting));
  }
  std::shuffle(c.begin(), c.end(), r);
  return c;
}

// Changes for double-key records: hits among the records (from the first
// `window`), misses under existing and new first keys.
inline Changes2 gen_changes2(Rng &r, const std::vector<Rec2> &recs, size_t hits, size_t misses,
                             size_t window = SIZE_MAX, bool only_converting = false) {
  std::map<ll, Changes1> byk1;
  std::vector<ll> order;
  std::map<std::pair<ll, ll>, bool> taken;
  for (auto &rec : recs)
    taken[std::make_pair(rec.k1, rec.k2)] = true;
  auto add = [&](ll k1, ll k2, Change ch) {
    if (!byk1.count(k1))
      order.push_back(k1);
    byk1[k1].emplace_back(k2, ch);
  };
  size_t w = std::min(window, recs.size());
  std::vector<size_t> idx(w);
  for (size_t i = 0; i < w; ++i)
    idx[i] = i;
  std::shuffle(idx.begin(), idx.end(), r);
  for (size_t i = 0; i < hits && i < w; ++i)
    add(recs[idx[i]].k1, recs[idx[i]].k2, gen_change(r, only_converting));
  for (size_t i = 0; i < misses; ++i) {
    ll k1 = (!recs.empty() && rnd(r, 0, 1)) ? recs[static_cast<size_t>(rnd(r, 0, static_cast<ll>(recs.size()) - 1))].k1
                                            : rnd(r, -5000, 5000);
    ll k2;
    do
      k2 = rnd(r, -2000000, 2000000);
    while (taken[std::make_pair(k1, k2)]);
    taken[std::make_pair(k1, k2)] = true;
    add(k1, k2, gen_change(r, only_converting));
  }
  Changes2 c;
  for (ll k1 : order) {
    std::shuffle(byk1[k1].begin(), byk1[k1].end(), r);
    c.emplace_back(k1, byk1[k1]);
  }
  return c;
}

// A numeral text as toarray/tonummap accept it: integers, decimals, ".5", "7.".
inline std::string num_text(Rng &r, bool allow_long = false) {
  switch (rnd(r, 0, allow_long ? 8 : 7)) {
  case 8: return std::string(static_cast<size_t>(rnd(r, 200, 400)), '0') + (rnd(r, 0, 1) ? "12.5" : "4711");
  case 0: return i2s(gen_value(r));
  case 1: return i2s(rnd(r, -999, 999)) + "." + std::to_string(rnd(r, 0, 3) * 25);
  case 2: return "." + std::to_string(rnd(r, 1, 9));
  case 3: return i2s(rnd(r, 0, 999)) + ".";
  case 4: return i2s(rnd(r, -99, 99)) + ".0";
  default: return i2s(rnd(r, -100000, 100000));
  }
}
// A word for a plain list: letters, digits and punctuation, never the separator.
inline std::string word_text(Rng &r, char sep, size_t maxlen) {
  static const char alphabet[] = "abcxyzABC0123456789_-+.=:/ ";
  size_t n = static_cast<size_t>(rnd(r, 0, static_cast<ll>(maxlen)));
  std::string w;
  for (size_t i = 0; i < n; ++i) {
    char ch = alphabet[rnd(r, 0, static_cast<ll>(sizeof alphabet) - 2)];
    if (ch == sep)
      ch = 'q';
    w += ch;
  }
  return w;
}
// A plain list of n fields (numerals or words); the last field is never empty.
inline std::vector<std::string> gen_fields(Rng &r, size_t n, char sep, size_t maxlen, bool numeric,
                                           bool allow_long = false) {
  std::vector<std::string> f;
  for (size_t i = 0; i < n; ++i)
    f.push_back(numeric ? num_text(r, allow_long) : word_text(r, sep, maxlen));
  if (!f.empty() && f.back().empty())
    f.back() = "z";
  return f;
}
inline std::vector<NumRec> gen_numrecs(Rng &r, size_t n) {
  std::vector<NumRec> recs;
  for (ll k : gen_keys(r, n, rnd(r, 0, 1000))) {
    std::string kt = i2s(k);
    if (rnd(r, 0, 5) == 0)
      kt += ".75";  // truncated toward zero
    recs.push_back(NumRec{kt, num_text(r, true)});
  }
  return recs;
}

}  // namespace strhtest
