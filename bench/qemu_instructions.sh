#!/bin/sh
# The aarch64 module's own instructions per call at each of its levels
# (portable, neon), counted under qemu-user, for a machine with no ARM
# processor:
#
#   sh bench/qemu_instructions.sh        (make bench-neon, after make
#                                         test-platforms has built
#                                         build/platforms/arm64-default-5.3)
#
# qemu runs one instruction per translation block (-singlestep) and logs each
# block it executes (-d nochain,exec) with its address; the lines whose
# address lies in the module's executable mapping (from /proc/self/maps in a
# run without the log: qemu maps it at the same address each time) count the
# module's own instructions, the host's API calls and libc left out.  A case
# runs once with one call and once with two; the difference is one call, the
# loading of the module left out.  The count is exact: the same in every
# run.  (The count of all instructions, the host's included, moves by some
# ten thousand from run to run with the host's string hashing, so it is not
# given.)  The data: 10,000 records "k=v" (getv with an absent key; modify
# with one change, of the last record) and a list of 10,000 integers
# (toarray with numbers).
set -eu
cd "$(dirname "$0")/.."
ROOT=build/platforms/root/arm64
SO=build/platforms/arm64-default-5.3/strh.so
QEMU=${QEMU:-qemu-aarch64-static}
[ -f "$SO" ] && [ -x "$ROOT/usr/bin/lua5.3" ] ||
  { echo "qemu_instructions: no $SO or aarch64 Lua: run make test-platforms first" >&2; exit 1; }
SCRIPT=$(mktemp)
trap 'rm -f "$SCRIPT"' EXIT
cat >"$SCRIPT" <<'EOF'
local so, case, calls = ...
local m = assert(package.loadlib(so, "luaopen_strh"))()
local kv, list = {}, {}
for i = 1, 10000 do
  kv[i] = (1000 + i) .. "=" .. ((7 * i) % 100)
  list[i] = i * i + 4
end
kv, list = table.concat(kv, ","), table.concat(list, ",")
if case == "maps" then  -- the module's mappings, for the count of its own instructions
  for line in io.lines("/proc/self/maps") do
    if line:find(so, 1, true) then print(line) end
  end
end
for _ = 1, tonumber(calls) do
  if case == "getv-absent" then m.getv(kv, 999, -1, ",")
  elseif case == "modify-last" then m.modify(kv, { [11000] = 5 }, false, ",")
  elseif case == "toarray-num" then m.toarray(list, true, ",") end
end
EOF

# The module's executable mapping, as two 16-digit hexadecimal addresses.
RANGE=$("$QEMU" -L "$ROOT" "$ROOT/usr/bin/lua5.3" "$SCRIPT" "$SO" maps 0 |
  awk '/r-xp/ { split($1, a, "-"); printf "%16s-%16s\n", a[1], a[2]; exit }' | tr ' ' '0')
LO=${RANGE%-*}
HI=${RANGE#*-}
[ ${#LO} = 16 ] && [ ${#HI} = 16 ] || { echo "qemu_instructions: no mapping of $SO" >&2; exit 1; }

# The module's own instructions in a run: count LEVEL CASE CALLS.  A log
# line reads "Trace 0: HOST [FLAGS/PC/...]", PC in 16 hexadecimal digits, so
# that comparing the texts compares the addresses.
count() {
  STRH_SIMD=$1 "$QEMU" -singlestep -d nochain,exec -D /dev/stderr -L "$ROOT" "$ROOT/usr/bin/lua5.3" \
    "$SCRIPT" "$SO" "$2" "$3" 2>&1 >/dev/null |
    awk -v lo="$LO" -v hi="$HI" '/^Trace/ { split($4, f, "/"); if (f[2] >= lo && f[2] < hi) own++ }
      END { print own + 0 }'
}

echo "the aarch64 module's own instructions per call, n = 10,000, under $($QEMU -version | head -n 1)"
printf '%-14s %10s %10s %6s\n' case portable neon ratio
for c in getv-absent modify-last toarray-num; do
  for level in portable neon; do
    one=$(count "$level" "$c" 1)
    two=$(count "$level" "$c" 2)
    eval "n_$level=\$((two - one))"
  done
  # shellcheck disable=SC2154
  printf '%-14s %10d %10d %6s\n' "$c" "$n_portable" "$n_neon" \
    "$(awk -v a="$n_neon" -v b="$n_portable" 'BEGIN { printf "%.2f", a / b }')"
done
