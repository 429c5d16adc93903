// strh: read and rewrite integer maps kept as record strings.
//
// A record string is a list of fields joined by a one-byte separator:
// single-key records "k=v", double-key records "k1=k2=v", plain fields,
// or number maps whose keys and values may carry a fraction.  Every
// function scans its input once from left to right.  Key and value texts
// are converted by the host's own numeral rules; a plain decimal integer
// is read directly, since the host would read it the same way.
//
// This file holds the registration alone: each vector level's table of
// the seven functions and luaopen_strh, which picks one.  The components,
// each a header that says what it owns:
//   port.h       compiler and machine differences, the export macro, which
//                vector levels the build has
//   simd.h       the vector levels: a window's byte masks at each, the
//                level's code (simd_code), and the CPU's best (simd_detect)
//   numeral.h    plain decimals, short fractions and record texts, in place
//   window.h     64-byte windows: byte classes and plain records, at once
//   wbuf.h       the rewriters' write buffer
//   host.h       arguments, the conversions by the host, fixed messages
//   readers.h    the record reader; getv, getvdk, value, toarray, tonummap
//   rewriters.h  the table of changes; modify and moddk

extern "C" {
#include <lua.h>
#include <lauxlib.h>
}

#include <stdlib.h>

#include "port.h"
#include "readers.h"
#include "rewriters.h"
#include "simd.h"

namespace {

constexpr const char *STRH_VERSION = "strh 1.1.0";

// The module's table with the seven functions of level V and the
// module's version, as luaL_newlib makes it: each function a plain C
// function with no upvalue, the level's own instantiation, compiled for
// the level's instruction set (simd_code).  Stack: the new table on top.
template <class V>
int strh_open(lua_State *L) {
  const luaL_Reg l[] = {
      {"modify", simd_code<V, lmodify<V>>::fn},
      {"moddk", simd_code<V, lmoddk<V>>::fn},
      {"getv", simd_code<V, lgetv<V>>::fn},
      {"getvdk", simd_code<V, lgetvdk<V>>::fn},
      {"toarray", simd_code<V, ltoarray<V>>::fn},
      {"tonummap", simd_code<V, ltonummap<V>>::fn},
      {"value", simd_code<V, lvalue<V>>::fn},
      {nullptr, nullptr},
  };
  luaL_checkversion_(L, LUA_VERSION_NUM, LUAL_NUMSIZES);
  lua_createtable(L, 0, static_cast<int>(sizeof l / sizeof l[0]));
  luaL_setfuncs(L, l, 0);
  lua_pushstring(L, STRH_VERSION);
  lua_setfield(L, -2, "_VERSION");
  return 1;
}

}  // namespace

// require "strh": check the host's version and number sizes, return the
// functions and the module's version.  The functions are those of one
// vector level of simd.h, chosen here once: the best that the CPU and the
// operating system allow, or a lower one named by the environment
// variable STRH_SIMD (portable, sse2, avx2 or avx512; on 64-bit ARM
// portable or neon; a name that is unknown or above the best gives the
// best).
STRH_EXPORT int luaopen_strh(lua_State *L) {
  switch (simd_choose(getenv("STRH_SIMD"), simd_detect())) {
#if defined(STRH_HAVE_SSE2)
    case SIMD_SSE2:
      return strh_open<simd_sse2>(L);
#endif
#if defined(STRH_HAVE_NEON)
    case SIMD_NEON:
      return strh_open<simd_neon>(L);
#endif
#if defined(STRH_HAVE_AVX)
    case SIMD_AVX2:
      return strh_open<simd_avx2>(L);
    case SIMD_AVX512:
      return strh_open<simd_avx512>(L);
#endif
    default:
      return strh_open<simd_portable>(L);
  }
}
