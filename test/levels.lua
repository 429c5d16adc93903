-- One vector level of the module against the model (test/model.lua), on
-- calls made by test/gen.lua: results (with their math.type), error messages
-- and the tables of changes afterwards must be the model's, call by call
-- (test/compare.lua). The module reads its windows at the level that
-- STRH_SIMD names when it is loaded, so each level runs in a process of its
-- own; make test-levels runs every level of the CPU, portable included, each
-- on several seeds side by side.
--
--   STRH_SIMD=LEVEL lua5.3 test/levels.lua SO_PATH [COUNT [SEED]]
--
-- Prints the first differences, then one line:
--   levels (Lua 5.3, sse2): 250000 calls from seed 1 against the model: 0 differences
-- and exits non-zero when there was any difference.
package.path = "./?.lua;" .. package.path
local compare = require "test.compare"
local model = require "test.model"
local G = require "test.gen"

local path = assert(arg[1], "usage: STRH_SIMD=LEVEL test/levels.lua SO_PATH [COUNT [SEED]]")
local count = math.tointeger(tonumber(arg[2] or "")) or 1000000
local seed = math.tointeger(tonumber(arg[3] or "")) or 1
local level = os.getenv("STRH_SIMD") or "the module's choice"
local strh = assert(package.loadlib(path, "luaopen_strh"))()

local SHOWN = 5  -- differences printed in full

local g = G.new(seed)
local diffs = 0
for i = 1, count do
  local diff = compare.call(strh, model, g:call())
  if diff then
    diffs = diffs + 1
    if diffs <= SHOWN then io.write(("%s, seed %d, call %d: %s\n"):format(level, seed, i, diff)) end
  end
end
print(("levels (%s, %s): %d calls from seed %d against the model: %d differences"):format(
  _VERSION, level, count, seed, diffs))
os.exit(diffs == 0 and 0 or 1)
