#!/bin/sh
# The whole test suite: luacheck over the Lua sources; under each supported Lua the
# busted suites, then the same suites under valgrind memcheck; then the fault-injection
# host, the threads host, a short fuzzing run, the rock built and loaded from a temporary
# tree, and the release files (make dist) linted, installed and loaded.
set -eu
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}
VERSIONS=${LUA_VERSIONS:-5.3 5.4}
STAGES=0
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT

# Run one stage under a heading; set -e stops the suite at the first that fails.
stage() {
  echo "== $1"
  shift
  "$@"
  STAGES=$((STAGES + 1))
}

# The busted suites under valgrind memcheck, printing the log only on failure.
memcheck() {
  valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    "lua$1" /usr/bin/busted --cpath="build/$1/?.so" -o TAP >"$LOG" 2>&1 \
    || { cat "$LOG"; return 1; }
  tail -n 1 "$LOG"
}

stage "luacheck over examples, test, bench and types" luacheck examples test bench types

for V in $VERSIONS; do
  # Each version's build in its own directory, so that neither clobbers the other.
  $MAKE -s LUA_VERSION="$V" BUILDDIR="build/$V"
  stage "busted (lua$V)" "lua$V" /usr/bin/busted --cpath="build/$V/?.so"
  stage "busted (lua$V) under valgrind memcheck" memcheck "$V"
done

stage "fault injection: every allocation of a call refused in turn" sh test/fault/run.sh
stage "eight Lua states in eight threads under ThreadSanitizer" sh test/threads/run.sh
stage "fuzzing, a short run (make fuzz FUZZ_TIME=N for a longer one)" \
  sh test/fuzz/run.sh "${FUZZ_TIME:-60}"
stage "luarocks make into a temporary tree" sh scripts/rock_check.sh $VERSIONS
stage "make dist; luarocks lint on both rockspecs; the source rock installed offline" \
  sh scripts/dist_check.sh $VERSIONS

echo "strh: $STAGES passed, 0 failed"
