-- The vector level that the module reads windows with: the best that the CPU
-- allows, or a lower one named by STRH_SIMD. The level is upvalue 1 of every
-- function (0 portable, 1 sse2, 2 avx2, 3 avx512; on 64-bit ARM 0 portable,
-- 1 neon: test/levelnames.lua); each case loads the module
-- in a child interpreter with the variable set. That every level computes
-- what the portable one does is checked by test/levels.lua (make test-levels).

local strh = require "strh"

local NAMES = require "test.levelnames"

-- Names that STRH_SIMD does not know here: another machine's levels among them.
local UNKNOWN = { "", "AVX2", "sse", "avx5120", "NEON" }
for _, n in ipairs { "sse2", "avx2", "avx512", "neon" } do
  local known = false
  for level = 0, #NAMES do known = known or NAMES[level] == n end
  if not known then UNKNOWN[#UNKNOWN + 1] = n end
end

-- The interpreter that runs this suite, and the module it loaded.
local function interpreter()
  local i = -1
  while arg[i - 1] do i = i - 1 end
  return arg[i]
end
local SO = package.searchpath("strh", package.cpath)

-- The levels of the seven functions when the module is loaded with STRH_SIMD
-- set to value (nil: unset), as one line of numbers.  The child runs a
-- script file, which any host that runs this suite can run too.
local function levels_with(value)
  local script = os.tmpname()
  local f = assert(io.open(script, "w"))
  f:write(("local m = package.loadlib(%q, 'luaopen_strh')() local t = {} "
    .. "for _, n in ipairs { 'modify', 'moddk', 'getv', 'getvdk', 'toarray', 'tonummap', 'value' } do "
    .. "local _, l = debug.getupvalue(m[n], 1) t[#t + 1] = l end io.write(table.concat(t, ' '))"):format(SO))
  f:close()
  local env = value and ("STRH_SIMD=%q "):format(value) or "env -u STRH_SIMD "
  local p = assert(io.popen(env .. ("%q %q"):format(interpreter(), script)))
  local out = p:read("a")
  p:close()
  os.remove(script)
  return out
end

local function all(level) return (tostring(level) .. " "):rep(7):sub(1, -2) end

-- The children need a POSIX shell (to set STRH_SIMD for them) and an
-- interpreter that runs by its own name: not under wine, nor where the suite's
-- interpreter runs through a loader or an emulator of another machine.
local POSIX = package.config:sub(1, 1) == "/"

describe("vector level", function()
  local _, here = debug.getupvalue(strh.getv, 1)
  local best = POSIX and tonumber(levels_with(nil):match("^%d+"))
  if not best then
    pending("needs a child interpreter started by a POSIX shell, which this host cannot run")
    return
  end

  it("is the same for all seven functions, and without STRH_SIMD the best", function()
    assert.are.equal(all(best), levels_with(nil))
    assert.is_true(best >= 0 and best <= #NAMES)
    assert.is_true(here <= best)
  end)

  it("is the one STRH_SIMD names when it is not above the best", function()
    for level = 0, best do
      assert.are.equal(all(level), levels_with(NAMES[level]))
    end
  end)

  it("is the best for a name above it, an unknown name or an empty one", function()
    for level = best + 1, #NAMES do
      assert.are.equal(all(best), levels_with(NAMES[level]))
    end
    for _, v in ipairs(UNKNOWN) do
      assert.are.equal(all(best), levels_with(v))
    end
  end)
end)
