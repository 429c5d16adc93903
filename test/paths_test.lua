-- Fixtures aimed at the paths of the module's window code, each call
-- against the model (test/model.lua), at whatever level the suites run: a
-- key text whose "=" falls on each 16-byte chunk border of a window and in
-- its last 16 bytes, a double-key record across a window border, the tail
-- after the last whole window at every length, value passing over fields
-- that cross windows, and numerals around the longest text that the module
-- converts from a stack copy (255 bytes).
local strh = require "strh"
local model = require "test.model"
local compare = require "test.compare"

local WINDOW = 64  -- bytes a window reads

local SHOWN = 5  -- differences printed in full

-- Compares each call { name, args... } of calls with the model; a call's
-- want, when given, must be the model's first result too. Fails with the
-- first differences.
local function agree(calls)
  local diffs = {}
  for _, c in ipairs(calls) do
    local args = table.pack(table.unpack(c, 2))
    args.n = model.ARGUMENTS[c[1]]
    if c.want ~= nil then
      local got = model[c[1]](table.unpack(compare.deepcopy(args), 1, args.n))
      if got ~= c.want then
        diffs[#diffs + 1] = ("%s: the model gives %s, the case says %s"):format(
          compare.call_text(c[1], args), compare.show(got), compare.show(c.want))
      end
    end
    diffs[#diffs + 1] = compare.call(strh, model, c[1], args)
    if #diffs >= SHOWN then break end
  end
  assert(#diffs == 0, table.concat(diffs, "\n"))
end

-- Plain records of exactly n bytes (0, or at least #prefix + 2), each
-- prefix .. digits .. ",": all prefix .. "1," but the last, whose value
-- takes up the bytes left over.
local function filler(n, prefix)
  if n == 0 then return "" end
  local unit = #prefix + 2
  return (prefix .. "1,"):rep(n // unit - 1) .. prefix .. ("2"):rep(1 + n % unit) .. ","
end

-- Whether filler can make n bytes with prefix.
local function fits(n, prefix) return n == 0 or n >= #prefix + 2 end

-- The "=" at each offset of a window ----------------------------------------------

-- The offsets in a window at which a key's "=" is put: each 16-byte chunk's
-- first and last bytes, and every byte of the last chunk.
local OFFSETS = { 0, 1, 14, 15, 16, 17, 30, 31, 32, 33, 46, 47 }
for o = 48, 63 do OFFSETS[#OFFSETS + 1] = o end

-- Key texts of one and several bytes, a key with leading zeros, and the
-- longest that a window passes over.
local KEY_TEXTS = { "5", "12", "0012", "1005", "123456789012345" }

-- A string whose record with the key text k (after the key text before,
-- depth 2) has its "=" at byte at (from 0), after plain records of prefix
-- and before some more; nil when no filler fits before it.
local function keyed_at(at, k, prefix, before)
  local head = before .. k
  if not fits(at - #head, prefix) then return nil end
  return filler(at - #head, prefix) .. head .. "=5," .. filler(WINDOW + 6, prefix)
end

-- For each key text, window and offset, the calls made on that string.
local function at_every_offset(make)
  local calls = {}
  for _, k in ipairs(KEY_TEXTS) do
    for window = 0, 2 do
      for _, o in ipairs(OFFSETS) do make(calls, k, WINDOW * window + o) end
    end
  end
  return calls
end

-- The tail after the last whole window ----------------------------------------------

-- For each length 0 to 64 of the tail after one and two whole windows, the calls
-- made on records and lists of that length whose last record or field lies in the tail.
local function at_every_tail(make)
  local calls = {}
  for windows = 1, 2 do
    for tail = 0, WINDOW do make(calls, WINDOW * windows + tail) end
  end
  return calls
end

-- Records "1=1," (depth 1) or "1=1=1," (depth 2) and last, n bytes in all.
local function ending_with(n, depth, last)
  return filler(n - #last, depth == 1 and "1=" or "1=1=") .. last
end

-- Fields "1," and last, n bytes in all (a first field "11," when the count is odd).
local function list_ending_with(n, last)
  local m = n - #last
  return (m % 2 == 1 and "11," .. ("1,"):rep((m - 3) // 2) or ("1,"):rep(m // 2)) .. last
end

-- Numerals around the stack copy's length --------------------------------------------

-- Numerals of n bytes: ones that convert (leading zeros, leading and
-- trailing spaces, a hexadecimal one, a fraction) and ones that do not (a
-- byte after the digits, a NUL byte among them).
local function numerals(n)
  return {
    ("0"):rep(n - 1) .. "7", (" "):rep(n - 1) .. "7", "7" .. (" "):rep(n - 1), "0x" .. ("0"):rep(n - 3) .. "7",
    ("0"):rep(n - 3) .. "7.5", ("0"):rep(n - 1) .. "x", ("0"):rep(n - 2) .. "\0" .. "7",
  }
end

-- For each numeral of 254 to 257 bytes, the calls made with it.
local function every_numeral(make)
  local calls = {}
  for n = 254, 257 do
    for _, x in ipairs(numerals(n)) do make(calls, x) end
  end
  return calls
end

-- The suites ----------------------------------------------------------------------------

describe("getv", function()
  it("finds a key whose \"=\" falls on each chunk border and in a window's last bytes", function()
    agree(at_every_offset(function(calls, k, at)
      local s = keyed_at(at, k, "1=", "")
      if s then
        local key = model.toint(k)
        calls[#calls + 1] = { "getv", s, key, -1, ",", want = 5 }
        -- a key text with the same first and last bytes just before it
        local near = k:sub(1, 1) .. ("9"):rep(#k - 2) .. k:sub(-1)
        if #k > 2 and fits(at - #k - #near - 3, "1=") then
          calls[#calls + 1] = { "getv", keyed_at(at, k, "1=", near .. "=7,"), key, -1, ",", want = 5 }
        end
      end
    end))
  end)

  it("finds the key of the two-byte text in bytes 48 to 63 of the second window", function()
    agree({
      { "getv", ("1=1,"):rep(28) .. "12=5," .. ("3=3,"):rep(3), 12, -1, ",", want = 5 },
      { "getv", ("1=1,"):rep(28) .. "12=5," .. ("3=3,"):rep(20), 12, -1, ",", want = 5 },
    })
  end)

  it("reads the tail after the last whole window at every length", function()
    agree(at_every_tail(function(calls, n)
      local s = ending_with(n, 1, "12=5")
      calls[#calls + 1] = { "getv", s, 12, -1, ",", want = 5 }
      calls[#calls + 1] = { "getv", s, 99, -1, ",", want = -1 }
      calls[#calls + 1] = { "getv", s .. ",", 99, -1, "," }
      calls[#calls + 1] = { "getv", ending_with(n, 1, "12=x"), 99, -1, "," }
    end))
  end)

  it("converts keys and values of 254 to 257 bytes", function()
    agree(every_numeral(function(calls, x)
      calls[#calls + 1] = { "getv", "1=2," .. x .. "=5,3=4", 7, -1, "," }
      calls[#calls + 1] = { "getv", "1=2,7=" .. x .. ",3=4", 7, -1, "," }
    end))
  end)
end)

describe("getvdk", function()
  it("finds a second key whose \"=\" falls on each chunk border and in a window's last bytes", function()
    agree(at_every_offset(function(calls, k, at)
      local s = keyed_at(at, k, "1=1=", "7=")
      if s then calls[#calls + 1] = { "getvdk", s, 7, model.toint(k), -1, ",", want = 5 } end
    end))
  end)

  it("finds the key pair of the two-byte text in bytes 48 to 63 of the second window", function()
    agree({
      { "getvdk", ("1=1=1,"):rep(18) .. "7=12=5," .. ("3=3=3,"):rep(3), 7, 12, -1, ",", want = 5 },
    })
  end)

  it("reads a double-key record across a window border", function()
    local calls = {}
    for _, r in ipairs({ { "7", "12" }, { "123456789", "12" }, { "7", "123456789012345" } }) do
      local text = r[1] .. "=" .. r[2] .. "=345"
      for start = WINDOW - #text - 1, WINDOW + 1 do
        for _, base in ipairs({ 0, WINDOW }) do
          if fits(base + start, "1=1=") then
            local s = filler(base + start, "1=1=") .. text .. "," .. filler(WINDOW + 6, "1=1=")
            calls[#calls + 1] = { "getvdk", s, model.toint(r[1]), model.toint(r[2]), -1, ",", want = 345 }
            calls[#calls + 1] = { "getvdk", s, model.toint(r[1]), 99, -1, ",", want = -1 }
            calls[#calls + 1] = { "moddk", s, { [model.toint(r[1])] = { [model.toint(r[2])] = 1 } }, true, "," }
          end
        end
      end
    end
    agree(calls)
  end)

  it("reads the tail after the last whole window at every length", function()
    agree(at_every_tail(function(calls, n)
      local s = ending_with(n, 2, "7=12=5")
      calls[#calls + 1] = { "getvdk", s, 7, 12, -1, ",", want = 5 }
      calls[#calls + 1] = { "getvdk", s, 7, 99, -1, ",", want = -1 }
      calls[#calls + 1] = { "getvdk", ending_with(n, 2, "7=12"), 7, 99, -1, "," }
    end))
  end)

  it("converts keys and values of 254 to 257 bytes", function()
    agree(every_numeral(function(calls, x)
      calls[#calls + 1] = { "getvdk", "1=1=2," .. x .. "=7=5", 7, 7, -1, "," }
      calls[#calls + 1] = { "getvdk", "1=1=2,7=" .. x .. "=5", 7, 7, -1, "," }
      calls[#calls + 1] = { "getvdk", "1=1=2,7=7=" .. x, 7, 7, -1, "," }
    end))
  end)
end)

describe("value", function()
  it("reads the tail after the last whole window at every length", function()
    agree(at_every_tail(function(calls, n)
      local s = list_ending_with(n, "12")
      calls[#calls + 1] = { "value", s, 99, "," }
      calls[#calls + 1] = { "value", s, (n - 1) // 2, "," }
    end))
  end)

  it("passes over fields of 1 to 33 bytes that cross a window border", function()
    local calls = {}
    for _, len in ipairs({ 1, 16, 31, 32, 33 }) do
      for _, start in ipairs({ 31, 32, 33, 40, 47, 48, 55, 60, 62, 63, 64, 65, 66, 95, 96, 100, 127, 128 }) do
        local head = list_ending_with(start, "")
        local s = head .. ("7"):rep(len) .. "," .. list_ending_with(WINDOW + 10, "9")
        local at = #head // 2 + 1  -- the field's number
        for _, index in ipairs({ at - 1, at, at + 1, at + 2, 99 }) do calls[#calls + 1] = { "value", s, index, "," } end
      end
    end
    agree(calls)
  end)

  it("passes over runs of 32-byte and 33-byte fields, and stops at a NUL byte", function()
    local f32, f33 = ("8"):rep(32), ("8"):rep(33)
    local calls = {}
    for _, s in ipairs({
      (f32 .. ","):rep(8) .. "5",
      (f32 .. ","):rep(5) .. f33 .. "," .. (f32 .. ","):rep(3) .. "5",
      ("1,"):rep(40) .. f33 .. ",5",
      ("1,"):rep(20) .. "\0" .. ("1,"):rep(40) .. "5",
    }) do
      for _, index in ipairs({ 2, 6, 7, 9, 41, 42, 99 }) do calls[#calls + 1] = { "value", s, index, "," } end
    end
    agree(calls)
  end)
end)

describe("toarray", function()
  it("reads the tail after the last whole window at every length", function()
    agree(at_every_tail(function(calls, n)
      calls[#calls + 1] = { "toarray", list_ending_with(n, "12"), true, "," }
      calls[#calls + 1] = { "toarray", list_ending_with(n, "2.5"), true, "," }
      calls[#calls + 1] = { "toarray", list_ending_with(n, "x"), true, "," }
      calls[#calls + 1] = { "toarray", list_ending_with(n, "12,"), false, "," }
    end))
  end)

  it("converts fields of 254 to 257 bytes", function()
    agree(every_numeral(function(calls, x)
      calls[#calls + 1] = { "toarray", "1," .. x .. ",2", true, "," }
    end))
  end)
end)

describe("tonummap", function()
  it("reads the tail after the last whole window at every length", function()
    agree(at_every_tail(function(calls, n)
      calls[#calls + 1] = { "tonummap", ending_with(n, 1, "12=5"), "," }
      calls[#calls + 1] = { "tonummap", ending_with(n, 1, "12=2.5"), "," }
      calls[#calls + 1] = { "tonummap", ending_with(n, 1, "12=x"), "," }
    end))
  end)

  it("converts keys and values of 254 to 257 bytes", function()
    agree(every_numeral(function(calls, x)
      calls[#calls + 1] = { "tonummap", "1=2," .. x .. "=5,3=4", "," }
      calls[#calls + 1] = { "tonummap", "1=2,7=" .. x .. ",3=4", "," }
    end))
  end)
end)

describe("modify", function()
  it("rewrites a record whose \"=\" falls on each chunk border and in a window's last bytes", function()
    agree(at_every_offset(function(calls, k, at)
      local s = keyed_at(at, k, "1=", "")
      if s then
        calls[#calls + 1] = { "modify", s, { [model.toint(k)] = 9 }, false, "," }
        calls[#calls + 1] = { "modify", s, { [model.toint(k)] = 9, [3] = 1 }, true, "," }  -- two key texts
      end
    end))
  end)

  it("rewrites the record of the two-byte text in bytes 48 to 63 of the second window", function()
    local s = ("1=1,"):rep(28) .. "12=5," .. ("3=3,"):rep(3)
    agree({ { "modify", s, { [12] = 9 }, false, ",", want = ("1=1,"):rep(28) .. "12=9," .. ("3=3,"):rep(3) } })
  end)

  it("rewrites and appends after the tail at every length", function()
    agree(at_every_tail(function(calls, n)
      local s = ending_with(n, 1, "12=5")
      calls[#calls + 1] = { "modify", s, { [12] = 9 }, false, "," }
      calls[#calls + 1] = { "modify", s, { [99] = 1 }, false, "," }
      calls[#calls + 1] = { "modify", s .. ",", { [99] = 1, [12] = 1 }, true, "," }
    end))
  end)

  it("stops at a value of 20 digits across a window border before passing on", function()
    -- the run of digits is long only when its bytes in both windows are
    -- counted; an empty field after it would raise another error
    local calls = {}
    for at = 40, 63 do
      local s = filler(at - 3, "1=") .. "10=46936598951935109677,," .. ("0"):rep(100) .. "=1"
      calls[#calls + 1] = { "modify", s, { [5] = 844 }, false, "," }
    end
    agree(calls)
  end)

  it("converts keys and values of 254 to 257 bytes", function()
    agree(every_numeral(function(calls, x)
      calls[#calls + 1] = { "modify", "1=2," .. x .. "=5,3=4", { [7] = 1, [3] = 1 }, true, "," }
      calls[#calls + 1] = { "modify", "1=2,7=" .. x .. ",3=4", { [7] = 1 }, true, "," }
    end))
  end)
end)

describe("moddk", function()
  it("rewrites a record whose second \"=\" falls on each chunk border and in a window's last bytes", function()
    agree(at_every_offset(function(calls, k, at)
      local s = keyed_at(at, k, "1=1=", "7=")
      if s then calls[#calls + 1] = { "moddk", s, { [7] = { [model.toint(k)] = 9 } }, false, "," } end
    end))
  end)

  it("refuses a field without \"=\" at the start of a window of records read one by one", function()
    -- more key texts than the passing-over run takes: each record is read
    local t = { [3] = { [3] = 4 } }
    for k = 100, 130 do t[k] = { [k] = 1 } end
    local calls = {}
    for _, field in ipairs({ "1", "12", "12=5" }) do
      local s = "2=2=2," .. field .. "," .. ("3=3=3,"):rep(14) .. "4=4=4"
      calls[#calls + 1] = { "moddk", s, t, false, "," }
    end
    agree(calls)
  end)

  it("rewrites and appends after the tail at every length", function()
    agree(at_every_tail(function(calls, n)
      local s = ending_with(n, 2, "7=12=5")
      calls[#calls + 1] = { "moddk", s, { [7] = { [12] = 9 } }, false, "," }
      calls[#calls + 1] = { "moddk", s, { [7] = { [99] = 1 } }, false, "," }
    end))
  end)

  it("converts keys and values of 254 to 257 bytes", function()
    agree(every_numeral(function(calls, x)
      calls[#calls + 1] = { "moddk", "1=1=2,7=" .. x .. "=5", { [7] = { [7] = 1 } }, true, "," }
      calls[#calls + 1] = { "moddk", "1=1=2,7=7=" .. x, { [7] = { [7] = 1 } }, true, "," }
    end))
  end)
end)
