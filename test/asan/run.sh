#!/bin/sh
# The busted suites over the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer (-fsanitize=address,undefined, no recovery: the
# first report ends the run).  The module is a shared object loaded by the
# plain interpreter, so the sanitizer runtime is preloaded into it
# (LD_PRELOAD of g++'s libasan, which must come before every other library).
#
#   sh test/asan/run.sh                    all of it (make test-asan): for each Lua
#                                          version, the build, the self-test, and the
#                                          suites at every vector level in turn
#   sh test/asan/run.sh build VERSION      the module into build/asan/VERSION/
#   sh test/asan/run.sh suites VERSION LEVEL [BUSTED ARGS...]
#                                          the suites over that build at one level
#                                          (STRH_SIMD; "-": the level the module picks)
#   sh test/asan/run.sh selftest VERSION   the self-test (below), after the build
#
# The self-test plants a one-byte stack overrun in a copy of the source, in
# host_numeral: its guard made one too lax (len > HOST_COPY_MAX + 1, the
# constant being the one whose name ends in COPY_MAX), so that a numeral one
# byte longer than the stack copy holds writes its terminating NUL past the copy.  It runs test/asan/overrun.lua, which
# converts a numeral of exactly that length, through busted as the suites
# run: over the build above it must pass, over the planted build it must
# fail with a sanitizer's report.
# Environment: LUA_VERSIONS (default "5.3 5.4"), ASAN_CXX (default g++).
set -eu
cd "$(dirname "$0")/../.."
MAKE=${MAKE:-make}
CXX=${ASAN_CXX:-g++}
SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
SRC=lualib-src/lua-strh.cpp

# Builds the module from the source file SRC into DIR/strh.so, with the sanitizers.
build_module() {  # build_module VERSION SRC DIR
  mkdir -p "$3"
  # shellcheck disable=SC2046  # pkg-config prints several words
  $CXX -std=c++17 -O1 -g $SAN -Wall -Wextra -fPIC -fvisibility=hidden -fno-exceptions -fno-rtti \
    $(pkg-config --cflags "lua$1") -shared -o "$3/strh.so" "$2"
  echo "built $3/strh.so ($CXX $SAN)"
}

# Runs busted under the interpreter of VERSION, the sanitizer runtime preloaded,
# over the module in DIR, at LEVEL ("-": the module's own choice).
busted_over() {  # busted_over VERSION DIR LEVEL [BUSTED ARGS...]
  v=$1 dir=$2 level=$3
  shift 3
  if [ "$level" = - ]; then unset STRH_SIMD; else export STRH_SIMD="$level"; fi
  LD_PRELOAD=$($CXX -print-file-name=libasan.so) \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "lua$v" /usr/bin/busted --cpath="$dir/?.so" "$@"
}

# The name and the value of the longest text that host_numeral copies to its stack, from
# the source: the constant whose name ends in COPY_MAX ("HOST_COPY_MAX 255").
copy_limit() {
  sed -n 's/^constexpr size_t \([A-Z_]*COPY_MAX\) = \([0-9]*\);.*/\1 \2/p' lualib-src/*.h "$SRC"
}

# The self-test: the planted copy is caught, the source as it is passes.
selftest() {  # selftest VERSION
  v=$1
  plant=build/asan/selftest-$v
  # shellcheck disable=SC2046  # the name and the value
  set -- $(copy_limit)
  if [ $# != 2 ]; then
    echo "asan self-test: not one constant ...COPY_MAX in lualib-src/: see copy_limit in $0" >&2
    return 1
  fi
  max=$2
  from="if (len > $1) {"
  file=$(grep -l -F "$from" lualib-src/* || true)
  if [ "$(echo "$file" | wc -w)" != 1 ]; then
    echo "asan self-test: host_numeral's guard ($from) is not in exactly one file of lualib-src/: see selftest in $0" >&2
    return 1
  fi
  rm -rf "$plant"
  mkdir -p "$plant"
  # One entry in the mutant list's form (test/mutants/apply.lua makes the copy).
  printf 'id: overrun\nfile: %s\ndesc: one-byte stack overrun\nsearch: %s\nreplace: %s\n' \
    "${file#lualib-src/}" "$from" "if (len > $1 + 1) {" >"$plant/list"
  lua5.3 test/mutants/apply.lua "$plant/list" lualib-src "$plant" >/dev/null
  echo "== asan self-test (Lua $v): planted in $file:"
  diff "$file" "$plant/overrun/$file" | sed 's/^/  /' || true
  build_module "$v" "$plant/overrun/$SRC" "$plant"
  export STRH_NUMERAL_LEN=$((max + 1))
  echo "== the input: a numeral of $STRH_NUMERAL_LEN bytes (test/asan/overrun.lua)"
  if busted_over "$v" "build/asan/$v" - test/asan/overrun.lua >"$plant/clean.log" 2>&1; then
    echo "asan self-test (Lua $v): the source as it is passes: $(grep -a -E 'success(es)? /' "$plant/clean.log")"
  else
    cat "$plant/clean.log"
    echo "asan self-test (Lua $v): FAILED, the source as it is fails on the input" >&2
    return 1
  fi
  if busted_over "$v" "$plant" - test/asan/overrun.lua >"$plant/planted.log" 2>&1; then
    cat "$plant/planted.log"
    echo "asan self-test (Lua $v): FAILED, the planted overrun was not caught" >&2
    return 1
  fi
  report=$(grep -a -m 1 -E 'runtime error|ERROR: AddressSanitizer' "$plant/planted.log" || true)
  if [ -z "$report" ]; then
    cat "$plant/planted.log"
    echo "asan self-test (Lua $v): FAILED, the planted build failed without a sanitizer's report" >&2
    return 1
  fi
  echo "asan self-test (Lua $v): caught: $report"
}

# Everything, one step after another: make test-asan.
all() {
  levels=$($MAKE -s levels)
  for v in ${LUA_VERSIONS:-5.3 5.4}; do
    build_module "$v" "$SRC" "build/asan/$v"
    selftest "$v"
    for level in $levels; do
      log=build/asan/$v/busted-$level.log
      if ! busted_over "$v" "build/asan/$v" "$level" >"$log" 2>&1; then
        cat "$log"
        echo "asan: FAILED, Lua $v at STRH_SIMD=$level" >&2
        return 1
      fi
      echo "asan: Lua $v at STRH_SIMD=$level: $(grep -a -E 'success(es)? /' "$log")"
    done
  done
}

case ${1:-all} in
  build) build_module "$2" "$SRC" "build/asan/$2" ;;
  suites) shift; v=$1; shift; busted_over "$v" "build/asan/$v" "$@" ;;
  selftest) selftest "$2" ;;
  all) all ;;
  *) echo "usage: sh test/asan/run.sh [build VERSION | suites VERSION LEVEL [ARGS] | selftest VERSION]" >&2; exit 2 ;;
esac
