#!/bin/sh
# Fault-injection test: builds the host test/fault/fault.cpp with
# AddressSanitizer (LeakSanitizer included) and UndefinedBehaviorSanitizer
# into build/fault/<version>/, the module source compiled in, and runs its
# driver test/fault/fault.lua, for each Lua version given (default 5.3 5.4).
# The host sees every allocation of a call through its lua_Alloc; this
# script first checks that the module calls no C heap function of its own,
# which the host could not see.  STRH_FAULT_ONLY=text runs only the cases
# whose name holds the text; FAULT_LEVELS="portable sse2 ..." runs the host
# once at each of these vector levels (STRH_SIMD) in turn, and by default it
# runs once, with STRH_SIMD as it is.  Exits non-zero on any failure.
#   sh test/fault/run.sh [LUA_VERSION ...]
set -eu
cd "$(dirname "$0")/../.."
STRH_ROOT=$(pwd)
export STRH_ROOT
CXX=${CXX:-g++}
SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
FLAGS="-std=c++17 -O1 -g $SAN"
[ $# -gt 0 ] || set -- 5.3 5.4

status=0
for V in "$@"; do
  OUT=build/fault/$V
  mkdir -p "$OUT"
  CFLAGS=$(pkg-config --cflags "lua$V")
  echo "== fault (Lua $V): building with $CXX ($SAN)"
  $CXX $FLAGS -fno-exceptions -fno-rtti $CFLAGS -c lualib-src/lua-strh.cpp -o "$OUT/strh.o"
  heap=$(nm -u "$OUT/strh.o" | awk '{print $2}' |
    grep -E '^(malloc|calloc|realloc|free|strdup|strndup|aligned_alloc|posix_memalign|memalign|valloc|pvalloc|reallocarray|_Zn[wa].*|_Zd[la].*)$' || true)
  if [ -n "$heap" ]; then
    echo "fault: the module calls C heap functions, which the host cannot refuse: $heap" >&2
    exit 1
  fi
  $CXX $FLAGS -Wall -Wextra $CFLAGS -c test/fault/fault.cpp -o "$OUT/fault.o"
  $CXX $FLAGS -o "$OUT/fault" "$OUT/fault.o" "$OUT/strh.o" $(pkg-config --libs "lua$V")
  for level in ${FAULT_LEVELS:--}; do
    [ "$level" = - ] || export STRH_SIMD="$level"
    echo "== fault (Lua $V): running${STRH_SIMD:+ at STRH_SIMD=$STRH_SIMD}"
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:exitcode=23} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
      "$OUT/fault" "${STRH_FAULT_ONLY:-}" || status=1
  done
done
exit $status
