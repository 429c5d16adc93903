-- Record strings of more than 2^31 bytes: lengths must never be squeezed into
-- 32 bits.  Needs about 8 GiB of memory and a minute, so it runs only when
-- STRH_HUGE=1 is set in the environment.
local strh = require "strh"

local enabled = os.getenv("STRH_HUGE") == "1"
local it_huge = enabled and it or pending

local GiB = 1024 * 1024 * 1024
local RECORD = "1=5,"                       -- 4 bytes
local COUNT = (2 * GiB) // #RECORD + 1000   -- just past 2^31 bytes (even)

-- Whether a[ai .. ai+n-1] equals b[bi .. bi+n-1], compared in slices, so
-- that no copy of either whole text is made.
local function same_text(a, ai, b, bi, n)
  local step = 64 * 1024 * 1024
  for off = 0, n - 1, step do
    local last = math.min(off + step, n) - 1
    if a:sub(ai + off, ai + last) ~= b:sub(bi + off, bi + last) then return false end
  end
  return true
end

describe("record strings over 2 GiB", function()
  local body    -- COUNT records "1=5", the last one followed by "7=3"
  setup(function()
    -- string.rep stops below 2^31 bytes; concatenation does not.
    if enabled then
      local half = RECORD:rep(COUNT // 2)
      body = half .. half .. "7=3"
    end
  end)
  teardown(function()
    body = nil
    collectgarbage()
  end)

  it_huge("getv reads the key at the end", function()
    assert.is_true(#body > 2 * GiB)
    assert.are.equal(3, strh.getv(body, 7, -1, ","))
    assert.are.equal(-1, strh.getv(body, 8, -1, ","))
  end)

  it_huge("value finds the last field and reports the missing one", function()
    local found, field = strh.value(body, COUNT + 1, ",")
    assert.is_true(found)
    assert.are.equal("7=3", field)
    found, field = strh.value(body, COUNT + 2, ",")
    assert.is_false(found)
    assert.are.equal("7=3", field)
  end)

  it_huge("modify with an early finish copies the unread rest", function()
    local out = strh.modify(body, {[1] = 9}, false, ",")
    assert.are.equal(#body, #out)
    assert.are.equal("1=9,", out:sub(1, 4))
    assert.is_true(same_text(out, 5, body, 5, #body - 4))
    out = nil
    collectgarbage()
  end)

  it_huge("modify with a full scan rewrites the last record and appends", function()
    local changes = {[7] = 4, [8] = 1}
    local out = strh.modify(body, changes, true, ",")
    assert.are.equal(#body + 4, #out)
    assert.are.equal("7=7,8=1", out:sub(-7))
    assert.is_true(same_text(out, 1, body, 1, #body - 3))
    assert.are.same({[8] = 1}, changes)
    out = nil
    collectgarbage()
  end)
end)
