#!/bin/sh
# Installs the Debian packages that strh needs.
#   sh scripts/deps.sh        what the build and the demo need (make, make demo, make install)
#   sh scripts/deps.sh test   that and what the test command and the benchmark need (make test)
# Idempotent: installs nothing when every package is already there. Uses apt-get as root,
# sudo otherwise. Off Debian (no apt-get or dpkg-query, or no /etc/debian_version) it
# prints the list of packages to find under the system's own names, and fails.
set -eu

BUILD="g++ make pkg-config lua5.3 liblua5.3-dev lua5.4 liblua5.4-dev"
# busted and lua-check: the suites and luacheck; valgrind: memcheck; clang-14 and its
# libFuzzer and sanitizer runtimes: the fuzzing run and the fault and threads hosts;
# luarocks and git: the rock and the release files; lua-cjson and time: the benchmark;
# gnuplot-nox: the benchmark's chart; lua-sql-sqlite3: the SQLite example (LuaSQL).
TEST="lua-busted lua-check valgrind clang-14 libfuzzer-14-dev libclang-rt-14-dev luarocks git lua-cjson time
  gnuplot-nox lua-sql-sqlite3"

case ${1:-build} in
  build) PKGS=$BUILD ;;
  test) PKGS="$BUILD $TEST" ;;
  *) echo "usage: sh scripts/deps.sh [test]" >&2; exit 2 ;;
esac

if ! command -v apt-get >/dev/null 2>&1 || ! command -v dpkg-query >/dev/null 2>&1 ||
   [ ! -f /etc/debian_version ]; then
  echo "deps: this is not a Debian system (apt-get, dpkg-query or /etc/debian_version missing)." >&2
  echo "deps: install these Debian packages, or your system's equivalents, yourself:" >&2
  echo "  $PKGS" >&2
  echo "deps: then run make with LUA_INCDIR=<directory of lua.h> if there is no lua5.3 pkg-config file." >&2
  exit 1
fi

missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -z "$missing" ]; then
  echo "deps: all $(echo $PKGS | wc -w) packages are installed"
  exit 0
fi
echo "deps: installing:$missing"
if [ "$(id -u)" = 0 ]; then
  SUDO=""
elif command -v sudo >/dev/null 2>&1; then
  SUDO="sudo"
else
  echo "deps: missing packages:$missing" >&2
  echo "deps: run as root (or install sudo): apt-get install$missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Another apt run may hold the lock for a while: wait for it instead of failing.
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing
