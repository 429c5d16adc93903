-- toarray(str, convert, sep): the fields of a list as a new array, kept as
-- strings, or converted to numbers when `convert` is true: a field with a '.'
-- before its last byte is read as a float, any other as an integer.
local strh = require "strh"
local h = require "test.helpers"

-- Runs cases { str, convert, sep, entries }: numbers compared with their
-- math.type, so that 1 and 1.0 differ.
local function check(cases)
  h.cases("toarray", cases, function(c) return h.A(c[1], c[2], c[3]), { c[4] } end)
end

describe("toarray", function()
  it("splits a list into strings", function()
    check {
      { "a,b,c", false, ",", { "a", "b", "c" } },
      { "a,b,", false, ",", { "a", "b" } },
      { "", false, ",", {} },
      { "", true, ",", {} },
      { ",a", false, ",", { "", "a" } },
      { "a,,c", false, ",", { "a", "", "c" } },
      { ",", false, ",", { "" } },
      { ",,", false, ",", { "", "" } },
      { "1, 2 ,08", false, ",", { "1", " 2 ", "08" } },
      { "abc", false, ",", { "abc" } },
      { "a;b,c", false, ";,", { "a", "b,c" } },
      { "a b", nil, " ", { "a", "b" } },
      { "1=2=3", false, "=", { "1", "2", "3" } },
      -- the empty string stands for the NUL byte
      { "a,b", false, "", { "a,b" } },
      { "a\0b\0", false, "", { "a", "b" } },
      -- with another separator a NUL byte hides every separator after it
      { "a\0b,c", false, ",", { "a\0b,c" } },
      { "x,a\0b,c", false, ",", { "x", "a\0b,c" } },
    }
  end)

  it("converts fields by the '.' rule when asked", function()
    check {
      { "1,2.5,3.", true, ",", { 1, 2.5, 3 } },
      { "1.0", true, ",", { 1.0 } },
      { ".5", true, ",", { 0.5 } },
      { "-7,+7, 7 ,0x10,1e2", true, ",", { -7, 7, 7, 16, 100 } },
      { "1.5e2,-2.25,0x1.8", true, ",", { 150.0, -2.25, 1.5 } },
      { "9223372036854775807,-9223372036854775808", true, ",", { math.maxinteger, math.mininteger } },
      { "9007199254740993", true, ",", { 9007199254740993 } },
      { "1,2,", true, ",", { 1, 2 } },
      { "1.5\0" .. "2", true, "", { 1.5, 2 } },
      -- no '.': an integer where the integer conversion takes it, else the float
      { "1e-05,1e+20,1e+15,0x1p-1,0x1p4", true, ",", { 1e-05, 1e+20, 1000000000000000, 0.5, 16 } },
      { "9223372036854775808,1e999,-1e999", true, ",", { 2 ^ 63, math.huge, -math.huge } },
    }
  end)

  it("converts for any true flag and keeps strings for nil and false", function()
    check {
      { "1,2.5", 0, ",", { 1, 2.5 } },
      { "1,2.5", "", ",", { 1, 2.5 } },
      { "1,2.5", {}, ",", { 1, 2.5 } },
      { "1,2.5", nil, ",", { "1", "2.5" } },
      { "1,2.5", false, ",", { "1", "2.5" } },
    }
  end)

  it("raises its fixed message at the first field that does not convert", function()
    local cases = {
      "1,,2", "1,x", ",", " ", "1.2.3", "1..", "x.5", "2.5e-1x",
      -- no numeral for the integer conversion nor for the float one
      "inf", "nan", "0x1p", "1e",
      "5\0,6",
      "1,2,3,4,5,6,7,8,9,10,x",
    }
    h.cases("toarray", cases, function(str) return h.A(str, true, ","), { error = "ltoarray: value expected number" } end)
  end)

  it("splits a long list", function()
    local parts = {}
    for i = 1, 20000 do parts[i] = tostring(i) end
    local t = strh.toarray(table.concat(parts, ","), true, ",")
    assert.are.equal(20000, #t)
    for i = 1, 20000 do
      if t[i] ~= i then assert.are.equal(i, t[i], "entry " .. i) end
    end
    assert.are.same(parts, strh.toarray(table.concat(parts, ","), false, ","))
  end)
end)
