#!/bin/sh
# The rock: `luarocks make` into a temporary tree in a checkout that make has already built
# with other flags, then `require "strh"` through `luarocks path`, then `luarocks test`.
# The installed module must be the one that the rock's own flags build: the same bytes as a
# fresh build with them (which the -O0 builds left in the checkout cannot be).
# Offline: the only dependency is the Lua that runs LuaRocks, and the one server allowed is an
# empty local directory, so anything that would need a download fails instead.
# It builds in the tree it is in (make test runs it on `git archive HEAD`).
# Usage: sh scripts/rock_check.sh [LUA_VERSION ...]   (default: 5.3 5.4)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
MAKE=${MAKE:-make}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
mkdir "$TMP/no-server"

# The value of one of LuaRocks' variables for Lua version V.
rock_variable() {  # rock_variable V NAME
  luarocks --lua-version "$1" config "variables.$2"
}

[ $# -gt 0 ] || set -- 5.3 5.4
TESTED=""
for V in "$@"; do
  echo "== make CFLAGS=-O0, then luarocks make (Lua $V)"
  # make's own build, and a build left in the rock's directory by other flags.
  $MAKE -s LUA_VERSION="$V" CFLAGS=-O0
  $MAKE -s LUA_VERSION="$V" CFLAGS=-O0 ROCK=yes
  TREE="$TMP/tree-$V"
  luarocks --lua-version "$V" --only-server="$TMP/no-server" make --tree "$TREE" "$ROOT/strh-scm-1.rockspec"
  INSTALLED="$TREE/lib/lua/$V/strh.so"
  test -f "$INSTALLED"
  test -f "$TREE/lib/luarocks/rocks-$V/strh/scm-1/types/strh.lua"

  FRESH="$TMP/fresh-$V"
  $MAKE -s LUA_VERSION="$V" BUILDDIR="$FRESH" CFLAGS="$(rock_variable "$V" CFLAGS)" \
    LIBFLAG="$(rock_variable "$V" LIBFLAG)" LUA_INCDIR="$(rock_variable "$V" LUA_INCDIR)"
  cmp "$INSTALLED" "$FRESH/strh.so" ||
    { echo "rock check: the installed module is not the one the rock's flags build" >&2; exit 1; }
  # What luarocks test runs the suites on.
  cmp "$INSTALLED" "build/rock/$V/strh.so" ||
    { echo "rock check: build/rock/$V/strh.so is not the installed module" >&2; exit 1; }
  echo "installed the build with the rock's flags: $(cat "build/rock/$V/strh.flags")"

  sh scripts/rock_load.sh "$V" "$TREE"

  echo "== luarocks test (Lua $V)"
  luarocks --lua-version "$V" test "$ROOT/strh-scm-1.rockspec" >"$TMP/test-$V.log" 2>&1 ||
    { tail -n 40 "$TMP/test-$V.log" >&2; exit 1; }
  grep -x "busted on build/rock/$V/strh.so" "$TMP/test-$V.log"
  passed=$(grep -E -o '[0-9]+ successes / 0 failures / 0 errors' "$TMP/test-$V.log")
  echo "luarocks test: $passed"
  TESTED="${TESTED:+$TESTED, }Lua $V: ${passed%% *} tests passed"
done
echo "rock check: ok (luarocks test on the rock's build: $TESTED)"
