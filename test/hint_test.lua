-- The size that toarray makes its table with: for the fields that its scan
-- reaches, not for separators after a NUL byte, which ends the scan (the
-- field holding it runs to the end).  Measured as the memory that one call
-- allocates, with the collector stopped, less the bytes of the list (the
-- field that holds the NUL byte is a copy of the rest); a table sized for
-- 65,536 entries takes 1 MiB or more, far above the margin.

local strh = require "strh"
local h = require "test.helpers"

local MARGIN_KIB = 64

describe("toarray", function()
  it("sizes its table for the fields before an embedded NUL byte, not the separators after it", function()
    local seps = (","):rep(70000)
    local cases = {
      -- the list, the convert flag, whether the call returns
      { "x\0" .. seps, false, true },
      { ("a,"):rep(1000) .. "x\0" .. seps, false, true },
      { "1\0" .. seps, true, false },  -- the field with the NUL byte does not convert
    }
    for _, c in ipairs(cases) do
      local bytes, ok = h.allocated(function() return (pcall(strh.toarray, c[1], c[2], ",")) end)
      assert.are.equal(c[3], ok)
      local table_kib = (bytes - #c[1]) / 1024
      assert.is_true(table_kib < MARGIN_KIB, ("%d bytes, flag %s: %.0f KiB"):format(#c[1], tostring(c[2]), table_kib))
    end
  end)
end)
