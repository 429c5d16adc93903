#!/bin/sh
# The release files of strh VERSION, written into OUTDIR (make dist: dist/):
#   strh-VERSION.tar.gz       git archive of HEAD, every path under strh-VERSION/
#   strh-VERSION-1.rockspec   strh-scm-1.rockspec with that archive as its source
#   strh-VERSION-1.src.rock   luarocks pack of that rockspec (the rockspec and the archive)
# Usage: sh scripts/dist.sh VERSION [OUTDIR]
# It refuses, writing nothing, when the changelog (CHANGELOG.md, or the file named by
# CHANGELOG) has no section "## VERSION ..." or still has an Unreleased section with
# entries, and when the module's _VERSION is not "strh VERSION".
set -eu
cd "$(dirname "$0")/.."
VERSION=${1:?usage: sh scripts/dist.sh VERSION [OUTDIR]}
OUT=${2:-dist}
NAME=strh-$VERSION
ROCKSPEC=$NAME-1.rockspec
CHANGELOG=${CHANGELOG:-CHANGELOG.md}

# The release must say what it is: its own section in the changelog, whose Unreleased
# entries are folded into it, and the module's own _VERSION.
version_re=$(printf '%s' "$VERSION" | sed 's/[.]/[.]/g')
grep -Eq "^## \[?$version_re\]?( |$)" "$CHANGELOG" ||
  { echo "dist: $CHANGELOG has no section '## $VERSION'" >&2; exit 1; }
unreleased=$(awk '/^## / { open = tolower($0) ~ /^## \[?unreleased\]?( |$)/; next }
  open && /^[ \t]*([-*+]|[0-9]+[.)])[ \t]/' "$CHANGELOG")
[ -z "$unreleased" ] ||
  { echo "dist: $CHANGELOG still has an Unreleased section with entries: fold them into '## $VERSION'" >&2; exit 1; }
stated=$(grep -ho '"strh [0-9][0-9.]*"' lualib-src/*.cpp lualib-src/*.h 2>/dev/null | sort -u | tr -d '"' || true)
case $stated in
  "strh $VERSION") ;;
  "") echo "dist: warning: no \"strh $VERSION\" version string found in lualib-src/" >&2 ;;
  *) echo "dist: the module's _VERSION says '$stated', not 'strh $VERSION'" >&2; exit 1 ;;
esac
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "dist: note: uncommitted changes are not in the archive (it is made from HEAD)" >&2

rm -rf "$OUT"
mkdir -p "$OUT"
git archive --format=tar.gz --prefix="$NAME/" -o "$OUT/$NAME.tar.gz" HEAD

# The released rockspec: the checkout's, with the version and the archive as its source.
{
  printf 'rockspec_format = "3.0"\npackage = "strh"\nversion = "%s-1"\n\n' "$VERSION"
  printf -- '-- The release archive that `make dist` made with git archive; the source rock\n'
  printf -- '-- strh-%s-1.src.rock holds it beside this file.\n' "$VERSION"
  printf 'source = {\n  url = "%s.tar.gz",\n  dir = "%s",\n}\n\n' "$NAME" "$NAME"
  sed -n '/^description = {/,$p' strh-scm-1.rockspec
} >"$OUT/$ROCKSPEC"

# luarocks pack fetches the source from a temporary directory, where the archive's bare
# name finds nothing: it packs a copy that names the archive by its absolute path, and
# the released rockspec then replaces that copy inside the rock (zip, which LuaRocks
# itself needs, updates the entry of the same name).
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
ABS=$(cd "$OUT" && pwd)
sed "s|^  url = \"$NAME.tar.gz\",|  url = \"file://$ABS/$NAME.tar.gz\",|" "$OUT/$ROCKSPEC" >"$TMP/$ROCKSPEC"
grep -q "file://" "$TMP/$ROCKSPEC"
(cd "$OUT" && luarocks pack "$TMP/$ROCKSPEC" >/dev/null)
(cd "$OUT" && zip -q "$NAME-1.src.rock" "$ROCKSPEC")
unzip -p "$OUT/$NAME-1.src.rock" "$ROCKSPEC" | cmp -s - "$OUT/$ROCKSPEC" ||
  { echo "dist: the source rock does not hold $ROCKSPEC" >&2; exit 1; }
ls -l "$OUT"
