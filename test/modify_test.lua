-- modify(records, changes, binc, sep): rewrites a string of "key=value"
-- records in one pass from a table of changes, removing the applied entries
-- from that table.

local strh = require "strh"
local modify = strh.modify
local h = require "test.helpers"

local MAXI, MINI = math.maxinteger, math.mininteger

-- Helpers ------------------------------------------------------------------

local function copy(t)
  local c = {}
  for k, v in pairs(t) do c[k] = v end
  return c
end

local raises = h.raiser(modify)

local same_text, check_result = h.same_text, h.check_result

local check_against_model = h.model_check("modify")
local expected_length = h.expected_length("modify")

-- Records "i=10" for i = 1..m, with record `pad` carrying `zeros` leading
-- zeros in its value; record 2 is deleted and a record in the second half is
-- rewritten; with `append`, one new record is appended.
local function sized_input(m, zeros, pad_at, append)
  local records = {}
  for i = 1, m do records[i] = i .. "=10" end
  local mid = m // 2 + 2
  local p = (pad_at == "first" and 1) or (pad_at == "before rewrite" and mid - 1) or m
  records[p] = p .. "=" .. string.rep("0", zeros) .. "10"
  local changes = { [2] = false, [mid] = 123456 }
  if append then changes[100000] = 7 end
  return records, changes
end

-- Tests ----------------------------------------------------------------------

describe("modify", function()

  it("follows the worked example: replace, keep, append", function()
    local t = { [2] = 0, [9] = 4 }
    assert.are.equal("1=5,2=0,3=9,9=4", modify("1=5,2=7,3=9", t, false, ","))
    assert.are.same({ [9] = 4 }, t)

    t = { [2] = 0, [9] = 4 }
    assert.are.equal("1=5,2=7,3=9,9=4", modify("1=5,2=7,3=9", t, true, ","))
    assert.are.same({ [9] = 4 }, t)
  end)

  it("returns exactly one value", function()
    assert.are.equal(1, select("#", modify("1=5,2=7", { [2] = 3 }, false, ",")))
  end)

  it("replaces or adds to the value of a matched record", function()
    local cases = {
      { "1=5,2=7", { [2] = 3 }, false, "1=5,2=3" },
      { "1=5,2=7", { [2] = 3 }, true, "1=5,2=10" },
      { "1=5,2=7", { [1] = 3 }, false, "1=3,2=7" },
      { "1=5,2=7", { [1] = -8 }, true, "1=-3,2=7" },
      { "1=5,2=7,3=9", { [1] = 0, [2] = 0, [3] = 0 }, false, "1=0,2=0,3=0" },
      { "1=5,2=7,3=9", { [1] = 1, [3] = 1 }, true, "1=6,2=7,3=10" },
      -- changes that convert to an integer
      { "1=5", { [1] = 7.0 }, false, "1=7" },
      { "1=5", { [1] = "7" }, false, "1=7" },
      { "1=5", { [1] = "0x10" }, false, "1=16" },
      { "1=5", { [1] = "4" }, true, "1=9" },
      -- only the first record with a key is rewritten
      { "1=5,1=6", { [1] = 9 }, false, "1=9,1=6" },
      { "1=5,1=6", { [1] = 9 }, true, "1=14,1=6" },
    }
    for _, c in ipairs(cases) do
      local t = copy(c[2])
      assert.are.equal(c[4], modify(c[1], t, c[3], ","), c[1])
      assert.are.same({}, t, c[1])
    end
  end)

  it("adds for every true add flag and replaces for nil and false", function()
    local flags = {
      { true, "1=5,2=10" }, { 0, "1=5,2=10" }, { "", "1=5,2=10" }, { {}, "1=5,2=10" },
      { false, "1=5,2=3" }, { nil, "1=5,2=3" },
    }
    for _, f in ipairs(flags) do
      assert.are.equal(f[2], modify("1=5,2=7", { [2] = 3 }, f[1], ","), tostring(f[1]))
    end
  end)

  it("wraps the sum around in 64-bit two's complement", function()
    local cases = {
      { "1=" .. MAXI, 1, "1=" .. MINI },
      { "1=" .. MINI, -1, "1=" .. MAXI },
      { "1=-9000000000000000000", -9000000000000000000, "1=446744073709551616" },
      { "1=" .. MAXI, MAXI, "1=-2" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[3], modify(c[1], { [1] = c[2] }, true, ","), c[1])
    end
  end)

  it("writes the longest records in full", function()
    local s = MINI .. "=" .. MINI
    assert.are.equal(s, modify(MINI .. "=1", { [MINI] = MINI }, false, ","))
    assert.are.equal("1=2," .. s, modify("1=2", { [MINI] = MINI }, false, ","))
  end)

  it("deletes a matched record whose change is not an integer", function()
    local cases = {
      { "1=5,2=7", { [2] = false }, "1=5" },
      { "1=5,2=7", { [1] = false }, "2=7" },
      { "1=5,2=7,3=9", { [2] = false }, "1=5,3=9" },
      { "1=5,2=7,3=9", { [1] = false, [3] = true }, "2=7" },
      { "1=5,2=7,3=9", { [1] = false, [2] = false, [3] = false }, "" },
      { "1=5,2=7,3=9", { [2] = false, [3] = 4 }, "1=5,3=4" },
      { "1=5", { [1] = 7.5 }, "" },
      { "1=5", { [1] = "abc" }, "" },
      { "1=5", { [1] = "7.5" }, "" },
      { "1=5", { [1] = {} }, "" },
      { "1=5", { [1] = 2 ^ 63 }, "" },
    }
    for _, c in ipairs(cases) do
      local t = copy(c[2])
      assert.are.equal(c[3], modify(c[1], t, false, ","), c[1])
      assert.are.same({}, t, c[1])
    end
    -- the add flag does not turn a deletion into an addition
    assert.are.equal("1=5", modify("1=5,2=7", { [2] = false }, true, ","))
  end)

  it("appends the entries that match no record and keeps them in the table", function()
    local cases = {
      { "1=5,2=7", { [9] = 1 }, false, "1=5,2=7,9=1" },
      { "1=5,2=7", { [9] = 1 }, true, "1=5,2=7,9=1" },
      { "1=5,2=7", { [-4] = 0 }, false, "1=5,2=7,-4=0" },
      { "1=5,2=7", { [9] = "12" }, false, "1=5,2=7,9=12" },
      { "1=5,2=7", { [9] = 12.0 }, false, "1=5,2=7,9=12" },
      { "", { [1] = 5 }, false, "1=5" },
      { "", { [1] = 5 }, true, "1=5" },
      -- a change whose value does not convert is neither written nor removed
      { "1=5,2=7", { [9] = false }, false, "1=5,2=7" },
      { "1=5,2=7", { [9] = 7.5 }, false, "1=5,2=7" },
      { "", { [1] = "abc" }, false, "" },
    }
    for _, c in ipairs(cases) do
      local t = copy(c[2])
      assert.are.equal(c[4], modify(c[1], t, c[3], ","), c[1])
      assert.are.same(c[2], t, c[1])
    end
  end)

  it("appends several unmatched entries after the rewritten records", function()
    local t = { [1] = 3, [2] = false, [7] = 70, [8] = 80, [9] = 90, [10] = "x" }
    local result = modify("1=5,2=7,3=9", t, false, ",")
    check_result(result, { "1=3", "3=9" }, { "7=70", "8=80", "9=90" }, ",")
    assert.are.same({ [7] = 70, [8] = 80, [9] = 90, [10] = "x" }, t)

    t = { [4] = 1, [5] = 2, [6] = 3 }
    check_result(modify("", t, false, ","), {}, { "4=1", "5=2", "6=3" }, ",")
  end)

  it("returns the string unchanged for an empty table of changes", function()
    local cases = {
      { "", "" }, { "1=5", "1=5" }, { "1=5,2=7,3=9", "1=5,2=7,3=9" },
      { "1=05, 2 = 7", "1=05, 2 = 7" },
      -- only the first record is read
      { "1=5,2", "1=5,2" }, { "1=5,x=y,,", "1=5,x=y,," },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], modify(c[1], {}, false, ","), c[1])
    end
    assert.are.equal("lmodify: string fromal error", raises("2", {}, false, ","))
    assert.are.equal("lmodify: key expected integer", raises("x=5,1=5", {}, false, ","))
  end)

  it("rewrites records in plain decimal and copies the others byte for byte", function()
    local cases = {
      { "01=5,2=7", { [1] = 3 }, false, "1=3,2=7" },
      { " 1=5,2=7", { [1] = 3 }, false, "1=3,2=7" },
      { "0x1=5,2=7", { [1] = 3 }, false, "1=3,2=7" },
      { "1.0=5,2=7", { [1] = 3 }, false, "1=3,2=7" },
      { "1= 0x5 ,2=7", { [1] = 3 }, true, "1=8,2=7" },
      { "1=05,2=7", { [2] = 3 }, true, "1=05,2=10" },
      { "1=05,2=7", { [1] = 3 }, true, "1=8,2=7" },
      { " 1 = 5 ,2=7, 3=0x9", { [2] = 3 }, false, " 1 = 5 ,2=3, 3=0x9" },
      { "1=5,+2=7", { [9] = 3 }, false, "1=5,+2=7,9=3" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[4], modify(c[1], c[2], c[3], ","), c[1])
    end
  end)

  it("keeps a trailing separator only when nothing follows the copied tail", function()
    local cases = {
      { { [1] = 3 }, "1=3,2=7," },
      { { [2] = 3 }, "1=5,2=3" },
      { { [2] = false }, "1=5" },
      { { [9] = 3 }, "1=5,2=7,9=3" },
      { { [2] = 3, [9] = 4 }, "1=5,2=3,9=4" },
      { { [2] = false, [9] = 4 }, "1=5,9=4" },
      { { [9] = false }, "1=5,2=7," },
      { {}, "1=5,2=7," },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], modify("1=5,2=7,", copy(c[1]), false, ","))
    end
    assert.are.equal("1=5;9=3", modify("1=5;", { [9] = 3 }, false, ";"))
  end)

  it("removes applied entries before a failing record and keeps them removed", function()
    local t = { [1] = 5, [3] = 7 }
    assert.are.equal("lmodify: value expected integer", raises("1=10,2=x,3=30", t, false, ","))
    assert.are.same({ [3] = 7 }, t)

    t = { [1] = false, [2] = 1, [9] = 9 }
    assert.are.equal("lmodify: string fromal error", raises("1=1,2=2,3", t, true, ","))
    assert.are.same({ [9] = 9 }, t)
  end)

  it("stops reading once every entry is applied and copies the rest unread", function()
    local cases = {
      { "1=5,2", { [1] = 1 }, "1=1,2" },
      { "1=5,2", { [1] = false }, "2" },
      { "1=5,2=7,x,,=,3", { [2] = 8 }, "1=5,2=8,x,,=,3" },
      { "1=5,2=7,3=9,4", { [1] = 1, [3] = 3 }, "1=1,2=7,3=3,4" },
    }
    for _, c in ipairs(cases) do
      local t = copy(c[2])
      assert.are.equal(c[3], modify(c[1], t, false, ","), c[1])
      assert.are.same({}, t, c[1])
    end
  end)

  it("reads to the end while an entry is left, whatever its value", function()
    local cases = {
      { "1=5,2", { [9] = 1 } },
      { "1=5,2", { [1] = 1, [9] = false } },
      { "1=5,2", { [1] = 1, [9] = "abc" } },
    }
    for _, c in ipairs(cases) do
      assert.are.equal("lmodify: string fromal error", raises(c[1], c[2], false, ","))
    end
  end)

  it("raises the fixed messages for malformed records", function()
    local F = "lmodify: string fromal error"
    local K = "lmodify: key expected integer"
    local V = "lmodify: value expected integer"
    local cases = {
      { "1", F }, { "1=5,2", F }, { "1=5,,", F }, { ",", F },
      { "1.5=5", K }, { "=5", K }, { "a=1", K }, { "1=5,,2=7", K }, { "1=5,2,3=4", K },
      { ",1=5", K }, { "1=5,2=7,x=1", K },
      { "1=x", V }, { "1=", V }, { "1=5.5", V }, { "1=2=3", V }, { "1=5,2=", V },
      -- a NUL byte inside a value text keeps the separator search from going on
      { "1=5\0,2=7", V },
      -- a NUL byte before the "=" hides it
      { "1\0=5", F },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], raises(c[1], { [9] = 1 }, false, ","), c[1])
    end
    -- a malformed record raises even when the table does not name it
    local t = { [3] = 1 }
    assert.are.equal(K, raises("1=5,x=1,3=3", t, false, ","))
    assert.are.same({ [3] = 1 }, t)
  end)

  it("raises before reading any record when a table key is not an integer", function()
    local keys = { 1.5, "1", "a", true, 2 ^ 63, -0.5, {} }
    for _, k in ipairs(keys) do
      for _, s in ipairs({ "1=5", "not a record", "" }) do
        local t = { [1] = 2, [k] = 7 }
        assert.are.equal("lmodify: table key expected integer", raises(s, t, false, ","),
          tostring(k) .. " / " .. s)
        assert.are.equal(2, t[1])
        assert.are.equal(7, t[k])
      end
    end
    -- a float key with an integral value is an integer key
    local t = { [2.0] = 1 }
    assert.are.equal("1=5,2=1", modify("1=5,2=7", t, false, ","))
    assert.are.same({}, t)
  end)

  it("uses only raw access to the table of changes", function()
    local t = setmetatable({ [9] = 1 }, {
      __index = function() return 99 end,
      __newindex = function() error("__newindex called") end,
      __pairs = function() error("__pairs called") end,
    })
    assert.are.equal("1=5,2=7,9=1", modify("1=5,2=7", t, false, ","))
    assert.are.equal(1, rawget(t, 9))
  end)

  it("rejects a wrong argument count and a table of changes that is not a table", function()
    local function count_error(...)
      local err = raises(...)
      assert.is_truthy(err:find("bad argument #1", 1, true), err)
      assert.is_truthy(err:find("(lmodify: expected 4 argument)", 1, true), err)
    end
    count_error()
    count_error("1=5")
    count_error("1=5", {})
    count_error("1=5", {}, false)
    count_error("1=5", {}, false, ",", nil)
    count_error("1=5", {}, false, ",", ",")
    -- the count is checked before any argument is read
    count_error(nil, nil, nil)

    local err
    for _, bad in ipairs({ false, 5, "1=2" }) do
      err = raises("1=5", bad, false, ",")
      assert.is_truthy(err:find("bad argument #2", 1, true), err)
      assert.is_truthy(err:find("table expected", 1, true), err)
    end
    err = raises("1=5", nil, false, ",")
    assert.is_truthy(err:find("bad argument #2", 1, true), err)

    assert.is_truthy(raises({}, {}, false, ","):find("bad argument #1", 1, true))
    assert.is_truthy(raises("1=5", {}, false, nil):find("bad argument #4", 1, true))
  end)

  it("joins the output with the first byte of the separator string", function()
    local cases = {
      { "1=5;2=7", { [2] = 3 }, ";", "1=5;2=3" },
      { "1=5;2=7", { [9] = 3 }, ";", "1=5;2=7;9=3" },
      { "1=5;2=7", { [2] = 3 }, ";,", "1=5;2=3" },
      { "1=5", { [9] = 3 }, ";,", "1=5;9=3" },
      { "1=5 2=7 3=9", { [2] = false, [9] = 3 }, " ", "1=5 3=9 9=3" },
      -- with a space as separator an empty field is leading space of the next key
      { "5=10  7=3", { [7] = 4 }, " ", "5=10 7=4" },
      { "7=3  5=10", { [7] = 4 }, " ", "7=4  5=10" },
      -- "=" as separator: keys and values alternate
      { "1=5=2=7", { [2] = 3 }, "=", "1=5=2=3" },
      { "1=5=2=7", { [1] = false, [9] = 4 }, "=", "2=7=9=4" },
      -- the empty separator string stands for the NUL byte
      { "1=5\0" .. "2=7", { [2] = 3 }, "", "1=5\0" .. "2=3" },
      { "1=5\0" .. "2=7", { [1] = false, [9] = 4 }, "", "2=7\0" .. "9=4" },
      { "", { [9] = 4 }, "", "9=4" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[4], modify(c[1], c[2], false, c[3]), string.format("%q sep %q", c[1], c[3]))
    end
    -- with "," as separator "1=5;2=7" is one record whose value does not convert
    assert.are.equal("lmodify: value expected integer", raises("1=5;2=7", { [9] = 1 }, false, ",;"))
    -- with the NUL separator a field without "=" fails at once
    assert.are.equal("lmodify: string fromal error", raises("1=5\0" .. "2\0" .. "3=4", { [9] = 1 }, false, ""))
    assert.are.equal("lmodify: key expected integer", raises("1=5,2,3=4", { [9] = 1 }, false, ","))
  end)

  it("joins several appended records with the NUL separator", function()
    local t = { [7] = 1, [8] = 2 }
    check_result(modify("1=5\0" .. "2=7", t, false, ""), { "1=5", "2=7" }, { "7=1", "8=2" }, "\0")
  end)

  it("builds outputs of exactly 127 to 129, 255 to 257, 384 and 385 bytes, and around the stack block", function()
    local stack = h.FIRST_BLOCK_SIZE  -- output up to this size stays in the stack block
    for _, target in ipairs({ 127, 128, 129, 255, 256, 257, 384, 385, stack - 1, stack, stack + 1 }) do
      for _, pad_at in ipairs({ "first", "before rewrite", "last" }) do
        for _, append in ipairs({ true, false }) do
          for _, sep in ipairs({ ",", "\0" }) do
            local what = string.format("%d bytes, padding %s, append %s, sep %q", target, pad_at, append, sep)
            local records, changes = sized_input(8, 0, pad_at, append)
            local zeros = target - expected_length(records, changes)
            records, changes = sized_input(8, zeros, pad_at, append)
            assert.are.equal(target, expected_length(records, changes), what)
            local result = check_against_model(records, changes, false, sep, what)
            assert.are.equal(target, #result, what)
          end
        end
      end
    end
  end)

  it("builds outputs whose small pieces fall on every block position", function()
    -- many short records: the records, separators and appended record meet the
    -- block edges at every offset as the length grows
    for m = 20, 60 do
      local records = {}
      for i = 1, m do records[i] = i .. "=" .. (i % 7) end
      local changes = { [m - 1] = -1, [m // 2] = false, [3] = 33, [1000] = 5 }
      check_against_model(records, changes, m % 2 == 0, ",", m .. " records")
    end
  end)

  it("copies a piece that spans several blocks from inside a block", function()
    local long = "2=" .. string.rep("0", 300) .. "5"
    local t = { [1] = 3, [3] = 4 }
    local result = modify("1=5," .. long .. ",3=9", t, false, ",")
    same_text("1=3," .. long .. ",3=4", result)
    result = modify("1=5," .. long .. ",3=9", { [1] = 3, [9] = 1 }, false, ",")
    same_text("1=3," .. long .. ",3=9,9=1", result)
  end)

  -- Appended records of one length, key and value texts made by key(i) and
  -- value(i), on the input "1=5": the first chained heap block begins at
  -- the hint (3 + RECORD_MAX * HINT_RECORDS), which falls at the same place
  -- of every record; `at` names the last byte of the first heap block and
  -- the first byte of the next. Enough records for two chained blocks.
  local function digits(d)  -- texts of d digits
    local low = math.tointeger(10 ^ (d - 1))
    return function(i) return tostring(low + i % (9 * low)) end
  end
  local function lowest(i) return tostring(MINI + i) end  -- 20 bytes, "-" and 19 digits
  local chained = {
    { key = digits(7), value = digits(7), at = { "digit", "separator" } },
    { key = digits(7), value = digits(8), at = { "separator", "digit" } },
    { key = digits(14), value = digits(4), at = { "=", "digit" } },
    { key = digits(9), value = digits(9), at = { "digit", "digit" } },  -- inside the value
    { key = lowest, value = lowest, at = { "digit", "digit" } },        -- inside the key
  }

  it("chains heap blocks for many records appended to a short input", function()
    for _, c in ipairs(chained) do
      local len = #c.key(1) + 1 + #c.value(1)
      local hint = 3 + h.RECORD_MAX * h.HINT_RECORDS
      local n = 3 * hint // (len + 1) + 100
      local changes = {}
      for i = 1, n do changes[math.tointeger(c.key(i))] = math.tointeger(c.value(i)) end
      local what = ("%d records of %d bytes"):format(n, len)
      local result = check_against_model({ "1=5" }, changes, false, ",", what)
      local starts = h.block_starts(3, n, #result)
      assert.is_true(#starts >= 2, what)  -- two chained blocks at least
      local b = starts[1]  -- the 1-based position of the first heap block's last byte
      assert.are.same(c.at, { h.byte_kind(result, b, ","), h.byte_kind(result, b + 1, ",") }, what)
    end
  end)

  it("splits a long unchanged stretch across a chained block", function()
    -- 4000 records "1xxxxx=0" rewritten to the lowest integer add 19 bytes
    -- each, 76000 in all, more than the hint leaves for them
    -- (RECORD_MAX * HINT_RECORDS = 65536), so the first heap block ends
    -- inside the long unchanged stretch of 11000 records after them; one
    -- entry matches nothing and is appended after the stretch.
    local records, changes = {}, { [999999] = 7 }
    for i = 1, 4000 do
      records[i] = (100000 + i) .. "=0"
      changes[100000 + i] = MINI
    end
    for i = 1, 11000 do records[#records + 1] = (200000 + i) .. "=1" end
    local len = #table.concat(records, ",")
    local result = check_against_model(records, changes, false, ",", "long stretch")
    local stretch_start = 4000 * #("100001=" .. MINI .. ",")
    local stretch_end = #result - #",999999=7"
    local b = h.block_starts(len, 4001, #result)[1]
    assert.is_true(b > stretch_start and b < stretch_end,
      ("block at %d, stretch %d to %d"):format(b, stretch_start, stretch_end))
  end)

  it("rewrites a record string of more than 100 KB", function()
    local records = {}
    for i = 1, 12000 do records[i] = i .. "=" .. (i * 7919 % 100003) end
    for _, binc in ipairs({ false, true }) do
      local changes = {}
      for i = 37, 12000, 37 do changes[i] = -i end
      for i = 53, 12000, 53 do if changes[i] == nil then changes[i] = false end end
      changes[1] = 1
      changes[12000] = MAXI
      changes[20001], changes[20002], changes[20003] = 1, -3, 0
      changes[20004] = "not a number"
      local result = check_against_model(records, changes, binc, ",", "binc " .. tostring(binc))
      assert.is_true(#result > 100000)
      assert.are.same({ [20001] = 1, [20002] = -3, [20003] = 0, [20004] = "not a number" }, changes)
    end
  end)

  it("raises at the first and the last record of a long output and goes on working", function()
    local records = {}
    for i = 1, 40 do records[i] = i .. "=" .. (i * 1000) end
    local body = table.concat(records, ",")

    local t = { [5] = 1, [40] = 2 }
    assert.are.equal("lmodify: key expected integer", raises("x=1," .. body, t, false, ","))
    assert.are.same({ [5] = 1, [40] = 2 }, t)
    collectgarbage()

    local last = {
      { "41=x", "lmodify: value expected integer" },
      { "41=", "lmodify: value expected integer" },
      { "41", "lmodify: string fromal error" },
      { "4.5=1", "lmodify: key expected integer" },
    }
    for _, c in ipairs(last) do
      t = { [3] = 1, [20] = false, [39] = 3, [999] = 4 }
      assert.are.equal(c[2], raises(body .. "," .. c[1], t, true, ","), c[1])
      assert.are.same({ [999] = 4 }, t, c[1])
      collectgarbage()
    end

    t = { [3] = 1, [20] = false, [39] = 3, [999] = 4 }
    check_against_model(records, t, true, ",")
    collectgarbage()
  end)
end)
