-- tonummap(str, sep): a record string «key=value,...» decoded into a new table.
-- A key that reads as an integer is that integer; another numeral is read as
-- a float and truncated toward zero. A value with a '.' before its last byte
-- is a float, any other value an integer.
local strh = require "strh"
local h = require "test.helpers"

-- Runs cases { str, sep, table }: numbers compared with their math.type,
-- so that 1 and 1.0 differ.
local function check(cases)
  h.cases("tonummap", cases, function(c) return h.A(c[1], c[2]), { c[3] } end)
end

-- Runs cases { str, sep, message }.
local function check_errors(cases)
  h.cases("tonummap", cases, function(c) return h.A(c[1], c[2]), { error = c[3] } end)
end

describe("tonummap", function()
  it("decodes every record, the last one of a key winning", function()
    check {
      { "1001=5,1002=7", ",", { [1001] = 5, [1002] = 7 } },
      { "", ",", {} },
      { "1=2,", ",", { [1] = 2 } },
      { "5=1,5=2", ",", { [5] = 2 } },
      { "5.2=1,5.7=2", ",", { [5] = 2 } },
      { "-1=-2, 3 = 4 ", ",", { [-1] = -2, [3] = 4 } },
    }
  end)

  it("makes a value a float only when a '.' stands before its last byte", function()
    check {
      { "3=2.5", ",", { [3] = 2.5 } },
      { "3=2.0", ",", { [3] = 2.0 } },
      { "3=.5", ",", { [3] = 0.5 } },
      { "3=-.5", ",", { [3] = -0.5 } },
      { "3=1.5e2", ",", { [3] = 150.0 } },
      { "3=0x1.8", ",", { [3] = 1.5 } },
      { "3=7.", ",", { [3] = 7 } },
      { "3=7.,4=8", ",", { [3] = 7, [4] = 8 } },
      { "3=1e2", ",", { [3] = 100 } },
      { "3=0x10", ",", { [3] = 16 } },
      { "3=9223372036854775807", ",", { [3] = math.maxinteger } },
      { "3=9007199254740993", ",", { [3] = 9007199254740993 } },
      -- no '.': an integer where the integer conversion takes it, else the float
      { "1=1e-05,2=1e+20,3=1e+15,4=0x1p-1", ",", { 1e-05, 1e+20, 1000000000000000, 0.5 } },
      { "1=9223372036854775808,2=1e999", ",", { 2 ^ 63, math.huge } },
    }
  end)

  it("keeps integer keys exact and truncates float keys toward zero", function()
    check {
      { "2.9=1", ",", { [2] = 1 } },
      { "-2.9=1", ",", { [-2] = 1 } },
      { "0.5=1", ",", { [0] = 1 } },
      { "-0.5=1", ",", { [0] = 1 } },
      { "7.0=1", ",", { [7] = 1 } },
      { "1e2=1", ",", { [100] = 1 } },
      { "0x10=1", ",", { [16] = 1 } },
      { "9007199254740993=1", ",", { [9007199254740993] = 1 } },
      { "9223372036854775807=1", ",", { [math.maxinteger] = 1 } },
      { "-9223372036854775808=1", ",", { [math.mininteger] = 1 } },
      -- a float key of exactly -2^63 is still in range
      { "-9.2233720368547758e18=1", ",", { [math.mininteger] = 1 } },
      { "1e18=1", ",", { [1000000000000000000] = 1 } },
      { "2251799813685249.5=1", ",", { [2251799813685249] = 1 } },
    }
  end)

  it("takes the first byte of the separator string, any byte", function()
    check {
      { "1=2=3=4", "=", { [1] = 2, [3] = 4 } },
      { "1=2;3=4", ";,", { [1] = 2, [3] = 4 } },
      { "1=2  3=4.5", " ", { [1] = 2, [3] = 4.5 } },
      { "1=2\0" .. "3=4.5\0", "", { [1] = 2, [3] = 4.5 } },
    }
  end)

  it("raises the fixed message of the first malformed record", function()
    check_errors {
      { "1=2,3", ",", "ltonummap: string formal error" },
      { "3", ",", "ltonummap: string formal error" },
      { "1=2,,", ",", "ltonummap: string formal error" },
      { "1=2.5", ".", "ltonummap: string formal error" },
      { "1\0=2", ",", "ltonummap: string formal error" },
      { "1=2\0\0" .. "3=4", "", "ltonummap: string formal error" },
      -- the "=" search runs past the separator: key texts «3,4» and «,1»
      { "1=2,3,4=5", ",", "ltonummap: key expected number" },
      { ",1=2", ",", "ltonummap: key expected number" },
      { "=5", ",", "ltonummap: key expected number" },
      { "x=1", ",", "ltonummap: key expected number" },
      { "inf=1", ",", "ltonummap: key expected number" },
      { "1=", ",", "ltonummap: value expected number" },
      { "1=2=3", ",", "ltonummap: value expected number" },
      { "1=x", ",", "ltonummap: value expected number" },
      { "1=inf", ",", "ltonummap: value expected number" },
      { "1=nan", ",", "ltonummap: value expected number" },
      { "1=2.5.", ",", "ltonummap: value expected number" },
      { "1=2\0,3=4", ",", "ltonummap: value expected number" },
      { "1=2;3=4", ",;", "ltonummap: value expected number" },
      -- a float key without an integer of its own
      { "1e300=1", ",", "ltonummap: key out of range" },
      { "1e999=1", ",", "ltonummap: key out of range" },
      { "-1e999=1", ",", "ltonummap: key out of range" },
      { "-1e19=1", ",", "ltonummap: key out of range" },
      { "9223372036854775808=1", ",", "ltonummap: key out of range" },
      { "9.2233720368547758e18=1", ",", "ltonummap: key out of range" },
      { "-9223372036854777856=1", ",", "ltonummap: key out of range" },
      { "1=2,1e300=1", ",", "ltonummap: key out of range" },
      -- the key is checked before its value is read
      { "1e300=x", ",", "ltonummap: key out of range" },
      { "1e300=", ",", "ltonummap: key out of range" },
    }
  end)

  it("keeps every key when the first and last keys do not bound the rest", function()
    local long = ("0"):rep(60) .. "5"
    check {
      { "1=1,9=9,2=2", ",", { [1] = 1, [9] = 9, [2] = 2 } },
      { "1=1,3=3,900=9,4=4,2=2", ",", { [1] = 1, [3] = 3, [900] = 9, [4] = 4, [2] = 2 } },
      { "2=2,0=0,-1=-1,1=5", ",", { [2] = 2, [0] = 0, [-1] = -1, [1] = 5 } },
      { "3=3,1=1,2=2,", ",", { [3] = 3, [1] = 1, [2] = 2 } },
      { "1=1,2=" .. long, ",", { [1] = 1, [2] = 5 } },
      { "1=1;2=2;1.5=3", ";", { [1] = 3, [2] = 2 } },
    }
  end)

  it("makes a dense map's table no larger than the host's own table of it", function()
    for _, first in ipairs({ 1, 1001 }) do
      local parts = {}
      for i = 1, 10000 do parts[i] = (first + i - 1) .. "=" .. i end
      local s = table.concat(parts, ",")
      local mine = h.allocated(function() return strh.tonummap(s, ",") end)
      local host = h.allocated(function()  -- built from an empty table, as the host sizes it
        local t = {}
        for i = 1, 10000 do t[first + i - 1] = i end
        return t
      end)
      assert.is_true(mine <= host, ("keys from %d: %d bytes against the host's %d"):format(first, mine, host))
    end
  end)

  it("decodes a long record string", function()
    local parts = {}
    for i = 1, 20000 do parts[i] = i .. "=" .. (i % 2 == 0 and i .. ".5" or tostring(i)) end
    local t = strh.tonummap(table.concat(parts, ","), ",")
    local n = 0
    for _ in pairs(t) do n = n + 1 end
    assert.are.equal(20000, n)
    assert.are.equal("integer", math.type(t[19999]))
    assert.are.equal(19999, t[19999])
    assert.are.equal("float", math.type(t[20000]))
    assert.are.equal(20000.5, t[20000])
  end)
end)
