-- Small helpers shared by the test suites: `local h = require "test.helpers"`.
local assert = require "luassert"
local strh = require "strh"
local model = require "test.model"
local compare = require "test.compare"

local h = {}

local V54 = _VERSION == "Lua 5.4"

-- Calls f from n frames further down the stack.
local function at_depth(n, f)
  if n == 0 then return f() end
  return (at_depth(n - 1, f))
end

-- Runs call() while the collector finishes a whole cycle at the first
-- allocation, with one object whose finalizer runs alter() when it runs
-- during the call.  Returns pcall's results; fails when the finalizer never
-- ran during the call.  The collection before the call is made from deeper
-- down the stack: a cycle trims the Lua stack and the list of call records
-- to what is in use there, so that the call itself then finds room and
-- allocates nothing before the rewriter does, whatever the depth of the
-- caller.
function h.with_finalizer(alter, call)
  for _ = 1, 20 do
    local during, ran = false, false
    local pause = collectgarbage("setpause", 0)
    local stepmul = not V54 and collectgarbage("setstepmul", 1000000)
    if V54 then collectgarbage("incremental", 0, 0, 50) end
    -- held through the collection, garbage from the call on
    local fin = setmetatable({}, { __gc = function() if during then ran = true; alter() end end })
    at_depth(20, function() collectgarbage("collect"); return fin end)
    fin = nil
    during = true
    local results = table.pack(pcall(call))
    during = false
    collectgarbage("setpause", pause)
    if V54 then collectgarbage("incremental", 0, 0, 13) else collectgarbage("setstepmul", stepmul) end
    if ran then return table.unpack(results, 1, results.n) end
  end
  error("the finalizer never ran during the call")
end

-- The text s with each control byte written as \NNN, for labels.
function h.show(s)
  return (s:gsub("%c", function(c) return ("\\%d"):format(c:byte()) end))
end

-- The error a call f(...) raises; the call must raise.
function h.error_of(f, ...)
  local ok, err = pcall(f, ...)
  assert.is_false(ok, "the call returned instead of raising")
  return err
end

-- A function that calls f with its arguments and returns the error raised.
function h.raiser(f)
  return function(...) return h.error_of(f, ...) end
end

-- An integer as its typed form { "integer", n }.
function h.I(n) return { "integer", n } end

-- A float as its typed form { "float", n }.
function h.F(n) return { "float", n } end

-- A function that appends the entries of a list to `cases`.
function h.appender(cases)
  return function(list) for _, c in ipairs(list) do cases[#cases + 1] = c end end
end

-- The parts of s between the occurrences of the plain text sep; none for "".
function h.split(s, sep)
  local parts, init = {}, 1
  if s == "" then return parts end
  while true do
    local i = string.find(s, sep, init, true)
    if not i then
      parts[#parts + 1] = s:sub(init)
      return parts
    end
    parts[#parts + 1] = s:sub(init, i - 1)
    init = i + 1
  end
end

-- Compares two long strings and reports the first differing byte instead of
-- printing both strings whole.
function h.same_text(expected, actual, what)
  if expected == actual then return end
  local n = math.min(#expected, #actual)
  local at = n + 1
  for i = 1, n do
    if expected:byte(i) ~= actual:byte(i) then at = i break end
  end
  error(string.format("%s: lengths %d (expected) / %d (actual), first difference at byte %d:\n  expected %q\n  actual   %q",
    what or "text", #expected, #actual, at,
    expected:sub(math.max(1, at - 20), at + 20), actual:sub(math.max(1, at - 20), at + 20)), 2)
end

-- Checks a result made of `body` (joined by sep) followed by the records of
-- `tail` in any order.
function h.check_result(result, body, tail, sep, what)
  local head = table.concat(body, sep)
  h.same_text(head, result:sub(1, #head), what)
  local rest = result:sub(#head + 1)
  if #tail == 0 then
    h.same_text("", rest, what)
    return
  end
  if #head > 0 then
    assert.are.equal(sep, rest:sub(1, 1), what)
    rest = rest:sub(2)
  end
  local got, want = h.split(rest, sep), {}
  for i, r in ipairs(tail) do want[i] = r end
  table.sort(got)
  table.sort(want)
  assert.are.same(want, got, what)
end

-- Asserts that the module and the model (test/model.lua) agree on the call
-- name(...): results, errors and the tables among the arguments afterwards.
function h.agrees(name, ...)
  local diff = compare.call(strh, model, name, table.pack(...))
  assert(diff == nil, diff)
end

-- A function (records, changes, binc, sep, what) that runs the rewriter
-- name ("modify" or "moddk") on the records joined by sep, checks the call
-- against the model (see h.agrees), then applies it to changes itself and
-- returns the result.
function h.model_check(name)
  return function(records, changes, binc, sep, what)
    local s = table.concat(records, sep)
    local diff = compare.call(strh, model, name, { s, changes, binc, sep, n = 4 })
    assert(diff == nil, (what and what .. ": " or "") .. tostring(diff))
    return strh[name](s, changes, binc, sep)
  end
end

-- A function (records, changes) giving the length of the model's result of
-- the rewriter name on the records joined by "," with the add flag false.
function h.expected_length(name)
  return function(records, changes)
    return #model[name](table.concat(records, ","), compare.deepcopy(changes), false, ",")
  end
end

-- The rewriters' write buffer, sized as in lualib-src/wbuf.h and numeral.h
-- (keep these in step with WBUF_STACK_SIZE, NUM_RECORD_MAX and
-- WBUF_HINT_RECORDS there):
-- output starts in a stack block of FIRST_BLOCK_SIZE bytes; beyond it, it
-- moves into one heap block of len + RECORD_MAX * min(changes, HINT_RECORDS)
-- bytes (the hint: the input's length and room for the changes; twice what
-- it must hold where that is more), and output
-- beyond that chains further blocks, each of max(2 * bytes written so far,
-- bytes still to write of the piece) bytes.
h.FIRST_BLOCK_SIZE = 1024
h.RECORD_MAX = 64
h.HINT_RECORDS = 1024

-- The output offsets (counted from 0) at which chained heap blocks begin,
-- for an input of len bytes, a table of `changes` entries and an output of
-- total bytes written in pieces much shorter than the blocks: the hint, then
-- 3 times the offset before (a block of twice all the bytes before it).
function h.block_starts(len, changes, total)
  local hint = len + h.RECORD_MAX * math.min(changes, h.HINT_RECORDS)
  -- the first heap block is the hint when that holds what is written when the stack block
  -- overflows: at most the stack block and a record
  assert(hint >= h.FIRST_BLOCK_SIZE + h.RECORD_MAX, "the first heap block is not sized by the hint")
  local starts, at = {}, hint
  while at < total do
    starts[#starts + 1] = at
    at = 3 * at
  end
  return starts
end

-- What the byte at position i of s is: "digit", "=", "-", or "separator"
-- when it is sep.
function h.byte_kind(s, i, sep)
  local c = s:sub(i, i)
  if c == sep then return "separator" end
  if c:find("%d") then return "digit" end
  return c
end

return h
