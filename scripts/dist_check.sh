#!/bin/sh
# The release files: `make dist` into a temporary directory, `luarocks lint` on the checkout's
# rockspec and on the released one, then the source rock installed into a temporary tree
# for each Lua version and loaded from there. Offline, as scripts/rock_check.sh.
# Usage: sh scripts/dist_check.sh [LUA_VERSION ...]   (default: 5.3 5.4)
set -eu
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
mkdir "$TMP/no-server"

$MAKE -s dist DISTDIR="$TMP/dist"
VERSION=$(sed -n 's/^version = "\(.*\)-1"$/\1/p' "$TMP"/dist/strh-*-1.rockspec)
ROCK="$TMP/dist/strh-$VERSION-1.src.rock"
for R in strh-scm-1.rockspec "$TMP/dist/strh-$VERSION-1.rockspec"; do
  echo "== luarocks lint $(basename "$R")"
  luarocks lint "$R"
done

[ $# -gt 0 ] || set -- 5.3 5.4
for V in "$@"; do
  echo "== luarocks install strh-$VERSION-1.src.rock (Lua $V)"
  TREE="$TMP/tree-$V"
  luarocks --lua-version "$V" --only-server="$TMP/no-server" install --tree "$TREE" "$ROCK"
  test -f "$TREE/lib/luarocks/rocks-$V/strh/$VERSION-1/types/strh.lua"
  EXPECT_VERSION=$VERSION sh scripts/rock_load.sh "$V" "$TREE"
done
echo "dist check: ok"
