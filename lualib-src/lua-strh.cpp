// strh: read and rewrite integer maps kept as record strings.
//
// A record string is a list of fields joined by a one-byte separator:
// single-key records "k=v", double-key records "k1=k2=v", plain fields,
// or number maps whose keys and values may carry a fraction.  Every
// function scans its input once from left to right.  Key and value texts
// are converted by the host's own numeral rules; a plain decimal integer
// is read directly, since the host would read it the same way.
//
// This file holds the Lua side: the general record reader (which asks the
// host to convert what numeral.h cannot read with certainty), the seven
// functions and luaopen_strh.  The components it builds on:
//   port.h     compiler and machine differences, the export macro
//   numeral.h  plain decimals, short fractions and record texts, in place
//   window.h   64-byte windows: byte classes and plain records, at once
//   wbuf.h     the rewriters' write buffer

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "numeral.h"
#include "port.h"
#include "simd.h"
#include "wbuf.h"
#include "window.h"

namespace {

constexpr const char *STRH_VERSION = "strh 1.0.0";
constexpr size_t NUMERAL_COPY_MAX = 255;  // longest text converted from a stack copy
constexpr size_t TABLE_HINT_MAX = size_t{1} << 16;  // entries a new table is sized for at most

// ---------------------------------------------------------------------
// Arguments, errors and conversion by the host
// ---------------------------------------------------------------------

// Raise the argument-count error on argument 1 unless exactly n arguments were given.
void arg_count(lua_State *L, int n, const char *msg) {
  if (lua_gettop(L) != n)
    luaL_argerror(L, 1, msg);
}

// Raise the fixed message msg unless ok.
void check(lua_State *L, bool ok, const char *msg) {
  if (!ok)
    luaL_error(L, "%s", msg);
}

// The readers of windows for the level chosen at load time, kept as the
// functions' one upvalue (any other value there means the portable level).
const win_ops *arg_ops(lua_State *L) {
  lua_Integer level = lua_tointegerx(L, lua_upvalueindex(1), nullptr);
  constexpr lua_Integer levels = sizeof WIN_OPS / sizeof WIN_OPS[0];
  return &WIN_OPS[level >= 0 && level < levels ? level : 0];
}

// The string argument at idx, as luaL_checklstring gives it: read by
// lua_tolstring, as the check reads it, which is then called only to raise
// its error when there is none.  This saves a call on every argument.
const char *arg_string(lua_State *L, int idx, size_t *len) {
  const char *s = lua_tolstring(L, idx, len);
  return s != nullptr ? s : luaL_checklstring(L, idx, len);
}

// The integer argument at idx, as luaL_checkinteger gives it, likewise.
lua_Integer arg_integer(lua_State *L, int idx) {
  int isint;
  const lua_Integer v = lua_tointegerx(L, idx, &isint);
  return isint ? v : luaL_checkinteger(L, idx);
}

// The separator: the first byte of the string argument at idx (NUL for "").
char arg_separator(lua_State *L, int idx) {
  return arg_string(L, idx, nullptr)[0];
}

// Whether plain decimal numerals can be read in place: not when the
// separator itself could be part of one.
bool fast_separator(char sep) {
  return !(sep >= '0' && sep <= '9') && sep != '+' && sep != '-';
}

// Push what the host converts the text [p, p+len) from: for a short text,
// the number that the host reads from a NUL-terminated stack copy; for a
// long one, the text itself as a Lua string.  Returns false, with nothing
// pushed, when a short text is no numeral (an embedded NUL shows as a
// numeral shorter than the text).
bool host_numeral(lua_State *L, const char *p, size_t len) {
  if (len > NUMERAL_COPY_MAX) {
    lua_pushlstring(L, p, len);
    return true;
  }
  char buf[NUMERAL_COPY_MAX + 1];
  memcpy(buf, p, len);
  buf[len] = '\0';
  size_t sz = lua_stringtonumber(L, buf);
  if (sz == len + 1)
    return true;
  if (sz != 0)
    lua_settop(L, -2);
  return false;
}

// Convert the text [p, p+len) to an integer by the host's rules; false
// when it is no integer numeral.
bool host_integer(lua_State *L, const char *p, size_t len, lua_Integer *v) {
  *v = 0;
  if (!host_numeral(L, p, len))
    return false;
  int ok;
  *v = lua_tointegerx(L, -1, &ok);
  lua_settop(L, -2);
  return ok != 0;
}

// Push the field [p, fix) as a number by the float-or-integer rule; false,
// with nothing pushed, when it does not convert.  A field without '.' that
// is no integer but a float numeral, such as Lua's own "1e-05" or "1e+20",
// is read as that float; one with an integral value in range, such as
// "1e+15", stays an integer.
bool host_number(lua_State *L, const char *p, const char *fix) {
  size_t len = static_cast<size_t>(fix - p);
  bool isdouble = num_isdouble(p, len);
  lua_Number f;
  if (isdouble && num_fraction(p, len, &f)) {
    lua_pushnumber(L, f);
    return true;
  }
  if (!host_numeral(L, p, len))
    return false;
  // Stack: the numeral (a number, or a long text).
  int ok = 0;
  if (!isdouble) {
    lua_Integer n = lua_tointegerx(L, -1, &ok);
    if (ok) {
      lua_settop(L, -2);
      lua_pushinteger(L, n);
      return true;
    }
  }
  lua_Number n = lua_tonumberx(L, -1, &ok);
  lua_settop(L, -2);
  if (ok)
    lua_pushnumber(L, n);
  return ok != 0;
}

// ---------------------------------------------------------------------
// The field scan and the record reader
// ---------------------------------------------------------------------

constexpr int FIELD_SHORT = 16;  // bytes a field is searched by hand before strchr is called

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

// Start of the next field after a field ending at fix (never past end).
inline const char *field_next(const char *fix, const char *end) {
  return fix < end ? fix + 1 : end;
}

// Read the key text that starts at p and runs to the next "=" (a search
// that stops at a NUL byte); returns the position of that "=".
inline const char *rd_key(lua_State *L, const char *p, bool fast, const char *noeq,
                          const char *notint, lua_Integer *key) {
  if (fast) {
    const char *q = num_decimal(p, key);
    if (q != nullptr && *q == '=')
      return q;
  }
  const char *fix = strchr(p, '=');
  check(L, fix != nullptr, noeq);
  check(L, host_integer(L, p, static_cast<size_t>(fix - p), key), notint);
  return fix;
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
  const char *fix = field_end(p, end, sep);
  check(L, host_integer(L, p, static_cast<size_t>(fix - p), val), notint);
  return fix;
}

// The fixed messages of one function's record errors.
struct messages {
  const char *noeq1;  // no first "="
  const char *key1;   // the (first) key does not convert
  const char *noeq2;  // no second "=" (double-key records)
  const char *key2;   // the second key does not convert
  const char *value;  // the value does not convert
};

// One record as read: its keys, its value, and where the next one starts.
// A record read from a window has its value converted only when asked for.
struct record {
  win_record plain;    // the keys; for a record of a window, where its value's digits are
  lua_Integer val;     // the value of a record read by the general reader
  const char *next;
  const char *window;  // the window that holds the value's digits, or null
};

// Reads the records of a string one by one.  Where a window of 64 bytes
// starts with plain records, they are read together in place; any other
// record goes through the general reader.
struct reader {
  const win_ops *ops;  // the readers of windows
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
inline void rd_init(reader *rd, const win_ops *ops, const char *p, const char *end, char sep,
                    int depth) {
  rd->ops = ops;
  rd->pos = p;
  rd->end = end;
  rd->sep = sep;
  rd->depth = depth;
  rd->fast = fast_separator(sep);
  rd->windows = rd->fast && sep != '=';
  rd->readahead = rd->windows;
  rd->count = rd->taken = 0;
  rd->window = nullptr;
}

// Whether the reader stands at a window that it may classify: nothing read
// ahead is left, and 64 bytes of input remain.
inline bool rd_at_window(const reader *rd) {
  return rd->windows && rd->taken == rd->count && rd->end - rd->pos >= WIN_SIZE;
}

// Read the next record (rd->pos is before the end), raising the function's
// message for a malformed one.
inline void rd_next(lua_State *L, reader *rd, const messages *msg, record *r) {
  if (rd->readahead && rd_at_window(rd)) {
    rd->count = rd->ops->records(rd->pos, rd->sep, rd->depth, rd->ahead);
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
  const char *fix = rd_key(L, rd->pos, rd->fast, msg->noeq1, msg->key1, &r->plain.key1);
  r->plain.key2 = 0;
  if (rd->depth == 2)
    fix = rd_key(L, fix + 1, rd->fast, msg->noeq2, msg->key2, &r->plain.key2);
  fix = rd_intvalue(L, fix + 1, rd->end, rd->sep, rd->fast, msg->value, &r->val);
  r->window = nullptr;
  r->next = field_next(fix, rd->end);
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
inline const char *keyed_fields(const char *p, const char *keyed, const char *end, char sep,
                                int depth, lua_Integer *key1, lua_Integer *val) {
  if (depth == 2) {
    const char *q = num_decimal(p, key1);
    if (q == nullptr || *q != '=')
      return nullptr;
  }
  const char *q = num_decimal(keyed + 1, val);
  return q != nullptr && (q == end || *q == sep) ? q : nullptr;
}

// Read the record at rd->pos as keyed_fields reads it, key being the key
// of the text matched; false when rd_next must read it.
inline bool rd_keyed(reader *rd, const char *keyed, lua_Integer key, record *r) {
  lua_Integer key1 = key;
  const char *q = keyed_fields(rd->pos, keyed, rd->end, rd->sep, rd->depth, &key1, &r->val);
  if (q == nullptr)
    return false;
  r->plain.key1 = key1;
  r->plain.key2 = rd->depth == 2 ? key : 0;
  r->window = nullptr;
  r->next = field_next(q, rd->end);
  rd->pos = r->next;
  return true;
}

// The value of a record.
inline lua_Integer rd_value(const record *r) {
  return r->window != nullptr ? win_fieldvalue(r->window, r->plain.voff, r->plain.vlen) : r->val;
}

// The size to make a table of the fields of [p, end) that can hold what
// the caller reads, within TABLE_HINT_MAX: one for each field of at least
// minlen bytes (0: every field; 1: a number; 3: "k=v") up to the first
// shorter one, where the reader will raise, so that a string of mostly
// separators sizes its table for the records it can hold, not for its
// separators.  Whole windows are counted by win_countfields, and so is the
// rest, copied and followed by bytes other than the separator; the start
// of the string counts as a separator just before it (bit 63 of the window
// before).  The scan stops at a NUL byte that is not the separator (the
// field holding it runs to the end), so no field after it is counted.
int table_hint(const win_ops *ops, const char *p, const char *end, char sep, unsigned minlen) {
  if (sep != '\0') {
    const void *nul = memchr(p, '\0', static_cast<size_t>(end - p));
    if (nul != nullptr)
      end = static_cast<const char *>(nul) + 1;
  }
  uint64_t before = uint64_t{1} << 63;  // the separators of the window before
  bool stop = false;                    // a short field was met
  size_t n = 1 + ops->countfields(&p, end, sep, minlen, TABLE_HINT_MAX - 1, &before, &stop);
  const size_t rest = static_cast<size_t>(end - p);
  if (!stop && rest > 0 && n < TABLE_HINT_MAX) {
    char pad[WIN_SIZE];
    memcpy(pad, p, rest);
    memset(pad + rest, sep ^ 1, WIN_SIZE - rest);
    const char *q = pad;
    n += ops->countfields(&q, pad + WIN_SIZE, sep, minlen, TABLE_HINT_MAX - n, &before, &stop);
  }
  return static_cast<int>(n < TABLE_HINT_MAX ? n : TABLE_HINT_MAX);
}

constexpr size_t NUM_PROBE = 48;  // bytes searched for the start of a record whose key is read ahead

// The key of the record that starts at q: a plain decimal that num_decimal
// reads, followed by "=" before end.
bool numkey_at(const char *q, const char *end, lua_Integer *key) {
  const char *eq = num_decimal(q, key);
  return eq != nullptr && eq < end && *eq == '=';
}

// The key of the last record of the number map [p, end), when that record
// starts within its last NUM_PROBE bytes (before one final separator).
bool last_numkey(const char *p, const char *end, char sep, lua_Integer *key) {
  if (end > p && end[-1] == sep)
    end--;
  const char *q = end;
  while (q > p && q[-1] != sep && static_cast<size_t>(end - q) < NUM_PROBE)
    q--;
  return (q == p || q[-1] == sep) && numkey_at(q, end, key);
}

// The key of the first record that starts in the second half of [p, end),
// within NUM_PROBE bytes of its middle.
bool middle_numkey(const char *p, const char *end, char sep, lua_Integer *key) {
  const char *mid = p + (end - p) / 2;
  const size_t span = static_cast<size_t>(end - mid);
  const void *at = memchr(mid, sep, span < NUM_PROBE ? span : NUM_PROBE);
  return at != nullptr && numkey_at(static_cast<const char *>(at) + 1, end, key);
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
int nummap_array(const char *p, const char *end, char sep, int n) {
  lua_Integer first, last, middle;
  if (!numkey_at(p, end, &first) || !last_numkey(p, end, sep, &last))
    return 0;
  const lua_Integer lo = first < last ? first : last;
  const lua_Integer hi = first < last ? last : first;
  if (lo < 1 || hi > n + n / 2 || !middle_numkey(p, end, sep, &middle) || middle < lo ||
      middle > hi)
    return 0;
  return static_cast<int>(hi);
}

// ---------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------

// The lookup of getv (depth 1: the first record "k=v" with key k1) and of
// getvdk (depth 2: the first record "k1=k2=v" with the key pair): its
// value, or def.  Records whose key (second key) cannot be the one sought
// are passed over a window at a time; where the run stops at the key's
// text, the key itself needs no reading.
lua_Integer lookup(lua_State *L, const char *pstr, size_t len, int depth, lua_Integer k1,
                   lua_Integer k2, lua_Integer def, char sep, const messages *msg) {
  reader rd;
  rd_init(&rd, arg_ops(L), pstr, pstr + len, sep, depth);
  rd.readahead = false;  // the run stops only at a record to read
  win_keytexts kt;
  kt.count = 0;
  win_keytext_add(&kt, depth == 1 ? k1 : k2);
  while (rd.pos < rd.end) {
    if (rd.windows) {
      const char *keyed;
      rd.pos = rd.ops->skiprun(rd.pos, rd.end, sep, depth, &kt, &keyed);
      if (rd.pos == rd.end)
        break;
      lua_Integer key1 = k1, val;
      if (keyed != nullptr &&
          keyed_fields(rd.pos, keyed, rd.end, sep, depth, &key1, &val) != nullptr && key1 == k1)
        return val;
    }
    record r;
    rd_next(L, &rd, msg, &r);
    if (r.plain.key1 == k1 && r.plain.key2 == k2)
      return rd_value(&r);
  }
  return def;
}

// getv(str, key, default, sep): the value of the first record with key.
int lgetv(lua_State *L) {
  static constexpr messages msg = {"lgetv: string formal error", "lgetv: key expected integer",
                                   nullptr, nullptr, "lgetv: value expect integer"};
  arg_count(L, 4, "lgetv: expected 4 argument");
  size_t len;
  const char *pstr = arg_string(L, 1, &len);
  lua_Integer k = arg_integer(L, 2);
  lua_Integer def = arg_integer(L, 3);
  char sep = arg_separator(L, 4);
  lua_pushinteger(L, lookup(L, pstr, len, 1, k, 0, def, sep, &msg));
  return 1;
}

// getvdk(str, key1, key2, default, sep): the value of the first record with the key pair.
int lgetvdk(lua_State *L) {
  static constexpr messages msg = {"lgetvdk: key1 formal error", "lgetvdk: key1 expected integer",
                                   "lgetvdk: key2 formal error", "lgetvdk: key2 expected integer",
                                   "lgetvdk: value expected integer"};
  arg_count(L, 5, "lgetvdk: expected 5 argument");
  size_t len;
  const char *pstr = arg_string(L, 1, &len);
  lua_Integer k1 = arg_integer(L, 2);
  lua_Integer k2 = arg_integer(L, 3);
  lua_Integer def = arg_integer(L, 4);
  char sep = arg_separator(L, 5);
  lua_pushinteger(L, lookup(L, pstr, len, 2, k1, k2, def, sep, &msg));
  return 1;
}

// value(str, index, sep): whether the list has field number index, and that
// field (or, when it has not, the list's last field).
int lvalue(lua_State *L) {
  arg_count(L, 3, "lvalue: expected 3 argument");
  size_t len;
  const char *pstr = arg_string(L, 1, &len);
  lua_Integer index = arg_integer(L, 2);
  char sep = arg_separator(L, 3);
  const char *end = pstr + len;
  const win_ops *ops = nullptr;  // asked for at the first window
  const char *last = pstr;  // the last field passed over
  size_t lastlen = 0;
  // Fields are numbered from 1: an index below 1 matches none.
  for (lua_Integer i = 1; pstr < end; i++) {
    if (end - pstr >= WIN_SIZE) {  // fields before the one asked for, a window at a time
      uint64_t todo = index >= i ? static_cast<uint64_t>(index - i) : UINT64_MAX, count;
      if (ops == nullptr)
        ops = arg_ops(L);
      const char *q = ops->fieldrun(pstr, end, sep, todo, &count, &last);
      if (count > 0) {
        lastlen = static_cast<size_t>(q - 1 - last);
        i += static_cast<lua_Integer>(count) - 1;
        pstr = q;
        continue;
      }
    }
    const char *fix = field_end(pstr, end, sep);
    size_t flen = static_cast<size_t>(fix - pstr);
    if (i == index) {
      lua_pushboolean(L, 1);
      lua_pushlstring(L, pstr, flen);
      return 2;
    }
    check(L, flen <= 32, "lvalue: number length large than 32");
    last = pstr;
    lastlen = flen;
    pstr = field_next(fix, end);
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

// Push the field [p, fix) of a list: as a string, or with bnum as a number
// by the float-or-integer rule; false when it does not convert.
inline bool push_field(lua_State *L, const char *p, const char *fix, int bnum) {
  lua_Integer v = 0;
  if (!bnum)
    lua_pushlstring(L, p, static_cast<size_t>(fix - p));
  else if (num_decimal(p, &v) == fix)
    lua_pushinteger(L, v);
  else
    return host_number(L, p, fix);
  return true;
}

// toarray(str, bNum, sep): the list's fields as a new array, as strings or numbers.
int ltoarray(lua_State *L) {
  arg_count(L, 3, "ltoarray: expected 3 argument");
  size_t len;
  const char *pstr = arg_string(L, 1, &len);
  int bnum = lua_toboolean(L, 2);
  char sep = arg_separator(L, 3);
  const char *end = pstr + len;
  const win_ops *ops = arg_ops(L);
  bool numbers = bnum && fast_separator(sep);  // plain integers may be read a window at a time
  lua_createtable(L, table_hint(ops, pstr, end, sep, bnum ? 1 : 0), 0);
  lua_Integer i = 1;
  char pad[WIN_SIZE];
  bool padded = false;
  while (pstr < end) {
    // Stack: the arguments, the table.
    const char *nw = numbers ? list_window(pstr, end, sep, pad, &padded) : nullptr;
    if (nw != nullptr) {  // its plain integers, each read in place as it is pushed
      unsigned start = 0;
      for (uint64_t stops = ops->numstops(nw, sep); stops != 0; stops &= stops - 1) {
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
    uint64_t stops = end - pstr >= WIN_SIZE ? ops->fieldstops(pstr, sep) : 0;
    const char *w = pstr;
    for (; stops != 0; stops &= stops - 1) {  // the fields that end inside a window
      const char *fix = w + port_ctz64(stops);
      check(L, push_field(L, pstr, fix, bnum), "ltoarray: value expected number");
      lua_rawseti(L, -2, i++);
      pstr = fix + 1;
    }
    if (pstr == w) {  // a field that runs past the window, or the last ones
      const char *fix = field_end(pstr, end, sep);
      check(L, push_field(L, pstr, fix, bnum), "ltoarray: value expected number");
      lua_rawseti(L, -2, i++);
      pstr = field_next(fix, end);
    }
  }
  return 1;
}

// Read a number map's key text, from p to the next "=", as a table key;
// returns the position of that "=".
const char *rd_numkey(lua_State *L, const char *p, bool fast, lua_Integer *key) {
  if (fast) {
    const char *q = num_decimal(p, key);
    if (q != nullptr && *q == '=')
      return q;
  }
  const char *fix = strchr(p, '=');
  check(L, fix != nullptr, "ltonummap: string formal error");
  check(L, host_numeral(L, p, static_cast<size_t>(fix - p)), "ltonummap: key expected number");
  int ok;
  *key = lua_tointegerx(L, -1, &ok);
  if (!ok) {
    lua_Number n = lua_tonumberx(L, -1, &ok);
    check(L, ok, "ltonummap: key expected number");
    check(L, num_floatkey(n, key), "ltonummap: key out of range");
  }
  lua_settop(L, -2);
  return fix;
}

// tonummap(str, sep): the number map as a new table.
int ltonummap(lua_State *L) {
  arg_count(L, 2, "ltonummap: expected 2 argument");
  size_t len;
  const char *pstr = arg_string(L, 1, &len);
  char sep = arg_separator(L, 2);
  bool fast = fast_separator(sep);
  bool windows = fast && sep != '=' && sep != '.';  // plain records may be read a window at a time
  const char *end = pstr + len;
  const win_ops *ops = arg_ops(L);
  const int records = table_hint(ops, pstr, end, sep, 3);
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
      int count = ops->nummap(w, sep, recs, &used);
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
    const char *fix = rd_numkey(L, pstr, fast, &key) + 1;
    const char *q = fast ? num_decimal(fix, &v) : nullptr;
    if (q != nullptr && (*q == sep || q == end)) {
      lua_pushinteger(L, v);
      fix = q;
    } else {
      const char *vstart = fix;
      fix = field_end(vstart, end, sep);
      check(L, host_number(L, vstart, fix), "ltonummap: value expected number");
    }
    lua_rawseti(L, -2, key);
    pstr = field_next(fix, end);
  }
  return 1;
}

// ---------------------------------------------------------------------
// Rewriters
// ---------------------------------------------------------------------

constexpr int KS_LIST = 8;  // keys of the table of changes held as a list at most

// The keys of the table of changes, so that the records that have no entry
// are passed over without a table lookup: up to KS_LIST as a list, beyond
// that as a bitmap of their hashes, cleared only when it comes into use.
// A listed key or a set bit only means "look it up"; the table decides.
struct keyset {
  int count;  // the keys listed, or -1 once the bitmap holds them
  lua_Integer k1[KS_LIST], k2[KS_LIST];
  uint64_t bits[64];
};

// The bit of a key (modify) or of a key pair (moddk): the top 12 bits of a
// multiplicative hash.
inline unsigned ks_hash(lua_Integer k1, lua_Integer k2) {
  uint64_t h = static_cast<uint64_t>(k1) * 0x9E3779B97F4A7C15u;
  h = (h ^ static_cast<uint64_t>(k2)) * 0xC2B2AE3D27D4EB4Fu;
  return static_cast<unsigned>(h >> 52);
}

// Set the bit of a key (or key pair) in the bitmap.
inline void ks_setbit(keyset *ks, lua_Integer k1, lua_Integer k2) {
  unsigned h = ks_hash(k1, k2);
  ks->bits[h >> 6] |= uint64_t{1} << (h & 63);
}

// Note a key (or key pair) of the table of changes: in the list while
// there is room, else in the bitmap, which takes the listed keys with it
// when it first comes into use.
inline void ks_add(keyset *ks, lua_Integer k1, lua_Integer k2) {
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
inline bool ks_has(const keyset *ks, lua_Integer k1, lua_Integer k2) {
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
bool chg_walk(lua_State *L, int depth, keyset *ks, win_keytexts *kt, wbuf *wb, size_t *n,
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
      check(L, lua_isinteger(L, -2), "lmodify: table key expected integer");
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
      check(L, lua_isinteger(L, -2), "lmoddk: table key1 expected integer");
      lua_Integer nums[3] = {lua_tointeger(L, -2), 0, 0};
      lua_pushnil(L);
      while (lua_next(L, -2)) {
        // Stack: key1, sub-table, key2, value.
        check(L, lua_isinteger(L, -2), "lmoddk: table key2 expected integer");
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
// Kept out of rewrite: its record buffers would grow rewrite's frame past
// GCC's limit for inlining the result's push there.  Stack: unchanged.
[[gnu::noinline]] size_t chg_append(lua_State *L, wbuf *wb, int depth) {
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

// Write a matched record: the unchanged stretch since the last match (up to
// the separator before the record), then the record written anew from
// nums, or nothing when the change deletes it.
void write_record(wbuf *wb, const char *begin, const char *step, bool keep,
                  const lua_Integer *nums, int count) {
  if (begin != step)
    wbuf_piece(wb, begin, static_cast<size_t>(step - 1 - begin));
  if (keep) {
    char tmp[NUM_RECORD_MAX];
    wbuf_piece(wb, tmp, num_format(tmp, nums, count));
  }
}

// The result when every change has been applied before the end: what was
// written, then the rest of the input, unread.  An input left unchanged is
// returned itself.
void finish_early(lua_State *L, wbuf *wb, const char *start, const char *begin,
                  const char *end) {
  if (begin == start) {
    lua_pushvalue(L, 1);
    lua_replace(L, wb->anchor);
    return;
  }
  wbuf_result(wb, begin, static_cast<size_t>(end - begin));
}

// The result after a full scan: what was written, the tail [begin, end)
// not yet written, then the entries left in the table of changes, unless
// the table was found to hold none after the last match (left is 0): an
// entry that a finalizer adds after that is not appended, as at an early
// finish.  A separator that ends the tail is kept only when no record
// follows it.  An input that nothing matched and that gets nothing
// appended (appendable: the entries with an integer value at the last
// count) is returned itself.
void finish(lua_State *L, wbuf *wb, const char *start, const char *begin, const char *pstr,
            const char *end, int depth, size_t appendable, size_t left) {
  if (begin == start && appendable == 0) {
    lua_pushvalue(L, 1);
    lua_replace(L, wb->anchor);
    return;
  }
  bool pending = false;
  if (begin != pstr) {
    size_t n = static_cast<size_t>(end - begin);
    pending = n > 0 && begin[n - 1] == wb->sep[0];
    wbuf_piece(wb, begin, pending ? n - 1 : n);
  }
  if ((left == 0 || chg_append(L, wb, depth) == 0) && pending)
    wbuf_push(wb, wb->sep, 1);
  wbuf_result(wb, nullptr, 0);
}

// The first heap block's size: the input's length and room for the changes
// (only the input's length when the sum would not fit).
inline size_t output_hint(size_t len, size_t tlen) {
  size_t hint;
  size_t room = NUM_RECORD_MAX * (tlen < WBUF_HINT_RECORDS ? tlen : WBUF_HINT_RECORDS);
  return port_addsize(len, room, &hint) ? hint : len;
}

// Push the change that the table of changes holds for record r and return
// true (for depth 2 above the sub-table that holds it); return false, with
// the stack as before, when it holds none.
inline bool chg_find(lua_State *L, int depth, const record *r) {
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
inline void chg_applied(lua_State *L, int depth, const record *r) {
  lua_pushnil(L);
  if (depth == 1) {
    lua_rawseti(L, 2, r->plain.key1);
  } else {
    lua_rawseti(L, -2, r->plain.key2);
    lua_settop(L, -2);
  }
}

// The rewrite of modify (depth 1: records "k=v", changes t[k]) and of moddk
// (depth 2: records "k1=k2=v", changes t[k1][k2]).
int rewrite(lua_State *L, int depth, const char *countmsg, const messages *msg) {
  arg_count(L, 4, countmsg);
  size_t len;
  const char *pstr = arg_string(L, 1, &len);
  luaL_checktype(L, 2, LUA_TTABLE);
  keyset ks;
  win_keytexts kt;
  size_t tlen, appendable;
  chg_walk<false>(L, depth, &ks, &kt, nullptr, &tlen, &appendable);
  int binc = lua_toboolean(L, 3);
  // Whether a finalizer may have changed the table since it was counted:
  // only an allocation runs one, and the call allocates only to turn a
  // number given as the separator into a string, for a heap block of the
  // buffer, or to push a numeral longer than NUMERAL_COPY_MAX bytes, in a
  // record longer than that.
  bool stale = lua_type(L, 4) == LUA_TNUMBER;
  char sep = arg_separator(L, 4);
  const char *start = pstr, *begin = pstr, *end = pstr + len;
  reader rd;
  rd_init(&rd, arg_ops(L), pstr, end, sep, depth);
  char stack_block[WBUF_STACK_SIZE];
  wbuf wb;
  wbuf_init(&wb, L, stack_block, sep, output_hint(len, tlen));
  bool skips = rd.windows && kt.count >= 0;
  rd.readahead = !skips;
  while (rd.pos < end) {
    // Stack: the arguments, the buffer's anchor.
    const char *keyed = nullptr;
    if (skips && tlen > 0) {
      // Unchanged records stay in the stretch not yet written.
      rd.pos = rd.ops->skiprun(rd.pos, end, sep, depth, &kt, &keyed);
      if (rd.pos == end)
        break;
    }
    const char *step = rd.pos;
    record r;
    // With one key text, a record stopped at by it has that text's key; the
    // table of changes, not the text, says whether it changes.
    if (keyed == nullptr || kt.count != 1 || !rd_keyed(&rd, keyed, kt.key[0], &r))
      rd_next(L, &rd, msg, &r);
    stale = stale || static_cast<size_t>(rd.pos - step) > NUMERAL_COPY_MAX;
    if (ks_has(&ks, r.plain.key1, r.plain.key2) && chg_find(L, depth, &r)) {
      int success;
      lua_Integer rep = lua_tointegerx(L, -1, &success);
      lua_settop(L, -2);
      lua_Integer nums[3] = {r.plain.key1, r.plain.key2, 0};
      nums[depth] = binc ? num_addwrap(rd_value(&r), rep) : rep;
      const wbuf_block *block = wb.current;
      write_record(&wb, begin, step, success, nums, depth + 1);
      stale = stale || wb.current != block;
      chg_applied(L, depth, &r);
      // As many matches as entries counted mean every entry applied only
      // when no finalizer ran: one may have put an applied entry back or
      // added one.  So a stale table is counted again, and only an empty
      // one ends the scan early or leaves nothing to append.
      if (--tlen == 0 && stale) {
        chg_walk<false>(L, depth, nullptr, nullptr, nullptr, &tlen, &appendable);
        stale = false;
      }
      begin = rd.pos;
    }
    if (tlen == 0 && rd.pos < end) {
      finish_early(L, &wb, start, begin, end);
      return 1;
    }
  }
  // Nothing matched: a finalizer may have added an entry to append, or a key that is no integer.
  if (stale && begin == start && appendable == 0 && tlen > 0)
    chg_walk<false>(L, depth, nullptr, nullptr, nullptr, &tlen, &appendable);
  finish(L, &wb, start, begin, rd.pos, end, depth, appendable, tlen);
  return 1;
}

// modify(str, changes, binc, sep): the single-key record string with the
// table of changes applied.
int lmodify(lua_State *L) {
  static constexpr messages msg = {"lmodify: string fromal error", "lmodify: key expected integer",
                                   nullptr, nullptr, "lmodify: value expected integer"};
  return rewrite(L, 1, "lmodify: expected 4 argument", &msg);
}

// moddk(str, changes, binc, sep): the double-key record string with the
// two-level table of changes applied.
int lmoddk(lua_State *L) {
  static constexpr messages msg = {"lmoddk: string formal error", "lmoddk: key1 expected integer",
                                   "lmoddk: string formal error", "lmoddk: key2 expected integer",
                                   "lmoddk: value expected integer"};
  return rewrite(L, 2, "lmoddk: expected 4 argument", &msg);
}

}  // namespace

// require "strh": check the host's version and number sizes, return the
// functions and the module's version.  The functions share one upvalue,
// the level of simd.h that reads their windows: the best that the CPU and
// the operating system allow, or a lower one named by the environment
// variable STRH_SIMD (portable, sse2, avx2 or avx512; a name that is
// unknown or above the best gives the best).
STRH_EXPORT int luaopen_strh(lua_State *L) {
  const luaL_Reg l[] = {
    {"modify", lmodify},
    {"moddk", lmoddk},
    {"getv", lgetv},
    {"getvdk", lgetvdk},
    {"toarray", ltoarray},
    {"tonummap", ltonummap},
    {"value", lvalue},
    {nullptr, nullptr},
  };
  luaL_checkversion_(L, LUA_VERSION_NUM, LUAL_NUMSIZES);
  lua_createtable(L, 0, static_cast<int>(sizeof l / sizeof l[0]));
  lua_pushinteger(L, simd_choose(getenv("STRH_SIMD"), simd_detect()));
  luaL_setfuncs(L, l, 1);
  lua_pushstring(L, STRH_VERSION);
  lua_setfield(L, -2, "_VERSION");
  return 1;
}
