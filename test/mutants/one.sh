#!/bin/sh
# Builds one mutant (test/mutants/run.sh made its source under DIR) against
# Lua 5.3 and runs the busted suites with it; writes DIR/result: "killed",
# "survived" or "not built", and DIR/by: the first test that failed.  The
# suites run at the vector level in DIR/level, where it names one.
#   sh test/mutants/one.sh DIR
set -u
dir=$1
flags=$(cat "$dir/flags")
if ! make -s LUA_VERSION=5.3 BUILDDIR="$dir" SRC="$dir/lualib-src/lua-strh.cpp" \
    CFLAGS="-O2 $flags" >"$dir/build.log" 2>&1; then
  echo "not built" >"$dir/result"
  exit 0
fi
# A mutant may loop for ever: the time limit kills it too.
level=$(cat "$dir/level" 2>/dev/null || true)
timeout "${MUTANT_TIMEOUT:-120}" env ${level:+STRH_SIMD=$level} lua5.3 /usr/bin/busted \
  --cpath="$dir/?.so" -o TAP >"$dir/busted.log" 2>&1
rc=$?
if [ $rc -eq 0 ]; then
  echo survived >"$dir/result"
else
  echo killed >"$dir/result"
  if [ $rc -eq 124 ]; then
    echo "time limit" >"$dir/by"
  else
    grep -a -m1 '^not ok' "$dir/busted.log" >"$dir/by" || echo "exit status $rc" >"$dir/by"
  fi
fi
