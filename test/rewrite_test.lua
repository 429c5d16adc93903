-- modify(records, changes, binc, sep) rewrites a string of "key=value"
-- records, moddk(records, changes, binc, sep) one of "key1=key2=value"
-- records, in one pass from a table of changes t[key] (modify) or
-- t[key1][key2] (moddk), removing each applied entry from its table.
--
-- What both do alike is written once, in modify's terms; moddk runs each of
-- those cases with every field "k=..." of its texts written "k=k=..." and
-- every change t[k] = v given as t[k] = { [k] = v } (an emptied sub-table
-- stays). Every case is also checked against the model (h.expect). The cases
-- of one function alone follow the shared ones in its describe.

local strh = require "strh"
local model = require "test.model"
local compare = require "test.compare"
local h = require "test.helpers"

local MAXI, MINI = math.maxinteger, math.mininteger
local A = h.A

-- The outcome of a case that raises the rewriter's message of that kind:
-- "formal", "key", "value" or "table key" (and moddk's "key2" and "table key2").
local function fails(kind) return { raises = kind } end

-- The text s at depth 2: each field of it that holds "=" with its key text twice.
local function lift_text(s, sep)
  local byte = model.separator_byte(sep)
  local fields = h.split(s, byte)
  for i, f in ipairs(fields) do fields[i] = f:gsub("^([^=]*)=", "%1=%1=") end
  return table.concat(fields, byte)
end

-- A table of changes at depth 2: each entry t[k] = v as t[k] = { [k] = v }.
local function lift_changes(t)
  local out = {}
  for k, v in next, t do out[k] = { [k] = v } end
  return out
end

-- What a lifted table of changes holds afterwards, for the entries `after`
-- that a depth-1 table of changes `before` keeps: every sub-table stays.
local function lift_after(before, after)
  local out = {}
  for k in next, before do out[k] = { [k] = after[k] } end
  return out
end

-- A text at depth 1: as it stands.
local function same_text(s) return s end

-- A table of changes at depth 1: a copy of it as it stands.
local function same_table(t) return compare.deepcopy(t) end

-- What a depth-1 table of changes holds afterwards: the entries it keeps.
local function kept(_, after) return after end

-- The two rewriters: depth, the messages of each kind, and how a shared case is written for it.
local REWRITERS = {
  modify = {
    name = "modify", depth = 1, text = same_text, changes = same_table, after = kept,
    messages = { formal = "lmodify: string fromal error", key = "lmodify: key expected integer",
                 value = "lmodify: value expected integer", ["table key"] = "lmodify: table key expected integer" },
  },
  moddk = {
    name = "moddk", depth = 2, text = lift_text, changes = lift_changes, after = lift_after,
    messages = { formal = "lmoddk: string formal error", key = "lmoddk: key1 expected integer",
                 value = "lmoddk: value expected integer", ["table key"] = "lmoddk: table key1 expected integer",
                 key2 = "lmoddk: key2 expected integer", ["table key2"] = "lmoddk: table key2 expected integer" },
  },
}

-- Runs rows { text, changes, outcome [, table afterwards] } of the rewriter R,
-- with the fields add (the add flag, default false), sep (default ",") and
-- appended (records that follow the outcome in any order). The outcome is
-- the result or fails(kind).
local function run(R, rows)
  for _, row in ipairs(rows) do
    local sep = row.sep or ","
    local want
    if type(row[3]) == "table" then
      want = { error = R.messages[row[3].raises] }
    else
      want = { R.text(row[3], sep) }
    end
    if row.appended then
      want.appended = {}
      for i, r in ipairs(row.appended) do want.appended[i] = R.text(r, sep) end
    end
    if row[4] then want.after = { [2] = R.after(row[2], row[4]) } end
    h.expect(R.name, A(R.text(row[1], sep), R.changes(row[2]), row.add or false, sep), want)
  end
end

-- The records "i=10" for i = 1..m at depth 1, with record `pad` carrying
-- `zeros` leading zeros in its value; record 2 is deleted and a record in
-- the second half is rewritten; with `append`, one new record is appended.
local function sized_input(m, zeros, pad_at, append)
  local records = {}
  for i = 1, m do records[i] = i .. "=10" end
  local mid = m // 2 + 2
  local p = (pad_at == "first" and 1) or (pad_at == "before rewrite" and mid - 1) or m
  records[p] = p .. "=" .. string.rep("0", zeros) .. "10"
  local changes = { [2] = false, [mid] = 123456 }
  if append then changes[100000] = 7 end
  return records, changes
end

-- The input of a fixture f of R.chained at depth 1 or 2: f.n records "K=0",
-- or "1xx=K=0" under 50 first keys, with keys K of f.key digits, each
-- rewritten to a value of f.value digits.
local function chain_input(depth, f)
  local records, changes = {}, {}
  local low, high = math.tointeger(10 ^ (f.key - 1)), math.tointeger(10 ^ (f.value - 1))
  for i = 1, f.n do
    local k, v = low + i, high + i
    if depth == 1 then
      records[i] = k .. "=0"
      changes[k] = v
    else
      local k1 = 100 + i % 50
      records[i] = k1 .. "=" .. k .. "=0"
      changes[k1] = changes[k1] or {}
      changes[k1][k] = v
    end
  end
  return records, changes
end

-- The behaviours of both rewriters, for the rewriter R.
local function shared(R)
  local fn = strh[R.name]
  local check_against_model = h.model_check(R.name)
  local expected_length = h.expected_length(R.name)

  -- The records and changes of a depth-1 fixture, written for R.
  local function lifted(records, changes)
    local out = {}
    for i, r in ipairs(records) do out[i] = R.text(r, ",") end
    return out, R.changes(changes)
  end

  it("replaces or adds to the value of a matched record and removes the entry", function()
    run(R, {
      { "1=5,2=7", { [2] = 3 }, "1=5,2=3", {} },
      { "1=5,2=7", { [2] = 3 }, "1=5,2=10", {}, add = true },
      { "1=5,2=7", { [1] = 3 }, "1=3,2=7", {} },
      { "1=5,2=7", { [1] = -8 }, "1=-3,2=7", {}, add = true },
      { "1=5,2=7,3=9", { [1] = 0, [2] = 0, [3] = 0 }, "1=0,2=0,3=0", {} },
      { "1=5,2=7,3=9", { [1] = 1, [3] = 1 }, "1=6,2=7,3=10", {}, add = true },
      -- changes that convert to an integer
      { "1=5", { [1] = 7.0 }, "1=7", {} },
      { "1=5", { [1] = "7" }, "1=7", {} },
      { "1=5", { [1] = "0x10" }, "1=16", {} },
      { "1=5", { [1] = "4" }, "1=9", {}, add = true },
      -- only the first record with a key is rewritten
      { "1=5,1=6", { [1] = 9 }, "1=9,1=6", {} },
      { "1=5,1=6", { [1] = 9 }, "1=14,1=6", {}, add = true },
    })
  end)

  it("adds for every true add flag and replaces for nil and false", function()
    local flags = {
      { true, "1=5,2=10" }, { 0, "1=5,2=10" }, { "", "1=5,2=10" }, { {}, "1=5,2=10" },
      { false, "1=5,2=3" }, { nil, "1=5,2=3" },
    }
    for _, f in ipairs(flags) do
      h.expect(R.name, A(R.text("1=5,2=7", ","), R.changes({ [2] = 3 }), f[1], ","), { R.text(f[2], ",") })
    end
  end)

  it("wraps the sum around in 64-bit two's complement", function()
    run(R, {
      { "1=" .. MAXI, { [1] = 1 }, "1=" .. MINI, add = true },
      { "1=" .. MINI, { [1] = -1 }, "1=" .. MAXI, add = true },
      { "1=-9000000000000000000", { [1] = -9000000000000000000 }, "1=446744073709551616", add = true },
      { "1=" .. MAXI, { [1] = MAXI }, "1=-2", add = true },
    })
  end)

  it("writes the longest records in full", function()
    run(R, {
      { MINI .. "=1", { [MINI] = MINI }, MINI .. "=" .. MINI },
      { "1=2", { [MINI] = MINI }, "1=2," .. MINI .. "=" .. MINI },
    })
  end)

  it("deletes a matched record whose change is not an integer", function()
    run(R, {
      { "1=5,2=7", { [2] = false }, "1=5", {} },
      { "1=5,2=7", { [1] = false }, "2=7", {} },
      { "1=5,2=7,3=9", { [2] = false }, "1=5,3=9", {} },
      { "1=5,2=7,3=9", { [1] = false, [3] = true }, "2=7", {} },
      { "1=5,2=7,3=9", { [1] = false, [2] = false, [3] = false }, "", {} },
      { "1=5,2=7,3=9", { [2] = false, [3] = 4 }, "1=5,3=4", {} },
      { "1=5", { [1] = 7.5 }, "", {} },
      { "1=5", { [1] = "abc" }, "", {} },
      { "1=5", { [1] = "7.5" }, "", {} },
      { "1=5", { [1] = {} }, "", {} },
      { "1=5", { [1] = 2 ^ 63 }, "", {} },
      -- the add flag does not turn a deletion into an addition
      { "1=5,2=7", { [2] = false }, "1=5", {}, add = true },
    })
  end)

  it("appends the entries that match no record and keeps them in the table", function()
    run(R, {
      { "1=5,2=7", { [9] = 1 }, "1=5,2=7,9=1", { [9] = 1 } },
      { "1=5,2=7", { [9] = 1 }, "1=5,2=7,9=1", { [9] = 1 }, add = true },
      { "1=5,2=7", { [-4] = 0 }, "1=5,2=7,-4=0", { [-4] = 0 } },
      { "1=5,2=7", { [9] = "12" }, "1=5,2=7,9=12", { [9] = "12" } },
      { "1=5,2=7", { [9] = 12.0 }, "1=5,2=7,9=12", { [9] = 12.0 } },
      { "1=02,3=4", { [9] = 9 }, "1=02,3=4,9=9", { [9] = 9 } },
      { "", { [1] = 5 }, "1=5", { [1] = 5 } },
      { "", { [1] = 5 }, "1=5", { [1] = 5 }, add = true },
      -- a change whose value does not convert is neither written nor removed
      { "1=5,2=7", { [9] = false }, "1=5,2=7", { [9] = false } },
      { "1=5,2=7", { [9] = 7.5 }, "1=5,2=7", { [9] = 7.5 } },
      { "", { [1] = "abc" }, "", { [1] = "abc" } },
      -- several, after the rewritten records, in any order
      { "1=5,2=7,3=9", { [1] = 3, [2] = false, [7] = 70, [8] = 80, [9] = 90, [10] = "x" }, "1=3,3=9",
        { [7] = 70, [8] = 80, [9] = 90, [10] = "x" }, appended = { "7=70", "8=80", "9=90" } },
      { "", { [4] = 1, [5] = 2, [6] = 3 }, "", appended = { "4=1", "5=2", "6=3" } },
      { "1=5\0" .. "2=7", { [7] = 1, [8] = 2 }, "1=5\0" .. "2=7", sep = "", appended = { "7=1", "8=2" } },
    })
  end)

  it("returns the string unchanged for an empty table of changes, reading its first record only", function()
    run(R, {
      { "", {}, "" }, { "1=5", {}, "1=5" }, { "1=5,2=7,3=9", {}, "1=5,2=7,3=9" },
      { "1=05, 2 = 7", {}, "1=05, 2 = 7" },
      { "1=5,2", {}, "1=5,2" }, { "1=5,x=y,,", {}, "1=5,x=y,," },
      { "2", {}, fails "formal" },
      { "x=5,1=5", {}, fails "key" },
    })
  end)

  it("rewrites records in plain decimal and copies the others byte for byte", function()
    run(R, {
      { "01=5,2=7", { [1] = 3 }, "1=3,2=7" },
      { " 1=5,2=7", { [1] = 3 }, "1=3,2=7" },
      { "0x1=5,2=7", { [1] = 3 }, "1=3,2=7" },
      { "1.0=5,2=7", { [1] = 3 }, "1=3,2=7" },
      { "1= 0x5 ,2=7", { [1] = 3 }, "1=8,2=7", add = true },
      { "1=05,2=7", { [2] = 3 }, "1=05,2=10", add = true },
      { "1=05,2=7", { [1] = 3 }, "1=8,2=7", add = true },
      { " 1 = 5 ,2=7, 3=0x9", { [2] = 3 }, " 1 = 5 ,2=3, 3=0x9" },
      { "1=5,+2=7", { [9] = 3 }, "1=5,+2=7,9=3" },
    })
  end)

  it("keeps a trailing separator only when nothing follows the copied tail", function()
    local cases = {
      { { [1] = 3 }, "1=3,2=7," },
      { { [2] = 3 }, "1=5,2=3" },
      { { [2] = false }, "1=5" },
      { { [9] = 3 }, "1=5,2=7,9=3" },
      { { [2] = 3, [9] = 4 }, "1=5,2=3,9=4" },
      { { [2] = false, [9] = 4 }, "1=5,9=4" },
      { { [9] = false }, "1=5,2=7," },
      { {}, "1=5,2=7," },
    }
    local rows = { { "1=5;", { [9] = 3 }, "1=5;9=3", sep = ";" } }
    for _, c in ipairs(cases) do rows[#rows + 1] = { "1=5,2=7,", c[1], c[2] } end
    run(R, rows)
  end)

  it("removes applied entries before a failing record and keeps them removed", function()
    run(R, {
      { "1=10,2=x,3=30", { [1] = 5, [3] = 7 }, fails "value", { [3] = 7 } },
      { "1=1,2=2,3", { [1] = false, [2] = 1, [9] = 9 }, fails "formal", { [9] = 9 }, add = true },
    })
  end)

  it("stops reading once every entry is applied and copies the rest unread", function()
    run(R, {
      { "1=5,2", { [1] = 1 }, "1=1,2", {} },
      { "1=5,2", { [1] = false }, "2", {} },
      { "1=5,2=7,x,,=,3", { [2] = 8 }, "1=5,2=8,x,,=,3", {} },
      { "1=5,2=7,3=9,4", { [1] = 1, [3] = 3 }, "1=1,2=7,3=3,4", {} },
    })
  end)

  it("reads to the end while an entry is left, whatever its value", function()
    run(R, {
      { "1=5,2", { [9] = 1 }, fails "formal" },
      { "1=5,2", { [1] = 1, [9] = false }, fails "formal" },
      { "1=5,2", { [1] = 1, [9] = "abc" }, fails "formal" },
    })
  end)

  it("raises the fixed messages for malformed records, named by the table or not", function()
    local F, K, V = fails "formal", fails "key", fails "value"
    local cases = {
      { "1", F }, { "1=5,2", F }, { "1=5,,", F }, { ",", F },
      { "1.5=5", K }, { "=5", K }, { "a=1", K }, { "1=5,,2=7", K }, { "1=5,2,3=4", K },
      { ",1=5", K }, { "1=5,2=7,x=1", K },
      { "1=x", V }, { "1=", V }, { "1=5.5", V }, { "1=2=3", V }, { "1=5,2=", V },
      -- a NUL byte inside a value text keeps the separator search from going on
      { "1=5\0,2=7", V },
      -- a NUL byte before the "=" hides it
      { "1\0=5", F },
    }
    local rows = { { "1=5,x=1,3=3", { [3] = 1 }, K, { [3] = 1 } } }
    for _, c in ipairs(cases) do rows[#rows + 1] = { c[1], { [9] = 1 }, c[2] } end
    run(R, rows)
  end)

  it("raises before reading any record when a key of the changes is not an integer", function()
    local rows = {}
    for _, k in ipairs({ 1.5, "1", "a", true, 2 ^ 63, -0.5, {} }) do
      for _, s in ipairs({ "1=5", "not a record", "" }) do
        rows[#rows + 1] = { s, { [1] = 2, [k] = 7 }, fails "table key", { [1] = 2, [k] = 7 } }
      end
    end
    -- a float key with an integral value is an integer key
    rows[#rows + 1] = { "1=5,2=7", { [2.0] = 1 }, "1=5,2=1", {} }
    run(R, rows)
  end)

  it("joins the output with the first byte of the separator string", function()
    run(R, {
      { "1=5;2=7", { [2] = 3 }, "1=5;2=3", sep = ";" },
      { "1=5;2=7", { [9] = 3 }, "1=5;2=7;9=3", sep = ";" },
      { "1=5;2=7", { [2] = 3 }, "1=5;2=3", sep = ";," },
      { "1=5", { [9] = 3 }, "1=5;9=3", sep = ";," },
      { "1=5 2=7 3=9", { [2] = false, [9] = 3 }, "1=5 3=9 9=3", sep = " " },
      -- with a space as separator an empty field is leading space of the next key
      { "5=10  7=3", { [7] = 4 }, "5=10 7=4", sep = " " },
      { "7=3  5=10", { [7] = 4 }, "7=4  5=10", sep = " " },
      -- the empty separator string stands for the NUL byte
      { "1=5\0" .. "2=7", { [2] = 3 }, "1=5\0" .. "2=3", sep = "" },
      { "1=5\0" .. "2=7", { [1] = false, [9] = 4 }, "2=7\0" .. "9=4", sep = "" },
      { "", { [9] = 4 }, "9=4", sep = "" },
      -- with "," as separator "1=5;2=7" is one record whose value does not convert
      { "1=5;2=7", { [9] = 1 }, fails "value", sep = ",;" },
      -- with the NUL separator a field without "=" fails at once
      { "1=5\0" .. "2\0" .. "3=4", { [9] = 1 }, fails "formal", sep = "" },
      { "1=5,2,3=4", { [9] = 1 }, fails "key" },
    })
  end)

  it("builds outputs of exactly 127 to 129, 255 to 257, 384 and 385 bytes, and around the stack block", function()
    local stack = h.FIRST_BLOCK_SIZE  -- output up to this size stays in the stack block
    for _, target in ipairs({ 127, 128, 129, 255, 256, 257, 384, 385, stack - 1, stack, stack + 1 }) do
      for _, pad_at in ipairs({ "first", "before rewrite", "last" }) do
        for _, append in ipairs({ true, false }) do
          for _, sep in ipairs({ ",", "\0" }) do
            local what = string.format("%d bytes, padding %s, append %s, sep %q", target, pad_at, append, sep)
            local records, changes = lifted(sized_input(8, 0, pad_at, append))
            local zeros = target - expected_length(records, changes)
            records, changes = lifted(sized_input(8, zeros, pad_at, append))
            assert.are.equal(target, expected_length(records, changes), what)
            local result = check_against_model(records, changes, false, sep, what)
            assert.are.equal(target, #result, what)
          end
        end
      end
    end
  end)

  it("builds outputs whose small pieces fall on every block position", function()
    -- many short records: the records, separators and appended record meet the
    -- block edges at every offset as the length grows
    for m = 20, 60 do
      local records = {}
      for i = 1, m do records[i] = i .. "=" .. (i % 7) end
      local changes = { [m - 1] = -1, [m // 2] = false, [3] = 33, [1000] = 5 }
      records, changes = lifted(records, changes)
      check_against_model(records, changes, m % 2 == 0, ",", m .. " records")
    end
  end)

  it("moves a piece that crosses the stack block's end whole into the first heap block", function()
    -- an unchanged stretch of 120 records between two rewritten ones, and
    -- the same stretch as the tail before an appended record; its first
    -- value is longer than a numeral read from a copy on the stack
    local stretch = { "2=" .. ("0"):rep(300) .. "5" }
    for i = 1, 120 do stretch[#stretch + 1] = (2000 + i) .. "=" .. (2000 + i) end
    local records = { "1=5", table.concat(stretch, ","), "3=9" }
    for _, changes in ipairs({ { [1] = 3, [3] = 4 }, { [1] = 3, [9] = 1 } }) do
      local recs, t = lifted(records, changes)
      local s, copy = table.concat(recs, ","), compare.deepcopy(t)
      local what = "changes " .. compare.show(changes)
      local result = check_against_model(recs, t, false, ",", what)
      local first = #recs[1] + 2  -- where the stretch starts in the result
      assert.are.equal(recs[2], result:sub(first, first + #recs[2] - 1), what)
      assert.is_true(first <= h.FIRST_BLOCK_SIZE and first + #recs[2] > h.FIRST_BLOCK_SIZE + 1,
        what .. ": the stretch crosses the stack block's end")
      local bytes, out = h.allocated(function() return fn(s, copy, false, ",") end)
      h.check_allocated(bytes, #out, h.hint(#s, 2), what)
    end
  end)

  it("splits records across the end of the first heap block at every kind of byte", function()
    -- the fixtures of R.chained: n records, each rewritten to a longer one,
    -- so that the output outgrows the first heap block; `stack` and `heap`
    -- name the bytes on each side of the stack block's end and of the first
    -- heap block's end
    for _, f in ipairs(R.chained) do
      local records, changes = chain_input(R.depth, f)
      local s, copy = table.concat(records, ","), compare.deepcopy(changes)
      local what = ("%d records of %d bytes"):format(f.n, #records[1])
      local result = check_against_model(records, changes, false, ",", what)
      assert.are.same(f.stack, h.border(result, h.FIRST_BLOCK_SIZE, ","), what .. ": the stack block's end")
      local starts = h.block_starts(#s, f.n, #result)
      assert.are.equal(1, #starts, what .. ": one chained block")
      assert.are.same(f.heap, h.border(result, starts[1], ","), what .. ": the first heap block's end")
      local bytes, out = h.allocated(function() return fn(s, copy, false, ",") end)
      h.check_allocated(bytes, #out, h.heap_bytes(#s, f.n, #out), what)
    end
  end)

  it("appends to an empty string more records than the stack block holds, with no separator first", function()
    -- the append walk fails for want of room and is taken back, as if not begun
    local changes = {}
    for k = 1, 100 do changes[1000000 + k] = k end
    assert.is_nil(compare.call(strh, model, R.name, A("", R.changes(changes), false, ",")))
  end)

  it("makes room for all the records to append at once when they do not fit", function()
    -- records of 7-digit keys and values; `rewritten` records first (each to
    -- a value of its own length), then the entries to append
    local function input(rewritten, appended)
      local records, changes = {}, {}
      for i = 1, rewritten do
        records[i] = (1000000 + i) .. "=1000000"
        changes[1000000 + i] = 2000000 + i
      end
      if rewritten == 0 then records[1] = "1=5" end
      for i = 1, appended do changes[3000000 + i] = 3000000 + i end
      return lifted(records, changes)
    end
    -- aim(len, text): whether the buffer's sizes give the case, for an input
    -- of len bytes and appended records of text bytes; blocks(len): the heap
    -- blocks it takes
    local cases = {
      -- from the stack block into the first heap block, the hint, which counts them all
      { rewritten = 0, appended = 1000, aim = function() return 1000 <= h.HINT_RECORDS end,
        blocks = function(len) return h.hint(len, 1000) end },
      -- more than the hint counts: a first heap block of twice what it must hold
      { rewritten = 0, appended = 3000, aim = function() return 3000 > h.HINT_RECORDS end,
        blocks = function(len) return 2 * (len + h.RECORD_MAX * 3000) end },
      -- after the output left the stack block, more than the room that the
      -- first heap block has for them: a chained block that holds them all
      { rewritten = 500, appended = 5000,
        aim = function(len, text)
          return len > h.FIRST_BLOCK_SIZE and text > h.RECORD_MAX * math.min(5500, h.HINT_RECORDS)
        end,
        blocks = function(len) return h.hint(len, 5500) + math.max(2 * len, h.RECORD_MAX * 5000) end },
    }
    for _, c in ipairs(cases) do
      local records, changes = input(c.rewritten, c.appended)
      local s, copy = table.concat(records, ","), compare.deepcopy(changes)
      local what = ("%d records rewritten, %d appended"):format(c.rewritten, c.appended)
      local result = check_against_model(records, changes, false, ",", what)
      assert.is_true(c.aim(#s, #result - #s), what .. ": the buffer's sizes no longer give this case")
      local bytes, out = h.allocated(function() return fn(s, copy, false, ",") end)
      h.check_allocated(bytes, #out, c.blocks(#s), what)
    end
  end)

  it("rewrites a record string of more than 100 KB", function()
    for _, binc in ipairs({ false, true }) do
      local records, changes, left = R.large_input()
      check_against_model(records, changes, binc, ",", "binc " .. tostring(binc))
      assert.are.same(left, changes)
    end
  end)

  it("raises at the first and the last record of a long output and goes on working", function()
    local records = {}
    for i = 1, 40 do records[i] = i .. "=" .. (i * 1000) end
    local body = table.concat(records, ",")
    run(R, { { "x=1," .. body, { [5] = 1, [40] = 2 }, fails "key", { [5] = 1, [40] = 2 } } })
    collectgarbage()
    for _, c in ipairs({ { "41=x", "value" }, { "41=", "value" }, { "41", "formal" }, { "4.5=1", "key" } }) do
      run(R, { { body .. "," .. c[1], { [3] = 1, [20] = false, [39] = 3, [999] = 4 }, fails(c[2]),
                 { [999] = 4 }, add = true } })
      collectgarbage()
    end
    local recs, t = lifted(records, { [3] = 1, [20] = false, [39] = 3, [999] = 4 })
    check_against_model(recs, t, true, ",")
  end)
end

describe("modify", function()
  local R = REWRITERS.modify

  -- records "K=0" (see chain_input and the shared test)
  R.chained = {
    { key = 5, value = 18, n = 3858, stack = { "digit", "separator" }, heap = { "digit", "separator" } },
    { key = 5, value = 18, n = 3880, stack = { "digit", "separator" }, heap = { "separator", "digit" } },
    { key = 6, value = 18, n = 3876, stack = { "digit", "digit" }, heap = { "=", "digit" } },
    { key = 7, value = 18, n = 3856, stack = { "digit", "digit" }, heap = { "digit", "digit" } },
  }

  -- 12000 records, about 600 changes: every 37th record rewritten, every 53rd
  -- deleted, four entries appended; the entries left afterwards
  function R.large_input()
    local records, changes = {}, {}
    for i = 1, 12000 do records[i] = i .. "=" .. (i * 7919 % 100003) end
    for i = 37, 12000, 37 do changes[i] = -i end
    for i = 53, 12000, 53 do if changes[i] == nil then changes[i] = false end end
    changes[1] = 1
    changes[12000] = MAXI
    changes[20001], changes[20002], changes[20003] = 1, -3, 0
    changes[20004] = "not a number"
    return records, changes, { [20001] = 1, [20002] = -3, [20003] = 0, [20004] = "not a number" }
  end

  shared(R)

  it("follows the worked example: replace, keep, append", function()
    run(R, {
      { "1=5,2=7,3=9", { [2] = 0, [9] = 4 }, "1=5,2=0,3=9,9=4", { [9] = 4 } },
      { "1=5,2=7,3=9", { [2] = 0, [9] = 4 }, "1=5,2=7,3=9,9=4", { [9] = 4 }, add = true },
    })
  end)

  it("reads keys and values alternately with '=' as separator", function()
    run(R, {
      { "1=5=2=7", { [2] = 3 }, "1=5=2=3", sep = "=" },
      { "1=5=2=7", { [1] = false, [9] = 4 }, "2=7=9=4", sep = "=" },
    })
  end)

  it("uses only raw access to the table of changes", function()
    local t = setmetatable({ [9] = 1 }, {
      __index = function() return 99 end,
      __newindex = function() error("__newindex called") end,
      __pairs = function() error("__pairs called") end,
    })
    assert.are.equal("1=5,2=7,9=1", strh.modify("1=5,2=7", t, false, ","))
    assert.are.equal(1, rawget(t, 9))
  end)

  it("splits a long unchanged stretch across a chained block", function()
    -- 4003 records "1xxxxxx=0" rewritten to the lowest integer add 19 bytes
    -- each, 76057 in all, more than the hint leaves for them
    -- (RECORD_MAX * HINT_RECORDS = 65536), so the first heap block ends
    -- inside the long unchanged stretch of 11000 records after them, just
    -- before a separator; one entry matches nothing and is appended after
    -- the stretch. The stack block ends inside a rewritten record.
    local records, changes = {}, { [999999] = 7 }
    for i = 1, 4003 do
      records[i] = (1000000 + i) .. "=0"
      changes[1000000 + i] = MINI
    end
    for i = 1, 11000 do records[#records + 1] = (200000 + i) .. "=1" end
    local s, copy = table.concat(records, ","), compare.deepcopy(changes)
    local result = h.model_check("modify")(records, changes, false, ",", "long stretch")
    assert.are.same({ "-", "digit" }, h.border(result, h.FIRST_BLOCK_SIZE, ","), "the stack block's end")
    local stretch_start = 4003 * #("1000001=" .. MINI .. ",")
    local stretch_end = #result - #",999999=7"
    local starts = h.block_starts(#s, 4004, #result)
    assert.are.equal(1, #starts, "one chained block")
    local b = starts[1]
    assert.is_true(b > stretch_start and b < stretch_end,
      ("block at %d, stretch %d to %d"):format(b, stretch_start, stretch_end))
    assert.are.same({ "digit", "separator" }, h.border(result, b, ","), "the first heap block's end")
    local bytes, out = h.allocated(function() return strh.modify(s, copy, false, ",") end)
    h.check_allocated(bytes, #out, h.heap_bytes(#s, 4004, #out), "long stretch")
  end)
end)

describe("moddk", function()
  local R = REWRITERS.moddk

  -- records "1xx=K=0" (see chain_input and the shared test)
  R.chained = {
    { key = 5, value = 18, n = 3867, stack = { "digit", "=" }, heap = { "digit", "separator" } },
    { key = 6, value = 18, n = 3885, stack = { "=", "digit" }, heap = { "separator", "digit" } },
    { key = 4, value = 17, n = 4101, stack = { "digit", "digit" }, heap = { "separator", "digit" } },
    { key = 7, value = 18, n = 3873, stack = { "digit", "digit" }, heap = { "=", "digit" } },
  }

  -- 10000 records under 50 first keys, sub-tables of about 10 changes each:
  -- every 37th record rewritten, every 53rd deleted, entries appended from
  -- three sub-tables; the entries left afterwards
  function R.large_input()
    local records, changes = {}, {}
    for i = 1, 10000 do records[i] = (i % 50) .. "=" .. i .. "=" .. (i * 7919 % 100003) end
    for k1 = 0, 49 do changes[k1] = {} end
    for i = 1, 10000 do
      if i % 37 == 0 then
        changes[i % 50][i] = -i
      elseif i % 53 == 0 then
        changes[i % 50][i] = false
      end
    end
    changes[1][1] = MAXI
    changes[0][10000] = 1
    changes[0][20001], changes[7][20002] = 1, -3
    changes[60] = { [20005] = 0, [20006] = "x" }
    local left = {}
    for k1 = 0, 49 do left[k1] = {} end
    left[0][20001], left[7][20002] = 1, -3
    left[60] = { [20005] = 0, [20006] = "x" }
    return records, changes, left
  end

  shared(R)

  -- moddk's own cases, with their texts and tables as they stand
  local W = setmetatable({ text = same_text, changes = same_table, after = kept }, { __index = R })

  it("follows the worked example: miss on the second key, replace, append", function()
    local t = { [1] = { [4] = 0 }, [3] = { [1] = 7 } }
    run(W, {
      { "1=2=3,1=4=5,2=2=9", t, "1=2=3,1=4=0,2=2=9,3=1=7", { [1] = {}, [3] = { [1] = 7 } } },
      { "1=2=3,1=4=5,2=2=9", t, "1=2=3,1=4=5,2=2=9,3=1=7", { [1] = {}, [3] = { [1] = 7 } }, add = true },
    })
  end)

  it("rewrites each record through the sub-table of its first key", function()
    run(W, {
      { "1=2=3,1=4=5", { [1] = { [4] = 9, [2] = 8 } }, "1=2=11,1=4=14", { [1] = {} }, add = true },
      -- the same second key under another first key is another record
      { "1=2=3,5=2=4", { [5] = { [2] = 9 } }, "1=2=3,5=2=9", { [5] = {} } },
      -- each key text of a pair is read by itself
      { " 0x1 = 2.0 = 3 ,4=5=6", { [1] = { [2] = 5 } }, "1=2=8,4=5=6", { [1] = {} }, add = true },
      { "1=2=03,4=05=6, 7=8=9", { [4] = { [5] = 0 } }, "1=2=03,4=5=0, 7=8=9", { [4] = {} } },
      -- a pair that no record has is appended, its second key present or not
      { "1=2=3,3=4=1", { [2] = { [1] = 7 } }, "1=2=3,3=4=1,2=1=7", { [2] = { [1] = 7 } } },
      { "1=2=3,3=4=1", { [1] = { [9] = 7 } }, "1=2=3,3=4=1,1=9=7", { [1] = { [9] = 7 } } },
      -- several, from several sub-tables, in any order
      { "1=2=3,3=4=1,9=9=9", { [1] = { [2] = 30, [7] = 1, [8] = 2 }, [3] = { [4] = false }, [5] = { [6] = 3 }, [6] = 0 },
        "1=2=30,9=9=9", { [1] = { [7] = 1, [8] = 2 }, [3] = {}, [5] = { [6] = 3 }, [6] = 0 },
        appended = { "1=7=1", "1=8=2", "5=6=3" } },
    })
  end)

  it("passes over first keys whose value is not a table: no match, no append, nothing waited for", function()
    local rows = {
      { "1=2=3,3=4=1", { [1] = "x", [9] = false }, "1=2=3,3=4=1" },
      { "", { [1] = 5, [2] = { [3] = "abc" } }, "" },
      -- an outer entry that is no table is not waited for
      { "1=2=3,4", { [1] = { [2] = 1 }, [5] = 7 }, "1=2=1,4" },
      -- whatever its key
      { "1=2=3,3=4=1", { ["a"] = 5, [1.5] = "x", [true] = false, [1] = { [2] = 9 } }, "1=2=9,3=4=1",
        { ["a"] = 5, [1.5] = "x", [true] = false, [1] = {} } },
      -- integral float keys are integer keys
      { "1=2=3,3=4=1", { [3.0] = { [4.0] = 2 } }, "1=2=3,3=4=2" },
    }
    for _, v in ipairs({ 5, "x", true }) do rows[#rows + 1] = { "1=2=3,3=4=1", { [1] = v }, "1=2=3,3=4=1" } end
    -- with no entry in any sub-table, only the first record is read
    for _, t in ipairs({ { [1] = 5 }, { [1] = {} }, { [1] = {}, [3] = {}, [7] = false } }) do
      rows[#rows + 1] = { "1=2=3,4", t, "1=2=3,4" }
      rows[#rows + 1] = { "1=2=3,x=y,,", t, "1=2=3,x=y,," }
      rows[#rows + 1] = { "1=2", t, fails "formal" }
    end
    run(W, rows)
  end)

  it("keeps the stack flat over many records that miss on the second key", function()
    local records = {}
    for i = 1, 20000 do records[i] = "1=" .. i .. "=" .. i end
    local s = table.concat(records, ",")
    assert.are.equal(s .. ",1=0=7", strh.moddk(s, { [1] = { [0] = 7 } }, false, ","))
    assert.are.equal(s .. ",1=0=7", strh.moddk(s, { [1] = { [0] = 7 }, [2] = 4 }, false, ","))
  end)

  it("counts a sub-table twice when it stands under two first keys", function()
    local s = { [2] = 5 }
    run(W, { { "1=2=3,4", { [1] = s, [3] = s }, fails "formal" } })
    local t = { [1] = s, [3] = s }
    assert.are.equal("1=2=5,4=5=6", strh.moddk("1=2=3,4=5=6", t, false, ","))
    assert.are.same({}, s)
    assert.are.equal(t[1], t[3])
  end)

  it("raises the fixed messages of the second key, and of a sub-table's keys before reading", function()
    local F, K2, V = fails "formal", fails "key2", fails "value"
    local rows = {
      { "1=2", { [9] = { [9] = 1 } }, F }, { "1=2=3,4=5", { [9] = { [9] = 1 } }, F },
      { "1=2\0=3", { [9] = { [9] = 1 } }, F },
      { "1=2=3\0" .. "4=5\0" .. "6=7=8", { [9] = { [9] = 1 } }, F, sep = "" },
      { "1=b=3", { [9] = { [9] = 1 } }, K2 }, { "1==3", { [9] = { [9] = 1 } }, K2 },
      { "1=2.5=3", { [9] = { [9] = 1 } }, K2 },
      { "1=2=c", { [9] = { [9] = 1 } }, V }, { "7=1=2=3", { [9] = { [9] = 1 } }, V },
      { "1=2=3", { [1] = { [2] = 9 }, [4] = { [{}] = 1 } }, fails "table key2" },
      -- an empty sub-table under a key that is no integer
      { "1=2=3", { [1.5] = {} }, fails "table key" },
    }
    local body = {}
    for i = 1, 30 do body[i] = i .. "=" .. i .. "=" .. (i * 1000) end
    for _, c in ipairs({ { "31=31", F }, { "31=y=1", K2 } }) do
      rows[#rows + 1] = { table.concat(body, ",") .. "," .. c[1], { [3] = { [3] = 1 }, [29] = { [29] = 3 }, [999] = { [1] = 4 } },
        c[2], { [3] = {}, [29] = {}, [999] = { [1] = 4 } }, add = true }
    end
    for _, sub in ipairs({ { ["x"] = 2 }, { ["2"] = 2 }, { [2.5] = false } }) do
      for _, s in ipairs({ "1=2=3", "not a record", "" }) do
        rows[#rows + 1] = { s, { [1] = sub }, fails "table key2", { [1] = sub } }
      end
    end
    run(W, rows)
  end)

  it("reads key pairs with '=' as separator: every third field starts a record", function()
    run(W, {
      { "1=2=3=4=5=6", { [4] = { [5] = 0 } }, "1=2=3=4=5=0", sep = "=" },
      { "1=2=3=4=5=6", { [1] = { [2] = false }, [9] = { [8] = 7 } }, "4=5=6=9=8=7", sep = "=" },
    })
  end)

  it("uses only raw access to the tables of changes", function()
    local meta = {
      __index = function() return 99 end,
      __newindex = function() error("__newindex called") end,
      __pairs = function() error("__pairs called") end,
    }
    local sub = setmetatable({ [9] = 1 }, meta)
    local t = setmetatable({ [1] = sub }, meta)
    assert.are.equal("1=2=3,3=4=1,1=9=1", strh.moddk("1=2=3,3=4=1", t, false, ","))
    assert.are.equal(1, rawget(sub, 9))
  end)
end)
