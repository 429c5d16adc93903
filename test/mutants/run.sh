#!/bin/sh
# Mutation test: for each fault in test/mutants/list, a copy of lualib-src/
# with that one fault (the working tree's source is never touched) is built
# into build/mutants/<id>/ against Lua 5.3 and the busted suites are run
# with it.  A mutant is killed when the suites fail (or time out), and
# survives when they pass.  First the unchanged source is built and run
# with each set of flags that the mutants use, which must pass.  Prints each
# mutant's id, outcome and description, then "N killed, M survived"; exits
# non-zero when a mutant survives or does not build.
#   sh test/mutants/run.sh [LIST]      (MUTANT_JOBS, default 4)
set -eu
cd "$(dirname "$0")/../.."
LIST=${1:-test/mutants/list}
JOBS=${MUTANT_JOBS:-4}
OUT=build/mutants

rm -rf "$OUT"
mkdir -p "$OUT"
lua5.3 test/mutants/apply.lua "$LIST" lualib-src "$OUT" >"$OUT/index"

# The unchanged source, once for each set of flags, as a mutant with no fault.
cut -d"|" -f2 "$OUT/index" | sort -u >"$OUT/flagsets"
i=0
while IFS= read -r flags; do
  i=$((i + 1))
  mkdir -p "$OUT/base-$i"
  cp -r lualib-src "$OUT/base-$i/"
  printf '%s' "$flags" >"$OUT/base-$i/flags"
  echo "$OUT/base-$i"
done <"$OUT/flagsets" | xargs -P "$JOBS" -n 1 sh test/mutants/one.sh
for d in "$OUT"/base-*; do
  if [ "$(cat "$d/result")" != survived ]; then
    echo "mutants: the unchanged source fails with flags '$(cat "$d/flags")': $(cat "$d/result")" >&2
    cat "$d/build.log" "$d/busted.log" 2>/dev/null | tail -n 20 >&2
    exit 1
  fi
done

echo "mutants: $(wc -l <"$OUT/index") faults, built and run $JOBS at a time"
cut -d"|" -f1 "$OUT/index" | sed "s|^|$OUT/|" | xargs -P "$JOBS" -n 1 sh test/mutants/one.sh

killed=0 survived=0 broken=0
while IFS="|" read -r id flags desc; do
  result=$(cat "$OUT/$id/result")
  case $result in
    killed) killed=$((killed + 1)) ;;
    survived) survived=$((survived + 1)) ;;
    *) broken=$((broken + 1)) ;;
  esac
  level=$(cat "$OUT/$id/level")
  printf '%-24s %-9s %s%s%s\n' "$id" "$result" "$desc" "${flags:+ [$flags]}" "${level:+ [STRH_SIMD=$level]}"
  [ "$result" != killed ] || printf '%-24s %-9s   by: %s\n' "" "" "$(cut -c1-100 "$OUT/$id/by")"
done <"$OUT/index"
[ $broken -eq 0 ] || echo "$broken did not build (see build/mutants/<id>/build.log)"
echo "$killed killed, $survived survived"
[ $survived -eq 0 ] && [ $broken -eq 0 ]
