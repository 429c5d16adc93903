-- The vector level that the module reads windows with: the best that the CPU
-- allows, or a lower one named by STRH_SIMD. Each level has its own seven
-- functions, plain C functions with no upvalue, and luaopen_strh registers one
-- level's set; so a level shows in which functions the table holds. Each case
-- loads the module in a child interpreter with the variable set, which
-- reports each function's upvalues and its offset in the shared object (its
-- address less the object's load address, from /proc/self/maps), the same in
-- every process. That every level computes what the portable one does is
-- checked by test/levels.lua (make test-levels).

local model = require "test.model"

-- The levels in the order that STRH_SIMD ranks them, on x86 and on 64-bit ARM;
-- on each machine the other's names are unknown ones.
local ORDERS = { { "portable", "sse2", "avx2", "avx512" }, { "portable", "neon" } }
-- Names that no machine knows.
local UNKNOWN = { "", "AVX2", "sse", "avx5120", "NEON" }

-- The interpreter that runs this suite, and the module it loaded.
local function interpreter()
  local i = -1
  while arg[i - 1] do i = i - 1 end
  return arg[i]
end
local SO = package.searchpath("strh", package.cpath)

-- The child's report, one line a key of the module's table: the key, its
-- type, and for a function its upvalue count and offset ("-" without
-- /proc/self/maps). The child runs a script file, which any host that runs
-- this suite can run too.
local CHILD = [[
local m = package.loadlib(%q, "luaopen_strh")()
local maps = {}
local f = io.open("/proc/self/maps")
if f then
  for l in f:lines() do
    local lo, hi, off = l:match("^(%%x+)%%-(%%x+) %%S+ (%%x+)")
    if lo then maps[#maps + 1] = { tonumber(lo, 16), tonumber(hi, 16), tonumber(off, 16) } end
  end
  f:close()
end
local function offset(fn)
  local at = tonumber(tostring(fn):match("0x(%%x+)"), 16)
  for _, r in ipairs(maps) do
    if at and at >= r[1] and at < r[2] then return ("%%x"):format(at - r[1] + r[3]) end
  end
  return "-"
end
for k, v in pairs(m) do
  if type(v) == "function" then
    print(k, "function", debug.getinfo(v, "u").nups, offset(v))
  else
    print(k, type(v))
  end
end
]]

-- What the module is when loaded with STRH_SIMD set to value (nil: unset):
-- key -> { type, nups, offset }; nil when no child ran.
local function load_with(value)
  local script = os.tmpname()
  local f = assert(io.open(script, "w"))
  f:write(CHILD:format(SO))
  f:close()
  local env = value and ("STRH_SIMD=%q "):format(value) or "env -u STRH_SIMD "
  local p = assert(io.popen(env .. ("%q %q"):format(interpreter(), script)))
  local out = p:read("a")
  p:close()
  os.remove(script)
  local t
  for k, kind, nups, off in out:gmatch("(%S+)\t(%S+)\t?(%d*)\t?(%S*)\n") do
    t = t or {}
    t[k] = { kind, tonumber(nups), off }
  end
  return t
end

-- The seven offsets of a load, as one line in the order of model.NAMES.
local function offsets(t)
  local o = {}
  for i, n in ipairs(model.NAMES) do o[i] = t[n] and t[n][3] or "?" end
  return table.concat(o, " ")
end

-- The label of a load with STRH_SIMD set to value (nil: unset).
local function label(value)
  return value and ("STRH_SIMD=%q"):format(value) or "STRH_SIMD unset"
end

-- The loads of every name of ORDERS and UNKNOWN, and without STRH_SIMD, by label.
local function all_loads()
  local loads = { [label(nil)] = load_with(nil) }
  if not loads[label(nil)] then return nil end
  for _, order in ipairs(ORDERS) do
    for _, n in ipairs(order) do loads[label(n)] = loads[label(n)] or load_with(n) end
  end
  for _, n in ipairs(UNKNOWN) do loads[label(n)] = load_with(n) end
  return loads
end

-- The symbols of the module's code by offset, from nm; nil when nm cannot read it.
local function symbols()
  local p = io.popen(("nm -C %q 2>/dev/null"):format(SO))
  if not p then return nil end
  local t, any = {}, false
  for off, name in p:read("a"):gmatch("0*(%x+) [tT] ([^\n]+)") do
    t[off] = name
    any = any or name:find("lgetv<", 1, true) ~= nil
  end
  p:close()
  return any and t or nil
end

-- The levels that this machine's CPU allows, lowest first, as the module's own
-- detection finds them (make levels); nil when make cannot tell.
local function machine_levels()
  local p = io.popen("make -s levels 2>/dev/null")
  if not p then return nil end
  local out = p:read("a")
  p:close()
  local levels = {}
  for n in out:gmatch("%S+") do levels[#levels + 1] = n end
  return #levels > 0 and levels or nil
end

-- The children need a POSIX shell (to set STRH_SIMD for them) and an
-- interpreter that runs by its own name: not under wine, nor where the suite's
-- interpreter runs through a loader or an emulator of another machine.
local POSIX = package.config:sub(1, 1) == "/"

describe("vector level", function()
  local loads = POSIX and all_loads()
  if not loads then
    pending("needs a child interpreter started by a POSIX shell, which this host cannot run")
    return
  end
  local best = offsets(loads[label(nil)])
  local located = not best:find("-", 1, true)

  it("gives every function no upvalue, at every level and for any name", function()
    for name, t in pairs(loads) do
      for _, n in ipairs(model.NAMES) do
        assert.are.same({ "function", 0 }, { t[n][1], t[n][2] }, name .. ": " .. n)
      end
    end
  end)

  it("gives a table of the seven functions and _VERSION alone, at every level", function()
    local want = { _VERSION = "string" }
    for _, n in ipairs(model.NAMES) do want[n] = "function" end
    for name, t in pairs(loads) do
      local kinds = {}
      for k, v in pairs(t) do kinds[k] = v[1] end
      assert.are.same(want, kinds, name)
    end
  end)

  it("gives each level up to the best its own functions, and any other name the best's", function()
    if not located then
      pending("needs /proc/self/maps to place the functions in the shared object")
      return
    end
    for _, order in ipairs(ORDERS) do
      local seen, reached = {}, false
      for _, n in ipairs(order) do
        local o = offsets(loads[label(n)])
        if reached then
          assert.are.equal(best, o, label(n) .. ", above the best")
        else
          assert.is_nil(seen[o], label(n) .. " gives the functions of " .. tostring(seen[o]))
          seen[o] = n
          reached = o == best
        end
      end
    end
    for _, n in ipairs(UNKNOWN) do
      assert.are.equal(best, offsets(loads[label(n)]), label(n) .. ", unknown")
    end
    local again = load_with(nil)
    assert.are.equal(best, offsets(again), "a second load")
  end)

  it("gives at each name the functions compiled for that level", function()
    local names = located and symbols()
    if not names then
      pending("needs /proc/self/maps and nm to name the functions")
      return
    end
    -- The level that a load's functions belong to, by their symbols: lgetv<simd_sse2>, ...
    local function level_of(t)
      local levels = {}
      for _, n in ipairs(model.NAMES) do
        local sym = names[t[n][3]] or "?"
        levels[#levels + 1] = sym:match("l" .. n .. "<simd_(%w+)>") or sym
      end
      for i = 2, #levels do assert.are.equal(levels[1], levels[i], "one level for all seven") end
      return levels[1]
    end
    local top = level_of(loads[label(nil)])
    -- The best load is the machine's best level that the build compiled:
    -- the levels whose code the module holds, where the AVX levels come
    -- together (one build switch), so that a table of the wrong level shows.
    local machine = machine_levels()
    if machine then
      local held = {}
      for _, sym in pairs(names) do
        local n = sym:match("lgetv<simd_(%w+)>")
        if n then held[n] = true end
      end
      held.avx2 = held.avx2 or held.avx512
      held.avx512 = held.avx2
      local best_held
      for _, n in ipairs(machine) do
        if held[n] then best_held = n end
      end
      assert.are.equal(best_held, top, "the best level of this machine that the build compiled")
    end
    for _, order in ipairs(ORDERS) do
      -- In the other machine's order, the names after portable are unknown here.
      local above = false
      for i, n in ipairs(order) do
        above = above or (i > 1 and not table.concat(order, " "):find(top, 1, true))
        assert.are.equal(above and top or n, level_of(loads[label(n)]), label(n))
        above = above or n == top
      end
    end
    for _, n in ipairs(UNKNOWN) do
      assert.are.equal(top, level_of(loads[label(n)]), label(n))
    end
  end)
end)
