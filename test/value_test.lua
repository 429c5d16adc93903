-- value(str, index, sep): true and the index-th field of a list (1-based), or
-- false and the list's last field when there is no such field.
local h = require "test.helpers"

-- Runs cases { str, index, sep, found, field }.
local function check(cases)
  h.cases("value", cases, function(c) return h.A(c[1], c[2], c[3]), { c[4], c[5] } end)
end

local LONG = "It is a truth universally acknowledged" -- 38 bytes

describe("value", function()
  it("returns true and the wanted field", function()
    check {
      { "5,8,13", 1, ",", true, "5" },
      { "5,8,13", 2, ",", true, "8" },
      { "5,8,13", 3, ",", true, "13" },
      { "5,8,13,", 3, ",", true, "13" },
      { "5,8,13", 2.0, ",", true, "8" },
      { "5,8,13", "2", ",", true, "8" },
      -- the text comes back unconverted
      { "08, 1 ,x", 1, ",", true, "08" },
      { "08, 1 ,x", 2, ",", true, " 1 " },
      -- empty fields
      { ",5", 1, ",", true, "" },
      { "5,,8", 2, ",", true, "" },
      { ",", 1, ",", true, "" },
      { ",,", 2, ",", true, "" },
      -- the wanted field has no length limit
      { LONG .. ",5", 1, ",", true, LONG },
      { "5," .. LONG, 2, ",", true, LONG },
      { "5," .. LONG .. ",8", 2, ",", true, LONG },
    }
  end)

  it("returns false and the last field when there is no wanted field", function()
    check {
      { "5,8,13", 4, ",", false, "13" },
      { "5,8,13", 0, ",", false, "13" },
      { "5,8,13", -1, ",", false, "13" },
      { "5,8,13", math.mininteger, ",", false, "13" },
      { "5,8,13", math.maxinteger, ",", false, "13" },
      { "5,8,13,", 4, ",", false, "13" },
      -- the last field, not the longest or the first one
      { "12345,6", 5, ",", false, "6" },
      { "5,,", 9, ",", false, "" },
      { ",", 2, ",", false, "" },
      { "", 1, ",", false, "" },
      { "", 0, ",", false, "" },
      { "abc", 2, ",", false, "abc" },
    }
  end)

  it("takes the first byte of the separator string, any byte", function()
    check {
      { "abc", 1, ",", true, "abc" },
      { "5;8,13", 2, ";,", true, "8,13" },
      { "1=2", 2, "=", true, "2" },
      { "a b", 2, " ", true, "b" },
      { "a  b", 2, " ", true, "" },
      -- the empty string stands for the NUL byte
      { "a,b", 1, "", true, "a,b" },
      { "a\0b", 2, "", true, "b" },
      { "a\0b\0", 3, "", false, "b" },
      { "\0", 1, "", true, "" },
      { LONG .. "\0b", 1, "", true, LONG },
      { ("m"):rep(20) .. "\0b", 2, "", true, "b" },
    }
  end)

  it("finds the separator that ends a field at any distance from its start", function()
    local x15, y16, z17 = ("x"):rep(15), ("y"):rep(16), ("z"):rep(17)
    local list = x15 .. "," .. y16 .. "," .. z17 .. ",5"
    check {
      { list, 1, ",", true, x15 },
      { list, 2, ",", true, y16 },
      { list, 3, ",", true, z17 },
      { list, 4, ",", true, "5" },
      { y16 .. "," .. z17, 3, ",", false, z17 },
    }
  end)

  it("lets a NUL byte hide every separator after it", function()
    check {
      { "a\0b,c", 1, ",", true, "a\0b,c" },
      { "a\0b,c", 2, ",", false, "a\0b,c" },
      { "x,a\0b,c", 2, ",", true, "a\0b,c" },
      { "x," .. LONG .. "\0b,c", 2, ",", true, LONG .. "\0b,c" },
      { "x," .. ("m"):rep(20) .. "\0b,c", 3, ",", false, ("m"):rep(20) .. "\0b,c" },
    }
  end)

  it("limits each field passed over to 32 bytes", function()
    local f32, f33 = ("x"):rep(32), ("y"):rep(33)
    check {
      { f32 .. ",5", 2, ",", true, "5" },
      { f32, 2, ",", false, f32 },
      { "1," .. f32, 3, ",", false, f32 },
      { f33, 1, ",", true, f33 },
      { "1," .. f33, 2, ",", true, f33 },
    }
    local errors = {
      { f33 .. ",5", 2 },
      { LONG .. ",5", 2 },
      { f33, 2 },
      { "1," .. f33, 3 },
      { "1," .. f33, 0 },
      -- raised at the long field, even when a later field is wanted
      { f33 .. ",1,2", 3 },
      { "1," .. f33 .. ",2", 3 },
    }
    h.cases("value", errors, function(c)
      return h.A(c[1], c[2], ","), { error = "lvalue: number length large than 32" }
    end)
  end)
end)
