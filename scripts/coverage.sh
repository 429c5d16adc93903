#!/bin/sh
# Line and branch coverage of lualib-src/ by the whole suite.
#
# Builds the module with gcov instrumentation into build/coverage/, once per
# variant: Lua 5.3 and 5.4, each with and without STRH_PORTABLE (so that both
# the vector and the plain-word code count).  Under each variant it runs the
# busted suites; the Lua 5.3 variants' objects are also linked into the
# fault-injection host and the threads host (without sanitizers), which add
# their counts to the same data files.  Then gcov reads every variant, and
# scripts/coverage.lua merges the counts per source line and prints line and
# branch coverage per file and every executable line that nothing reached.
set -eu
cd "$(dirname "$0")/.."

CXX=${CXX:-g++}
OUT=build/coverage
SRC=lualib-src/lua-strh.cpp
JOBS=${COVERAGE_JOBS:-4}
VERSIONS=${LUA_VERSIONS:-5.3 5.4}
# -O0 keeps one line's code in one place; atomic counters keep the threads host's counts exact.
COV="--coverage -O0 -g -fprofile-update=atomic"
FLAGS="-std=c++17 -Wall -Wextra -fno-exceptions -fno-rtti"
HOSTFLAGS="-std=c++17 -O1 -g -Wall -Wextra"

rm -rf "$OUT"
mkdir -p "$OUT"

# Build one variant: the instrumented object and the module linked from it.
build() {  # build DIR LUAVERSION EXTRA-FLAGS
  dir=$OUT/$1
  mkdir -p "$dir"
  $CXX $FLAGS $COV -fPIC -fvisibility=hidden $3 $(pkg-config --cflags "lua$2") \
    -c "$SRC" -o "$dir/lua-strh.o"
  $CXX $COV -shared -Wl,--version-script=lualib-src/strh.map -o "$dir/strh.so" "$dir/lua-strh.o"
}

# Link the fault and threads hosts (Lua 5.3) from a variant's object.
hosts() {  # hosts DIR
  dir=$OUT/$1
  cflags=$(pkg-config --cflags lua5.3)
  libs=$(pkg-config --libs lua5.3)
  $CXX $HOSTFLAGS $cflags -o "$dir/fault" test/fault/fault.cpp "$dir/lua-strh.o" $COV $libs
  $CXX $HOSTFLAGS $cflags -o "$dir/threads" test/threads/threads.cpp "$dir/lua-strh.o" $COV $libs -lpthread
}

VARIANTS=""
echo "== coverage: building"
for V in $VERSIONS; do
  for P in default portable; do
    name=$V-$P
    flags=$([ $P = portable ] && echo -DSTRH_PORTABLE || true)
    VARIANTS="$VARIANTS $name"
    (build "$name" "$V" "$flags" && { [ "$V" != 5.3 ] || hosts "$name"; }) &
    # At most $JOBS builds at once.
    while [ "$(jobs -p | wc -l)" -ge "$JOBS" ]; do sleep 0.2; done
  done
done
wait
for name in $VARIANTS; do
  [ -f "$OUT/$name/strh.so" ] || { echo "coverage: the $name build failed" >&2; exit 1; }
done

LOG=$OUT/run.log
: >"$LOG"
for name in $VARIANTS; do
  V=${name%%-*}
  echo "== coverage: busted (lua$V, $name)"
  "lua$V" /usr/bin/busted --cpath="$OUT/$name/?.so" -o TAP >>"$LOG" 2>&1 ||
    { tail -n 40 "$LOG"; echo "coverage: the suites failed under $name" >&2; exit 1; }
  tail -n 1 "$LOG"
  # the default builds again at each lower vector level (the counts add up)
  case $name in *-default)
    for L in portable sse2 avx2; do
      echo "== coverage: busted (lua$V, $name, STRH_SIMD=$L)"
      STRH_SIMD=$L STRH_CALLS=500 "lua$V" /usr/bin/busted --cpath="$OUT/$name/?.so" -o TAP >>"$LOG" 2>&1 ||
        { tail -n 40 "$LOG"; echo "coverage: the suites failed under $name at $L" >&2; exit 1; }
      tail -n 1 "$LOG"
    done ;;
  esac
  if [ -x "$OUT/$name/fault" ]; then
    echo "== coverage: fault host ($name)"
    "$OUT/$name/fault" >>"$LOG" 2>&1 || { tail -n 20 "$LOG"; exit 1; }
    tail -n 1 "$LOG"
    echo "== coverage: threads host ($name, 1 second)"
    "$OUT/$name/threads" 1 >>"$LOG" 2>&1 || { tail -n 20 "$LOG"; exit 1; }
    tail -n 1 "$LOG"
  fi
done

# gcov's report of each variant, on standard output, for the relative (own) sources only.
for name in $VARIANTS; do
  gcov -b -c -r -t -o "$OUT/$name" "$SRC" >"$OUT/$name.gcov" 2>"$OUT/$name.gcov.err" ||
    { cat "$OUT/$name.gcov.err" >&2; exit 1; }
done

echo "== coverage: lualib-src/, the counts of all variants ($(echo $VARIANTS)) merged"
lua5.3 scripts/coverage.lua $(for name in $VARIANTS; do echo "$OUT/$name.gcov"; done)
