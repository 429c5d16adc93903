#!/bin/sh
# Guard-page test: runs the busted suites in the guard host (test/guard/guard.c),
# where every block Lua allocates ends right before an inaccessible page, so a
# read one byte past any string's NUL kills the run with SIGSEGV.
#
#   sh test/guard/run.sh [BUSTED ARGS...]     all of it (make test-guard), e.g. --filter=getv
#   sh test/guard/run.sh build                the hosts and the module builds only
#   sh test/guard/run.sh runs                 the runs that all of it makes, one a line,
#                                             as VERSION/BUILD/LEVEL
#   sh test/guard/run.sh one RUN [BUSTED ARGS...]   one of those runs, after the builds
#
# All of it: first the self-test (test/guard/selftest.sh) shows that the host
# catches a planted one-byte over-read; then, for each Lua version, each module
# build and each vector level, the suites run once and their totals are printed.
# The runs are independent of each other: the test command (scripts/test.sh)
# runs them side by side, after the builds.
#
# Environment (lists of words, easy to extend):
#   LUA_VERSIONS   Lua versions (default "5.3 5.4"); the host is built for each
#   GUARD_BUILDS   module builds (default "default portable"): default is the
#                  Makefile's build, portable adds -DSTRH_PORTABLE (add a name
#                  and its flags in build_flags below)
#   GUARD_LEVELS   values of STRH_SIMD (default: the levels of this CPU, make -s
#                  levels), run for each build but portable, which has no vector
#                  code and runs once, with its compiled-in choice (level "-")
# Before each run, test/guard/probe.lua prints what the module reports of
# itself (its non-function fields) and the STRH_SIMD it was loaded with,
# which names the level that ran (make levels lists those of this CPU).
set -eu
cd "$(dirname "$0")/../.."
MAKE=${MAKE:-make}
VERSIONS=${LUA_VERSIONS:-5.3 5.4}
BUILDS=${GUARD_BUILDS:-default portable}
OUT=build/guard

# The compiler flags of a module build, by name.
build_flags() {
  case $1 in
    default) echo "" ;;
    portable) echo "-DSTRH_PORTABLE" ;;
    *) echo "guard: unknown build '$1' (see build_flags in $0)" >&2; exit 1 ;;
  esac
}

# The hosts, and each module build for each Lua version into build/guard/VERSION-BUILD/.
build() {
  for B in $BUILDS; do build_flags "$B" >/dev/null; done  # every build name known
  sh test/guard/host.sh $VERSIONS
  for V in $VERSIONS; do
    for B in $BUILDS; do
      $MAKE -s LUA_VERSION="$V" BUILDDIR="$OUT/$V-$B" CFLAGS="-O2 -g $(build_flags "$B")"
      echo "built $OUT/$V-$B/strh.so"
    done
  done
}

# The runs, one a line: VERSION/BUILD/LEVEL.
runs() {
  levels=${GUARD_LEVELS:-$($MAKE -s levels)}
  for V in $VERSIONS; do
    for B in $BUILDS; do
      if [ "$B" = portable ]; then
        echo "$V/$B/-"
      else
        for L in $levels; do echo "$V/$B/$L"; done
      fi
    done
  done
}

# Runs the suites once: one VERSION/BUILD/LEVEL [BUSTED ARGS...] (LEVEL "-": leave STRH_SIMD unset).
one() {
  run=$1
  shift
  v=${run%%/*} level=${run##*/}
  build=${run#*/}
  build=${build%/*}
  dir=$OUT/$v-$build
  if [ "$level" = - ]; then
    label="lua$v, build $build, its compiled-in level"
    unset STRH_SIMD
  else
    label="lua$v, build $build, STRH_SIMD=$level"
    export STRH_SIMD="$level"
  fi
  echo "== guard: $label"
  GUARD_QUIET=1 LUA_CPATH="$dir/?.so" "$OUT/guard-$v" test/guard/probe.lua
  log=$OUT/$v-$build-$level.log
  set +e
  "$OUT/guard-$v" /usr/bin/busted --cpath="$dir/?.so" -o utfTerminal "$@" >"$log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    cat "$log"
    if [ $rc -gt 128 ]; then
      echo "guard: the host died of signal $((rc - 128)) ($(kill -l $((rc - 128))));" \
        "busted's -o TAP lists each test as it passes, so the culprit follows the last one listed"
    fi
    echo "guard: FAILED ($label), exit status $rc" >&2
    exit 1
  fi
  grep -ao 'guard: .* held by Lua' "$log" || true
  echo "  $label: $(grep -a 'successes /' "$log" | tail -n 1 || true)"
}

# All of it, one run after another.
all() {
  sh test/guard/selftest.sh
  build
  count=0
  for R in $(runs); do
    one "$R" "$@"
    count=$((count + 1))
  done
  echo "== guard: $count runs passed, no byte read past a block's end"
}

case ${1:-} in
  build) build ;;
  runs) runs ;;
  one) shift; one "$@" ;;
  *) all "$@" ;;
esac
