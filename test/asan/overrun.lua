-- The input of the sanitizer stage's self-test (test/asan/run.sh): a value
-- numeral of STRH_NUMERAL_LEN bytes, one more than host_numeral copies to its
-- stack, so that a copy guard one byte too lax writes past the copy.  Not a
-- suite of its own (its name has no _test): the self-test names it.
local strh = require "strh"

local LEN = math.tointeger(tonumber(os.getenv("STRH_NUMERAL_LEN") or "")) or 256

describe("a numeral one byte longer than the stack copy", function()
  it("is read by getv", function()
    local numeral = (" "):rep(LEN - 1) .. "5"
    assert.are.equal(LEN, #numeral)
    assert.are.equal(5, strh.getv("1=" .. numeral, 1, 0, ","))
  end)
end)
