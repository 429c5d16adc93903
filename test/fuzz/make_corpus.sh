#!/bin/sh
# Writes seed inputs for the fuzz target into the directory given (default
# build/fuzz/seeds/), in the layout test/fuzz/input.lua decodes: for each
# mode 0-10 (one function, any function, the round trips) a few inputs of
# pseudo-random bytes, and for mode 11 (raw text) record strings of each
# kind.  The committed corpus, test/fuzz/corpus/, is what libFuzzer kept of
# these and of a longer run after minimising (-merge=1):
#   sh test/fuzz/make_corpus.sh && FUZZ_BUILD_ONLY=1 sh test/fuzz/run.sh
#   build/fuzz/sse2-5.3/fuzz_strh -merge=1 test/fuzz/corpus build/fuzz/seeds
set -eu
cd "$(dirname "$0")/../.."
OUT=${1:-build/fuzz/seeds}
mkdir -p "$OUT"
lua5.3 - "$OUT" <<'LUA'
local out = ...
package.path = "./?.lua;" .. package.path
local G = require "test.gen"
local function write(name, bytes)
  local f = assert(io.open(out .. "/" .. name, "wb"))
  f:write(bytes)
  f:close()
end
for mode = 0, 10 do
  for k = 1, 6 do
    local g, b = G.new(mode * 1000 + k), {}
    for i = 1, 8 * k do b[i] = string.char(g:int(0, 255)) end
    write(("mode%02d-%d"):format(mode, k), string.char(mode) .. table.concat(b))
  end
end
-- The modify round trip on 5000 short records, each rewritten to 19 digits
-- (separator ",", the long map chosen, 5000 records, zeros after).
write("mode08-long", "\8\0\0\7\208")
-- Mode 11: function (its index in model.NAMES from 0: 0 modify, 1 moddk, 2 getv,
-- 3 getvdk, 4 toarray, 5 tonummap, 6 value), separator index, two seed bytes, the text.
local raw = {
  { 2, 0, "5=10,7=3,9223372036854775807=8," }, { 3, 1, "1=2=17;1=3=15;2=1=7" },
  { 6, 0, "5,8,13,12345678901234567890123456789012345,x" }, { 4, 0, "2.5,7.,.5,0x10,1e2, 3 " },
  { 5, 0, "3=2.9,2.9=1,2=7.0,-2.9=1,1e300=2" }, { 0, 0, "1=5,2=7,3=9,2=1," },
  { 1, 3, "1=2=3=1=4=1=2=2=9" }, { 0, 4, "1=5\0" .. "2=7\0" .. "3=6" }, { 0, 0, "1=10,2=x,3=30" },
  { 1, 0, "-9223372036854775808=9223372036854775807=0x7fffffffffffffff" },
}
for i, r in ipairs(raw) do write(("raw-%02d"):format(i), string.char(11, r[1], r[2], i, 7 * i) .. r[3]) end
-- Numerals longer than the module's stack copy, under getv, toarray and tonummap.
local long = ("0"):rep(300) .. "5"
write("raw-long-getv", string.char(11, 2, 0, 0, 1) .. "1=" .. long .. "," .. long .. "=7")
write("raw-long-toarray", string.char(11, 4, 0, 0, 1) .. long .. ",2," .. long .. ".5")
write("raw-long-tonummap", string.char(11, 5, 0, 0, 1) .. "1=" .. long .. "," .. long .. ".5=1")
-- modify finishing early with the output in a heap block: long records with
-- every key the generator picks come first, then short ones with the same
-- keys, which stay unread (several seeds for the changes).
local keys = { -1, math.maxinteger, math.mininteger }
for k = 0, 20 do keys[#keys + 1] = k end
local head, tail = {}, {}
for i, k in ipairs(keys) do
  head[i] = k .. "=" .. ("0"):rep(100) .. i
  tail[i] = k .. "=" .. i
end
for seed = 1, 8 do
  write(("raw-early-%d"):format(seed), string.char(11, 0, 0, 0, seed) .. table.concat(head, ",") .. "," .. table.concat(tail, ","))
end
LUA
echo "wrote $(ls "$OUT" | wc -l) seeds into $OUT"
