-- Properties on generated inputs: each function against the model
-- (test/model.lua) on calls from the seeded generator (test/gen.lua), and the
-- round trips between the functions on canonical record strings (distinct
-- integer keys in plain decimal, a separator that no text holds).
local strh = require "strh"
local model = require "test.model"
local compare = require "test.compare"
local G = require "test.gen"
local P = require "test.properties"

local MINI = math.mininteger

-- Calls per function compared with the model; STRH_CALLS sets another
-- number (fewer for a run under valgrind, where the model's Lua is slow).
local CALLS = math.tointeger(tonumber(os.getenv("STRH_CALLS") or "")) or 2500

-- Separators that no number text holds; "" is the NUL byte.
local SEPARATORS = { ",", ";", " ", "", "|", "\255", ",;" }

-- The separator byte of a separator string.
local sepbyte = model.separator_byte

-- A map of n distinct integer keys to integer values, and its keys in a
-- random order. Values stay above MINI, which serves as the absent default.
local function int_map(g, n)
  local m, keys = {}, {}
  while #keys < n do
    local k = g:one_in(4) and g:bits() // 4 or g:int(-50, 200)
    if m[k] == nil then
      m[k] = g:one_in(5) and math.max(g:bits(), MINI + 1) or g:int(-1000, 1000)
      keys[#keys + 1] = k
    end
  end
  return m, keys
end

-- The canonical record string of the map m, its records in the order of keys.
local function canonical(m, keys, sep)
  local records = {}
  for i, k in ipairs(keys) do records[i] = k .. "=" .. m[k] end
  return table.concat(records, sepbyte(sep))
end

-- A table of changes for the map m: some of its keys and some new ones,
-- each an integer or false (a deletion).
local function changes_for(g, m, keys)
  local c = {}
  for _, k in ipairs(keys) do
    if g:one_in(3) then c[k] = g:one_in(4) and false or g:int(-1000, 1000) end
  end
  for _ = 1, g:int(0, 4) do
    local k = g:int(-50, 300)
    if m[k] == nil then c[k] = g:one_in(5) and false or g:int(-1000, 1000) end
  end
  return c
end

-- The map that modify(canonical(m), c, add) holds.
local function applied(m, c, add)
  local r = {}
  for k, v in pairs(m) do r[k] = v end
  for k, v in pairs(c) do
    if v == false then
      r[k] = nil
    elseif add and m[k] ~= nil then
      r[k] = m[k] + v
    else
      r[k] = v
    end
  end
  return r
end

-- An it() that runs the round trip name of test/properties.lua (shared with
-- the fuzz target) on generated inputs, an eighth as many as CALLS.
local INPUTS = math.max(20, CALLS // 8)
local function round_trip(name, what)
  it(("%s (test/properties.lua, %d inputs)"):format(what, INPUTS), function()
    for seed = 1, INPUTS do
      local diff = P[name](strh, G.new(seed))
      assert(diff == nil, ("seed %d: %s"):format(seed, tostring(diff)))
    end
  end)
end

-- An it() that compares the module with the model on CALLS generated calls of name.
local function agrees_on_generated_calls(name, seed)
  it(("agrees with the model on %d generated calls"):format(CALLS), function()
    local g = G.new(seed)
    for n = 1, CALLS do
      local diff = compare.call(strh, model, name, g:args(name))
      assert(diff == nil, ("call %d: %s"):format(n, tostring(diff)))
    end
  end)
end

describe("all seven functions", function()
  it("agree with the model on the generator's mixed calls (compare.run)", function()
    local checked, diff = compare.run(strh, model, 42, CALLS)
    assert(diff == nil, diff)
    assert.are.equal(CALLS, checked)
  end)
end)

describe("getv", function()
  agrees_on_generated_calls("getv", 1001)
end)

describe("getvdk", function()
  agrees_on_generated_calls("getvdk", 1002)
end)

describe("modify", function()
  agrees_on_generated_calls("modify", 1006)
  round_trip("modify", "rewrites a map in canonical form, keeps exactly the unmatched changes, reads back")

  it("writes what getv and tonummap then read back", function()
    local g = G.new(1)
    for _ = 1, 300 do
      local sep = g:pick(SEPARATORS)
      local m, keys = int_map(g, g:int(0, 30))
      local c = changes_for(g, m, keys)
      local add = g:one_in(2)
      local want = applied(m, c, add)
      local named = compare.deepcopy(c)
      local s = strh.modify(canonical(m, keys, sep), c, add, sep)
      assert.are.same(want, strh.tonummap(s, sep), s)
      for k, v in pairs(want) do assert.are.equal(v, strh.getv(s, k, MINI, sep), s) end
      for k in pairs(named) do
        if want[k] == nil then assert.are.equal(MINI, strh.getv(s, k, MINI, sep), s) end
      end
    end
  end)

  it("leaves a canonical string as it is when every record is rewritten to its own value", function()
    local g = G.new(2)
    for _ = 1, 200 do
      local sep = g:pick(SEPARATORS)
      local m, keys = int_map(g, g:int(0, 30))
      local s = canonical(m, keys, sep)
      local same = {}
      for k, v in pairs(m) do same[k] = v end
      assert.are.equal(s, strh.modify(s, same, false, sep))
      assert.are.same({}, same)
      local zero = {}
      for k in pairs(m) do zero[k] = 0 end
      assert.are.equal(s, strh.modify(s, zero, true, sep))
      assert.are.equal(s, strh.modify(s, {}, g:one_in(2), sep))
    end
  end)

  it("writes a map into the empty string as records that tonummap decodes to that map", function()
    local g = G.new(3)
    for _ = 1, 200 do
      local sep = g:pick(SEPARATORS)
      local m = int_map(g, g:int(0, 40))
      local c = {}
      for k, v in pairs(m) do c[k] = v end
      local decoded = strh.tonummap(strh.modify("", c, g:one_in(2), sep), sep)
      assert.are.same(m, decoded)
      for k, v in pairs(decoded) do assert.are.equal(math.type(m[k]), math.type(v)) end
      assert.are.same(m, c)  -- appended entries stay in the table
    end
  end)
end)

describe("moddk", function()
  agrees_on_generated_calls("moddk", 1007)
  round_trip("moddk", "rewrites a double-key map in canonical form through shared sub-tables, reads back")

  it("writes what getvdk then reads back", function()
    local g = G.new(4)
    for _ = 1, 200 do
      local sep = g:pick(SEPARATORS)
      -- records k1=k2=v: first keys from a few, second keys from a map per first key
      local maps, records, changes, want = {}, {}, {}, {}
      for k1 = 1, g:int(0, 4) do
        local m, keys = int_map(g, g:int(0, 12))
        maps[k1] = m
        for _, k2 in ipairs(keys) do records[#records + 1] = k1 .. "=" .. k2 .. "=" .. m[k2] end
        if g:one_in(3) then changes[k1] = changes_for(g, m, keys) end
      end
      for i = #records, 2, -1 do  -- the records in a random order
        local j = g:int(1, i)
        records[i], records[j] = records[j], records[i]
      end
      local add = g:one_in(2)
      for k1, m in pairs(maps) do want[k1] = applied(m, changes[k1] or {}, add) end
      local named = compare.deepcopy(changes)
      local s = strh.moddk(table.concat(records, sepbyte(sep)), changes, add, sep)
      for k1, m in pairs(want) do
        for k2, v in pairs(m) do assert.are.equal(v, strh.getvdk(s, k1, k2, MINI, sep), s) end
      end
      for k1, c in pairs(named) do
        for k2 in pairs(c) do
          assert.are.equal(want[k1][k2] or MINI, strh.getvdk(s, k1, k2, MINI, sep), s)
        end
      end
    end
  end)
end)

-- Number texts that read back as the number they were written from:
-- integers in decimal, floats with "%.17g" and a "." in them.
local function number_text(g)
  if g:one_in(2) then
    local n = g:one_in(4) and g:bits() or g:int(-1000, 1000)
    return tostring(n), n
  end
  local f = g:int(-(1 << 40), 1 << 40) / (1 << g:int(0, 20))
  local text = ("%.17g"):format(f)
  if not text:find(".", 1, true) then text = text .. ".0" end
  return text, f
end

describe("tonummap", function()
  agrees_on_generated_calls("tonummap", 1005)

  it("decodes a number map written in canonical form, floats and integers alike", function()
    local g = G.new(5)
    for _ = 1, 300 do
      local sep = g:pick(SEPARATORS)
      local _, keys = int_map(g, g:int(0, 30))
      local records, want = {}, {}
      for i, k in ipairs(keys) do
        local text, n = number_text(g)
        records[i] = k .. "=" .. text
        want[k] = n
      end
      local t = strh.tonummap(table.concat(records, sepbyte(sep)), sep)
      assert.are.same(want, t)
      for k, v in pairs(t) do assert.are.equal(math.type(want[k]), math.type(v), records[1]) end
    end
  end)
end)

-- A list of n fields of up to 32 bytes that hold neither the separator
-- byte nor a NUL byte, the last one not empty.
local function fields(g, n, sep)
  local b, list = sepbyte(sep), {}
  for i = 1, n do
    local f = {}
    for j = 1, g:int(i == n and 1 or 0, 32) do
      local c
      repeat c = string.char(g:int(1, 255)) until c ~= b
      f[j] = c
    end
    list[i] = table.concat(f)
  end
  return list
end

describe("toarray", function()
  agrees_on_generated_calls("toarray", 1004)
  round_trip("list", "gives back canonical numerals as texts and numbers, and value each field")

  it("splits a joined list into its fields", function()
    local g = G.new(6)
    for _ = 1, 300 do
      local sep = g:pick(SEPARATORS)
      local list = fields(g, g:int(0, 30), sep)
      assert.are.same(list, strh.toarray(table.concat(list, sepbyte(sep)), false, sep))
    end
  end)

  it("converts a joined list of numbers to those numbers, integers and floats kept apart", function()
    local g = G.new(7)
    for _ = 1, 300 do
      local sep = g:pick(SEPARATORS)
      local texts, want = {}, {}
      for i = 1, g:int(0, 30) do texts[i], want[i] = number_text(g) end
      local t = strh.toarray(table.concat(texts, sepbyte(sep)), true, sep)
      assert.are.same(want, t)
      for i, v in ipairs(t) do assert.are.equal(math.type(want[i]), math.type(v), texts[i]) end
    end
  end)
end)

describe("value", function()
  agrees_on_generated_calls("value", 1003)

  it("gives every field of a joined list, and the last one past its end", function()
    local g = G.new(8)
    for _ = 1, 200 do
      local sep = g:pick(SEPARATORS)
      local list = fields(g, g:int(0, 12), sep)
      local s = table.concat(list, sepbyte(sep))
      for i, f in ipairs(list) do
        local found, got = strh.value(s, i, sep)
        assert.is_true(found)
        assert.are.equal(f, got)
      end
      local found, got = strh.value(s, #list + 1, sep)
      assert.is_false(found)
      assert.are.equal(list[#list] or "", got)
    end
  end)
end)

describe("compare.call", function()
  -- A model that differs from the real one in name's function only.
  local function altered(name, f)
    return setmetatable({ [name] = f }, { __index = model })
  end
  local function reordered(...)  -- the appended records reversed
    local body, pieces, appended, sep = model.parts(...)
    local r = {}
    for i = #appended, 1, -1 do r[#r + 1] = appended[i] end
    return body, pieces, r, sep
  end

  it("reports every kind of difference and accepts appended records in another order", function()
    local cases = {
      { altered("toarray", function(...)
          local t = model.toarray(...)
          t[1] = t[1] + 0.0
          return t
        end), "toarray", { "1,2", true, ",", n = 3 }, "result 1 is" },
      -- a difference past the entries and bytes that a shown value keeps
      { altered("toarray", function(...)
          local t = model.toarray(...)
          t[40] = t[40] + 1
          return t
        end), "toarray", { ("1,"):rep(50), true, ",", n = 3 }, "result 1 is" },
      { altered("value", function(...)
          local found, field = model.value(...)
          return found, field:sub(1, 150) .. "y" .. field:sub(152)
        end), "value", { ("x"):rep(300), 1, ",", n = 3 }, "result 2 is" },
      { altered("parts", function(name, s, t, ...)
          local body, pieces, appended, sep = model.parts(name, s, t, ...)
          t[40] = 0
          return body, pieces, appended, sep
        end), "modify", { "1=2", (function()
          local t = {}
          for i = 1, 50 do t[i] = false end
          return t
        end)(), false, ",", n = 4 }, "argument 2 afterwards" },
      { altered("getv", function() error("other", 0) end), "getv", { "1=x", 1, 0, ",", n = 4 }, "raised" },
      { altered("getv", function() return 5 end), "getv", { "1=x", 1, 0, ",", n = 4 }, "raised" },
      { altered("value", function(...) return (model.value(...)) end), "value", { "1,2", 1, ",", n = 3 },
        "2 results, the model 1" },
      { altered("parts", function(name, s, t, ...)
          local body, pieces, appended, sep = model.parts(name, s, t, ...)
          t[99] = 1
          return body, pieces, appended, sep
        end), "modify", { "1=2", { [1] = 3 }, false, ",", n = 4 }, "argument 2 afterwards" },
      { altered("parts", function(...)
          local body, pieces, appended, sep = model.parts(...)
          appended[#appended] = nil
          return body, pieces, appended, sep
        end), "modify", { "1=2", { [5] = 3, [6] = 4 }, false, ",", n = 4 }, "in any order" },
      { altered("parts", reordered), "modify", { "1=2", { [5] = 3, [6] = 4, [7] = 5 }, false, "=", n = 4 } },
      { altered("parts", reordered), "moddk", { "", { [5] = { [1] = 3, [2] = 4 }, [6] = { [3] = 5 } }, false, ",",
        n = 4 } },
    }
    for _, c in ipairs(cases) do
      local diff = compare.call(strh, c[1], c[2], c[3])
      if c[4] then
        assert.is_truthy(diff and diff:find(c[4], 1, true), tostring(diff))
      else
        assert.is_nil(diff)
      end
    end
  end)
end)
