#!/bin/sh
# The test suite, in stages.
#   sh scripts/test.sh check   the module built for each Lua version, and the busted suites on each
#   sh scripts/test.sh         the same, then luacheck over the Lua sources, the busted suites
#                              under valgrind memcheck, the fault-injection host, the threads
#                              host, a short fuzzing run from the committed corpus, the rock
#                              built from `git archive HEAD`, and the release files (make dist)
#                              linted, installed and loaded
# Every stage runs, whatever the stages before it gave. Each prints its name and its totals
# (tests, calls checked, fault points injected, inputs fuzzed); a failing stage also prints
# the end of its output. The run ends with the stages that failed and "N passed, N failed".
# Environment: LUA_VERSIONS (default "5.3 5.4"), FUZZ_TIME (seconds, default 30),
# STRH_THREADS_SECONDS (default 3).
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

# The busted suites under valgrind memcheck, with fewer calls compared with the model.
memcheck() {  # memcheck VERSION
  STRH_CALLS=${STRH_CALLS:-250} valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    "lua$1" /usr/bin/busted --cpath="build/$1/?.so"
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
  stage "luacheck over examples, test, bench and types" "lines_of Total:" luacheck examples test bench types
  for V in $VERSIONS; do
    stage "busted under valgrind memcheck (Lua $V)" busted_totals memcheck "$V"
  done
  # shellcheck disable=SC2086
  stage "fault injection: every allocation of a call refused in turn (Lua $VERSIONS)" "lines_of fault:" \
    sh test/fault/run.sh $VERSIONS
  # shellcheck disable=SC2086
  stage "eight Lua states in eight threads under ThreadSanitizer (Lua $VERSIONS)" "lines_of threads:" \
    sh test/threads/run.sh $VERSIONS
  stage "fuzzing from the committed corpus, ${FUZZ_TIME:-30} s (make fuzz FUZZ_TIME=N for longer)" \
    "lines_of fuzz:" sh test/fuzz/run.sh "${FUZZ_TIME:-30}"
  stage "luarocks make from git archive HEAD into a temporary tree" "lines_of '(loaded|rock check)'" rock
  # shellcheck disable=SC2086
  stage "make dist; luarocks lint on both rockspecs; the source rock installed offline" \
    "lines_of '(loaded|dist check)'" sh scripts/dist_check.sh $VERSIONS
fi

if [ $FAILED -gt 0 ]; then
  echo "stages that failed:$FAILED_NAMES"
fi
echo "strh: $PASSED passed, $FAILED failed"
[ $FAILED -eq 0 ]
