-- Every vector level of the module against its portable one, on calls made
-- by test/gen.lua: results (with their math.type), error messages and the
-- tables of changes afterwards must be the same at every level.
--
--   lua5.3 test/levels.lua SO_PATH [COUNT [SEED]]      (make test-levels)
--
-- The level is upvalue 1 of each of the module's functions. Each level gets a
-- fresh copy of the module (package.loadlib again) whose functions' upvalue is
-- set to it, from the portable level (0) up to the one the module chose when
-- loaded (the best that this CPU allows, or what STRH_SIMD names). Every call
-- runs on each level with its own copy of the table arguments, all in one
-- process, so that tables built alike are walked alike.
package.path = "./?.lua;" .. package.path
local compare = require "test.compare"
local G = require "test.gen"

local path = assert(arg[1], "usage: test/levels.lua SO_PATH [COUNT [SEED]]")
local count = math.tointeger(tonumber(arg[2] or "")) or 1000000
local seed = math.tointeger(tonumber(arg[3] or "")) or 1

local NAMES = require "test.levelnames"
local open = assert(package.loadlib(path, "luaopen_strh"))
local _, best = debug.getupvalue(open().getv, 1)

-- One caller per level and function, all of the same shape, so that argument
-- errors name the function alike.
local callers = {}
for level = 0, best do
  local m = open()
  for _, f in pairs(m) do
    if type(f) == "function" then debug.setupvalue(f, 1, level) end
  end
  callers[level] = {}
  for _, name in ipairs(G.NAMES) do
    callers[level][name] = assert(load("local f = ... return function(...) return table.pack(f(...)) end",
      "=strh"))(m[name])
  end
end

-- What a call does, as text: its results or its error, then its table arguments afterwards.
local function outcome(f, args)
  local a = { n = args.n }
  local copies = {}
  for i = 1, args.n do a[i] = compare.deepcopy(args[i], copies) end
  local ok, r = pcall(f, table.unpack(a, 1, a.n))
  local parts = { ok and compare.show({ table.unpack(r, 1, r.n) }) or ("raises " .. compare.show(r)) }
  for i = 1, a.n do
    if type(a[i]) == "table" then parts[#parts + 1] = compare.show(a[i]) end
  end
  return table.concat(parts, " | ")
end

local g = G.new(seed)
local diffs, shown = 0, 0
for i = 1, count do
  local name, args = g:call()
  local want = outcome(callers[0][name], args)
  for level = 1, best do
    local got = outcome(callers[level][name], args)
    if got ~= want then
      diffs = diffs + 1
      if shown < 5 then
        shown = shown + 1
        print(("call %d, %s: %s\n  %s: %s\n  portable: %s"):format(i, NAMES[level],
          compare.call_text(name, args), NAMES[level], got, want))
      end
    end
  end
end
local names = {}
for level = 1, best do names[#names + 1] = NAMES[level] end
print(("levels (%s): %d calls from seed %d, %s each against portable: %d differences"):format(
  _VERSION, count, seed, #names > 0 and table.concat(names, ", ") or "no other level", diffs))
os.exit(diffs == 0 and 0 or 1)
