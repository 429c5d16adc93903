-- Each of the 256 byte values as the separator, inside a key, inside a
-- value and inside a list field, for each function, against the model
-- (test/model.lua): a byte test that takes one byte for another (a high byte
-- for a digit, "=" or the separator whose low seven bits it shares) shows
-- here, at whatever level the suites run. Each text stands alone, where the
-- module reads it from a padded copy of the string's tail, and after 66
-- bytes of plain records, where it lies in a whole window of 64 bytes.
local strh = require "strh"
local model = require "test.model"
local compare = require "test.compare"

local SHOWN = 5  -- differences printed in full

-- Runs make(b, add) for each byte b; add(name, args) compares one call with
-- the model. Fails with the first differences.
local function every_byte(make)
  local diffs = {}
  local function add(name, args)
    args.n = model.ARGUMENTS[name]
    local diff = compare.call(strh, model, name, args)
    if diff and #diffs < SHOWN then diffs[#diffs + 1] = diff end
  end
  for i = 0, 255 do make(string.char(i), add) end
  assert(#diffs == 0, table.concat(diffs, "\n"))
end

-- The text alone, and after and before plain units (records or fields) joined by b.
local function forms(text, b, unit)
  local lead = (unit .. b):rep(math.ceil(66 / (#unit + 1)))
  return { text, lead .. text .. b .. lead }
end

-- The fields that a byte b is put into: alone, before and after a digit,
-- and after "4." (a float's text).
local function texts_with(b) return { b, b .. "4", "4" .. b, "4." .. b } end

-- For each byte, calls(s, ",", add) on each text that make(t) lists for
-- each field t of texts_with, alone and after plain units.
local function each_field(make, unit, calls)
  every_byte(function(b, add)
    for _, t in ipairs(texts_with(b)) do
      for _, text in ipairs(make(t)) do
        for _, s in ipairs(forms(text, ",", unit)) do calls(s, ",", add) end
      end
    end
  end)
end

-- The keyed functions -----------------------------------------------------------

-- The record of key text k and value text v: "k=v", or at depth 2 "1=k=v".
local function record(depth, k, v)
  return depth == 1 and k .. "=" .. v or "1=" .. k .. "=" .. v
end

-- The records 1=2, 3=4 (with its key or value text given) and 5=6 joined by b.
local function three(depth, b, k, v)
  return record(depth, "1", "2") .. b .. record(depth, k or "3", v or "4") .. b .. record(depth, "5", "6")
end

-- The calls made on each record string s, by function: the key (pair) of the
-- middle record and of the last one, found or not; for the rewriters, a
-- rewrite with an append, and an addition that passes over the middle record.
local KEYED = {
  getv = { depth = 1, calls = function(s, sep, add)
    add("getv", { s, 3, -1, sep })
    add("getv", { s, 5, -1, sep })
  end },
  getvdk = { depth = 2, calls = function(s, sep, add)
    add("getvdk", { s, 1, 3, -1, sep })
    add("getvdk", { s, 1, 5, -1, sep })
  end },
  modify = { depth = 1, calls = function(s, sep, add)
    add("modify", { s, { [3] = 9, [77] = 1 }, false, sep })
    add("modify", { s, { [5] = 1 }, true, sep })
  end },
  moddk = { depth = 2, calls = function(s, sep, add)
    add("moddk", { s, { [1] = { [3] = 9 }, [7] = { [7] = 1 } }, false, sep })
    add("moddk", { s, { [1] = { [5] = 1 } }, true, sep })
  end },
}

for _, name in ipairs(model.NAMES) do
  local f = KEYED[name]
  if f then
    local unit = record(f.depth, "10", "20")
    describe(name, function()
      it("reads every byte as the separator", function()
        every_byte(function(b, add)
          for _, s in ipairs(forms(three(f.depth, b), b, unit)) do f.calls(s, b, add) end
        end)
      end)

      it("reads every byte inside a key", function()
        every_byte(function(b, add)
          local strings = {}
          for _, k in ipairs({ b, b .. "3", "3" .. b }) do
            strings[#strings + 1] = three(f.depth, ",", k)
            if f.depth == 2 then strings[#strings + 1] = "1=1=2," .. k .. "=3=4,1=5=6" end
          end
          for _, text in ipairs(strings) do
            for _, s in ipairs(forms(text, ",", unit)) do f.calls(s, ",", add) end
          end
        end)
      end)

      it("reads every byte inside a value", function()
        each_field(function(v) return { three(f.depth, ",", nil, v) } end, unit, f.calls)
      end)
    end)
  end
end

-- The lists -------------------------------------------------------------------------

-- The list of the fields 12, field and 34 joined by b.
local function list(b, field) return "12" .. b .. (field or "5") .. b .. "34" end

-- The calls made on each list s, by function: the middle field and the
-- last, and an index past the end (every field passed over); the fields as
-- strings and as numbers.
local LISTS = {
  value = function(s, sep, add)
    add("value", { s, 2, sep })
    add("value", { s, 3, sep })
    add("value", { s, 99, sep })
  end,
  toarray = function(s, sep, add)
    add("toarray", { s, true, sep })
    add("toarray", { s, false, sep })
  end,
}

for _, name in ipairs(model.NAMES) do
  local calls = LISTS[name]
  if calls then
    describe(name, function()
      it("reads every byte as the separator", function()
        every_byte(function(b, add)
          for _, s in ipairs(forms(list(b), b, "10")) do calls(s, b, add) end
        end)
      end)

      it("reads every byte inside a field", function()
        each_field(function(field) return { list(",", field) } end, "10", calls)
      end)
    end)
  end
end

-- The number maps -----------------------------------------------------------------------

describe("tonummap", function()
  local unit = "10=2.5"

  it("reads every byte as the separator", function()
    every_byte(function(b, add)
      for _, s in ipairs(forms("1=2" .. b .. "3=4.5" .. b .. "5=6", b, unit)) do add("tonummap", { s, b }) end
    end)
  end)

  it("reads every byte inside a key and inside a value", function()
    each_field(function(t) return { "1=2," .. t .. "=4,5=6", "1=2,3=" .. t .. ",5=6" } end, unit,
      function(s, sep, add) add("tonummap", { s, sep }) end)
  end)
end)
