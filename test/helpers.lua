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

-- The error a call f(...) raises; the call must raise.
function h.error_of(f, ...)
  local ok, err = pcall(f, ...)
  assert.is_false(ok, "the call returned instead of raising")
  return err
end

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

-- Checks a result made of `head` followed by the records of `tail` in any
-- order, all joined by sep.
function h.check_result(result, head, tail, sep, what)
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

-- The one case runner ----------------------------------------------------------

-- The arguments of a call as a list that keeps its nils: A(s, nil, ",").
function h.A(...) return table.pack(...) end

-- Checks the call name(args) on the module against what a case states and
-- against the model (test/model.lua), so that a case whose stated outcome
-- the model does not give fails too. want is { results... } (numbers of the
-- same math.type, tables entry by entry) or { error = message }, the exact
-- message of the call written strh.NAME(...); want.appended, for a rewriter,
-- lists records that follow the result want[1] in any order, joined by the
-- separator; want.after[i] is what the table argument i holds afterwards.
function h.expect(name, args, want)
  args.n = args.n or #args
  local label = compare.call_text(name, args)
  local copy = compare.deepcopy(args)
  local got = compare.result(strh, name, copy)
  if want.error ~= nil then
    assert(not got.ok, label .. " returned instead of raising " .. compare.show(want.error))
    assert.are.equal(want.error, got.err, label)
  else
    assert(got.ok, label .. " raised " .. compare.show(got.err))
    assert.are.equal(want.n or #want, got.n, label .. ": the number of results")
    local first = 1
    if want.appended then
      h.check_result(got[1], want[1], want.appended, model.separator_byte(args[4]), label)
      first = 2
    end
    for i = first, got.n do
      assert(compare.same(want[i], got[i]),
        ("%s: result %d is %s, the case states %s"):format(label, i, compare.show(got[i]), compare.show(want[i])))
    end
  end
  for i, t in pairs(want.after or {}) do
    assert(compare.same(t, copy[i]), ("%s: argument %d afterwards is %s, the case states %s"):format(label, i,
      compare.show(copy[i]), compare.show(t)))
  end
  h.agrees(name, table.unpack(args, 1, args.n))
end

-- Runs each case of list through h.expect: form(case) gives the call's
-- arguments and what the case states of it.
function h.cases(name, list, form)
  for _, c in ipairs(list) do h.expect(name, form(c)) end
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

-- The write buffer -----------------------------------------------------------------

-- The directory of the source that the loaded module was built from: the
-- lualib-src/ nearest above the module (a build in build/5.4/ reads the
-- tree's own, a mutant in build/mutants/ID/ its copy), else ./lualib-src.
local function source_dir()
  local so = package.searchpath("strh", package.cpath)
  local dir = so and so:match("^(.*)[/\\][^/\\]*$") or "."
  while dir do
    local f = io.open(dir .. "/lualib-src/lua-strh.cpp")
    if f then
      f:close()
      return dir .. "/lualib-src"
    end
    dir = dir:match("^(.*)[/\\][^/\\]*$") or (dir ~= "." and dir ~= "" and ".") or nil
  end
  return "lualib-src"
end

-- The integer constants (constexpr NAME = value; or #define NAME value) of
-- lua-strh.cpp and of every header it includes from its own directory.
local function source_constants(dir)
  local constants, read = {}, {}
  local function scan(file)
    if read[file] then return end
    read[file] = true
    local f = io.open(dir .. "/" .. file)
    if f == nil then return end
    local text = f:read("a")
    f:close()
    for name, value in text:gmatch("constexpr[%w_%s:]-%s([%w_]+)%s*=%s*([^;{}]-)%s*;") do
      constants[name] = value
    end
    for name, value in text:gmatch("\n#%s*define%s+([%w_]+)[ \t]+([^\n]+)") do constants[name] = value end
    for header in text:gmatch('#%s*include%s*"([^"]+)"') do scan(header) end
  end
  scan("lua-strh.cpp")
  return constants
end

-- The value of the integer constant name of the module's source; raises when
-- the source does not define it as a plain integer expression.
local function source_integer(constants, name, dir)
  local text = constants[name]
  assert(text, ("test/helpers.lua: %s is not defined in %s (lua-strh.cpp and its headers)"):format(name, dir))
  local expr = text:gsub("(%d)[uUlL]+", "%1")
  local value = expr:match("^[%d%s%+%-%*%(%)<>]+$") and load("return " .. expr, "=" .. name, "t", {})()
  assert(math.type(value) == "integer", ("test/helpers.lua: %s is %q in %s, no integer"):format(name, text, dir))
  return value
end

-- The rewriters' write buffer, with the sizes of the module's own source
-- (WBUF_STACK_SIZE and WBUF_HINT_RECORDS of wbuf.h, NUM_RECORD_MAX of
-- numeral.h): output starts in a stack block of FIRST_BLOCK_SIZE bytes; when
-- it outgrows it, its text moves into one heap block of the hint,
-- len + RECORD_MAX * min(changes, HINT_RECORDS) bytes for an input of len bytes
-- and a table of `changes` entries (twice what it must hold where that is
-- more); a full heap block is filled to its last byte, and output beyond it
-- chains further blocks, each of max(2 * bytes written so far, bytes still
-- to write of the piece) bytes. Records to append get room for all of them
-- at once, RECORD_MAX bytes each, in the block being filled or in a new one.
do
  local dir = source_dir()
  local constants = source_constants(dir)
  h.FIRST_BLOCK_SIZE = source_integer(constants, "WBUF_STACK_SIZE", dir)
  h.HINT_RECORDS = source_integer(constants, "WBUF_HINT_RECORDS", dir)
  h.RECORD_MAX = source_integer(constants, "NUM_RECORD_MAX", dir)
end

-- The size of the first heap block for an input of len bytes and a table of
-- `changes` entries, when that holds what is written once the stack block is full.
function h.hint(len, changes)
  return len + h.RECORD_MAX * math.min(changes, h.HINT_RECORDS)
end

-- The output offsets (counted from 0) at which chained heap blocks begin,
-- for an input of len bytes, a table of `changes` entries and an output of
-- total bytes written in pieces much shorter than the blocks: the hint, then
-- 3 times the offset before (a block of twice all the bytes before it).
function h.block_starts(len, changes, total)
  local hint = h.hint(len, changes)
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

-- The bytes of heap blocks that an output of total bytes so written takes:
-- none within the stack block, else the hint and a block of twice the
-- offset at which each chained block begins.
function h.heap_bytes(len, changes, total)
  if total <= h.FIRST_BLOCK_SIZE then return 0 end
  local bytes = h.hint(len, changes)
  for _, at in ipairs(h.block_starts(len, changes, total)) do bytes = bytes + 2 * at end
  return bytes
end

-- The bytes that f's result and the garbage of its call take, with the
-- collector stopped through the call.
function h.allocated(f)
  collectgarbage()
  collectgarbage("stop")
  local before = collectgarbage("count")
  local result = f()
  local bytes = (collectgarbage("count") - before) * 1024
  collectgarbage("restart")
  return bytes, result
end

-- Asserts that a rewrite allocated, beside its result of `length` bytes,
-- exactly the heap blocks of `blocks` bytes: no more than the headers of a
-- few Lua objects on top.
function h.check_allocated(bytes, length, blocks, what)
  local extra = bytes - length - blocks
  assert(extra >= 0 and extra < 1024, ("%s: %d bytes allocated for a result of %d and blocks of %d bytes")
    :format(what, bytes, length, blocks))
end

-- What the byte at position i of s is: "digit", "=", "-", or "separator"
-- when it is sep.
function h.byte_kind(s, i, sep)
  local c = s:sub(i, i)
  if c == sep then return "separator" end
  if c:find("%d") then return "digit" end
  return c
end

-- The kinds of the bytes at positions i and i + 1 of s: where a block ends
-- after byte i.
function h.border(s, i, sep)
  return { h.byte_kind(s, i, sep), h.byte_kind(s, i + 1, sep) }
end

return h
