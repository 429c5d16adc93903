#!/bin/sh
# The test suite, in stages.
#   sh scripts/test.sh check   the module built for each Lua version, and the busted suites on each
#   sh scripts/test.sh         the same, then the busted suites at every vector level
#                              (STRH_SIMD), also on an unoptimised build, luacheck over the Lua sources, the busted suites
#                              under valgrind memcheck, every vector level against the portable
#                              one (make test-levels), the guard-page host, the checked length
#                              sums, the fault-injection host and a short fuzzing run at every
#                              level, the threads host, the rock built from `git archive HEAD`,
#                              and the release files (make dist) linted, installed and loaded
# Every stage runs, whatever the stages before it gave. Each prints its name and its totals
# (tests, calls checked, fault points injected, inputs fuzzed); a failing stage also prints
# the end of its output. The run ends with the stages that failed and "N passed, N failed".
# Environment: LUA_VERSIONS (default "5.3 5.4"), FUZZ_TIME (seconds at each level, default
# 15), STRH_THREADS_SECONDS (default 3).
set -u
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}
VERSIONS=${LUA_VERSIONS:-5.3 5.4}
WHAT=${1:-all}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
PASSED=0
FAILED=0
FAILED_NAMES=""

# busted's own count of tests, from its summary line.
busted_totals() {
  sed 's/\x1b\[[0-9;]*m//g' "$1" |
    grep -E -o '[0-9]+ success(es)? / [0-9]+ failures? / [0-9]+ errors? / [0-9]+ pending' | tail -n 1
}

# The lines of a log that start with the given word.
lines_of() {  # lines_of WORD LOG
  grep -E "^$1" "$2"
}

# Runs one stage: its output goes to a log, of which the totals are printed.
stage() {  # stage NAME TOTALS-COMMAND COMMAND...
  name=$1 totals=$2
  shift 2
  echo "== $name"
  log=$TMP/stage.log
  if "$@" >"$log" 2>&1; then ok=1; else ok=0; fi
  sum=$(eval "$totals \"$log\"" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g')
  [ -n "$sum" ] || sum="(no totals in the output)"
  echo "$sum" | sed 's/^/   /'
  if [ $ok = 1 ]; then
    PASSED=$((PASSED + 1))
  else
    echo "   FAILED; the end of its output:"
    tail -n 40 "$log" | sed 's/^/   | /'
    FAILED=$((FAILED + 1))
    FAILED_NAMES="$FAILED_NAMES
  $name"
  fi
}

build() {
  for V in $VERSIONS; do
    $MAKE -s LUA_VERSION="$V" BUILDDIR="build/$V" || return 1
    echo "built build/$V/strh.so"
  done
}

# The module built without optimisation, into build/VERSION-O0/.
unoptimised() {  # unoptimised VERSION
  $MAKE -s LUA_VERSION="$1" BUILDDIR="build/$1-O0" CFLAGS="-O0 -g" || return 1
  echo "built build/$1-O0/strh.so"
}

# The busted suites under valgrind memcheck, with fewer calls compared with the model.
memcheck() {  # memcheck VERSION
  STRH_CALLS=${STRH_CALLS:-250} valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    "lua$1" /usr/bin/busted --cpath="build/$1/?.so"
}

# The same at one vector level, with fewer model calls.
memcheck_level() {  # memcheck_level LEVEL VERSION
  (
    export STRH_SIMD="$1" STRH_CALLS=100
    memcheck "$2"
  )
}

# The vector levels that this machine's CPU allows, lowest first, as STRH_SIMD names them:
# what the module's own detection finds (make levels, built from lualib-src/simd.h).
levels() {  # levels VERSION (the same for every version)
  $MAKE -s levels
}

# The rock, built from the committed tree only.
rock() {
  mkdir "$TMP/src"
  git archive HEAD | tar -x -C "$TMP/src" || return 1
  # shellcheck disable=SC2086
  sh "$TMP/src/scripts/rock_check.sh" $VERSIONS
}

stage "build (Lua $VERSIONS)" "lines_of built" build
for V in $VERSIONS; do
  stage "busted (Lua $V)" busted_totals "lua$V" /usr/bin/busted --cpath="build/$V/?.so"
done

if [ "$WHAT" != check ]; then
  LEVELS=$(levels "$(echo "$VERSIONS" | cut -d' ' -f1)")
  echo "== vector levels of this CPU: $LEVELS"
  for V in $VERSIONS; do
    for L in $LEVELS; do
      stage "busted (Lua $V) at STRH_SIMD=$L" busted_totals \
        env STRH_SIMD="$L" "lua$V" /usr/bin/busted --cpath="build/$V/?.so"
    done
  done
  # Unoptimised, at every level: code that is right only when the compiler inlines shows here.
  V=$(echo "$VERSIONS" | cut -d' ' -f1)
  stage "build without optimisation (Lua $V)" "lines_of built" unoptimised "$V"
  for L in $LEVELS; do
    stage "busted (Lua $V) on the -O0 build at STRH_SIMD=$L" busted_totals \
      env STRH_SIMD="$L" "lua$V" /usr/bin/busted --cpath="build/$V-O0/?.so"
  done
  stage "luacheck over examples, test, bench and types" "lines_of Total:" luacheck examples test bench types
  for V in $VERSIONS; do
    stage "busted under valgrind memcheck (Lua $V)" busted_totals memcheck "$V"
  done
  # Under valgrind the module takes AVX2 at most (valgrind's CPU has no AVX-512), or NEON
  # on ARM; the levels below those, once more, with fewer model calls.
  V=$(echo "$VERSIONS" | cut -d' ' -f1)
  for L in $LEVELS; do
    case $L in avx2|avx512|neon) continue ;; esac
    stage "busted under valgrind memcheck (Lua $V) at STRH_SIMD=$L" busted_totals memcheck_level "$L" "$V"
  done
  for V in $VERSIONS; do
    stage "every vector level against the portable one (Lua $V)" "lines_of levels" \
      $MAKE -s LUA_VERSION="$V" BUILDDIR="build/$V" test-levels
  done
  stage "guard pages: the busted suites with every block before an inaccessible page" \
    "lines_of '(==|  lua)'" env LUA_VERSIONS="$VERSIONS" sh test/guard/run.sh
  stage "checked length sums at the limits of size_t" "lines_of sizes:" $MAKE -s test-sizes
  for L in $LEVELS; do
    # shellcheck disable=SC2086
    stage "fault injection: every allocation of a call refused in turn (Lua $VERSIONS) at STRH_SIMD=$L" \
      "lines_of fault:" env STRH_SIMD="$L" sh test/fault/run.sh $VERSIONS
  done
  # shellcheck disable=SC2086
  stage "eight Lua states in eight threads under ThreadSanitizer (Lua $VERSIONS)" "lines_of threads:" \
    sh test/threads/run.sh $VERSIONS
  for L in $LEVELS; do
    stage "fuzzing from the committed corpus, ${FUZZ_TIME:-15} s at STRH_SIMD=$L (make fuzz FUZZ_TIME=N for longer)" \
      "lines_of fuzz:" env STRH_SIMD="$L" sh test/fuzz/run.sh "${FUZZ_TIME:-15}"
  done
  stage "the SQLite example on Lua $VERSIONS, its output compared" "lines_of example:" $MAKE -s EXAMPLE_VERSIONS="$VERSIONS" test-example
  stage "luarocks make from git archive HEAD into a temporary tree" "lines_of '(loaded|rock check)'" rock
  # shellcheck disable=SC2086
  stage "make dist; luarocks lint on both rockspecs; the source rock installed offline" \
    "lines_of '(loaded|dist check)'" sh scripts/dist_check.sh $VERSIONS
  stage "the README: its Lua examples compared, its runnable shell blocks run in a copy of the tree" \
    "lines_of docs:" $MAKE -s test-docs
fi

if [ $FAILED -gt 0 ]; then
  echo "stages that failed:$FAILED_NAMES"
fi
echo "strh: $PASSED passed, $FAILED failed"
[ $FAILED -eq 0 ]
