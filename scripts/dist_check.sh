#!/bin/sh
# The release files: `make dist` into a temporary directory, `luarocks lint` on the checkout's
# rockspec and on the released one, then the source rock installed into a temporary tree
# for each Lua version and loaded from there. Offline, as scripts/rock_check.sh.
# Also: make dist refuses, writing nothing, a version that the changelog has no section
# for, and a changelog whose Unreleased section still holds entries.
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

# A copy of the changelog with an Unreleased section before the first release's, holding
# what the file given holds (nothing, or entries).
with_unreleased() {  # with_unreleased ENTRIES-FILE OUT
  awk -v entries="$1" '!done && /^## [0-9]/ {
      print "## Unreleased\n"; while ((getline l < entries) > 0) print l; print ""; done = 1 }
    { print }' CHANGELOG.md >"$2"
}

# make dist with another changelog or version must refuse, with its message, and write nothing.
refuses() {  # refuses WHAT MESSAGE CHANGELOG VERSION
  out=$TMP/refused
  if CHANGELOG=$3 $MAKE -s dist VERSION="$4" DISTDIR="$out" >"$TMP/refused.log" 2>&1; then
    echo "make dist built $4 with $1" >&2; exit 1
  fi
  grep -q "$2" "$TMP/refused.log" || { cat "$TMP/refused.log" >&2; exit 1; }
  [ ! -e "$out" ] || { echo "make dist wrote $out although it refused" >&2; exit 1; }
  echo "dist check: refused $1: $(grep '^dist:' "$TMP/refused.log")"
}

echo "== make dist refuses a release that the changelog does not describe"
: >"$TMP/none"
printf -- '- A change not yet released.\n' >"$TMP/one"
with_unreleased "$TMP/none" "$TMP/empty-unreleased.md"
with_unreleased "$TMP/one" "$TMP/unreleased.md"
refuses "a version without a section" "has no section" "$(pwd)/CHANGELOG.md" "$VERSION.1"
refuses "an Unreleased section with entries" "still has an Unreleased section" "$TMP/unreleased.md" "$VERSION"
CHANGELOG=$TMP/empty-unreleased.md $MAKE -s dist DISTDIR="$TMP/accepted" >/dev/null
test -f "$TMP/accepted/strh-$VERSION-1.src.rock"
echo "dist check: built with an empty Unreleased section"

[ $# -gt 0 ] || set -- 5.3 5.4
for V in "$@"; do
  echo "== luarocks install strh-$VERSION-1.src.rock (Lua $V)"
  TREE="$TMP/tree-$V"
  luarocks --lua-version "$V" --only-server="$TMP/no-server" install --tree "$TREE" "$ROCK"
  test -f "$TREE/lib/luarocks/rocks-$V/strh/$VERSION-1/types/strh.lua"
  EXPECT_VERSION=$VERSION sh scripts/rock_load.sh "$V" "$TREE"
done
echo "dist check: ok"
