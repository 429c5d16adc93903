#!/bin/sh
# Self-test of the guard host: plants a one-byte over-read in a copy of the
# module source and shows that the host catches it.
#
# The plant: field_end, which finds the end of a field, also looks at the
# byte after the string's terminating NUL when a short field runs to the end
# of the string (a look-ahead one byte too far).  value() on a short list
# ends in that case at its last field.  The test builds the planted copy and the
# source as it is, and runs test/guard/tiny.lua (which calls value) in the
# guard host for each Lua version, guard pages made both ways (guard regions
# and mprotect):
#   - the unplanted build must print the field and exit 0;
#   - the planted build must die of SIGSEGV, with the host's message.
# For contrast, the planted build also runs under the plain interpreter,
# where the stray read goes unnoticed.  Exits non-zero unless every case holds.
set -eu
cd "$(dirname "$0")/../.."
MAKE=${MAKE:-make}
VERSIONS=${LUA_VERSIONS:-5.3 5.4}
OUT=build/guard
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

FILE=lualib-src/readers.h  # where field_end is
FROM='      return end;'
TO='      return end + (end[1] == sep);'
mkdir -p "$TMP/planted"
cp -r lualib-src "$TMP/planted/"
sed "s/^$FROM\$/$TO/" "$FILE" >"$TMP/planted/$FILE"
if cmp -s "$FILE" "$TMP/planted/$FILE"; then
  echo "guard self-test: the line to plant the over-read in was not found in field_end ($FILE):" >&2
  echo "  $FROM" >&2
  exit 1
fi
echo "== guard self-test: planted in field_end:"
diff "$FILE" "$TMP/planted/$FILE" | sed 's/^/  /' || true

sh test/guard/host.sh $VERSIONS
FAILED=0
for V in $VERSIONS; do
  clean="$OUT/$V-selftest-clean"
  planted="$TMP/planted/build/$V"
  $MAKE -s LUA_VERSION="$V" BUILDDIR="$clean"
  $MAKE -s LUA_VERSION="$V" BUILDDIR="$planted" SRC="$TMP/planted/lualib-src/lua-strh.cpp"
  for mode in regions mprotect; do
    if [ $mode = mprotect ]; then export GUARD_MPROTECT=1; else unset GUARD_MPROTECT; fi
    out=$(GUARD_QUIET=1 LUA_CPATH="$clean/?.so" "$OUT/guard-$V" test/guard/tiny.lua 2>&1) && rc=0 || rc=$?
    if [ $rc -eq 0 ] && [ "$out" = "value: true 13" ]; then
      echo "lua$V, $mode, unplanted: passes ($out)"
    else
      echo "lua$V, $mode, unplanted: FAILED (exit status $rc): $out"
      FAILED=1
    fi
    out=$({ GUARD_QUIET=1 LUA_CPATH="$planted/?.so" "$OUT/guard-$V" test/guard/tiny.lua; } 2>&1) && rc=0 || rc=$?
    if [ $rc -eq $((128 + 11)) ] && echo "$out" | grep -q '^guard: SIGSEGV'; then
      echo "lua$V, $mode, planted: caught, the host died of SIGSEGV:"
      echo "$out" | sed 's/^/  /'
    else
      echo "lua$V, $mode, planted: NOT caught (exit status $rc): $out"
      FAILED=1
    fi
  done
  unset GUARD_MPROTECT
  out=$(LUA_CPATH="$planted/?.so" "lua$V" test/guard/tiny.lua 2>&1) && rc=0 || rc=$?
  echo "lua$V, planted, plain lua$V (for contrast): exit status $rc: $out"
done
if [ $FAILED -ne 0 ]; then
  echo "guard self-test: FAILED" >&2
  exit 1
fi
echo "guard self-test: passed (the planted over-read was caught every time)"
