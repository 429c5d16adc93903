#!/bin/sh
# The whole test suite: under each supported Lua the busted suites, then the same
# suites under valgrind memcheck; then the fault-injection host, the threads host,
# a short fuzzing run, and the rock built and loaded from a temporary tree.
set -eu
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}
VERSIONS=${LUA_VERSIONS:-5.3 5.4}
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT

for V in $VERSIONS; do
  # Each version's build in its own directory, so that neither clobbers the other.
  $MAKE -s LUA_VERSION="$V" BUILDDIR="build/$V"

  echo "== busted (lua$V)"
  "lua$V" /usr/bin/busted --cpath="build/$V/?.so"

  echo "== busted (lua$V) under valgrind memcheck"
  valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    "lua$V" /usr/bin/busted --cpath="build/$V/?.so" -o TAP >"$LOG" 2>&1 \
    || { cat "$LOG"; exit 1; }
  tail -n 1 "$LOG"
done

echo "== fault injection: every allocation of a call refused in turn"
sh test/fault/run.sh

echo "== eight Lua states in eight threads under ThreadSanitizer"
sh test/threads/run.sh

echo "== fuzzing, a short run (make fuzz FUZZ_TIME=N for a longer one)"
sh test/fuzz/run.sh "${FUZZ_TIME:-60}"

echo "== luarocks make into a temporary tree"
sh scripts/rock_check.sh $VERSIONS
