#!/bin/sh
# Build the libFuzzer target (ASan + UBSan) and fuzz the module for a while.
#
#   sh test/fuzz/run.sh [seconds]        default: 60
#
# The objects and the binary go to build/fuzz/<variant>-<Lua version>/; the log,
# the artifacts of a failure and the working corpus, a fresh copy of
# test/fuzz/corpus (so that the corpus in the tree does not grow), to that
# folder too, or with STRH_SIMD set to build/fuzz/<variant>-<Lua version>-<STRH_SIMD>/.  The inputs
# are decoded and checked in Lua (test/fuzz/input.lua); the mutations use the
# dictionary test/fuzz/strh.dict.  Prints the executions and the coverage
# reached; exits non-zero when the fuzzer finds a failure.
#
# Environment:
#   FUZZ_CXX       the compiler (default clang++-14)
#   FUZZ_LUA       the Lua version linked in, 5.3 or 5.4 (default 5.3)
#   FUZZ_PORTABLE  1: the module built with -DSTRH_PORTABLE (no builtins, no SSE2)
#   FUZZ_JOBS      parallel fuzzing processes, 1 to 4 (default 1)
#   FUZZ_FLAGS     further libFuzzer flags
#   FUZZ_BUILD_ONLY=1  build, print the binary's path, and stop
#   FUZZ_PREBUILT=1    no build: fuzz with the binary that FUZZ_BUILD_ONLY=1 built
#                      (so that runs at several levels at once share one build)
# To replay one input:
#   STRH_FUZZ_VERBOSE=1 build/fuzz/sse2-5.3/fuzz_strh FILE
set -eu
cd "$(dirname "$0")/../.."
ROOT=$(pwd)

TIME=${1:-60}
CXX=${FUZZ_CXX:-clang++-14}
LUAV=${FUZZ_LUA:-5.3}
JOBS=${FUZZ_JOBS:-1}
case $TIME in '' | *[!0-9]*) echo "run.sh: the time must be a number of seconds" >&2; exit 2 ;; esac
case $JOBS in 1 | 2 | 3 | 4) ;; *) echo "run.sh: FUZZ_JOBS must be 1 to 4" >&2; exit 2 ;; esac
case $LUAV in 5.3 | 5.4) ;; *) echo "run.sh: FUZZ_LUA must be 5.3 or 5.4" >&2; exit 2 ;; esac
VARIANT=sse2
DEFS=""
if [ "${FUZZ_PORTABLE:-0}" = 1 ]; then VARIANT=portable; DEFS=-DSTRH_PORTABLE; fi
BIN=build/fuzz/$VARIANT-$LUAV
OUT=$BIN${STRH_SIMD:+-$STRH_SIMD}  # one folder a level, so that runs at several levels can go at once

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "run.sh: $CXX not found; install the Debian packages clang-14 and libfuzzer-14-dev" >&2
  exit 2
fi
LUA_INC=$(pkg-config --variable=includedir "lua$LUAV" 2>/dev/null || echo /usr/include)/lua$LUAV
LUA_LIBDIR=$(pkg-config --variable=libdir "lua$LUAV" 2>/dev/null || echo /usr/lib/x86_64-linux-gnu)
LUA_A=$LUA_LIBDIR/liblua$LUAV.a
if [ ! -f "$LUA_INC/lua.h" ] || [ ! -f "$LUA_A" ]; then
  echo "run.sh: Lua $LUAV headers or $LUA_A missing; install the Debian package liblua$LUAV-dev" >&2
  exit 2
fi

mkdir -p "$BIN" "$OUT"
COMMON="-std=c++17 -O1 -g -fno-omit-frame-pointer -fno-exceptions -fno-rtti -I$LUA_INC"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
if [ "${FUZZ_PREBUILT:-0}" != 1 ]; then
  echo "== building $BIN/fuzz_strh (Lua $LUAV, $VARIANT)"
  # Only the module carries the coverage instrumentation, so cov counts its edges.
  # shellcheck disable=SC2086
  $CXX $COMMON $DEFS $SAN -fsanitize=fuzzer-no-link -c lualib-src/lua-strh.cpp -o "$BIN/lua-strh.o"
  $CXX $COMMON $SAN -Wall -Wextra -c test/fuzz/fuzz_strh.cpp -o "$BIN/fuzz_strh.o"
  $CXX $SAN -fsanitize=fuzzer "$BIN/fuzz_strh.o" "$BIN/lua-strh.o" "$LUA_A" -lm -ldl -o "$BIN/fuzz_strh"
elif [ ! -x "$BIN/fuzz_strh" ]; then
  echo "run.sh: FUZZ_PREBUILT=1, but $BIN/fuzz_strh is not built (FUZZ_BUILD_ONLY=1 builds it)" >&2
  exit 2
fi
if [ "${FUZZ_BUILD_ONLY:-0}" = 1 ]; then echo "$BIN/fuzz_strh"; exit 0; fi

rm -rf "$OUT/corpus" "$OUT/artifacts"
mkdir -p "$OUT/corpus" "$OUT/artifacts"
cp test/fuzz/corpus/* "$OUT/corpus/"

PAR=""
[ "$JOBS" -gt 1 ] && PAR="-fork=$JOBS"
echo "== fuzzing for $TIME s ($JOBS process(es)); log in $OUT/fuzz.log"
rc=0
# shellcheck disable=SC2086
STRH_ROOT=$ROOT "$BIN/fuzz_strh" -max_total_time="$TIME" -timeout=30 -rss_limit_mb=2048 -max_len=4096 \
  -dict=test/fuzz/strh.dict -print_final_stats=1 -detect_leaks=0 \
  -artifact_prefix="$OUT/artifacts/" $PAR ${FUZZ_FLAGS:-} \
  "$OUT/corpus" >"$OUT/fuzz.log" 2>&1 || rc=$?

EDGES=$(sed -n 's/.*Loaded 1 modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' "$OUT/fuzz.log" | head -n 1)
LAST=$(grep -E '^#[0-9]+' "$OUT/fuzz.log" | grep 'cov:' | tail -n 1 || true)
EXECS=$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/fuzz.log" | tail -n 1)
[ -n "$EXECS" ] || EXECS=$(echo "$LAST" | sed -n 's/^#\([0-9]*\).*/\1/p')
COV=$(echo "$LAST" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
CORP=$(echo "$LAST" | sed -n 's/.*corp: \([0-9]*\).*/\1/p')
echo "fuzz: ${EXECS:-?} inputs checked; cov ${COV:-?} of ${EDGES:-?} module edges; corpus ${CORP:-?} inputs"

if [ "$rc" -ne 0 ] || grep -q -E '==ERROR|strh fuzz: check failed|SUMMARY: ' "$OUT/fuzz.log"; then
  echo "== FAILURE (libFuzzer exit status $rc); the end of the log:"
  tail -n 40 "$OUT/fuzz.log"
  for f in "$OUT"/artifacts/*; do
    [ -f "$f" ] || continue
    echo "== reproducer $f ($(wc -c <"$f") bytes)"
  done
  [ "$rc" -ne 0 ] || rc=1
  exit "$rc"
fi
echo "== no failure"
