-- Lua's own float texts read back: for floats f drawn over the whole range
-- (subnormals, tiny, huge, negative, integral), toarray and tonummap give
-- for the text tostring(f) the number tonumber gives, with the math.type of
-- the float-or-integer rule (test/model.lua): a float, except a text without
-- "." that the integer conversion takes ("1e+15").  Texts that no conversion
-- takes ("inf", "nan") raise as before.

local strh = require "strh"
local model = require "test.model"
local h = require "test.helpers"

local DRAWS = 4000

-- A fixed xorshift sequence of 64-bit integers.
local state = 0x2545F4914F6CDD1D
local function next64()
  state = state ~ (state << 13)
  state = state ~ (state >> 7)
  state = state ~ (state << 17)
  return state
end

-- The double whose bits are b.
local function from_bits(b) return (string.unpack("<d", string.pack("<i8", b))) end

-- One float of each kind in turn.
local KINDS = {
  function() return from_bits(next64()) end,  -- any bits: every exponent, either sign
  function() return from_bits(next64() & 0x800FFFFFFFFFFFFF) end,  -- subnormal (or zero)
  function()  -- integral, up to 2^70 in magnitude
    local k = next64() % 71
    return math.floor((next64() >> 11) / 2 ^ 53 * 2 ^ k) * (next64() % 2 == 0 and 1.0 or -1.0)
  end,
  function() return (next64() % 2000001 - 1000000) / 10 ^ (next64() % 12) end,  -- short decimals
  -- one digit times a power of ten, written without ".": "5e-05", "1e+20", "3e+15"
  function() return (next64() % 9 + 1) * 10.0 ^ (next64() % 629 - 320) * (next64() % 2 == 0 and 1 or -1) end,
}

-- The texts of DRAWS floats, and the texts that do not convert.
local texts, refused = {}, {}
for i = 1, DRAWS do
  local t = tostring(KINDS[i % #KINDS + 1]())
  if tonumber(t) ~= nil then texts[#texts + 1] = t else refused[#refused + 1] = t end
end
for _, t in ipairs({ tostring(1 / 0), tostring(-1 / 0), tostring(0 / 0) }) do refused[#refused + 1] = t end

-- The texts whose result has the wrong number or math.type; got(i) is the
-- result for texts[i].
local function wrong(got)
  local bad = {}
  for i, t in ipairs(texts) do
    local want, v = model.field_number(t), got(i)
    if v ~= tonumber(t) or math.type(v) ~= math.type(want) then
      bad[#bad + 1] = ("%s: got %s %s, want %s %s"):format(t, math.type(v), tostring(v), math.type(want), tostring(want))
      if #bad == 10 then break end
    end
  end
  return bad
end

describe("toarray", function()
  it("reads back the texts of floats, one at a time and as one list", function()
    assert.are.same({}, wrong(function(i) return strh.toarray(texts[i], true, ",")[1] end))
    local all = strh.toarray(table.concat(texts, ","), true, ",")
    assert.are.same({}, wrong(function(i) return all[i] end))
  end)

  it("refuses the texts that no conversion takes", function()
    for _, t in ipairs(refused) do
      assert.are.equal("ltoarray: value expected number", h.error_of(strh.toarray, "1," .. t, true, ","), t)
    end
  end)
end)

describe("tonummap", function()
  it("reads back the texts of floats as values, one at a time and as one map", function()
    assert.are.same({}, wrong(function(i) return strh.tonummap("1=" .. texts[i], ",")[1] end))
    local records = {}
    for i, t in ipairs(texts) do records[i] = i .. "=" .. t end
    local all = strh.tonummap(table.concat(records, ","), ",")
    assert.are.same({}, wrong(function(i) return all[i] end))
  end)

  it("refuses the texts that no conversion takes", function()
    for _, t in ipairs(refused) do
      assert.are.equal("ltonummap: value expected number", h.error_of(strh.tonummap, "1=" .. t, ","), t)
    end
  end)
end)
