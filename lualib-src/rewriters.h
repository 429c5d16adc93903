// rewriters.h: modify and moddk, which apply a table of changes to a
// record string in one pass and return the new string.
//
// Owns the key set of the table of changes (ks_*: which records need a
// table lookup), the walks of that table (chg_*: counting it, noting its
// keys, finding, removing and appending its entries), and the rewrite
// itself (rw_*), a lua_CFunction template over a level of simd.h (V) that
// reads records with readers.h's reader and writes into wbuf.h's buffer.
// The caller's table of changes is read and changed with raw access only:
// an entry applied to a record is set to nil.  It must not pick a level
// (the registration does), nor allocate but through the write buffer.

#ifndef STRH_REWRITERS_H
#define STRH_REWRITERS_H

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

#include <stdint.h>
#include <string.h>

#include "host.h"
#include "numeral.h"
#include "port.h"
#include "readers.h"
#include "wbuf.h"
#include "window.h"

namespace {

constexpr int KS_LIST = 8;  // keys of the table of changes held as a list at most

// The keys of the table of changes, so that the records that have no entry
// are passed over without a table lookup: up to KS_LIST as a list, beyond
// that as a bitmap of their hashes, cleared only when it comes into use.
// A listed key or a set bit only means "look it up"; the table decides.
struct ks_set {
  int count;  // the keys listed, or -1 once the bitmap holds them
  lua_Integer k1[KS_LIST], k2[KS_LIST];
  uint64_t bits[64];
};

// The bit of a key (modify) or of a key pair (moddk): the top 12 bits of a
// multiplicative hash.  Example the key 1005 (k2 0): 1005 times
// 0x9E3779B97F4A7C15 is 0x1FC8DD38B7691E71 (mod 2^64), times
// 0xC2B2AE3D27D4EB4F 0xFC474A7B84F61FDF, whose top 12 bits are 0xFC4 =
// 4036: word 63 of the bitmap, bit 4.
inline unsigned ks_hash(lua_Integer k1, lua_Integer k2) {
  uint64_t h = static_cast<uint64_t>(k1) * 0x9E3779B97F4A7C15u;
  h = (h ^ static_cast<uint64_t>(k2)) * 0xC2B2AE3D27D4EB4Fu;
  return static_cast<unsigned>(h >> 52);
}

// Set the bit of a key (or key pair) in the bitmap.
inline void ks_setbit(ks_set *ks, lua_Integer k1, lua_Integer k2) {
  unsigned h = ks_hash(k1, k2);
  ks->bits[h >> 6] |= uint64_t{1} << (h & 63);
}

// Note a key (or key pair) of the table of changes: in the list while
// there is room, else in the bitmap, which takes the listed keys with it
// when it first comes into use.
inline void ks_add(ks_set *ks, lua_Integer k1, lua_Integer k2) {
  if (ks->count >= 0 && ks->count < KS_LIST) {
    ks->k1[ks->count] = k1;
    ks->k2[ks->count] = k2;
    ks->count++;
    return;
  }
  if (ks->count == KS_LIST) {
    memset(ks->bits, 0, sizeof ks->bits);
    for (int i = 0; i < KS_LIST; i++)
      ks_setbit(ks, ks->k1[i], ks->k2[i]);
    ks->count = -1;
  }
  ks_setbit(ks, k1, k2);
}

// Whether the table of changes may hold a key (or key pair).
inline bool ks_has(const ks_set *ks, lua_Integer k1, lua_Integer k2) {
  if (ks->count >= 0) {
    for (int i = 0; i < ks->count; i++)
      if (ks->k1[i] == k1 && ks->k2[i] == k2)
        return true;
    return false;
  }
  unsigned h = ks_hash(k1, k2);
  return (ks->bits[h >> 6] >> (h & 63)) & 1;
}

// Append the record of nums to wb when the block being filled has room
// for it and its separator; false, with nothing written, when it has not.
inline bool chg_record(wbuf *wb, const lua_Integer *nums, int count) {
  if (!wbuf_room(wb, NUM_RECORD_MAX))  // a record (62 bytes at most) and its separator
    return false;
  char tmp[NUM_RECORD_MAX];
  wbuf_piece(wb, tmp, num_format(tmp, nums, count));
  return true;
}

// Walk the table of changes at index 2 (depth 1: its entries; depth 2: the
// entries of its sub-tables, while outer entries whose value is no table
// are passed over).  A key that is not an integer can never match a record
// and is refused.  *n counts the entries and *appendable those whose value
// is an integer, which would be appended if no record matched.  Counting
// (write false), the walk notes their keys when ks and kt are given,
// hashed in ks and as texts in kt.  Writing, it appends the entries whose
// value is an integer to wb as records while the block being filled has
// room, and returns false, broken off, at the first for which it has none.
// Nothing here allocates.  Stack: unchanged.
template <bool write>
bool chg_walk(lua_State *L, int depth, ks_set *ks, win_keytexts *kt, wbuf *wb, size_t *n,
              size_t *appendable) {
  size_t entries = 0, ints = 0;
  const bool keys = write || ks != nullptr;  // whether the keys are read
  if (ks != nullptr) {
    ks->count = 0;
    kt->count = 0;
  }
  lua_pushnil(L);
  while (lua_next(L, 2)) {
    // Stack: key, value.
    int isint;
    if (depth == 1) {
      host_check(L, lua_isinteger(L, -2), "lmodify: table key expected integer");
      lua_Integer nums[2] = {keys ? lua_tointeger(L, -2) : 0, 0};
      if (!write && ks != nullptr) {
        ks_add(ks, nums[0], 0);
        win_keytext_add(kt, nums[0]);
      }
      nums[1] = lua_tointegerx(L, -1, &isint);
      if (write && isint && !chg_record(wb, nums, 2)) {
        lua_settop(L, -3);  // the key and the value
        return false;
      }
      ints += isint != 0;
      entries++;
    } else if (lua_type(L, -1) == LUA_TTABLE) {
      host_check(L, lua_isinteger(L, -2), "lmoddk: table key1 expected integer");
      lua_Integer nums[3] = {lua_tointeger(L, -2), 0, 0};
      lua_pushnil(L);
      while (lua_next(L, -2)) {
        // Stack: key1, sub-table, key2, value.
        host_check(L, lua_isinteger(L, -2), "lmoddk: table key2 expected integer");
        if (keys) {
          nums[1] = lua_tointeger(L, -2);
          if (!write && ks != nullptr) {
            ks_add(ks, nums[0], nums[1]);
            win_keytext_add(kt, nums[1]);
          }
        }
        nums[2] = lua_tointegerx(L, -1, &isint);
        if (write && isint && !chg_record(wb, nums, 3)) {
          lua_settop(L, -5);  // the key and the sub-table, the second key and the value
          return false;
        }
        ints += isint != 0;
        entries++;
        lua_settop(L, -2);
      }
    }
    lua_settop(L, -2);
  }
  *n = entries;
  *appendable = ints;
  return true;
}

// Append the entries left in the table of changes at index 2 as records and
// return how many there were.  The table may have changed since it was
// counted, since a finalizer can run at any allocation, so it is walked
// again, and its records are first written in the room that the block
// being filled has.  When that is not enough, what was written is taken
// back, room for all of them is made (the table counted again after each
// block made, which allocated) and they are written then.  The walks
// allocate nothing, so what they write is what the table holds at the end.
// Kept out of rw_apply: its record buffers would grow rw_apply's frame
// past GCC's limit for inlining the result's push there.  Stack: unchanged.
[[gnu::noinline]] inline size_t chg_append(lua_State *L, wbuf *wb, int depth) {
  size_t n, appended, appendable;
  const wbuf_mark mark = wbuf_mark_of(wb);
  if (chg_walk<true>(L, depth, nullptr, nullptr, wb, &n, &appended))
    return appended;
  wbuf_back(wb, &mark);
  do
    chg_walk<false>(L, depth, nullptr, nullptr, nullptr, &n, &appendable);
  while (!wbuf_reserve(wb, appendable, NUM_RECORD_MAX));
  chg_walk<true>(L, depth, nullptr, nullptr, wb, &n, &appended);  // room was made for all of them
  return appended;
}

// Write a matched record: the unchanged stretch not yet written, from
// unwritten up to the separator before the record at recstart, then the
// record written anew from nums, or nothing when the change deletes it.
inline void rw_write(wbuf *wb, const char *unwritten, const char *recstart, bool keep,
                     const lua_Integer *nums, int count) {
  if (unwritten != recstart)
    wbuf_piece(wb, unwritten, static_cast<size_t>(recstart - 1 - unwritten));
  if (keep) {
    char tmp[NUM_RECORD_MAX];
    wbuf_piece(wb, tmp, num_format(tmp, nums, count));
  }
}

// The result when every change has been applied before the end: what was
// written, then the rest of the input from unwritten on, unread.  An input
// left unchanged (nothing written since its start) is returned itself.
inline void rw_finishearly(lua_State *L, wbuf *wb, const char *start, const char *unwritten,
                           const char *end) {
  if (unwritten == start) {
    lua_pushvalue(L, 1);
    lua_replace(L, wb->anchor);
    return;
  }
  wbuf_result(wb, unwritten, static_cast<size_t>(end - unwritten));
}

// The result after a full scan, which read up to scanned: what was
// written, the tail [unwritten, end) not yet written, then the entries
// left in the table of changes, unless the table was found to hold none
// after the last match (left is 0): an entry that a finalizer adds after
// that is not appended, as at an early finish.  A separator that ends the
// tail is kept only when no record follows it.  An input that nothing
// matched and that gets nothing appended (appendable: the entries with an
// integer value at the last count) is returned itself.
[[gnu::always_inline]] inline void rw_finish(lua_State *L, wbuf *wb, const char *start, const char *unwritten,
                      const char *scanned, const char *end, int depth, size_t appendable,
                      size_t left) {
  if (unwritten == start && appendable == 0) {
    lua_pushvalue(L, 1);
    lua_replace(L, wb->anchor);
    return;
  }
  bool pending = false;
  if (unwritten != scanned) {
    size_t n = static_cast<size_t>(end - unwritten);
    pending = n > 0 && unwritten[n - 1] == wb->sep[0];
    wbuf_piece(wb, unwritten, pending ? n - 1 : n);
  }
  if ((left == 0 || chg_append(L, wb, depth) == 0) && pending)
    wbuf_push(wb, wb->sep, 1);
  wbuf_result(wb, nullptr, 0);
}

// The first heap block's size: the input's length and room for the
// changes, entries of them (only the input's length when the sum would
// not fit).
inline size_t rw_outputhint(size_t len, size_t entries) {
  size_t hint;
  size_t room = NUM_RECORD_MAX * (entries < WBUF_HINT_RECORDS ? entries : WBUF_HINT_RECORDS);
  return port_addsize(len, room, &hint) ? hint : len;
}

// Push the change that the table of changes holds for record r and return
// true (for depth 2 above the sub-table that holds it); return false, with
// the stack as before, when it holds none.
inline bool chg_find(lua_State *L, int depth, const rd_record *r) {
  if (depth == 1) {
    if (lua_rawgeti(L, 2, r->plain.key1) != LUA_TNIL)
      return true;
    lua_settop(L, -2);
  } else if (lua_rawgeti(L, 2, r->plain.key1) != LUA_TTABLE) {
    lua_settop(L, -2);
  } else {
    if (lua_rawgeti(L, -1, r->plain.key2) != LUA_TNIL)
      return true;
    lua_settop(L, -3);
  }
  return false;
}

// Remove record r's entry from the table of changes, after chg_find found
// it and its value was popped.  Stack: as before chg_find.
inline void chg_applied(lua_State *L, int depth, const rd_record *r) {
  lua_pushnil(L);
  if (depth == 1) {
    lua_rawseti(L, 2, r->plain.key1);
  } else {
    lua_rawseti(L, -2, r->plain.key2);
    lua_settop(L, -2);
  }
}

// The rewrite of modify (depth 1: records "k=v", changes t[k]) and of moddk
// (depth 2: records "k1=k2=v", changes t[k1][k2]).  left: the entries of
// the table not yet applied, as last counted; unwritten: the start of the
// input's stretch not yet written to the buffer.
template <class V>
int rw_apply(lua_State *L, int depth, const char *countmsg, const host_messages *msg) {
  arg_count(L, 4, countmsg);
  size_t len;
  const char *pstr = arg_string(L, 1, &len);
  luaL_checktype(L, 2, LUA_TTABLE);
  ks_set ks;
  win_keytexts kt;
  size_t left, appendable;
  chg_walk<false>(L, depth, &ks, &kt, nullptr, &left, &appendable);
  int add = lua_toboolean(L, 3);
  // Whether a finalizer may have changed the table since it was counted:
  // only an allocation runs one, and the call allocates only to turn a
  // number given as the separator into a string, for a heap block of the
  // buffer, or to push a numeral longer than HOST_COPY_MAX bytes, in a
  // record longer than that.
  bool stale = lua_type(L, 4) == LUA_TNUMBER;
  char sep = arg_separator(L, 4);
  const char *start = pstr, *unwritten = pstr, *end = pstr + len;
  rd_reader rd;
  rd_init(&rd, pstr, end, sep, depth);
  char stack_block[WBUF_STACK_SIZE];
  wbuf wb;
  wbuf_init(&wb, L, stack_block, sep, rw_outputhint(len, left));
  bool skips = rd.windows && kt.count >= 0;
  rd.readahead = !skips;
  while (rd.pos < end) {
    // Stack: the arguments, the buffer's anchor.
    const char *keyed = nullptr;
    if (skips && left > 0) {
      // Unchanged records stay in the stretch not yet written.
      rd.pos = win_skiprun<V>(rd.pos, end, sep, depth, &kt, &keyed);
      if (rd.pos == end)
        break;
    }
    const char *recstart = rd.pos;
    rd_record r;
    // With one key text, a record stopped at by it has that text's key; the
    // table of changes, not the text, says whether it changes.
    if (keyed == nullptr || kt.count != 1 || !rd_keyed(&rd, keyed, kt.key[0], &r))
      rd_next<V>(L, &rd, msg, &r);
    stale = stale || static_cast<size_t>(rd.pos - recstart) > HOST_COPY_MAX;
    if (ks_has(&ks, r.plain.key1, r.plain.key2) && chg_find(L, depth, &r)) {
      int isint;
      lua_Integer change = lua_tointegerx(L, -1, &isint);
      lua_settop(L, -2);
      lua_Integer nums[3] = {r.plain.key1, r.plain.key2, 0};
      nums[depth] = add ? num_addwrap(rd_value(&r), change) : change;
      const wbuf_block *block = wb.current;
      rw_write(&wb, unwritten, recstart, isint, nums, depth + 1);
      stale = stale || wb.current != block;
      chg_applied(L, depth, &r);
      // As many matches as entries counted mean every entry applied only
      // when no finalizer ran: one may have put an applied entry back or
      // added one.  So a stale table is counted again, and only an empty
      // one ends the scan early or leaves nothing to append.
      if (--left == 0 && stale) {
        chg_walk<false>(L, depth, nullptr, nullptr, nullptr, &left, &appendable);
        stale = false;
      }
      unwritten = rd.pos;
    }
    if (left == 0 && rd.pos < end) {
      rw_finishearly(L, &wb, start, unwritten, end);
      return 1;
    }
  }
  // Nothing matched: a finalizer may have added an entry to append, or a key that is no integer.
  if (stale && unwritten == start && appendable == 0 && left > 0)
    chg_walk<false>(L, depth, nullptr, nullptr, nullptr, &left, &appendable);
  rw_finish(L, &wb, start, unwritten, rd.pos, end, depth, appendable, left);
  return 1;
}

// modify(str, changes, add, sep): the single-key record string with the
// table of changes applied (with add, added to the values).
template <class V>
int lmodify(lua_State *L) {
  static constexpr host_messages msg = {"lmodify: string fromal error",
                                        "lmodify: key expected integer", nullptr, nullptr,
                                        "lmodify: value expected integer", nullptr};
  return rw_apply<V>(L, 1, "lmodify: expected 4 argument", &msg);
}

// moddk(str, changes, add, sep): the double-key record string with the
// two-level table of changes applied (with add, added to the values).
template <class V>
int lmoddk(lua_State *L) {
  static constexpr host_messages msg = {
      "lmoddk: string formal error", "lmoddk: key1 expected integer", "lmoddk: string formal error",
      "lmoddk: key2 expected integer", "lmoddk: value expected integer", nullptr};
  return rw_apply<V>(L, 2, "lmoddk: expected 4 argument", &msg);
}

}  // namespace

#endif
