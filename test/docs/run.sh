#!/bin/sh
# The README, checked as a user would use it (make test-docs):
#   lua  every Lua example that shows a result (`--> value`), under each Lua version, against
#        this tree's build of the module (build/VERSION/strh.so)
#   sh   every shell block marked `<!-- runnable -->`, each in a fresh shell with a fresh home
#        directory and no LUA_PATH or LUA_CPATH, from the root of a copy of this tree (its
#        files as they are now, committed in a new repository, so that make dist has a HEAD);
#        LuaRocks is given one empty local server there, so nothing is downloaded
# Usage: sh test/docs/run.sh [lua|sh] [FILE]   (default: both, on README.md)
# Environment: LUA_VERSIONS (default "5.3 5.4").
set -u
cd "$(dirname "$0")/../.." || exit 1
MAKE=${MAKE:-make}
WHAT=${1:-all}
DOC=${2:-README.md}
VERSIONS=${LUA_VERSIONS:-5.3 5.4}
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
status=0

# What a user's fresh shell would not have: paths of Lua and LuaRocks, and a make that
# called this script passing its own variables down.
clean_env() {
  env -u LUA_PATH -u LUA_CPATH -u LUA_INIT -u LUAROCKS_CONFIG \
    -u LUA_PATH_5_3 -u LUA_CPATH_5_3 -u LUA_INIT_5_3 -u LUA_PATH_5_4 -u LUA_CPATH_5_4 -u LUA_INIT_5_4 \
    -u MAKEFLAGS -u MAKEOVERRIDES -u MFLAGS -u MAKELEVEL "$@"
}

if [ "$WHAT" != sh ]; then
  for V in $VERSIONS; do
    clean_env "$MAKE" -s LUA_VERSION="$V" BUILDDIR="build/$V" || exit 1
    "lua$V" test/docs/cli.lua lua "build/$V" "$DOC" || status=1
  done
fi

if [ "$WHAT" != lua ]; then
  TREE=$TMP/tree
  mkdir "$TREE" "$TMP/blocks" "$TMP/no-server"
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$TREE"
  (cd "$TREE" && git init -q && git add -A &&
    git -c user.name=docs -c user.email=docs@localhost commit -q -m "the tree as it is") || exit 1
  "lua${VERSIONS%% *}" test/docs/cli.lua sh "$DOC" "$TMP/blocks" >"$TMP/list" || exit 1
  run=0 failed=0
  while read -r name line; do
    run=$((run + 1))
    home=$TMP/home-$name
    mkdir -p "$home/.luarocks"
    for V in 5.3 5.4; do
      printf 'rocks_servers = { "%s" }\n' "$TMP/no-server" >"$home/.luarocks/config-$V.lua"
    done
    if (cd "$TREE" && clean_env HOME="$home" sh "$TMP/blocks/$name.sh") >"$TMP/$name.log" 2>&1; then
      echo "$DOC:$line: the block ran"
    else
      failed=$((failed + 1))
      echo "$DOC:$line: the block failed; the end of its output:"
      tail -n 20 "$TMP/$name.log" | sed 's/^/  | /'
    fi
  done <"$TMP/list"
  echo "docs: $DOC: $run runnable shell blocks run, $failed failed"
  [ "$failed" -eq 0 ] || status=1
fi
exit $status
