-- moddk(records, changes, binc, sep): rewrites a string of "key1=key2=value"
-- records in one pass from a two-level table of changes t[key1][key2],
-- removing the applied entries from the sub-tables.

local strh = require "strh"
local moddk = strh.moddk
local h = require "test.helpers"

local MAXI, MINI = math.maxinteger, math.mininteger

-- Helpers ------------------------------------------------------------------

-- Copies the outer table and each sub-table (a shared sub-table stays shared).
local function deepcopy(t)
  local c, seen = {}, {}
  for k, v in pairs(t) do
    if type(v) == "table" then
      if not seen[v] then
        seen[v] = {}
        for k2, v2 in pairs(v) do seen[v][k2] = v2 end
      end
      c[k] = seen[v]
    else
      c[k] = v
    end
  end
  return c
end

local raises = h.raiser(moddk)

local same_text, check_result = h.same_text, h.check_result

local check_against_model = h.model_check("moddk")
local expected_length = h.expected_length("moddk")

-- Records "i=(i%4)=10" for i = 1..m, with record `pad` carrying `zeros`
-- leading zeros in its value; record 2 is deleted and a record in the second
-- half is rewritten; with `append`, one new record is appended.
local function sized_input(m, zeros, pad_at, append)
  local records = {}
  for i = 1, m do records[i] = i .. "=" .. (i % 4) .. "=10" end
  local mid = m // 2 + 2
  local p = (pad_at == "first" and 1) or (pad_at == "before rewrite" and mid - 1) or m
  records[p] = p .. "=" .. (p % 4) .. "=" .. string.rep("0", zeros) .. "10"
  local changes = { [2] = { [2] = false }, [mid] = { [mid % 4] = 123456 } }
  if append then changes[100000] = { [5] = 7 } end
  return records, changes
end

-- Tests ----------------------------------------------------------------------

describe("moddk", function()

  it("follows the worked example: miss on the second key, replace, append", function()
    local t = { [1] = { [4] = 0 }, [3] = { [1] = 7 } }
    assert.are.equal("1=2=3,1=4=0,2=2=9,3=1=7", moddk("1=2=3,1=4=5,2=2=9", t, false, ","))
    assert.are.same({ [1] = {}, [3] = { [1] = 7 } }, t)

    t = { [1] = { [4] = 0 }, [3] = { [1] = 7 } }
    assert.are.equal("1=2=3,1=4=5,2=2=9,3=1=7", moddk("1=2=3,1=4=5,2=2=9", t, true, ","))
    assert.are.same({ [1] = {}, [3] = { [1] = 7 } }, t)
  end)

  it("returns exactly one value", function()
    assert.are.equal(1, select("#", moddk("1=2=3,3=4=1", { [1] = { [9] = 7 } }, false, ",")))
  end)

  it("replaces or adds to the value of a matched record and keeps the emptied sub-table", function()
    local cases = {
      { "1=2=3,3=4=1", { [3] = { [4] = 5 } }, false, "1=2=3,3=4=5", { [3] = {} } },
      { "1=2=3,3=4=1", { [3] = { [4] = 5 } }, true, "1=2=3,3=4=6", { [3] = {} } },
      { "1=2=3,3=4=1", { [1] = { [2] = 5 } }, false, "1=2=5,3=4=1", { [1] = {} } },
      { "1=2=3,1=4=5", { [1] = { [4] = 9, [2] = 8 } }, true, "1=2=11,1=4=14", { [1] = {} } },
      { "1=2=3,3=4=1", { [1] = { [2] = -3 }, [3] = { [4] = -1 } }, true, "1=2=0,3=4=0", { [1] = {}, [3] = {} } },
      -- changes that convert to an integer
      { "1=2=3", { [1] = { [2] = 7.0 } }, false, "1=2=7", { [1] = {} } },
      { "1=2=3", { [1] = { [2] = "7" } }, false, "1=2=7", { [1] = {} } },
      { "1=2=3", { [1] = { [2] = "4" } }, true, "1=2=7", { [1] = {} } },
      -- only the first record with a key pair is rewritten
      { "1=2=3,1=2=4", { [1] = { [2] = 9 } }, false, "1=2=9,1=2=4", { [1] = {} } },
      -- the same second key under another first key is another record
      { "1=2=3,5=2=4", { [5] = { [2] = 9 } }, false, "1=2=3,5=2=9", { [5] = {} } },
    }
    for _, c in ipairs(cases) do
      local t = deepcopy(c[2])
      assert.are.equal(c[4], moddk(c[1], t, c[3], ","), c[1])
      assert.are.same(c[5], t, c[1])
    end
  end)

  it("adds for every true add flag and replaces for nil and false", function()
    local flags = {
      { true, "1=2=3,3=4=6" }, { 0, "1=2=3,3=4=6" }, { "", "1=2=3,3=4=6" },
      { false, "1=2=3,3=4=5" }, { nil, "1=2=3,3=4=5" },
    }
    for _, f in ipairs(flags) do
      assert.are.equal(f[2], moddk("1=2=3,3=4=1", { [3] = { [4] = 5 } }, f[1], ","), tostring(f[1]))
    end
  end)

  it("wraps the sum around in 64-bit two's complement", function()
    local cases = {
      { "1=2=" .. MAXI, 1, "1=2=" .. MINI },
      { "1=2=" .. MINI, -1, "1=2=" .. MAXI },
      { "1=2=-9000000000000000000", -9000000000000000000, "1=2=446744073709551616" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[3], moddk(c[1], { [1] = { [2] = c[2] } }, true, ","), c[1])
    end
  end)

  it("writes the longest records in full", function()
    local s = MINI .. "=" .. MINI .. "=" .. MINI
    assert.are.equal(s, moddk(MINI .. "=" .. MINI .. "=1", { [MINI] = { [MINI] = MINI } }, false, ","))
    assert.are.equal("1=2=3," .. s, moddk("1=2=3", { [MINI] = { [MINI] = MINI } }, false, ","))
  end)

  it("deletes a matched record whose change is not an integer", function()
    local cases = {
      { "1=2=3,3=4=1", { [1] = { [2] = false } }, "3=4=1" },
      { "1=2=3,3=4=1", { [3] = { [4] = false } }, "1=2=3" },
      { "1=2=3,4=5=6,7=8=9", { [4] = { [5] = false } }, "1=2=3,7=8=9" },
      { "1=2=3,4=5=6,7=8=9", { [1] = { [2] = true }, [7] = { [8] = 1 } }, "4=5=6,7=8=1" },
      { "1=2=3,3=4=1", { [1] = { [2] = false }, [3] = { [4] = false } }, "" },
      { "1=2=3", { [1] = { [2] = 7.5 } }, "" },
      { "1=2=3", { [1] = { [2] = "abc" } }, "" },
      { "1=2=3", { [1] = { [2] = {} } }, "" },
    }
    for _, c in ipairs(cases) do
      local t = deepcopy(c[2])
      assert.are.equal(c[3], moddk(c[1], t, false, ","), c[1])
      for k, sub in pairs(t) do assert.are.same({}, sub, c[1] .. " key " .. k) end
    end
    assert.are.equal("3=4=1", moddk("1=2=3,3=4=1", { [1] = { [2] = false } }, true, ","))
  end)

  it("appends the entries that match no record and keeps them in the table", function()
    local cases = {
      { "1=2=3,3=4=1", { [9] = { [8] = 7 } }, false, "1=2=3,3=4=1,9=8=7" },
      { "1=2=3,3=4=1", { [9] = { [8] = 7 } }, true, "1=2=3,3=4=1,9=8=7" },
      -- first key present, second absent
      { "1=2=3,3=4=1", { [1] = { [9] = 7 } }, false, "1=2=3,3=4=1,1=9=7" },
      { "1=2=3,3=4=1", { [2] = { [1] = 7 } }, false, "1=2=3,3=4=1,2=1=7" },
      { "1=2=3", { [9] = { [9] = "12" } }, false, "1=2=3,9=9=12" },
      { "1=02=3", { [9] = { [9] = 9 } }, false, "1=02=3,9=9=9" },
      { "", { [1] = { [2] = 3 } }, false, "1=2=3" },
      -- changes that do not convert, and outer values that are not tables
      { "1=2=3,3=4=1", { [1] = { [9] = false } }, false, "1=2=3,3=4=1" },
      { "1=2=3,3=4=1", { [1] = 5 }, false, "1=2=3,3=4=1" },
      { "1=2=3,3=4=1", { [1] = "x", [9] = false }, false, "1=2=3,3=4=1" },
      { "", { [1] = 5, [2] = { [3] = "abc" } }, false, "" },
    }
    for _, c in ipairs(cases) do
      local t = deepcopy(c[2])
      assert.are.equal(c[4], moddk(c[1], t, c[3], ","), c[1])
      assert.are.same(c[2], t, c[1])
    end
  end)

  it("appends several unmatched entries from several sub-tables", function()
    local t = { [1] = { [2] = 30, [7] = 1, [8] = 2 }, [3] = { [4] = false }, [5] = { [6] = 3 }, [6] = 0 }
    local result = moddk("1=2=3,3=4=1,9=9=9", t, false, ",")
    check_result(result, { "1=2=30", "9=9=9" }, { "1=7=1", "1=8=2", "5=6=3" }, ",")
    assert.are.same({ [1] = { [7] = 1, [8] = 2 }, [3] = {}, [5] = { [6] = 3 }, [6] = 0 }, t)
  end)

  it("finds no match through a first key whose value is not a table", function()
    for _, v in ipairs({ 5, "x", true }) do
      local t = { [1] = v }
      assert.are.equal("1=2=3,3=4=1", moddk("1=2=3,3=4=1", t, false, ","))
      assert.are.same({ [1] = v }, t)
    end
  end)

  it("keeps the stack flat over many records that miss on the second key", function()
    local records = {}
    for i = 1, 20000 do records[i] = "1=" .. i .. "=" .. i end
    local s = table.concat(records, ",")
    assert.are.equal(s .. ",1=0=7", moddk(s, { [1] = { [0] = 7 } }, false, ","))
    assert.are.equal(s .. ",1=0=7", moddk(s, { [1] = { [0] = 7 }, [2] = 4 }, false, ","))
  end)

  it("returns the string unchanged when no sub-table holds an entry", function()
    local tables = { {}, { [1] = 5 }, { [1] = {} }, { [1] = {}, [3] = {}, [7] = false } }
    for _, t in ipairs(tables) do
      assert.are.equal("1=2=3,3=4=1", moddk("1=2=3,3=4=1", t, false, ","))
      -- only the first record is read
      assert.are.equal("1=2=3,4", moddk("1=2=3,4", t, false, ","))
      assert.are.equal("1=2=3,x=y,,", moddk("1=2=3,x=y,,", t, false, ","))
      assert.are.equal("lmoddk: string formal error", raises("1=2", t, false, ","))
    end
    assert.are.equal("", moddk("", {}, false, ","))
  end)

  it("rewrites records in plain decimal and copies the others byte for byte", function()
    local cases = {
      { "01=2=3,4=5=6", { [1] = { [2] = 5 } }, false, "1=2=5,4=5=6" },
      { "1=02=3,4=5=6", { [1] = { [2] = 5 } }, false, "1=2=5,4=5=6" },
      { " 0x1 = 2.0 = 3 ,4=5=6", { [1] = { [2] = 5 } }, true, "1=2=8,4=5=6" },
      { "1=2=03,4=05=6, 7=8=9", { [4] = { [5] = 0 } }, false, "1=2=03,4=5=0, 7=8=9" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[4], moddk(c[1], c[2], c[3], ","), c[1])
    end
  end)

  it("keeps a trailing separator only when nothing follows the copied tail", function()
    local cases = {
      { { [1] = { [2] = 5 } }, "1=2=5,3=4=1," },
      { { [3] = { [4] = 5 } }, "1=2=3,3=4=5" },
      { { [3] = { [4] = false } }, "1=2=3" },
      { { [9] = { [9] = 5 } }, "1=2=3,3=4=1,9=9=5" },
      { { [3] = { [4] = 5 }, [9] = { [9] = 5 } }, "1=2=3,3=4=5,9=9=5" },
      { { [9] = { [9] = false } }, "1=2=3,3=4=1," },
      { {}, "1=2=3,3=4=1," },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], moddk("1=2=3,3=4=1,", deepcopy(c[1]), false, ","))
    end
  end)

  it("removes applied entries before a failing record and keeps them removed", function()
    local t = { [1] = { [2] = 5 }, [3] = { [4] = 7 } }
    assert.are.equal("lmoddk: value expected integer", raises("1=2=10,2=2=x,3=4=30", t, false, ","))
    assert.are.same({ [1] = {}, [3] = { [4] = 7 } }, t)
  end)

  it("stops reading once every entry is applied and copies the rest unread", function()
    local cases = {
      { "1=2=3,4", { [1] = { [2] = 1 } }, "1=2=1,4" },
      { "1=2=3,4", { [1] = { [2] = false } }, "4" },
      -- outer entries that are not tables are not waited for
      { "1=2=3,4", { [1] = { [2] = 1 }, [5] = 7 }, "1=2=1,4" },
      { "1=2=3,4=5=6,x,,=", { [1] = { [2] = 1 }, [4] = { [5] = 2 } }, "1=2=1,4=5=2,x,,=" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[3], moddk(c[1], deepcopy(c[2]), false, ","), c[1])
    end
  end)

  it("reads to the end while an entry is left, whatever its value", function()
    local cases = {
      { [1] = { [9] = 1 } },
      { [1] = { [2] = 1, [9] = false } },
      { [1] = { [2] = 1 }, [7] = { [1] = "abc" } },
    }
    for _, t in ipairs(cases) do
      assert.are.equal("lmoddk: string formal error", raises("1=2=3,4", t, false, ","))
    end
  end)

  it("counts a sub-table twice when it stands under two first keys", function()
    local s = { [2] = 5 }
    local t = { [1] = s, [3] = s }
    assert.are.equal("lmoddk: string formal error", raises("1=2=3,4", t, false, ","))
    assert.are.same({}, s)

    s = { [2] = 5 }
    t = { [1] = s, [3] = s }
    assert.are.equal("1=2=5,4=5=6", moddk("1=2=3,4=5=6", t, false, ","))
    assert.are.same({}, s)
    assert.are.equal(t[1], t[3])
  end)

  it("raises the fixed messages for malformed records", function()
    local F = "lmoddk: string formal error"
    local K1 = "lmoddk: key1 expected integer"
    local K2 = "lmoddk: key2 expected integer"
    local V = "lmoddk: value expected integer"
    local cases = {
      { "1", F }, { "1=2", F }, { "1=2=3,4", F }, { "1=2=3,,", F }, { "1=2=3,4=5", F },
      { "a=2=3", K1 }, { "1.5=2=3", K1 }, { "=2=3", K1 }, { "1=2=3,,4=5=6", K1 },
      { "1=b=3", K2 }, { "1==3", K2 }, { "1=2.5=3", K2 },
      { "1=2=c", V }, { "1=2=", V }, { "7=1=2=3", V }, { "1=2=3,4=5=", V },
      { "1=2=3\0,4=5=6", V },
      { "1=2\0=3", F },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[2], raises(c[1], { [9] = { [9] = 1 } }, false, ","), c[1])
    end
  end)

  it("raises before reading any record when a key of the changes is not an integer", function()
    local cases = {
      { { ["a"] = { [1] = 2 } }, "lmoddk: table key1 expected integer" },
      { { ["1"] = { [2] = 5 } }, "lmoddk: table key1 expected integer" },
      { { [1.5] = {} }, "lmoddk: table key1 expected integer" },
      { { [2 ^ 63] = { [1] = 1 } }, "lmoddk: table key1 expected integer" },
      { { [true] = { [1] = 1 } }, "lmoddk: table key1 expected integer" },
      { { [1] = { ["x"] = 2 } }, "lmoddk: table key2 expected integer" },
      { { [1] = { ["2"] = 2 } }, "lmoddk: table key2 expected integer" },
      { { [1] = { [2.5] = false } }, "lmoddk: table key2 expected integer" },
      { { [1] = { [2] = 9 }, [4] = { [{}] = 1 } }, "lmoddk: table key2 expected integer" },
    }
    for _, c in ipairs(cases) do
      for _, s in ipairs({ "1=2=3", "not a record", "" }) do
        local t = c[1]
        local before = deepcopy(t)
        assert.are.equal(c[2], raises(s, t, false, ","), c[2] .. " / " .. s)
        assert.are.same(before, t)
      end
    end
  end)

  it("ignores outer entries whose value is not a table, whatever their key", function()
    local t = { ["a"] = 5, [1.5] = "x", [true] = false, [1] = { [2] = 9 } }
    assert.are.equal("1=2=9,3=4=1", moddk("1=2=3,3=4=1", t, false, ","))
    assert.are.same({ ["a"] = 5, [1.5] = "x", [true] = false, [1] = {} }, t)
    -- integral float keys are integer keys
    t = { [3.0] = { [4.0] = 2 } }
    assert.are.equal("1=2=3,3=4=2", moddk("1=2=3,3=4=1", t, false, ","))
  end)

  it("uses only raw access to the tables of changes", function()
    local meta = {
      __index = function() return 99 end,
      __newindex = function() error("__newindex called") end,
      __pairs = function() error("__pairs called") end,
    }
    local sub = setmetatable({ [9] = 1 }, meta)
    local t = setmetatable({ [1] = sub }, meta)
    assert.are.equal("1=2=3,3=4=1,1=9=1", moddk("1=2=3,3=4=1", t, false, ","))
    assert.are.equal(1, rawget(sub, 9))
  end)

  it("rejects a wrong argument count and a table of changes that is not a table", function()
    local function count_error(...)
      local err = raises(...)
      assert.is_truthy(err:find("bad argument #1", 1, true), err)
      assert.is_truthy(err:find("(lmoddk: expected 4 argument)", 1, true), err)
    end
    count_error()
    count_error("1=2=3")
    count_error("1=2=3", {}, false)
    count_error("1=2=3", {}, false, ",", nil)
    count_error(nil, nil, nil)

    for _, bad in ipairs({ false, 5, "1=2=3" }) do
      local err = raises("1=2=3", bad, false, ",")
      assert.is_truthy(err:find("bad argument #2", 1, true), err)
      assert.is_truthy(err:find("table expected", 1, true), err)
    end
    assert.is_truthy(raises("1=2=3", nil, false, ","):find("bad argument #2", 1, true))
    assert.is_truthy(raises({}, {}, false, ","):find("bad argument #1", 1, true))
    assert.is_truthy(raises("1=2=3", {}, false, nil):find("bad argument #4", 1, true))
  end)

  it("joins the output with the first byte of the separator string", function()
    local cases = {
      { "1=2=3;4=5=6", { [4] = { [5] = 0 } }, ";", "1=2=3;4=5=0" },
      { "1=2=3;4=5=6", { [4] = { [5] = 0 } }, ";,", "1=2=3;4=5=0" },
      { "1=2=3", { [9] = { [9] = 9 } }, ";,", "1=2=3;9=9=9" },
      { "1=2=3 4=5=6", { [1] = { [2] = false }, [9] = { [9] = 9 } }, " ", "4=5=6 9=9=9" },
      { "1=2=3  4=5=6", { [4] = { [5] = 0 } }, " ", "1=2=3 4=5=0" },
      -- "=" as separator: every third field starts a record
      { "1=2=3=4=5=6", { [4] = { [5] = 0 } }, "=", "1=2=3=4=5=0" },
      { "1=2=3=4=5=6", { [1] = { [2] = false }, [9] = { [8] = 7 } }, "=", "4=5=6=9=8=7" },
      -- the empty separator string stands for the NUL byte
      { "1=2=3\0" .. "4=5=6", { [4] = { [5] = 0 } }, "", "1=2=3\0" .. "4=5=0" },
      { "1=2=3\0" .. "4=5=6", { [1] = { [2] = false }, [9] = { [8] = 7 } }, "", "4=5=6\0" .. "9=8=7" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(c[4], moddk(c[1], c[2], false, c[3]), string.format("%q sep %q", c[1], c[3]))
    end
    assert.are.equal("lmoddk: value expected integer", raises("1=2=3;4=5=6", { [9] = { [9] = 1 } }, false, ",;"))
    assert.are.equal("lmoddk: string formal error",
      raises("1=2=3\0" .. "4=5\0" .. "6=7=8", { [9] = { [9] = 1 } }, false, ""))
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
    for m = 15, 45 do
      local records = {}
      for i = 1, m do records[i] = i .. "=" .. (i % 3) .. "=" .. (i % 7) end
      local changes = {
        [m - 1] = { [(m - 1) % 3] = -1 }, [m // 2] = { [(m // 2) % 3] = false },
        [3] = { [0] = 33 }, [1000] = { [1] = 5 },
      }
      check_against_model(records, changes, m % 2 == 0, ",", m .. " records")
    end
  end)

  it("copies a piece that spans several blocks from inside a block", function()
    local long = "2=2=" .. string.rep("0", 300) .. "5"
    local result = moddk("1=1=5," .. long .. ",3=3=9", { [1] = { [1] = 3 }, [3] = { [3] = 4 } }, false, ",")
    same_text("1=1=3," .. long .. ",3=3=4", result)
    result = moddk("1=1=5," .. long .. ",3=3=9", { [1] = { [1] = 3 }, [9] = { [9] = 1 } }, false, ",")
    same_text("1=1=3," .. long .. ",3=3=9,9=9=1", result)
  end)

  -- Appended records of one length, texts made by key1(i), key2(i) and
  -- value(i), on the input "1=1=5": the first chained heap block begins at
  -- the hint (5 + RECORD_MAX * HINT_RECORDS), which falls at the same place
  -- of every record; `at` names the last byte of the first heap block and
  -- the first byte of the next. Enough records for two chained blocks.
  local function digits(d)  -- texts of d digits
    local low = math.tointeger(10 ^ (d - 1))
    return function(i) return tostring(low + i % (9 * low)) end
  end
  local function few(i) return tostring(100 + i % 50) end     -- first keys shared by many records
  local function lowest(i) return tostring(MINI + i) end      -- 20 bytes, "-" and 19 digits
  local function lowest_few(i) return tostring(MINI + i % 50) end
  local chained = {
    { key1 = few, key2 = digits(7), value = digits(3), at = { "digit", "separator" } },
    { key1 = few, key2 = digits(10), value = digits(4), at = { "=", "digit" } },
    { key1 = lowest_few, key2 = lowest, value = lowest, at = { "digit", "digit" } },  -- inside key 1
  }

  it("chains heap blocks for many records appended to a short input", function()
    for _, c in ipairs(chained) do
      local len = #c.key1(1) + 1 + #c.key2(1) + 1 + #c.value(1)
      local hint = 5 + h.RECORD_MAX * h.HINT_RECORDS
      local n = 3 * hint // (len + 1) + 100
      local changes = {}
      for i = 1, n do
        local k1 = math.tointeger(c.key1(i))
        changes[k1] = changes[k1] or {}
        changes[k1][math.tointeger(c.key2(i))] = math.tointeger(c.value(i))
      end
      local what = ("%d records of %d bytes"):format(n, len)
      local result = check_against_model({ "1=1=5" }, changes, false, ",", what)
      local starts = h.block_starts(5, n, #result)
      assert.is_true(#starts >= 2, what)  -- two chained blocks at least
      local b = starts[1]  -- the 1-based position of the first heap block's last byte
      assert.are.same(c.at, { h.byte_kind(result, b, ","), h.byte_kind(result, b + 1, ",") }, what)
    end
  end)

  it("rewrites a record string of more than 100 KB", function()
    local records = {}
    for i = 1, 10000 do records[i] = (i % 50) .. "=" .. i .. "=" .. (i * 7919 % 100003) end
    for _, binc in ipairs({ false, true }) do
      local changes = {}
      for i = 1, 10000 do
        local k1 = i % 50
        if i % 37 == 0 then
          changes[k1] = changes[k1] or {}
          changes[k1][i] = -i
        elseif i % 53 == 0 then
          changes[k1] = changes[k1] or {}
          changes[k1][i] = false
        end
      end
      changes[1] = changes[1] or {}
      changes[1][1] = MAXI
      changes[0] = changes[0] or {}
      changes[0][10000] = 1
      changes[7] = changes[7] or {}
      changes[0][20001], changes[7][20002] = 1, -3
      changes[60] = { [20005] = 0, [20006] = "x" }
      local result = check_against_model(records, changes, binc, ",", "binc " .. tostring(binc))
      assert.is_true(#result > 100000)
    end
  end)

  it("raises at the first and the last record of a long output and goes on working", function()
    local records = {}
    for i = 1, 30 do records[i] = i .. "=" .. i .. "=" .. (i * 1000) end
    local body = table.concat(records, ",")

    local t = { [5] = { [5] = 1 }, [30] = { [30] = 2 } }
    assert.are.equal("lmoddk: key1 expected integer", raises("x=1=1," .. body, t, false, ","))
    assert.are.same({ [5] = { [5] = 1 }, [30] = { [30] = 2 } }, t)
    collectgarbage()

    local last = {
      { "31=31=x", "lmoddk: value expected integer" },
      { "31=31", "lmoddk: string formal error" },
      { "31", "lmoddk: string formal error" },
      { "31=y=1", "lmoddk: key2 expected integer" },
      { "3.5=1=1", "lmoddk: key1 expected integer" },
    }
    for _, c in ipairs(last) do
      t = { [3] = { [3] = 1 }, [20] = { [20] = false }, [29] = { [29] = 3 }, [999] = { [1] = 4 } }
      assert.are.equal(c[2], raises(body .. "," .. c[1], t, true, ","), c[1])
      assert.are.same({ [3] = {}, [20] = {}, [29] = {}, [999] = { [1] = 4 } }, t, c[1])
      collectgarbage()
    end

    t = { [3] = { [3] = 1 }, [20] = { [20] = false }, [29] = { [29] = 3 }, [999] = { [1] = 4 } }
    check_against_model(records, t, true, ",")
    collectgarbage()
  end)
end)
