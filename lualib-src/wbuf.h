// wbuf.h: the write buffer in which the rewriters build their output.
//
// Owns the buffer's blocks: the first lies in the rewriter's own stack
// frame, the others are Lua userdata kept alive from one stack slot (the
// anchor), so that an error raised anywhere in the call frees them with the
// rest of the stack; nothing here needs releasing by hand.  It makes no
// decision about records: it only appends bytes and pieces and turns them
// into one Lua string.  The calls that can raise are lua_newuserdata (and
// the "resulting string too large" error) in wbuf_grow, and the string
// made in wbuf_result.

#ifndef STRH_WBUF_H
#define STRH_WBUF_H

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

#include <stdint.h>
#include <string.h>

#include "port.h"

constexpr size_t WBUF_STACK_SIZE = 1024;    // the rewriter's stack block
constexpr size_t WBUF_HINT_RECORDS = 1024;  // changes counted in the first heap block's size

// Header of a heap block; its text follows it in the same userdata.
struct wbuf_block {
  wbuf_block *prev;  // the block filled before this one; null for the first
  size_t used;       // bytes of text, set when the block is left full
};

// The write buffer.  The text is the stack block's bytes until they
// overflow; then it moves into one heap block sized for the whole expected
// output, and only output beyond that grows a chain of further blocks.
struct wbuf {
  lua_State *L;
  char *data;           // bytes of the block being filled
  size_t size;          // its capacity
  size_t ptr;           // bytes used in it
  size_t len;           // total bytes written
  size_t hint;          // expected length of the whole output
  wbuf_block *current;  // the heap block being filled; null while in the stack block
  int anchor;           // stack slot of the newest heap block, which keeps the older ones
  bool first;           // true until the first piece has been appended
  char sep[1];          // byte written between pieces
};

// The text bytes of a heap block.
inline char *wbuf_bytes(wbuf_block *b) {
  return reinterpret_cast<char *>(b + 1);
}

// Start an empty buffer over the caller's stack block of WBUF_STACK_SIZE
// bytes; pushes the anchor slot.
inline void wbuf_init(wbuf *wb, lua_State *L, char *stack_block, char sep, size_t hint) {
  lua_pushnil(L);
  wb->L = L;
  wb->data = stack_block;
  wb->size = WBUF_STACK_SIZE;
  wb->ptr = wb->len = 0;
  wb->hint = hint;
  wb->current = nullptr;
  wb->anchor = lua_gettop(L);
  wb->first = true;
  wb->sep[0] = sep;
}

// The length a + b of an output, raising when it does not fit a size_t.
inline size_t wbuf_total(wbuf *wb, size_t a, size_t b) {
  size_t sum;
  if (!port_addsize(a, b, &sum))
    luaL_error(wb->L, "%s", "resulting string too large");
  return sum;
}

// Allocate a heap block of size bytes and chain it behind the current one.
// The new userdata holds the previous newest block as its user value and
// takes its place in the anchor slot.  Stack: unchanged.
inline wbuf_block *wbuf_alloc(wbuf *wb, size_t size) {
  lua_State *L = wb->L;
  wbuf_block *b = static_cast<wbuf_block *>(lua_newuserdata(L, wbuf_total(wb, sizeof(wbuf_block), size)));
  b->prev = wb->current;
  b->used = 0;
  lua_pushvalue(L, wb->anchor);
  lua_setuservalue(L, -2);
  lua_replace(L, wb->anchor);
  return b;
}

// Make room for need more bytes in a new heap block.  Leaving the stack
// block, its text moves into a block of the expected size, or of twice what
// it must hold when that is more, so that an output that stays within the
// expected size ends up in one piece.  An output may take a quarter of the
// address space, so that doubling it still fits.
inline void wbuf_grow(wbuf *wb, size_t need) {
  size_t total = wbuf_total(wb, wb->len, need);
  if (total > (SIZE_MAX >> 2))
    luaL_error(wb->L, "%s", "resulting string too large");
  size_t double_size = 2 * total;
  if (wb->current == nullptr) {
    size_t size = wb->hint >= total ? wb->hint : double_size;
    wbuf_block *b = wbuf_alloc(wb, size);
    memcpy(wbuf_bytes(b), wb->data, wb->ptr);
    wb->current = b;
    wb->data = wbuf_bytes(b);
    wb->size = size;
  } else {
    wb->current->used = wb->ptr;
    size_t size = 2 * wb->len > need ? 2 * wb->len : need;
    wbuf_block *b = wbuf_alloc(wb, size);
    wb->current = b;
    wb->data = wbuf_bytes(b);
    wb->size = size;
    wb->ptr = 0;
  }
}

// Whether count pieces of up to size bytes each (separator included) fit in
// the block being filled.  When they do not, a block with room for them is
// made, and the answer is false, since making it allocated: the caller
// checks again whatever an allocation may have changed.
inline bool wbuf_reserve(wbuf *wb, size_t count, size_t size) {
  if (count > (SIZE_MAX >> 2) / size)
    luaL_error(wb->L, "%s", "resulting string too large");
  size_t need = count * size;  // at most a quarter of the address space
  if (wb->size - wb->ptr >= need)
    return true;
  wbuf_grow(wb, need);
  return false;
}

// Whether the block being filled has room for size more bytes.
inline bool wbuf_room(const wbuf *wb, size_t size) {
  return wb->size - wb->ptr >= size;
}

// What a buffer holds at one time, to be taken back to while the text
// written since stays in the block being filled.
struct wbuf_mark {
  size_t ptr, len;
  bool first;
};

// The mark of what the buffer holds now.
inline wbuf_mark wbuf_mark_of(const wbuf *wb) {
  return {wb->ptr, wb->len, wb->first};
}

// Take back what was written since mark, all of it in the block being
// filled (no block was made since).
inline void wbuf_back(wbuf *wb, const wbuf_mark *mark) {
  wb->ptr = mark->ptr;
  wb->len = mark->len;
  wb->first = mark->first;
}

// Append raw bytes.
inline void wbuf_push(wbuf *wb, const char *buf, size_t sz) {
  if (wb->size - wb->ptr < sz) {
    if (wb->current != nullptr) {  // fill the heap block before chaining another
      size_t room = wb->size - wb->ptr;
      memcpy(wb->data + wb->ptr, buf, room);
      wb->ptr += room;
      wb->len += room;
      buf += room;
      sz -= room;
    }
    wbuf_grow(wb, sz);
  }
  memcpy(wb->data + wb->ptr, buf, sz);
  wb->ptr += sz;
  wb->len += sz;
}

// Append one piece, preceded by the separator unless it is the first.
inline void wbuf_piece(wbuf *wb, const char *buf, size_t sz) {
  if (wb->first)
    wb->first = false;
  else
    wbuf_push(wb, wb->sep, 1);
  wbuf_push(wb, buf, sz);
}

// Push the buffer's text as one Lua string, followed by tail as one more
// piece when tail is given (the unread rest of the input, copied into the
// block being filled only when it has room for it).  A text in one block
// is pushed from it; pieces are joined in a luaL_Buffer, whose area is
// freed as soon as the string is made.  The string replaces the anchor,
// which releases the heap blocks; the stack ends one slot above the
// arguments.  Example: a first heap block left full with 10 bytes (used
// 10) and a second one holding 4 with no room left (ptr 4, len 14), and
// the tail "3=9": the area is 14 + 1 + 3 = 18 bytes; the second block's bytes go to 10 to 13
// (w = 14 - 4), the first's to 0 to 9 (w = 10 - 10), the separator to 14
// and the tail to 15 to 17.
inline void wbuf_result(wbuf *wb, const char *tail, size_t taillen) {
  lua_State *L = wb->L;
  if (tail != nullptr && wb->first) {
    lua_pushlstring(L, tail, taillen);
  } else {
    if (tail != nullptr && wb->size - wb->ptr > taillen) {
      wbuf_piece(wb, tail, taillen);
      tail = nullptr;
    }
    if (tail == nullptr && (wb->current == nullptr || wb->current->prev == nullptr)) {
      lua_pushlstring(L, wb->data, wb->ptr);
    } else {
      size_t total = tail != nullptr ? wbuf_total(wb, wb->len, wbuf_total(wb, 1, taillen)) : wb->len;
      luaL_Buffer area;
      char *a = luaL_buffinitsize(L, &area, total);
      if (wb->current == nullptr) {
        memcpy(a, wb->data, wb->ptr);
      } else {  // the blocks from the last to the first
        char *w = a + wb->len;
        size_t used = wb->ptr;
        for (wbuf_block *b = wb->current; b != nullptr; b = b->prev) {
          w -= used;
          memcpy(w, wbuf_bytes(b), used);
          used = b->prev != nullptr ? b->prev->used : 0;
        }
      }
      if (tail != nullptr) {
        a[wb->len] = wb->sep[0];
        memcpy(a + wb->len + 1, tail, taillen);
      }
      luaL_pushresultsize(&area, total);
    }
  }
  lua_replace(L, wb->anchor);
  lua_settop(L, wb->anchor);
}

#endif
