-- getv(str, key, default, sep): the integer value of the first record whose key
-- is `key`, or `default`. Its cases also pin down the record scan that every
-- function of the module shares.
local strh = require "strh"
local h = require "test.helpers"

-- Runs cases { str, key, default, sep, result }.
local function check_results(cases)
  h.cases("getv", cases, function(c) return h.A(c[1], c[2], c[3], c[4]), { c[5] } end)
end

-- Runs cases { str, key, sep, message }: the call raises exactly `message`.
local function check_errors(cases)
  h.cases("getv", cases, function(c) return h.A(c[1], c[2], 0, c[3]), { error = c[4] } end)
end

describe("getv", function()
  it("returns the value of the first record with the key, else the default", function()
    check_results {
      { "5=10,7=3", 7, 0, ",", 3 },
      { "5=10,7=3", 5, 0, ",", 10 },
      { "5=10,7=3", 9, -1, ",", -1 },
      { "", 7, 42, ",", 42 },
      { "7=1,7=2", 7, 0, ",", 1 },
      { "-5=-3", -5, 0, ",", -3 },
      { "0=0", 0, 9, ",", 0 },
      -- one separator at the very end ends the scan
      { "5=10,", 7, 4, ",", 4 },
      { "5=10,7=3,", 7, 4, ",", 3 },
      -- nothing after the match is read
      { "7=1,x", 7, 0, ",", 1 },
      { "7=1,,,=", 7, 0, ",", 1 },
      -- the value text ends at the first separator of the record
      { "7=3,5", 7, 0, ",", 3 },
    }
  end)

  it("compares keys and reads values as converted integers", function()
    check_results {
      { "07=3", 7, 0, ",", 3 },
      { "0x7=3", 7, 0, ",", 3 },
      { "7.0=3", 7, 0, ",", 3 },
      { " 7 = 3 ", 7, 0, ",", 3 },
      { "+7=3", 7, 0, ",", 3 },
      { "7e0=3", 7, 0, ",", 3 },
      { "7=3.0", 7, 0, ",", 3 },
      { "7=0x1F", 7, 0, ",", 31 },
      { "7=1e2", 7, 0, ",", 100 },
      { "7=9223372036854775807", 7, 0, ",", math.maxinteger },
      { "7=-9223372036854775808", 7, 0, ",", math.mininteger },
      { "9223372036854775807=1,-9223372036854775808=2", math.mininteger, 0, ",", 2 },
      { "9223372036854775807=1,-9223372036854775808=2", math.maxinteger, 0, ",", 1 },
      -- 2^53 + 1 is not rounded to its float neighbour
      { "9007199254740992=1,9007199254740993=2", 9007199254740993, 0, ",", 2 },
    }
  end)

  it("takes the first byte of the separator string, any byte", function()
    check_results {
      { "5=10=7=3", 7, 0, "=", 3 },
      { "5=10=7=3", 5, 0, "=", 10 },
      { "5=1,7=3", 7, 0, ",;", 3 },
      { "5=1;7=3", 7, 0, ";,", 3 },
      { "5=10 7=3", 7, 0, " ", 3 },
      -- an empty field becomes leading whitespace of the next key text
      { "5=10  7=3", 7, 0, " ", 3 },
      { "5=1|7=3", 7, 0, "|", 3 },
      { "5=1\2557=3", 7, 0, "\255", 3 },
    }
    check_errors {
      -- only the first byte separates: the value text of 5 is «1;7=3»
      { "5=1;7=3", 7, ",;", "lgetv: value expect integer" },
    }
  end)

  it("splits at NUL bytes when the separator string is empty", function()
    check_results {
      { "7=3", 7, 0, "", 3 },
      { "5=10\0" .. "7=3", 7, 0, "", 3 },
      { "5=10\0" .. "7=3\0", 7, 0, "", 3 },
      { "5=10\0" .. "7=3\0", 9, 8, "", 8 },
    }
    check_errors {
      -- a comma is no separator now: the first value text runs to the end
      { "5=10,7=3", 7, "", "lgetv: value expect integer" },
      -- a field without "=" fails at once instead of running into the next one
      { "5=10\0\0" .. "7=3", 7, "", "lgetv: string formal error" },
      { "5\0" .. "7=3", 7, "", "lgetv: string formal error" },
    }
  end)

  it("stops every search at a NUL byte inside the string", function()
    check_errors {
      -- the separator search stops: the value text is «10», NUL, «,7=3»
      { "5=10\0,7=3", 7, ",", "lgetv: value expect integer" },
      { "7=3\0", 7, ",", "lgetv: value expect integer" },
      -- the "=" search stops
      { "7\0=3", 7, ",", "lgetv: string formal error" },
      { "5=1,\0" .. "7=3", 7, ",", "lgetv: string formal error" },
    }
  end)

  it("raises the fixed message of the first malformed record", function()
    check_errors {
      { "7", 7, ",", "lgetv: string formal error" },
      { ",", 7, ",", "lgetv: string formal error" },
      { "5=10,,", 7, ",", "lgetv: string formal error" },
      { "5=10,8", 7, ",", "lgetv: string formal error" },
      { 123, 1, ",", "lgetv: string formal error" },
      -- the "=" search runs past the separator: key texts «,7» and «8,7»
      { "5=10,,7=3", 7, ",", "lgetv: key expected integer" },
      { "5=10,8,7=3", 7, ",", "lgetv: key expected integer" },
      { ",7=3", 7, ",", "lgetv: key expected integer" },
      { "=7", 7, ",", "lgetv: key expected integer" },
      { "7.5=3", 7, ",", "lgetv: key expected integer" },
      { "x=1,7=3", 7, ",", "lgetv: key expected integer" },
      { "9223372036854775808=1", 7, ",", "lgetv: key expected integer" },
      -- a value text holds everything up to the separator, "=" included
      { "5=10,7=3=4", 7, ",", "lgetv: value expect integer" },
      { "7=", 7, ",", "lgetv: value expect integer" },
      { "7=3.5", 7, ",", "lgetv: value expect integer" },
      { "7=1e-2", 7, ",", "lgetv: value expect integer" },
      { "7=9223372036854775808", 7, ",", "lgetv: value expect integer" },
      -- records before the match are validated, whatever their key
      { "5=x,7=3", 7, ",", "lgetv: value expect integer" },
      { "5=,7=3", 7, ",", "lgetv: value expect integer" },
    }
  end)

  it("reads the default, and checks it, even when the key is present", function()
    check_results {
      { "7=3", 9, 5.0, ",", 5 },
      { "7=3", 9, "5", ",", 5 },
      { "7=3", 7.0, 0, ",", 3 },
      { "7=3", "7", 0, ",", 3 },
      { "7=3", "0x7", 0, ",", 3 },
    }
    -- a default without an integer value raises (test/module_test.lua), the key present or not
  end)

  it("finds a key after many records", function()
    local parts = {}
    for i = 1, 20000 do parts[i] = i .. "=" .. (i * 2) end
    local str = table.concat(parts, ",")
    assert.are.equal(40000, strh.getv(str, 20000, -1, ","))
    assert.are.equal(-1, strh.getv(str, 20001, -1, ","))
    check_errors { { str .. "=", 20001, ",", "lgetv: value expect integer" } }
  end)
end)
