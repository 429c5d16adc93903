/* Guard-page host for strh: a Lua interpreter whose blocks each end right
 * before an inaccessible page.
 *
 *   guard SCRIPT [ARGS...]     runs SCRIPT as `lua SCRIPT ARGS...` would
 *
 * The allocator gives each block a slot of its own: the block's size rounded
 * up to whole pages, then one inaccessible page, and places the block so that
 * it ends exactly where that page begins.  A Lua string is its header, its
 * bytes and a terminating NUL, in that order, at the end of its block, so the
 * byte after the NUL is the first byte of the guard page: a read of one byte
 * past any string (or a write past any userdata, such as the module's write
 * buffer blocks) raises SIGSEGV.  The handler names the address and how far
 * into its page it lies, then lets the signal kill the process, so the run
 * fails.
 *
 * Blocks start wherever their size puts them, so a block of odd size starts
 * at an odd address.  Lua's objects are read and written with plain loads
 * and stores, which x86-64 performs at any address; the aligned vector
 * moves (movdqa, movaps) in Debian's liblua5.3/5.4 and in strh.so touch only
 * the C stack and constants (objdump -d shows no other memory operand), so
 * no instruction there needs a block's start aligned.  A read that stays
 * within one aligned 16- or 64-byte chunk never crosses a page boundary, so
 * an aligned over-read (the kind that glibc's strchr makes on purpose) is
 * not seen here; every read that crosses a block's end is.
 *
 * Guard pages, two ways:
 *  - guard regions (Linux 6.13 and later): madvise(MADV_GUARD_INSTALL)
 *    makes a page of one large mapping inaccessible without splitting it,
 *    so every block Lua allocates is guarded and the number of mappings
 *    does not grow;
 *  - otherwise (or with GUARD_MPROTECT=1) mprotect: each live block then
 *    holds two mappings (data and guard), and the kernel allows a process
 *    some 65530 (vm.max_map_count), too few for busted's every block.  Only
 *    strings and userdata are guarded (the kind of a new object is what Lua
 *    passes as osize), the rest comes from malloc, and the collector runs
 *    more often.  GUARD_ALL=1 guards every block in this way too, for a
 *    machine whose vm.max_map_count has been raised (to 262144, say).
 * When no guarded slot can be had, the allocator fails, Lua collects and
 * retries, and if that fails too the script gets "not enough memory".
 *
 * Freed slots are kept by size and reused; their pages are given back to
 * the system (and lose their contents) when the block is freed.  At exit
 * (busted ends with os.exit) the host prints its counts to stderr;
 * GUARD_QUIET=1 leaves them out.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102 /* Linux 6.13; older headers lack it */
#endif

/* Address space reserved for guarded blocks; it costs nothing until used. */
#define GUARD_SPACE ((size_t)1 << 40)
/* Slots of up to this many data pages are reused once freed. */
#define GUARD_CLASSES 64
/* The collector's pause when mprotect makes the guards, percent: a cycle
 * starts when the heap reaches this much of its size after the last one. */
#define GUARD_PAUSE 150

/* Freed slots of one size, ready for reuse. */
struct guard_slots {
  char **slot;
  size_t n, cap;
};

/* The guarded space and the host's counts, printed at exit. */
struct guard_heap {
  size_t page;      /* the page size */
  char *base;       /* the reserved space */
  char *top;        /* the first byte never used */
  struct guard_slots freed[GUARD_CLASSES + 1]; /* by data pages */
  int regions;      /* guard pages by madvise, not mprotect */
  int all;          /* every block guarded, not only strings and userdata */
  size_t blocks;    /* guarded blocks placed so far */
  size_t live;      /* guarded blocks placed now */
  size_t peak;      /* most guarded blocks at once */
  size_t refused;   /* guarded blocks refused for want of a slot or mapping */
  size_t others;    /* blocks from malloc so far */
  size_t bytes;     /* bytes held by Lua now */
  size_t peakbytes; /* most bytes held at once */
};
static struct guard_heap heap;
/* The running state, for the fault handler's report of where Lua was. */
static lua_State *guard_state;

/* Stop the host when a system call that must not fail does. */
static void guard_die(const char *what) {
  fprintf(stderr, "guard: %s failed: %s\n", what, strerror(errno));
  abort();
}

/* Whether the environment variable name is set to "1". */
static int guard_flag(const char *name) {
  const char *v = getenv(name);
  return v != NULL && strcmp(v, "1") == 0;
}

/* The data pages, as a count, that hold n bytes. */
static size_t guard_pages(size_t n) {
  return (n + heap.page - 1) / heap.page;
}

/* Map len bytes at p afresh, with no contents, accessible or not. */
static int guard_remap(char *p, size_t len, int prot) {
  return mmap(p, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) ==
                 MAP_FAILED
             ? -1
             : 0;
}

/* Reserve the guarded space and choose how guard pages are made.  Guard
 * regions need the space mapped accessible up front, which a kernel that
 * never overcommits (vm.overcommit_memory=2) refuses; mprotect starts from
 * an inaccessible space, which costs no commit. */
static void guard_reserve(void) {
  heap.page = (size_t)sysconf(_SC_PAGESIZE);
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  heap.base = guard_flag("GUARD_MPROTECT") ? MAP_FAILED
                                           : mmap(NULL, GUARD_SPACE, PROT_READ | PROT_WRITE, flags, -1, 0);
  heap.regions = heap.base != MAP_FAILED && madvise(heap.base, heap.page, MADV_GUARD_INSTALL) == 0;
  if (heap.base != MAP_FAILED && !heap.regions)
    munmap(heap.base, GUARD_SPACE);
  if (!heap.regions)
    heap.base = mmap(NULL, GUARD_SPACE, PROT_NONE, flags, -1, 0);
  if (heap.base == MAP_FAILED)
    guard_die("reserving the guarded space");
  heap.top = heap.base;
  heap.all = heap.regions || guard_flag("GUARD_ALL");
}

/* Whether p lies in the guarded space. */
static int guard_owns(const void *p) {
  return (const char *)p >= heap.base && (const char *)p < heap.base + GUARD_SPACE;
}

/* Keep the slot of k data pages at slot, unused, for reuse. */
static void guard_unslot(char *slot, size_t k) {
  if (k > GUARD_CLASSES)
    return; /* a large slot's address space is not reused */
  struct guard_slots *f = &heap.freed[k];
  if (f->n == f->cap) {
    size_t cap = f->cap != 0 ? 2 * f->cap : 256;
    char **grown = realloc(f->slot, cap * sizeof *grown);
    if (grown == NULL)
      return; /* the slot's address space is not reused */
    f->slot = grown;
    f->cap = cap;
  }
  f->slot[f->n++] = slot;
}

/* A slot of k data pages and the inaccessible page after them, or NULL.
 * A new slot's guard page is made here (guard regions) and stays. */
static char *guard_slot(size_t k) {
  struct guard_slots *f = k <= GUARD_CLASSES ? &heap.freed[k] : NULL;
  if (f != NULL && f->n > 0)
    return f->slot[--f->n];
  if (k > GUARD_SPACE / heap.page - 2 ||
      (size_t)(heap.base + GUARD_SPACE - heap.top) / heap.page < k + 2)
    return NULL;
  if (heap.top == heap.base)
    heap.top += heap.page; /* the space's first page is a guard page already */
  char *slot = heap.top;
  if (heap.regions && madvise(slot + k * heap.page, heap.page, MADV_GUARD_INSTALL) != 0)
    return NULL;
  heap.top += (k + 1) * heap.page;
  return slot;
}

/* A new guarded block of n bytes (n > 0): it ends where its slot's last,
 * inaccessible page begins.  NULL when no slot can be had. */
static void *guard_place(size_t n) {
  size_t k = guard_pages(n);
  char *slot = guard_slot(k);
  if (slot == NULL) {
    heap.refused++;
    return NULL;
  }
  if (!heap.regions && mprotect(slot, k * heap.page, PROT_READ | PROT_WRITE) != 0) {
    guard_unslot(slot, k); /* no mapping to be had now; Lua collects and retries */
    heap.refused++;
    return NULL;
  }
  heap.blocks++;
  if (++heap.live > heap.peak)
    heap.peak = heap.live;
  return slot + k * heap.page - n;
}

/* Give back the k pages at p: they lose their contents, and become
 * inaccessible unless guard regions make the guards. */
static void guard_discard(char *p, size_t k) {
  int rc = heap.regions ? madvise(p, k * heap.page, MADV_DONTNEED)
                        : guard_remap(p, k * heap.page, PROT_NONE);
  if (rc != 0)
    guard_die("giving back pages");
}

/* Free the guarded block of n bytes at p and keep its slot for reuse. */
static void guard_release(void *p, size_t n) {
  char *guard = (char *)p + n;
  if ((size_t)(guard - heap.base) % heap.page != 0) {
    fprintf(stderr, "guard: block %p of %zu bytes does not end at a page\n", p, n);
    abort();
  }
  size_t k = guard_pages(n);
  char *slot = guard - k * heap.page;
  guard_discard(slot, k);
  heap.live--;
  guard_unslot(slot, k);
}

/* Whether a new object of this kind (lua_Alloc's osize for a NULL block) is guarded. */
static int guard_wanted(size_t kind) {
  return heap.all || kind == LUA_TSTRING || kind == LUA_TUSERDATA;
}

/* Resize the block of o bytes at p to n bytes (both > 0); a guarded block
 * stays guarded.  One that keeps or drops pages slides to end at the same
 * inaccessible page, which never fails, as Lua expects of a shrink; the
 * pages it drops are given back and not reused. */
static void *guard_resize(void *p, size_t o, size_t n) {
  if (!guard_owns(p)) {
    heap.others++;
    return realloc(p, n);
  }
  size_t had = guard_pages(o), need = guard_pages(n);
  if (need <= had) {
    char *guard = (char *)p + o;
    char *q = guard - n;
    memmove(q, p, o < n ? o : n);
    if (need < had)
      guard_discard(guard - had * heap.page, had - need);
    return q;
  }
  void *q = guard_place(n);
  if (q == NULL)
    return NULL;
  memcpy(q, p, o);
  guard_release(p, o);
  return q;
}

/* The lua_Alloc of the host. */
static void *guard_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  (void)ud;
  void *q = NULL;
  size_t kind = osize;
  if (ptr == NULL)
    osize = 0; /* osize told the kind of object, not a size */
  if (nsize == 0) {
    if (ptr != NULL && guard_owns(ptr))
      guard_release(ptr, osize);
    else
      free(ptr);
  } else if (ptr == NULL) {
    if (guard_wanted(kind)) {
      q = guard_place(nsize);
    } else {
      heap.others++;
      q = malloc(nsize);
    }
  } else {
    q = guard_resize(ptr, osize, nsize);
  }
  if (nsize == 0 || q != NULL) {
    heap.bytes = heap.bytes - osize + nsize;
    if (heap.bytes > heap.peakbytes)
      heap.peakbytes = heap.bytes;
  }
  return q;
}

/* Write the text s to stderr from the signal handler. */
static void guard_say(const char *s) {
  ssize_t r = write(2, s, strlen(s));
  (void)r;
}

/* Write v in hexadecimal to stderr from the signal handler. */
static void guard_sayhex(size_t v) {
  char text[2 + 2 * sizeof v + 1];
  char *p = text + sizeof text - 1;
  *p = '\0';
  do {
    *--p = "0123456789abcdef"[v % 16];
    v /= 16;
  } while (v != 0);
  *--p = 'x';
  *--p = '0';
  guard_say(p);
}

/* Write the Lua lines being run to stderr from the signal handler: lua_getinfo
 * with "Sl" only reads the call chain and allocates nothing. */
static void guard_where(void) {
  lua_Debug ar;
  for (int level = 0; level < 12 && guard_state != NULL && lua_getstack(guard_state, level, &ar); level++) {
    if (!lua_getinfo(guard_state, "Sl", &ar) || ar.currentline <= 0)
      continue;
    guard_say("guard:   at ");
    guard_say(ar.short_src);
    guard_say(":");
    char line[24];
    char *p = line + sizeof line - 1;
    *p = '\0';
    for (int n = ar.currentline; n != 0; n /= 10)
      *--p = (char)('0' + n % 10);
    guard_say(p);
    guard_say("\n");
  }
}

/* SIGSEGV: report the address, then die of the signal (the default action,
 * restored by SA_RESETHAND, runs when the faulting access is retried). */
static void guard_fault(int sig, siginfo_t *info, void *context) {
  (void)sig;
  (void)context;
  size_t addr = (size_t)info->si_addr;
  size_t into = addr % heap.page;
  guard_say("guard: SIGSEGV: access at ");
  guard_sayhex(addr);
  guard_say(", byte ");
  guard_sayhex(into);
  guard_say(" of its page");
  if (!guard_owns(info->si_addr))
    guard_say(", outside the guarded space (no guard page: some other fault)");
  else if (into == 0)
    guard_say(": the byte right after a block's end (one past a string's NUL)");
  guard_say("\n");
  guard_where();
}

/* Report faults, on a stack of their own (the Lua C stack may be what ran out). */
static void guard_catch(void) {
  static char altstack[64 * 1024];
  stack_t ss;
  ss.ss_sp = altstack;
  ss.ss_size = sizeof altstack;
  ss.ss_flags = 0;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = guard_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  if (sigaltstack(&ss, NULL) != 0 || sigaction(SIGSEGV, &sa, NULL) != 0)
    guard_die("sigaction");
}

/* Print the counts at exit. */
static void guard_report(void) {
  if (getenv("GUARD_QUIET") != NULL)
    return;
  fprintf(stderr,
          "guard: %s: %zu blocks guarded (peak %zu at once, %zu refused), %zu others from "
          "malloc, peak %zu KiB held by Lua\n",
          heap.regions ? "guard regions" : "mprotect", heap.blocks, heap.peak, heap.refused,
          heap.others, heap.peakbytes / 1024);
}

/* Add a traceback to an error message. */
static int guard_traceback(lua_State *L) {
  const char *msg = lua_tostring(L, 1);
  luaL_traceback(L, L, msg != NULL ? msg : "(error object is not a string)", 1);
  return 1;
}

/* Load the script and run it with its arguments, as the lua command does. */
static int guard_main(lua_State *L) {
  int argc = (int)lua_tointeger(L, 1);
  char **argv = (char **)lua_touserdata(L, 2);
  luaL_openlibs(L);
  lua_createtable(L, argc - 2, 2);
  for (int i = 0; i < argc; i++) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - 1);
  }
  lua_setglobal(L, "arg");
  lua_pushcfunction(L, guard_traceback);
  if (luaL_loadfile(L, argv[1]) != LUA_OK)
    return lua_error(L);
  for (int i = 2; i < argc; i++)
    lua_pushstring(L, argv[i]);
  if (lua_pcall(L, argc - 2, 0, 3) != LUA_OK)
    return lua_error(L);
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SCRIPT [ARGS...]\n", argv[0]);
    return 2;
  }
  guard_reserve();
  setvbuf(stdout, NULL, _IOLBF, 0); /* what a script printed is out before a fault */
  guard_catch();
  atexit(guard_report);
  lua_State *L = lua_newstate(guard_alloc, NULL);
  if (L == NULL) {
    fprintf(stderr, "guard: cannot create the Lua state\n");
    return 1;
  }
  guard_state = L;
  /* With mprotect, each live guarded block holds two mappings of the
   * kernel's limited number: collect when the heap has grown by half, not
   * doubled, so that dead strings are freed promptly. */
  if (!heap.regions)
    lua_gc(L, LUA_GCSETPAUSE, GUARD_PAUSE);
  lua_pushcfunction(L, guard_main);
  lua_pushinteger(L, argc);
  lua_pushlightuserdata(L, argv);
  int rc = lua_pcall(L, 2, 0, 0);
  if (rc != LUA_OK) {
    const char *msg = lua_tostring(L, -1);
    fprintf(stderr, "guard: %s\n", msg != NULL ? msg : "(error object is not a string)");
  }
  guard_state = NULL;
  lua_close(L);
  if (heap.live != 0) {
    fprintf(stderr, "guard: %zu blocks still mapped after lua_close\n", heap.live);
    return 1;
  }
  return rc == LUA_OK ? 0 : 1;
}
