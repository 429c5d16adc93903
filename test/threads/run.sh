#!/bin/sh
# Many states at once: builds the threads host with ThreadSanitizer into
# build/threads/<version>/ (the module source compiled in) for each Lua
# version given (default 5.3 5.4) and runs it: 8 threads, one Lua state each,
# each checking the module against the model (test/compare.lua) for
# STRH_THREADS_SECONDS seconds (default 3).
#
# If ThreadSanitizer cannot start on this kernel (its shadow memory needs a
# fixed address layout), the run is retried without address randomisation
# (setarch -R), and if that fails too, the host is built without sanitizer
# and run under valgrind's helgrind instead (STRH_THREADS_TOOL=helgrind asks
# for that at once).  Exits non-zero on any failure.
#   sh test/threads/run.sh [LUA_VERSION ...]
set -eu
cd "$(dirname "$0")/../.."
STRH_ROOT=$(pwd)
export STRH_ROOT
CXX=${CXX:-g++}
[ $# -gt 0 ] || set -- 5.3 5.4

build() {  # build VERSION NAME FLAGS...
  v=$1 name=$2
  shift 2
  out=build/threads/$v
  mkdir -p "$out"
  cflags=$(pkg-config --cflags "lua$v")
  $CXX -std=c++17 -O1 -g "$@" -fno-exceptions -fno-rtti $cflags -c lualib-src/lua-strh.cpp -o "$out/strh-$name.o"
  $CXX -std=c++17 -O1 -g "$@" -Wall -Wextra $cflags -c test/threads/threads.cpp -o "$out/threads-$name.o"
  $CXX "$@" -o "$out/threads-$name" "$out/threads-$name.o" "$out/strh-$name.o" $(pkg-config --libs "lua$v") -lpthread
}

# Runs the host under helgrind; its output in $log, its status in $rc.
helgrind() {  # helgrind VERSION
  build "$1" plain
  log=build/threads/$1/helgrind.log
  echo "== threads (Lua $1): running under valgrind --tool=helgrind"
  set +e
  valgrind --tool=helgrind --error-exitcode=67 "build/threads/$1/threads-plain" >"$log" 2>&1
  rc=$?
  set -e
}

# Runs the host under ThreadSanitizer, falling back as described above.
tsan() {  # tsan VERSION
  build "$1" tsan -fsanitize=thread
  log=build/threads/$1/tsan.log
  echo "== threads (Lua $1): running under ThreadSanitizer"
  set +e
  "build/threads/$1/threads-tsan" >"$log" 2>&1
  rc=$?
  if [ $rc -ne 0 ] && grep -q -e 'FATAL: ThreadSanitizer' -e 'unexpected memory mapping' "$log"; then
    echo "ThreadSanitizer could not start; retrying without address randomisation"
    setarch "$(uname -m)" -R "build/threads/$1/threads-tsan" >"$log" 2>&1
    rc=$?
    if [ $rc -ne 0 ] && grep -q -e 'FATAL: ThreadSanitizer' -e 'unexpected memory mapping' "$log"; then
      set -e
      echo "ThreadSanitizer still cannot start; falling back to valgrind --tool=helgrind"
      helgrind "$1"
    fi
  fi
  set -e
  if grep -q 'WARNING: ThreadSanitizer' "$log"; then
    echo "threads: ThreadSanitizer reported a problem" >&2
    [ $rc -ne 0 ] || rc=1
  fi
}

status=0
for V in "$@"; do
  if [ "${STRH_THREADS_TOOL:-tsan}" = helgrind ]; then helgrind "$V"; else tsan "$V"; fi
  cat "$log"
  [ $rc -eq 0 ] || status=1
done
exit $status
