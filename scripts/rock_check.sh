#!/bin/sh
# The rock: `luarocks make` into a temporary tree, then `require "strh"` through `luarocks path`.
# Offline: the only dependency is the Lua that runs LuaRocks, and the one server allowed is an
# empty local directory, so anything that would need a download fails instead.
# Usage: sh scripts/rock_check.sh [LUA_VERSION ...]   (default: 5.3 5.4)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
mkdir "$TMP/no-server"

[ $# -gt 0 ] || set -- 5.3 5.4
for V in "$@"; do
  echo "== luarocks make (Lua $V)"
  TREE="$TMP/tree-$V"
  luarocks --lua-version "$V" --only-server="$TMP/no-server" make --tree "$TREE" "$ROOT/strh-scm-1.rockspec"
  test -f "$TREE/lib/lua/$V/strh.so"
  test -f "$TREE/lib/luarocks/rocks-$V/strh/scm-1/types/strh.lua"
  sh scripts/rock_load.sh "$V" "$TREE"
done
echo "rock check: ok"
