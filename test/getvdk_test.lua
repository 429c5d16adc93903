-- getvdk(str, key1, key2, default, sep): the integer value of the first
-- double-key record «key1=key2=value» with the key pair, or `default`.
local h = require "test.helpers"

-- Runs cases { str, key1, key2, default, sep, result }.
local function check_results(cases)
  h.cases("getvdk", cases, function(c) return h.A(c[1], c[2], c[3], c[4], c[5]), { c[6] } end)
end

-- Runs cases { str, key1, key2, sep, message }: the call raises exactly `message`.
local function check_errors(cases)
  h.cases("getvdk", cases, function(c) return h.A(c[1], c[2], c[3], 0, c[4]), { error = c[5] } end)
end

describe("getvdk", function()
  it("returns the value of the first record with the key pair, else the default", function()
    check_results {
      { "1=2=30,1=3=40", 1, 3, 0, ",", 40 },
      { "1=2=30,1=3=40", 1, 2, 0, ",", 30 },
      -- the pair is ordered
      { "1=2=30,1=3=40", 2, 1, -1, ",", -1 },
      { "1=2=30,1=3=40", 3, 1, -1, ",", -1 },
      { "", 1, 2, 7, ",", 7 },
      { "1=2=5,1=2=6", 1, 2, 0, ",", 5 },
      { "1=2=30,", 1, 3, 9, ",", 9 },
      -- nothing after the match is read
      { "1=2=30,,1=3=40", 1, 2, 0, ",", 30 },
      { "1=2=30,x", 1, 2, 0, ",", 30 },
      { "-1=-2=-3", -1, -2, 0, ",", -3 },
      { "01=0x2= 30 ", 1, 2, 0, ",", 30 },
      { "1.0=2e0=3.0", 1, 2, 0, ",", 3 },
      { "1=2=9223372036854775807", 1, 2, 0, ",", math.maxinteger },
      { "-9223372036854775808=9223372036854775807=1", math.mininteger, math.maxinteger, 0, ",", 1 },
      { "9007199254740992=1=1,9007199254740993=1=2", 9007199254740993, 1, 0, ",", 2 },
    }
  end)

  it("takes the first byte of the separator string, any byte", function()
    check_results {
      { "1=2=3=4=5=6", 4, 5, 0, "=", 6 },
      { "1=2=3=4=5=6", 1, 2, 0, "=", 3 },
      { "1=2=3;4=5=6", 4, 5, 0, ";,", 6 },
      { "1=2=3 4=5=6", 4, 5, 0, " ", 6 },
      { "1=2=3  4=5=6", 4, 5, 0, " ", 6 },
      { "1=2=3\0" .. "4=5=6", 4, 5, 0, "", 6 },
      { "1=2=3\0" .. "4=5=6\0", 4, 5, 0, "", 6 },
    }
    check_errors {
      { "1=2=3;4=5=6", 4, 5, ",;", "lgetvdk: value expected integer" },
      { "1=2=3,4=5=6", 4, 5, "", "lgetvdk: value expected integer" },
      { "1=2=3\0\0" .. "4=5=6", 4, 5, "", "lgetvdk: key1 formal error" },
    }
  end)

  it("raises the fixed message of the first malformed record", function()
    check_errors {
      { "7", 1, 2, ",", "lgetvdk: key1 formal error" },
      { "1=2=30,,", 1, 3, ",", "lgetvdk: key1 formal error" },
      { "1=2=30,1=3", 1, 3, ",", "lgetvdk: key2 formal error" },
      { "1=2", 1, 2, ",", "lgetvdk: key2 formal error" },
      -- the "=" searches run past the separator: key texts «,1» and «2,1»
      { "1=2=30,,1=3=40", 1, 3, ",", "lgetvdk: key1 expected integer" },
      { "a=2=3", 1, 2, ",", "lgetvdk: key1 expected integer" },
      { "=1=2", 1, 2, ",", "lgetvdk: key1 expected integer" },
      { "1.5=2=3", 1, 2, ",", "lgetvdk: key1 expected integer" },
      { "1=2,1=3=40", 1, 3, ",", "lgetvdk: key2 expected integer" },
      { "1==2", 1, 2, ",", "lgetvdk: key2 expected integer" },
      { "1=b=3", 1, 2, ",", "lgetvdk: key2 expected integer" },
      { "1=2=3=4", 1, 2, ",", "lgetvdk: value expected integer" },
      { "1=2=", 1, 2, ",", "lgetvdk: value expected integer" },
      { "1=2=c", 1, 2, ",", "lgetvdk: value expected integer" },
      -- records before the match are validated, whatever their keys
      { "1=2=x,1=3=4", 1, 3, ",", "lgetvdk: value expected integer" },
      { "5=6=7.5,1=3=4", 1, 3, ",", "lgetvdk: value expected integer" },
      -- NUL bytes stop every search
      { "1\0=2=3", 1, 2, ",", "lgetvdk: key1 formal error" },
      { "1=2\0=3", 1, 2, ",", "lgetvdk: key2 formal error" },
      { "1=2=3\0,4=5=6", 4, 5, ",", "lgetvdk: value expected integer" },
    }
  end)

  it("reads the default, and checks it, even when the key pair is present", function()
    check_results {
      { "1=2=3", 1, 9, 5.0, ",", 5 },
      { "1=2=3", 1.0, "2", 0, ",", 3 },
    }
    -- a default without an integer value raises (test/module_test.lua), the pair present or not
  end)
end)
