#!/bin/sh
# Build the libFuzzer target (ASan + UBSan) and fuzz the module for a while.
#
#   sh test/fuzz/run.sh [seconds]        default: 60
#
# Everything goes to build/fuzz/: the objects, the binary, the log, the
# artifacts of a failure, and the working corpus, a fresh copy of
# test/fuzz/corpus, so that the corpus in the tree does not grow.
# Prints the executions and the coverage reached (cov: edges of the module,
# ft: features); exits non-zero when the fuzzer finds a failure.
#
# Environment:
#   FUZZ_CXX    the compiler (default clang++-14)
#   FUZZ_JOBS   parallel fuzzing processes, 1 to 4 (default 1)
#   FUZZ_FLAGS  further libFuzzer flags; -detect_leaks=1 brings back the
#               leak check after each new input (it names the leaking input,
#               but costs most of the speed: the Lua state's whole heap is
#               scanned each time); by default LeakSanitizer checks once, at
#               exit, and any leak still fails the run
#   FUZZ_SRC    the module source to fuzz (default lualib-src/lua-strh.cpp)
#   FUZZ_COVERAGE=1  afterwards, replay the corpus reached on a build with
#               source-based coverage and print the module's line and branch
#               coverage (needs llvm-profdata-14 and llvm-cov-14)
# The harness itself reads STRH_FUZZ_VERBOSE and STRH_FUZZ_FAULTS (see
# test/fuzz/fuzz_strh.cpp).  To replay one input:
#   build/fuzz/fuzz_strh FILE        (STRH_FUZZ_VERBOSE=1 shows the calls)
set -eu
cd "$(dirname "$0")/../.."

TIME=${1:-60}
CXX=${FUZZ_CXX:-clang++-14}
JOBS=${FUZZ_JOBS:-1}
OUT=build/fuzz
SRC=${FUZZ_SRC:-lualib-src/lua-strh.cpp}
HARNESS=test/fuzz/fuzz_strh.cpp

case $TIME in '' | *[!0-9]*) echo "run.sh: the time must be a number of seconds" >&2; exit 2 ;; esac
case $JOBS in 1 | 2 | 3 | 4) ;; *) echo "run.sh: FUZZ_JOBS must be 1 to 4" >&2; exit 2 ;; esac

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "run.sh: $CXX not found; install the Debian packages clang-14 and libfuzzer-14-dev" >&2
  exit 2
fi
LUA_INC=$(pkg-config --variable=includedir lua5.3 2>/dev/null || echo /usr/include)/lua5.3
LUA_LIBDIR=$(pkg-config --variable=libdir lua5.3 2>/dev/null || echo /usr/lib/x86_64-linux-gnu)
LUA_A=$LUA_LIBDIR/liblua5.3.a
if [ ! -f "$LUA_INC/lua.h" ] || [ ! -f "$LUA_A" ]; then
  echo "run.sh: Lua 5.3 headers or $LUA_A missing; install the Debian package liblua5.3-dev" >&2
  exit 2
fi

mkdir -p "$OUT"
COMMON="-std=c++17 -O1 -g -fno-omit-frame-pointer -fno-exceptions -fno-rtti -I$LUA_INC"
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
echo "== building $OUT/fuzz_strh"
# Only the module carries the coverage instrumentation, so cov counts its edges.
$CXX $COMMON $SAN -fsanitize=fuzzer-no-link -c "$SRC" -o "$OUT/lua-strh.o"
$CXX $COMMON $SAN -Wall -Wextra -c "$HARNESS" -o "$OUT/fuzz_strh.o"
$CXX $SAN -fsanitize=fuzzer "$OUT/fuzz_strh.o" "$OUT/lua-strh.o" "$LUA_A" -lm -ldl -o "$OUT/fuzz_strh"

rm -rf "$OUT/corpus" "$OUT/artifacts"
mkdir -p "$OUT/corpus" "$OUT/artifacts"
cp test/fuzz/corpus/* "$OUT/corpus/"

PAR=""
[ "$JOBS" -gt 1 ] && PAR="-fork=$JOBS"
echo "== fuzzing for $TIME s ($JOBS process(es)); log in $OUT/fuzz.log"
rc=0
# shellcheck disable=SC2086
"$OUT/fuzz_strh" -max_total_time="$TIME" -timeout=30 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -entropic_scale_per_exec_time=1 -detect_leaks=0 \
  -artifact_prefix="$OUT/artifacts/" $PAR ${FUZZ_FLAGS:-} \
  "$OUT/corpus" >"$OUT/fuzz.log" 2>&1 || rc=$?

EDGES=$(sed -n 's/.*Loaded 1 modules *(\([0-9]*\) inline 8-bit counters).*/\1/p' "$OUT/fuzz.log" | head -n 1)
LAST=$(grep -E '^#[0-9]+' "$OUT/fuzz.log" | grep 'cov:' | tail -n 1 || true)
EXECS=$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/fuzz.log" | tail -n 1)
[ -n "$EXECS" ] || EXECS=$(echo "$LAST" | sed -n 's/^#\([0-9]*\).*/\1/p')
COV=$(echo "$LAST" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
FT=$(echo "$LAST" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
CORP=$(echo "$LAST" | sed -n 's/.*corp: \([0-9]*\).*/\1/p')
if [ "$JOBS" -gt 1 ]; then
  # The fork mode merges the workers' counts; its cov is not in edges of the module.
  echo "executions: ${EXECS:-?}  cov: ${COV:-?} (fork mode's merged count)  ft: ${FT:-?}  corpus: ${CORP:-?} inputs"
else
  echo "executions: ${EXECS:-?}  cov: ${COV:-?} of ${EDGES:-?} module edges  ft: ${FT:-?}  corpus: ${CORP:-?} inputs"
fi

if [ "$rc" -ne 0 ] || grep -q -E '==ERROR|strh fuzz: check failed|SUMMARY: ' "$OUT/fuzz.log"; then
  echo "== FAILURE (libFuzzer exit status $rc); the end of the log:"
  tail -n 60 "$OUT/fuzz.log"
  for f in "$OUT"/artifacts/*; do
    [ -f "$f" ] || continue
    echo "== reproducer $f ($(wc -c <"$f") bytes):"
    od -An -tx1 -v "$f" | head -n 40
  done
  [ "$rc" -ne 0 ] || rc=1
  exit "$rc"
fi
echo "== no failure"

if [ "${FUZZ_COVERAGE:-0}" = 1 ]; then
  echo "== source coverage of the module over the $CORP inputs reached"
  COV_DIR=$OUT/coverage
  mkdir -p "$COV_DIR"
  rm -f "$COV_DIR"/*.profraw
  $CXX $COMMON -fprofile-instr-generate -fcoverage-mapping -c "$SRC" -o "$COV_DIR/lua-strh.o"
  $CXX $COMMON -c "$HARNESS" -o "$COV_DIR/fuzz_strh.o"
  $CXX -fsanitize=fuzzer -fprofile-instr-generate "$COV_DIR/fuzz_strh.o" "$COV_DIR/lua-strh.o" \
    "$LUA_A" -lm -ldl -o "$COV_DIR/fuzz_strh"
  LLVM_PROFILE_FILE="$COV_DIR/run.profraw" "$COV_DIR/fuzz_strh" -runs=0 "$OUT/corpus" >/dev/null 2>&1
  llvm-profdata-14 merge -o "$COV_DIR/run.profdata" "$COV_DIR/run.profraw"
  llvm-cov-14 report "$COV_DIR/fuzz_strh" -instr-profile="$COV_DIR/run.profdata" "$SRC" | tail -n 1 |
    awk '{printf "lines: %s of %s covered (%s)  branches: %s of %s covered (%s)\n", $8-$9, $8, $10, $11-$12, $11, $13}'
  echo "(line by line: llvm-cov-14 show $COV_DIR/fuzz_strh -instr-profile=$COV_DIR/run.profdata $SRC)"
fi
