#!/bin/sh
# Many states at once: builds the threads host with ThreadSanitizer into
# build/threads/ (the module source compiled in) and runs it: 8 threads, one
# Lua state each, for STRH_THREADS_SECONDS seconds (default 3).  Arguments
# are passed to the host: [seconds [threads]].
#
# If ThreadSanitizer cannot start on this kernel (its shadow memory needs a
# fixed address layout), the run is retried without address randomisation
# (setarch -R), and if that fails too, the host is built without sanitizer
# and run under valgrind's helgrind instead.  Exits non-zero on any failure.
set -eu
cd "$(dirname "$0")/../.."

CXX=${CXX:-g++}
OUT=build/threads
SRC=${STRH_SRC:-lualib-src/lua-strh.cpp}  # another source of the module may be given
LUA_CFLAGS=$(pkg-config --cflags lua5.3)
LUA_LIBS=$(pkg-config --libs lua5.3)

build() {  # build NAME FLAGS...
  name=$1
  shift
  $CXX -std=c++17 -O1 -g "$@" -fno-exceptions -fno-rtti $LUA_CFLAGS -c "$SRC" -o "$OUT/strh-$name.o"
  $CXX -std=c++17 -O1 -g "$@" -Wall -Wextra $LUA_CFLAGS -c test/threads/threads.cpp -o "$OUT/threads-$name.o"
  $CXX "$@" -o "$OUT/threads-$name" "$OUT/threads-$name.o" "$OUT/strh-$name.o" $LUA_LIBS -lpthread
}

helgrind() {
  build plain
  log="$OUT/helgrind.log"
  echo "== threads: running under valgrind --tool=helgrind"
  set +e
  valgrind --tool=helgrind --error-exitcode=67 "$OUT/threads-plain" "$@" >"$log" 2>&1
  rc=$?
  set -e
}

mkdir -p "$OUT"
if [ "${STRH_THREADS_TOOL:-tsan}" = helgrind ]; then  # helgrind asked for
  helgrind "$@"
  cat "$log"
  exit $rc
fi

echo "== threads: building with $CXX -fsanitize=thread"
build tsan -fsanitize=thread

log="$OUT/tsan.log"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 exitcode=66 second_deadlock_stack=1}"
echo "== threads: running under ThreadSanitizer"
set +e
"$OUT/threads-tsan" "$@" >"$log" 2>&1
rc=$?
if [ $rc -ne 0 ] && grep -q -e 'FATAL: ThreadSanitizer' -e 'unexpected memory mapping' "$log"; then
  echo "ThreadSanitizer could not start; retrying without address randomisation"
  setarch "$(uname -m)" -R "$OUT/threads-tsan" "$@" >"$log" 2>&1
  rc=$?
  if [ $rc -ne 0 ] && grep -q -e 'FATAL: ThreadSanitizer' -e 'unexpected memory mapping' "$log"; then
    set -e
    echo "ThreadSanitizer still cannot start; falling back to valgrind --tool=helgrind"
    helgrind "$@"
  fi
fi
set -e
cat "$log"
if grep -q 'WARNING: ThreadSanitizer' "$log"; then
  echo "threads: ThreadSanitizer reported a problem" >&2
  rc=${rc:-1}
  [ $rc -ne 0 ] || rc=1
fi
exit $rc
