-- The rewriters while a __gc finalizer changes the table of changes during
-- the call.  The finalizer runs at the call's first allocation: here the
-- push of a numeral of 301 bytes (longer than the module converts from a
-- copy on its C stack), read after the first record was applied.  Every
-- entry of the table when the call began is applied or appended whatever
-- the finalizer does; the scan finishes early, and nothing is appended,
-- only once the table holds no entry; an entry that the finalizer adds
-- before then is appended at the end like any other left.

local strh = require "strh"
local h = require "test.helpers"

local NUMERAL = (" "):rep(300) .. "3"  -- 301 bytes: pushed as a Lua string, an allocation

-- The rewriter of depth 1 or 2, its record prefix ("" or the first key "1=")
-- and the table that holds its changes inside the table of changes t.
local REWRITERS = {
  { "modify", strh.modify, "", function(t) return t end },
  { "moddk", strh.moddk, "1=", function(t) return t[1] end },
}

-- The table of changes for the entries of e, at the rewriter's depth.
local function changes(prefix, e)
  if prefix == "" then return e end
  return { [1] = e }
end

for _, r in ipairs(REWRITERS) do
  local name, rewrite, p, inner = r[1], r[2], r[3], r[4]

  describe(name .. " with a finalizer", function()
    -- Each case: the records of the string, the entries, what the
    -- finalizer does to the entries, the result, and the entries afterwards.
    local cases = {
      { "applies every entry counted though a finalizer puts an applied one back",
        { "1=1", "3=" .. NUMERAL, "1=1", "7=7" }, { [1] = 10, [7] = 70 }, function(e) e[1] = 20 end,
        { "1=10", "3=" .. NUMERAL, "1=20", "7=70" }, {} },
      { "appends every entry counted though a finalizer puts an applied one back",
        { "1=1", "3=" .. NUMERAL, "1=1", "5=5" }, { [1] = 10, [99] = 5 }, function(e) e[1] = 20 end,
        { "1=10", "3=" .. NUMERAL, "1=20", "5=5", "99=5" }, { [99] = 5 } },
      { "appends an entry that a finalizer adds when no entry counted has an integer value",
        { "3=" .. NUMERAL, "4=4" }, { [50] = false }, function(e) e[100] = 5 end,
        { "3=" .. NUMERAL, "4=4", "100=5" }, { [50] = false, [100] = 5 } },
      { "appends an entry that a finalizer adds when an entry counted has an integer value",
        { "3=" .. NUMERAL, "4=4" }, { [50] = 1 }, function(e) e[100] = 5; e[50] = nil end,
        { "3=" .. NUMERAL, "4=4", "100=5" }, { [100] = 5 } },
    }
    for _, c in ipairs(cases) do
      it(c[1], function()
        local before = {}  -- the entries when the finalizer runs: those of the first record applied
        for k, v in pairs(c[3]) do before[k] = v end
        if c[2][1] == "1=1" then before[1] = nil end
        local t, str = changes(p, c[3]), p .. table.concat(c[2], "," .. p)
        local seen
        local ok, out = h.with_finalizer(function()
          seen = {}
          for k, v in pairs(inner(t)) do seen[k] = v end
          c[4](inner(t))
        end, function() return rewrite(str, t, false, ",") end)
        assert.is_true(ok, out)
        assert.are.same(before, seen)
        assert.are.equal(p .. table.concat(c[5], "," .. p), out)
        assert.are.same(c[6], inner(t))
      end)
    end

    it("refuses a key that is no integer, added by a finalizer, whatever the entries counted hold", function()
      for _, value in ipairs({ false, 1 }) do
        local t, str = changes(p, { [50] = value }), p .. "3=" .. NUMERAL .. "," .. p .. "4=4"
        local ok, err = h.with_finalizer(function() inner(t).x = 5 end,
          function() return rewrite(str, t, false, ",") end)
        assert.is_false(ok)
        local msg = name == "modify" and "lmodify: table key expected integer" or "lmoddk: table key2 expected integer"
        assert.truthy(tostring(err):find(msg, 1, true), err)
      end
    end)
  end)
end
