#!/bin/sh
# Guard-page test: runs the busted suites in the guard host (test/guard/guard.c),
# where every block Lua allocates ends right before an inaccessible page, so a
# read one byte past any string's NUL kills the run with SIGSEGV.
#
#   sh test/guard/run.sh [BUSTED ARGS...]     e.g. --filter=getv, or test files
#
# First the self-test (test/guard/selftest.sh) shows that the host catches a
# planted one-byte over-read.  Then, for each Lua version, each module build
# and each vector level, the suites run once and their totals are printed.
#
# Environment (lists of words, easy to extend):
#   LUA_VERSIONS   Lua versions (default "5.3 5.4"); the host is built for each
#   GUARD_BUILDS   module builds (default "default portable"): default is the
#                  Makefile's build, portable adds -DSTRH_PORTABLE (add a name
#                  and its flags in build_flags below)
#   GUARD_LEVELS   values of STRH_SIMD (default "portable sse2 avx2 avx512 neon"),
#                  run for each build whose module reads STRH_SIMD; a level
#                  that this CPU lacks is skipped.  A build that does not
#                  read it runs once, with its compiled-in choice.
# Before each run, test/guard/probe.lua prints what the module reports of
# itself (its non-function fields) and the STRH_SIMD it was loaded with,
# which names the level that ran (make levels lists those of this CPU).
set -eu
cd "$(dirname "$0")/../.."
MAKE=${MAKE:-make}
VERSIONS=${LUA_VERSIONS:-5.3 5.4}
BUILDS=${GUARD_BUILDS:-default portable}
LEVELS=${GUARD_LEVELS:-portable sse2 avx2 avx512 neon}
OUT=build/guard
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
RUNS=0
TOTALS=""

# The compiler flags of a module build, by name.
build_flags() {
  case $1 in
    default) echo "" ;;
    portable) echo "-DSTRH_PORTABLE" ;;
    *) echo "guard: unknown build '$1' (see build_flags in $0)" >&2; exit 1 ;;
  esac
}

# Whether this CPU runs a vector level: one of those that the module's own
# detection finds here (make levels; portable runs everywhere).
MACHINE_LEVELS=$($MAKE -s levels)
cpu_has() {
  case $1 in
    portable | sse2 | avx2 | avx512 | neon) ;;
    *) echo "guard: unknown level '$1' (see cpu_has in $0)" >&2; exit 1 ;;
  esac
  case " $MACHINE_LEVELS " in
    *" $1 "*) return 0 ;;
  esac
  return 1
}

# Whether the module at $1 reads STRH_SIMD (the name is among its constant texts).
reads_level() {
  readelf -p .rodata "$1" 2>/dev/null | grep -q STRH_SIMD
}

# Run the suites once: run_once VERSION BUILD DIR LEVEL (LEVEL "-": leave STRH_SIMD unset).
run_once() {
  v=$1 build=$2 dir=$3 level=$4
  shift 4
  if [ "$level" = - ]; then
    label="lua$v, build $build, its compiled-in level"
    unset STRH_SIMD
  else
    label="lua$v, build $build, STRH_SIMD=$level"
    export STRH_SIMD="$level"
  fi
  echo "== guard: $label"
  GUARD_QUIET=1 LUA_CPATH="$dir/?.so" "$OUT/guard-$v" test/guard/probe.lua
  set +e
  "$OUT/guard-$v" /usr/bin/busted --cpath="$dir/?.so" -o utfTerminal "$@" >"$LOG" 2>&1
  rc=$?
  set -e
  totals=$(grep -a 'successes /' "$LOG" | tail -n 1 || true)
  if [ $rc -ne 0 ]; then
    cat "$LOG"
    if [ $rc -gt 128 ]; then
      echo "guard: the host died of signal $((rc - 128)) ($(kill -l $((rc - 128))));" \
        "busted's -o TAP lists each test as it passes, so the culprit follows the last one listed"
    fi
    echo "guard: FAILED ($label), exit status $rc" >&2
    exit 1
  fi
  grep -ao 'guard: .* held by Lua' "$LOG" || true
  echo "$totals"
  RUNS=$((RUNS + 1))
  TOTALS="$TOTALS
  $label: $totals"
}

for B in $BUILDS; do build_flags "$B" >/dev/null; done  # every build name known
for L in $LEVELS; do cpu_has "$L" || true; done           # every level name known
sh test/guard/selftest.sh
sh test/guard/host.sh $VERSIONS

for V in $VERSIONS; do
  for B in $BUILDS; do
    dir="$OUT/$V-$B"
    $MAKE -s LUA_VERSION="$V" BUILDDIR="$dir" CFLAGS="-O2 -g $(build_flags "$B")"
    # the portable build has no vector code: its one level needs one run
    if [ "$B" != portable ] && reads_level "$dir/strh.so"; then
      for L in $LEVELS; do
        if cpu_has "$L"; then
          run_once "$V" "$B" "$dir" "$L" "$@"
        else
          echo "== guard: lua$V, build $B, STRH_SIMD=$L: skipped, this CPU lacks it"
        fi
      done
    else
      run_once "$V" "$B" "$dir" - "$@"
    fi
  done
done

echo "== guard: $RUNS runs passed, no byte read past a block's end$TOTALS"
