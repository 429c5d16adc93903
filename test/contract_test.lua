-- What a caller holds after an error, and after a finalizer changed the
-- table of changes during a call: the rewriters remove each entry as they
-- apply it, so an error raised part-way leaves the entries applied before it
-- removed; the input string is never changed; and nothing is written that
-- was not checked when it was written.

local strh = require "strh"
local compare = require "test.compare"
local h = require "test.helpers"

-- The records i=i (single-key) or 1=i=i (double-key) for i = 1..n, joined by ",":
-- long enough that the rewrite leaves its stack block and allocates.
local function records(n, depth)
  local r = {}
  for i = 1, n do r[i] = (depth == 2 and "1=" or "") .. i .. "=" .. i end
  return table.concat(r, ",")
end

-- An it() for each case { what, arguments, error, the table of changes
-- afterwards } of the rewriter name, checked against the model too; the
-- input string keeps its bytes.
local function after_errors(name, cases)
  for _, c in ipairs(cases) do
    it("after an error (" .. c[1] .. ") leaves the entries applied before it removed", function()
      local bytes = { c[2][1]:byte(1, -1) }
      h.expect(name, c[2], { error = c[3], after = { [2] = c[4] } })
      assert.are.same(bytes, { c[2][1]:byte(1, -1) })
    end)
  end
end

describe("modify", function()
  after_errors("modify", {
    { "argument count", h.A("1=5", { [1] = 0 }, false),
      "bad argument #1 to 'modify' (lmodify: expected 4 argument)", { [1] = 0 } },
    { "separator of the wrong type", h.A("1=5", { [1] = 0 }, false, {}),
      "bad argument #4 to 'modify' (string expected, got table)", { [1] = 0 } },
    { "a key of the table that is no integer", h.A("1=5", { [1] = 0, x = 1 }, false, ","),
      "lmodify: table key expected integer", { [1] = 0, x = 1 } },
    { "a malformed record after two matched ones", h.A("1=5,2=6,x", { [1] = 0, [2] = 0, [3] = 0 }, false, ","),
      "lmodify: string fromal error", { [3] = 0 } },
    { "a key out of the integer range", h.A("1=5,9223372036854775808=1", { [1] = 0, [5] = 1 }, false, ","),
      "lmodify: key expected integer", { [5] = 1 } },
    { "a value out of the integer range", h.A("1=5,2=9223372036854775808", { [1] = 0, [2] = 1 }, false, ","),
      "lmodify: value expected integer", { [2] = 1 } },
  })

  it("refuses a key that is no integer, added by a finalizer during the call", function()
    local t, s = { [1] = 9, [999999] = 1 }, records(400, 1)
    local ok, err = h.with_finalizer(function() t.x = 5 end,
      function() return strh.modify(s, t, false, ",") end)
    assert.is_false(ok)
    assert.truthy(err:find("lmodify: table key expected integer", 1, true), err)
    assert.are.same({ [999999] = 1, x = 5 }, t)
  end)

  it("appends what a finalizer added or left, each entry as it is at the end", function()
    local t, s = { [1] = 9, [999999] = 1, [888888] = 2 }, records(400, 1)
    local ok, out = h.with_finalizer(function() t[777777] = 5; t[888888] = nil end,
      function() return strh.modify(s, t, false, ",") end)
    assert.is_true(ok)
    local appended = h.split(out, ",")
    assert.are.equal("1=9", appended[1])
    local tail = { appended[401], appended[402] }
    table.sort(tail)
    assert.are.same({ "777777=5", "999999=1" }, tail)
    assert.are.equal(402, #appended)
  end)

  it("appends what a finalizer changed or added while room was made for the appended records", function()
    -- a short input, and more records to append than its first block holds:
    -- the first allocation of the call makes room for them
    local t = {}
    for i = 1, 100 do t[1000000000 + i] = 1000000000 + i end
    local function alter()  -- every value changed, and one entry added
      for k in pairs(t) do t[k] = 7 end
      t[777777] = 5
    end
    local ok, out = h.with_finalizer(alter, function() return strh.modify("1=5", t, false, ",") end)
    assert.is_true(ok)
    local fields = h.split(out, ",")
    assert.are.equal(102, #fields)
    assert.are.equal("1=5", fields[1])
    local found = 0
    for i = 2, #fields do
      local k, v = fields[i]:match("^(%d+)=(%d+)$")
      if t[math.tointeger(k)] == math.tointeger(v) then found = found + 1 end
    end
    assert.are.equal(101, found)  -- each entry once as it is at the end, the added one among them
  end)

  it("leaves an entry that a finalizer adds once the table is empty, and appends one added before", function()
    -- an early finish, whose result is the first allocation; and a match at
    -- the last record, whose unchanged stretch is: the entry is added while
    -- the table still holds the one being applied
    for _, c in ipairs({ { 1, 400 }, { 400, 401 } }) do
      local key, count = c[1], c[2]
      local t, s = { [key] = 9 }, records(400, 1)
      local ok, out = h.with_finalizer(function() t[777777] = 5 end,
        function() return strh.modify(s, t, false, ",") end)
      assert.is_true(ok)
      local fields = h.split(out, ",")
      assert.are.equal(count, #fields)
      assert.are.equal(key .. "=9", fields[key])
      if count == 401 then assert.are.equal("777777=5", fields[401]) end
      assert.are.same({ [777777] = 5 }, t)
    end
  end)
end)

describe("moddk", function()
  after_errors("moddk", {
    { "argument count", h.A("1=1=5", { [1] = { [1] = 0 } }, false),
      "bad argument #1 to 'moddk' (lmoddk: expected 4 argument)", { [1] = { [1] = 0 } } },
    { "a second key of the table that is no integer", h.A("1=1=5", { [1] = { [1] = 0, y = 1 } }, false, ","),
      "lmoddk: table key2 expected integer", { [1] = { [1] = 0, y = 1 } } },
    { "a malformed record after a matched one", h.A("1=1=5,1=2", { [1] = { [1] = 0, [3] = 0 } }, false, ","),
      "lmoddk: string formal error", { [1] = { [3] = 0 } } },
  })

  local finalizers = {
    { "an outer key", function(u) u.x = { [1] = 5 } end, "lmoddk: table key1 expected integer",
      function(u) return u.x ~= nil end },
    { "an inner key", function(u) u[1].y = 5 end, "lmoddk: table key2 expected integer",
      function(u) return u[1].y == 5 end },
  }
  for _, c in ipairs(finalizers) do
    it("refuses " .. c[1] .. " that is no integer, added by a finalizer during the call", function()
      local u, s = { [1] = { [1] = 9 }, [9] = { [9] = 1 } }, records(300, 2)
      local before = compare.deepcopy(u)
      local ok, err = h.with_finalizer(function() c[2](u) end,
        function() return strh.moddk(s, u, false, ",") end)
      assert.is_false(ok)
      assert.truthy(err:find(c[3], 1, true), err)
      assert.is_nil(u[1][1])  -- applied before the error
      assert.are.same(before[9], u[9])
      assert.is_true(c[4](u))
    end)
  end
end)
