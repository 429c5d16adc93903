// readers.h: the record reader and the five readers (getv, getvdk, value,
// toarray, tonummap).
//
// Owns the field scan (field_*), the general record reader with its
// windows of plain records read ahead (rd_*), the size hints of the tables
// that toarray and tonummap make, and the readers themselves, each a
// lua_CFunction template over a level of simd.h (V) that calls that
// level's readers of windows directly.  A reader leaves its input untouched
// and allocates nothing of its own: it pushes its results, or a new table
// filled with raw stores.  It must not touch a table of changes or a write
// buffer (rewriters.h), nor pick a level (the registration does).

#ifndef STRH_READERS_H
#define STRH_READERS_H

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

#include <stdint.h>
#include <string.h>

#include "host.h"
#include "numeral.h"
#include "port.h"
#include "simd.h"
#include "window.h"

namespace {

constexpr int FIELD_SHORT = 16;  // bytes a field is searched by hand before strchr is called
constexpr size_t RD_HINT_MAX = size_t{1} << 16;  // entries a new table is sized for at most

// End of the field starting at p: the first separator byte, or end when the
// search meets a NUL byte first (with a NUL separator, that first NUL).  The
// first bytes are searched here, since most fields are short and the call
// of strchr costs more than they do.
inline const char *field_end(const char *p, const char *end, char sep) {
  for (int i = 0; i < FIELD_SHORT; i++) {
    if (p[i] == sep)
      return p + i;
    if (p[i] == '\0')
      return end;
  }
  const char *q = strchr(p + FIELD_SHORT, sep);
  return q != nullptr ? q : end;
}

// Start of the next field after a field ending at fieldend (never past end).
inline const char *field_next(const char *fieldend, const char *end) {
  return fieldend < end ? fieldend + 1 : end;
}

// Read the key text that starts at p and runs to the next "=" (a search
// that stops at a NUL byte); returns the position of that "=".  The key is
// an integer numeral, or, given range (a number map's), any numeral,
// truncated (host_floatkey).  noeq and notkey: the messages for no "="
// and for a text that does not convert.
inline const char *rd_key(lua_State *L, const char *p, bool fast, const char *noeq,
                          const char *notkey, const char *range, lua_Integer *key) {
  if (fast) {
    const char *q = num_decimal(p, key);
    if (q != nullptr && *q == '=')
      return q;
  }
  const char *eq = strchr(p, '=');
  host_check(L, eq != nullptr, noeq);
  const size_t len = static_cast<size_t>(eq - p);
  if (range == nullptr)
    host_check(L, host_integer(L, p, len, key), notkey);
  else
    host_floatkey(L, p, len, notkey, range, key);
  return eq;
}

// Read the value text that starts at p and runs to the separator or to
// end; returns its end.
inline const char *rd_intvalue(lua_State *L, const char *p, const char *end, char sep, bool fast,
                               const char *notint, lua_Integer *val) {
  if (fast) {
    const char *q = num_decimal(p, val);
    if (q != nullptr && (*q == sep || q == end))
      return q;
  }
  const char *fieldend = field_end(p, end, sep);
  host_check(L, host_integer(L, p, static_cast<size_t>(fieldend - p), val), notint);
  return fieldend;
}

// One record as read: its keys, its value, and where the next one starts.
// A record read from a window has its value converted only when asked for.
struct rd_record {
  win_record plain;    // the keys; for a record of a window, where its value's digits are
  lua_Integer val;     // the value of a record read by the general reader
  const char *next;
  const char *window;  // the window that holds the value's digits, or null
};

// Reads the records of a string one by one.  Where a window of 64 bytes
// starts with plain records, they are read together in place; any other
// record goes through the general reader.
struct rd_reader {
  const char *pos, *end;
  char sep;
  int depth;           // 1: "k=v"; 2: "k1=k2=v"
  bool fast;           // plain decimals may be read in place
  bool windows;        // windows of plain records may be read
  bool readahead;      // records are read a window at a time (not when runs pass them over)
  int count;           // records read ahead from the last window
  int taken;           // of which handed out
  const char *window;  // the window they were read from
  win_record ahead[WIN_RECORDS];
};

// Start reading the records of [p, end).
inline void rd_init(rd_reader *rd, const char *p, const char *end, char sep, int depth) {
  rd->pos = p;
  rd->end = end;
  rd->sep = sep;
  rd->depth = depth;
  rd->fast = num_inplace(sep);
  rd->windows = rd->fast && sep != '=';
  rd->readahead = rd->windows;
  rd->count = rd->taken = 0;
  rd->window = nullptr;
}

// Whether the reader stands at a window that it may classify: nothing read
// ahead is left, and 64 bytes of input remain.
inline bool rd_at_window(const rd_reader *rd) {
  return rd->windows && rd->taken == rd->count && rd->end - rd->pos >= WIN_SIZE;
}

// Read the next record (rd->pos is before the end), raising the function's
// message for a malformed one.  A record of the general reader has no
// digits in a window (voff and vlen 0; window null).
template <class V>
inline void rd_next(lua_State *L, rd_reader *rd, const host_messages *msg, rd_record *r) {
  if (rd->readahead && rd_at_window(rd)) {
    rd->count = win_records<V>(rd->pos, rd->sep, rd->depth, rd->ahead);
    rd->taken = 0;
    rd->window = rd->pos;
  }
  if (rd->taken < rd->count) {
    r->plain = rd->ahead[rd->taken++];
    r->val = 0;
    r->window = rd->window;
    r->next = rd->window + r->plain.stop + 1;
    rd->pos = r->next;
    return;
  }
  const char *eq = rd_key(L, rd->pos, rd->fast, msg->noeq1, msg->key1, nullptr, &r->plain.key1);
  r->plain.key2 = 0;
  if (rd->depth == 2)
    eq = rd_key(L, eq + 1, rd->fast, msg->noeq2, msg->key2, nullptr, &r->plain.key2);
  const char *valend = rd_intvalue(L, eq + 1, rd->end, rd->sep, rd->fast, msg->value, &r->val);
  r->plain.voff = r->plain.vlen = 0;
  r->window = nullptr;
  r->next = field_next(valend, rd->end);
  rd->pos = r->next;
}

// The fields of the record at p where a passing-over run stopped at the
// key text sought (keyed, the "=" after that text), when it is plain: its
// first key and the "=" after it (depth 2, into *key1), then decimal digits
// up to the separator or the end (into *val).  The key of that text needs
// no reading: the run matched it back to the delimiter before it (depth 1:
// the key; 2: the second key).  Returns the value's end, or null when the
// record must be read in full by rd_next, which then gives the result or
// the error.
inline const char *rd_keyedfields(const char *p, const char *keyed, const char *end, char sep,
                                  int depth, lua_Integer *key1, lua_Integer *val) {
  if (depth == 2) {
    const char *q = num_decimal(p, key1);
    if (q == nullptr || *q != '=')
      return nullptr;
  }
  const char *q = num_decimal(keyed + 1, val);
  return q != nullptr && (q == end || *q == sep) ? q : nullptr;
}

// Read the record at rd->pos as rd_keyedfields reads it, key being the key
// of the text matched, as the general reader would; false when rd_next
// must read it.
inline bool rd_keyed(rd_reader *rd, const char *keyed, lua_Integer key, rd_record *r) {
  lua_Integer key1 = key;
  const char *q = rd_keyedfields(rd->pos, keyed, rd->end, rd->sep, rd->depth, &key1, &r->val);
  if (q == nullptr)
    return false;
  r->plain.key1 = key1;
  r->plain.key2 = rd->depth == 2 ? key : 0;
  r->plain.voff = r->plain.vlen = 0;
  r->window = nullptr;
  r->next = field_next(q, rd->end);
  rd->pos = r->next;
  return true;
}

// The value of a record.
inline lua_Integer rd_value(const rd_record *r) {
  return r->window != nullptr ? win_fieldvalue(r->window, r->plain.voff, r->plain.vlen) : r->val;
}

// The size to make a table of the fields of [p, end) that can hold what
// the caller reads, within RD_HINT_MAX: one for each field of at least
// minlen bytes (0: every field; 1: a number; 3: "k=v") up to the first
// shorter one, where the reader will raise, so that a string of mostly
// separators sizes its table for the records it can hold, not for its
// separators.  Whole windows are counted by win_countfields, and so is the
// rest, copied and followed by bytes other than the separator; the start
// of the string counts as a separator just before it (bit 63 of the window
// before).  The scan stops at a NUL byte that is not the separator (the
// field holding it runs to the end), so no field after it is counted.
template <class V>
int rd_tablehint(const char *p, const char *end, char sep, unsigned minlen) {
  if (sep != '\0') {
    const void *nul = memchr(p, '\0', static_cast<size_t>(end - p));
    if (nul != nullptr)
      end = static_cast<const char *>(nul) + 1;
  }
  uint64_t before = uint64_t{1} << 63;  // the separators of the window before
  bool stop = false;                    // a short field was met
  size_t n = 1 + win_countfields<V>(&p, end, sep, minlen, RD_HINT_MAX - 1, &before, &stop);
  const size_t rest = static_cast<size_t>(end - p);
  if (!stop && rest > 0 && n < RD_HINT_MAX) {
    char pad[WIN_SIZE];
    memcpy(pad, p, rest);
    memset(pad + rest, sep ^ 1, WIN_SIZE - rest);
    const char *q = pad;
    n += win_countfields<V>(&q, pad + WIN_SIZE, sep, minlen, RD_HINT_MAX - n, &before, &stop);
  }
  return static_cast<int>(n < RD_HINT_MAX ? n : RD_HINT_MAX);
}

constexpr size_t NUMMAP_PROBE = 48;  // bytes searched for the start of a record whose key is read ahead

// The key of the record that starts at q: a plain decimal that num_decimal
// reads, followed by "=" before end.
inline bool nummap_keyat(const char *q, const char *end, lua_Integer *key) {
  const char *eq = num_decimal(q, key);
  return eq != nullptr && eq < end && *eq == '=';
}

// The key of the last record of the number map [p, end), when that record
// starts within its last NUMMAP_PROBE bytes (before one final separator).
inline bool nummap_lastkey(const char *p, const char *end, char sep, lua_Integer *key) {
  if (end > p && end[-1] == sep)
    end--;
  const char *q = end;
  while (q > p && q[-1] != sep && static_cast<size_t>(end - q) < NUMMAP_PROBE)
    q--;
  return (q == p || q[-1] == sep) && nummap_keyat(q, end, key);
}

// The key of the first record that starts in the second half of [p, end),
// within NUMMAP_PROBE bytes of its middle.
inline bool nummap_middlekey(const char *p, const char *end, char sep, lua_Integer *key) {
  const char *mid = p + (end - p) / 2;
  const size_t span = static_cast<size_t>(end - mid);
  const void *at = memchr(mid, sep, span < NUMMAP_PROBE ? span : NUMMAP_PROBE);
  return at != nullptr && nummap_keyat(static_cast<const char *>(at) + 1, end, key);
}

// The array part to make a number map's table with, for its n records in
// [p, end): when its first and last keys are positive plain decimals, the
// larger of them, hi, is at most one and a half times n, and the key of a
// record in the middle lies between them, the keys are taken to fill most
// of 1 to hi, as a sorted map's do, and the table gets an array part of hi
// slots: the part the host's own rehash moves dense keys into, in no more
// memory than a hash part of n entries (16 bytes a slot against 24 or 32 a
// node).  0 otherwise, for a hash part of n.  Keys outside 1 to hi stay
// correct: the host rehashes for them.
// Example "1001=5,...,11000=2" with n = 10,000: hi = 11,000 <= 15,000 and
// the middle key is about 6,000, so 11,000 slots of which 10,000 are used,
// where a hash part takes 16,384 nodes.
inline int nummap_array(const char *p, const char *end, char sep, int n) {
  lua_Integer first, last, middle;
  if (!nummap_keyat(p, end, &first) || !nummap_lastkey(p, end, sep, &last))
    return 0;
  const lua_Integer lo = first < last ? first : last;
  const lua_Integer hi = first < last ? last : first;
  if (lo < 1 || hi > n + n / 2 || !nummap_middlekey(p, end, sep, &middle) || middle < lo ||
      middle > hi)
    return 0;
  return static_cast<int>(hi);
}

// The lookup of getv (depth 1: the first record "k=v" with key k1) and of
// getvdk (depth 2: the first record "k1=k2=v" with the key pair): its
// value, or def.  Records whose key (second key) cannot be the one sought
// are passed over a window at a time; where the run stops at the key's
// text, the key itself needs no reading.
template <class V>
lua_Integer rd_lookup(lua_State *L, const char *pstr, size_t len, int depth, lua_Integer k1,
                      lua_Integer k2, lua_Integer def, char sep, const host_messages *msg) {
  rd_reader rd;
  rd_init(&rd, pstr, pstr + len, sep, depth);
  rd.readahead = false;  // the run stops only at a record to read
  win_keytexts kt;
  kt.count = 0;
  win_keytext_add(&kt, depth == 1 ? k1 : k2);
  while (rd.pos < rd.end) {
    if (rd.windows) {
      const char *keyed;
      rd.pos = win_skiprun<V>(rd.pos, rd.end, sep, depth, &kt, &keyed);
      if (rd.pos == rd.end)
        break;
      lua_Integer key1 = k1, val;
      if (keyed != nullptr &&
          rd_keyedfields(rd.pos, keyed, rd.end, sep, depth, &key1, &val) != nullptr && key1 == k1)
        return val;
    }
    rd_record r;
    rd_next<V>(L, &rd, msg, &r);
    if (r.plain.key1 == k1 && r.plain.key2 == k2)
      return rd_value(&r);
  }
  return def;
}

// getv(str, key, default, sep): the value of the first record with key.
template <class V>
int lgetv(lua_State *L) {
  static constexpr host_messages msg = {"lgetv: string formal error", "lgetv: key expected integer",
                                        nullptr, nullptr, "lgetv: value expect integer", nullptr};
  arg_count(L, 4, "lgetv: expected 4 argument");
  size_t len;
  const char *pstr = arg_string(L, 1, &len);
  lua_Integer k = arg_integer(L, 2);
  lua_Integer def = arg_integer(L, 3);
  char sep = arg_separator(L, 4);
  lua_pushinteger(L, rd_lookup<V>(L, pstr, len, 1, k, 0, def, sep, &msg));
  return 1;
}

// getvdk(str, key1, key2, default, sep): the value of the first record with the key pair.
template <class V>
int lgetvdk(lua_State *L) {
  static constexpr host_messages msg = {
      "lgetvdk: key1 formal error",     "lgetvdk: key1 expected integer",
      "lgetvdk: key2 formal error",     "lgetvdk: key2 expected integer",
      "lgetvdk: value expected integer", nullptr};
  arg_count(L, 5, "lgetvdk: expected 5 argument");
  size_t len;
  const char *pstr = arg_string(L, 1, &len);
  lua_Integer k1 = arg_integer(L, 2);
  lua_Integer k2 = arg_integer(L, 3);
  lua_Integer def = arg_integer(L, 4);
  char sep = arg_separator(L, 5);
  lua_pushinteger(L, rd_lookup<V>(L, pstr, len, 2, k1, k2, def, sep, &msg));
  return 1;
}

// value(str, index, sep): whether the list has field number index, and that
// field (or, when it has not, the list's last field).
template <class V>
int lvalue(lua_State *L) {
  arg_count(L, 3, "lvalue: expected 3 argument");
  size_t len;
  const char *pstr = arg_string(L, 1, &len);
  lua_Integer index = arg_integer(L, 2);
  char sep = arg_separator(L, 3);
  const char *end = pstr + len;
  const char *last = pstr;  // the last field passed over
  size_t lastlen = 0;
  // Fields are numbered from 1: an index below 1 matches none.
  for (lua_Integer i = 1; pstr < end; i++) {
    if (end - pstr >= WIN_SIZE) {  // fields before the one asked for, a window at a time
      uint64_t todo = index >= i ? static_cast<uint64_t>(index - i) : UINT64_MAX, count;
      const char *q = simd_code<V, win_fieldrun<V>>::apart(pstr, end, sep, todo, &count, &last);
      if (count > 0) {
        lastlen = static_cast<size_t>(q - 1 - last);
        i += static_cast<lua_Integer>(count) - 1;
        pstr = q;
        continue;
      }
    }
    const char *fieldend = field_end(pstr, end, sep);
    size_t flen = static_cast<size_t>(fieldend - pstr);
    if (i == index) {
      lua_pushboolean(L, 1);
      lua_pushlstring(L, pstr, flen);
      return 2;
    }
    host_check(L, flen <= 32, "lvalue: number length large than 32");
    last = pstr;
    lastlen = flen;
    pstr = field_next(fieldend, end);
  }
  lua_pushboolean(L, 0);
  lua_pushlstring(L, last, lastlen);
  return 2;
}

// The window to read at p: p itself while a whole window remains, else,
// once (*padded), the rest [p, end) copied to pad and followed by
// separators: its last field then ends at a separator as it ends at end by
// the field scan, and the separators after it make empty fields, which no
// window reads.  Null when neither is left.
inline const char *list_window(const char *p, const char *end, char sep, char *pad,
                               bool *padded) {
  const size_t n = static_cast<size_t>(end - p);
  if (n >= WIN_SIZE)
    return p;
  if (*padded)
    return nullptr;
  *padded = true;
  memcpy(pad, p, n);
  memset(pad + n, sep, WIN_SIZE - n);
  return pad;
}

// The position after the bytes used of a window read at p (list_window):
// used bytes on from p, or end when they reach the separators after a copy.
inline const char *list_after(const char *p, const char *end, size_t used) {
  return used < static_cast<size_t>(end - p) ? p + used : end;
}

// Push the field [p, fieldend) of a list: as a string, or asnumbers as a
// number by the float-or-integer rule; false when it does not convert.
inline bool list_pushfield(lua_State *L, const char *p, const char *fieldend, int asnumbers) {
  lua_Integer v = 0;
  if (!asnumbers)
    lua_pushlstring(L, p, static_cast<size_t>(fieldend - p));
  else if (num_decimal(p, &v) == fieldend)
    lua_pushinteger(L, v);
  else
    return host_number(L, p, fieldend);
  return true;
}

// toarray(str, convert, sep): the list's fields as a new array, as strings or numbers.
template <class V>
int ltoarray(lua_State *L) {
  arg_count(L, 3, "ltoarray: expected 3 argument");
  size_t len;
  const char *pstr = arg_string(L, 1, &len);
  int asnumbers = lua_toboolean(L, 2);
  char sep = arg_separator(L, 3);
  const char *end = pstr + len;
  bool plainints = asnumbers && num_inplace(sep);  // plain integers may be read a window at a time
  lua_createtable(L, rd_tablehint<V>(pstr, end, sep, asnumbers ? 1 : 0), 0);
  lua_Integer i = 1;
  char pad[WIN_SIZE];
  bool padded = false;
  while (pstr < end) {
    // Stack: the arguments, the table.
    const char *nw = plainints ? list_window(pstr, end, sep, pad, &padded) : nullptr;
    if (nw != nullptr) {  // its plain integers, each read in place as it is pushed
      unsigned start = 0;
      for (uint64_t stops = win_numstops<V>(nw, sep); stops != 0; stops &= stops - 1) {
        const unsigned stop = port_ctz64(stops);
        if (stop - start > 16)  // more digits than win_fieldvalue reads: the general reader's
          break;
        lua_pushinteger(L, win_fieldvalue(nw, start, stop - start));
        lua_rawseti(L, -2, i++);
        start = stop + 1;
      }
      pstr = list_after(pstr, end, start);
      if (start > 0)
        continue;
    }
    uint64_t stops = end - pstr >= WIN_SIZE ? win_fieldstops<V>(pstr, sep) : 0;
    const char *w = pstr;
    for (; stops != 0; stops &= stops - 1) {  // the fields that end inside a window
      const char *fieldend = w + port_ctz64(stops);
      host_check(L, list_pushfield(L, pstr, fieldend, asnumbers), "ltoarray: value expected number");
      lua_rawseti(L, -2, i++);
      pstr = fieldend + 1;
    }
    if (pstr == w) {  // a field that runs past the window, or the last ones
      const char *fieldend = field_end(pstr, end, sep);
      host_check(L, list_pushfield(L, pstr, fieldend, asnumbers), "ltoarray: value expected number");
      lua_rawseti(L, -2, i++);
      pstr = field_next(fieldend, end);
    }
  }
  return 1;
}

// tonummap(str, sep): the number map as a new table.
template <class V>
int ltonummap(lua_State *L) {
  static constexpr host_messages msg = {
      "ltonummap: string formal error", "ltonummap: key expected number", nullptr, nullptr,
      "ltonummap: value expected number", "ltonummap: key out of range"};
  arg_count(L, 2, "ltonummap: expected 2 argument");
  size_t len;
  const char *pstr = arg_string(L, 1, &len);
  char sep = arg_separator(L, 2);
  bool fast = num_inplace(sep);
  bool windows = fast && sep != '=' && sep != '.';  // plain records may be read a window at a time
  const char *end = pstr + len;
  const int records = rd_tablehint<V>(pstr, end, sep, 3);
  const int slots = windows ? nummap_array(pstr, end, sep, records) : 0;
  lua_createtable(L, slots, slots > 0 ? 0 : records);
  char pad[WIN_SIZE];
  bool padded = false;
  while (pstr < end) {
    // Stack: the arguments, the table.
    const char *w = windows ? list_window(pstr, end, sep, pad, &padded) : nullptr;
    if (w != nullptr) {
      win_numrecord recs[WIN_RECORDS];
      size_t used;
      int count = win_nummap<V>(w, sep, recs, &used);
      for (int j = 0; j < count; j++) {
        if (recs[j].isfloat)
          lua_pushnumber(L, recs[j].fval);
        else
          lua_pushinteger(L, recs[j].ival);
        lua_rawseti(L, -2, recs[j].key);
      }
      pstr = list_after(pstr, end, used);
      if (count > 0)
        continue;
    }
    lua_Integer key, v;
    const char *value = rd_key(L, pstr, fast, msg.noeq1, msg.key1, msg.range, &key) + 1;
    const char *valend = fast ? num_decimal(value, &v) : nullptr;
    if (valend != nullptr && (*valend == sep || valend == end)) {
      lua_pushinteger(L, v);
    } else {
      valend = field_end(value, end, sep);
      host_check(L, host_number(L, value, valend), msg.value);
    }
    lua_rawseti(L, -2, key);
    pstr = field_next(valend, end);
  }
  return 1;
}

}  // namespace

#endif
