-- The fault-injection driver, run by the host test/fault/fault.cpp, which
-- provides fault.call and fault.live (see there). For each case, a call of
-- one function on a long input:
--   1. the call, unrefused, must agree with the model (test/compare.lua);
--      its allocations are counted (A), and its outcome is kept: the results
--      and the table of changes afterwards;
--   2. for N = 1 .. A + 4 the call is made again, on fresh copies of the
--      tables, with the N-th allocation and all later ones refused. Each run
--      in which an allocation was refused (a fault point) must either give
--      the kept outcome, or end in LUA_ERRMEM with the message
--      "not enough memory", after which the caller holds
--        - every string argument with the bytes it had before the call, and
--        - a table of changes equal to the original minus the first j of the
--          entries that the model removes, in the model's order of removal
--          (model.applied), for some j: the module removes an applied entry
--          as it goes and adds or changes nothing, so a failed call leaves
--          it some way along the model's road;
--      a run past the last allocation (nothing refused) must give the kept
--      outcome;
--   3. after each run, full collections must bring the Lua heap back to the
--      exact size it had before the run: the module's blocks and results
--      are all collectable, nothing is leaked or left referenced.
-- The arguments: the host's table fault, and a filter on the case names.
-- Returns true when every check held.
local strh = require "strh"
local model = require "test.model"
local compare = require "test.compare"
local G = require "test.gen"
local show, deepcopy = compare.show, compare.deepcopy
local fault, only = ...

local LUA_OK, LUA_ERRMEM = 0, 4
local EXTRA = 4 -- runs past the count of the unrefused call
local MINI = math.mininteger

-- Inputs --------------------------------------------------------------------------

local g = G.new(20240611)

-- The text of integer n; with mixed, now and then in another notation that
-- converts to it ("012", "0xc", "12.0").
local function num(n, mixed)
  if not mixed or not g:one_in(4) then return tostring(n) end
  local x = g:int(1, 3)
  if x == 1 then return n < 0 and tostring(n) or "0" .. n end
  if x == 2 then return ("0x%x"):format(n) end
  return n .. ".0"
end

-- n single-key records with distinct keys: the text and the keys in order.
local function records1(n, sep, mixed)
  local parts, keys = {}, {}
  for i = 1, n do
    local k = i * 7 + g:int(0, 6)
    keys[i] = k
    parts[i] = num(k, mixed) .. "=" .. num(g:int(-99999, 99999), mixed)
  end
  return table.concat(parts, model.separator_byte(sep)), keys
end

-- n double-key records over a few first keys: the text and the key pairs.
local function records2(n, sep, mixed)
  local parts, keys = {}, {}
  for i = 1, n do
    local k1, k2 = g:int(1, 9), i * 5 + g:int(0, 4)
    keys[i] = { k1, k2 }
    parts[i] = num(k1, mixed) .. "=" .. num(k2, mixed) .. "=" .. num(g:int(-99999, 99999), mixed)
  end
  return table.concat(parts, model.separator_byte(sep)), keys
end

-- n list fields, words or numerals, none longer than 24 bytes.
local function fields(n, numbers)
  local out = {}
  for i = 1, n do
    if numbers then
      out[i] = g:one_in(2) and tostring(g:int(-99999, 99999)) or g:int(0, 999) .. "." .. g:int(0, 9999)
    else
      out[i] = ("w"):rep(g:int(0, 24))
    end
  end
  return out
end

-- A change value: mostly an integer, now and then one that deletes the record.
local function change()
  if g:one_in(10) then return g:pick({ false, "x", 2.5 }) end
  if g:one_in(10) then return tostring(g:int(0, 99)) end
  return g:int(-999, 999)
end

-- Changes for modify: hits of the keys (all of them, or only the first
-- `within`), and misses, which are appended.
local function changes1(keys, hits, misses, within)
  local t = {}
  for _ = 1, hits do t[keys[g:int(1, within or #keys)]] = change() end
  for i = 1, misses do t[1000000 + i] = change() end
  return t
end

-- Changes for moddk, likewise, in sub-tables under the first keys.
local function changes2(keys, hits, misses, within)
  local t = {}
  for _ = 1, hits do
    local k = keys[g:int(1, within or #keys)]
    t[k[1]] = t[k[1]] or {}
    t[k[1]][k[2]] = change()
  end
  for i = 1, misses do
    local k1 = g:int(1, 12)
    t[k1] = t[k1] or {}
    t[k1][1000000 + i] = change()
  end
  return t
end

-- The cases --------------------------------------------------------------------------

local cases = {}
local function case(name, fn, ...)
  cases[#cases + 1] = { name = name, fn = fn, args = table.pack(...) }
end

do
  local s, keys = records1(420, ",")
  case("getv, key in the last record", "getv", s, keys[#keys], -1, ",")
  s = records1(420, " ", true)
  case("getv, absent key, mixed notation", "getv", s, 987654321, 42, " ")
  local s2, pairs2 = records2(420, ";,")
  case("getvdk, pair in the last record", "getvdk", s2, pairs2[#pairs2][1], pairs2[#pairs2][2], 7, ";,")
  s2 = records2(420, "", true)
  case("getvdk, absent pair, mixed notation", "getvdk", s2, 3, 987654321, 7, "")

  local f = fields(400)
  case("value, last field", "value", table.concat(f, ","), 400, ",")
  case("value, index 0 (not found)", "value", table.concat(f, ","), 0, ",")
  case("toarray, strings", "toarray", table.concat(fields(400), "|"), false, "|")
  case("toarray, numbers", "toarray", table.concat(fields(400, true), ","), true, ",")

  local nm = {}
  for i = 1, 400 do nm[i] = (i * 3) .. "=" .. (g:one_in(2) and g:int(-999, 999) or g:int(0, 99) .. "." .. g:int(1, 99)) end
  case("tonummap", "tonummap", table.concat(nm, ","), ",")
  case("tonummap, NUL separator", "tonummap", table.concat(nm, "\0"), "")

  s, keys = records1(400, ",")
  case("modify, replace", "modify", s, changes1(keys, 250, 120), false, ",")
  s, keys = records1(400, ";,", true)
  case("modify, add, mixed", "modify", s, changes1(keys, 250, 120), true, ";,")
  s, keys = records1(400, ",", true)
  case("modify, early finish, mixed", "modify", s, changes1(keys, 150, 0, 200), false, ",")
  s, keys = records1(400, ",", true)
  case("modify, error at the end, mixed", "modify", s .. ",x", changes1(keys, 250, 120), false, ",")

  s2, pairs2 = records2(400, ",")
  case("moddk, replace", "moddk", s2, changes2(pairs2, 250, 120), false, ",")
  s2, pairs2 = records2(400, " ", true)
  case("moddk, add, mixed", "moddk", s2, changes2(pairs2, 250, 120), true, " ")
  s2, pairs2 = records2(400, ",", true)
  case("moddk, early finish, mixed", "moddk", s2, changes2(pairs2, 150, 0, 200), false, ",")
  s2, pairs2 = records2(400, ",", true)
  case("moddk, error at the end, mixed", "moddk", s2 .. ",1=2", changes2(pairs2, 250, 120), false, ",")

  -- Many appended records of the longest numbers: the output outgrows the
  -- size that the count of changes suggests.
  local t1 = {}
  for i = 0, 3999 do t1[MINI + 1 + i * 1000003] = MINI + i end
  case("modify, 4000 long records appended", "modify", (records1(20, ",")), t1, false, ",")
  local t2 = {}
  for k = 0, 39 do
    local sub = {}
    for i = 0, 99 do sub[MINI + 7 + i * 999983] = MINI + k * 100 + i end
    t2[MINI + 3 + k * 17] = sub
  end
  case("moddk, 4000 long records appended", "moddk", (records2(20, ",")), t2, false, ",")

  -- Numerals around and past the 255 bytes that the module converts from a
  -- copy on its stack: the host is handed each longer one as a new string,
  -- an allocation that may be refused; the rewriters' output is in heap
  -- blocks by then.
  local LENGTHS = { 254, 255, 256, 257, 301 }
  local function long(n, i) return ("0"):rep(LENGTHS[i % #LENGTHS + 1] - #tostring(n)) .. n end
  local singles, doubles, list, hits = {}, {}, {}, {}
  for i = 1, 30 do
    local k = 5000 + i
    singles[i] = long(k, i) .. "=" .. long(i, i + 1)
    doubles[i] = long(7, i + 2) .. "=" .. long(k, i) .. "=" .. long(i, i + 1)
    list[i] = i % 2 == 0 and long(i, i) or long(i, i):sub(3) .. ".5"
    if i % 3 == 0 then hits[k] = i end
  end
  local longs1, longs2 = table.concat(singles, ","), table.concat(doubles, ",")
  case("getv, numerals of 254 to 301 bytes", "getv", longs1, 5030, -1, ",")
  case("getvdk, numerals of 254 to 301 bytes", "getvdk", longs2, 7, 5030, -1, ",")
  case("toarray, numerals of 254 to 301 bytes", "toarray", table.concat(list, ","), true, ",")
  case("tonummap, numerals of 254 to 301 bytes", "tonummap", longs1, ",")
  s, keys = records1(200, ",")
  local t = changes1(keys, 100, 10)
  for k, v in next, hits do t[k] = v end
  case("modify, numerals of 254 to 301 bytes", "modify", s .. "," .. longs1, t, true, ",")
  s2, pairs2 = records2(200, ",")
  t = changes2(pairs2, 100, 10)
  t[7] = t[7] or {}
  for k, v in next, hits do t[7][k] = v end
  case("moddk, numerals of 254 to 301 bytes", "moddk", s2 .. "," .. longs2, t, true, ",")
end

-- Running and judging ------------------------------------------------------------------

-- The arguments with their tables copied (shared sub-tables stay shared);
-- also the map from each original table to its copy.
local function copy_args(args)
  local copies, out = {}, { n = args.n }
  for i = 1, args.n do out[i] = deepcopy(args[i], copies) end
  return out, copies
end

-- The number of entries in t and in the distinct tables among its values.
local function entries(t, seen)
  seen = seen or {}
  if seen[t] then return 0 end
  seen[t] = true
  local n = 0
  for _, v in next, t do
    n = n + 1
    if type(v) == "table" then n = n + entries(v, seen) end
  end
  return n
end

-- The outcome of a run as one text: the results, then the tables among the arguments.
local function outcome(status, args, ...)
  local parts = { status == LUA_OK and "ok" or "error " .. status }
  for i = 1, select("#", ...) do parts[#parts + 1] = show((select(i, ...))) end
  for i = 1, args.n do
    if type(args[i]) == "table" then parts[#parts + 1] = "argument " .. i .. " " .. show(args[i]) end
  end
  return table.concat(parts, " | ")
end

-- The texts that a failed call may leave in the table of changes: the
-- original with the first j entries of the model's removals undone, for j
-- the number of entries the module removed. nil when that number is no prefix.
local function allowed_table(c, removed)
  if removed < 0 or removed > #c.applied then return nil end
  local copy, copies = copy_args(c.args)
  for i = 1, removed do
    local holder, key = c.applied[i][1], c.applied[i][2]
    rawset(copies[holder], key, nil)
  end
  return show(copy[2])
end

-- Judges a run on the copies args of the arguments of case c, from the
-- figures and results of fault.call. Returns the figures and nil, or a failure text.
local function judge(c, args, status, allocs, refused, same, ...)
  local got = outcome(status, args, ...)
  if refused == 0 or status == LUA_OK then
    if got ~= c.expected then
      return allocs, refused, status, ("outcome %s\n    expected %s"):format(got:sub(1, 400), c.expected:sub(1, 400))
    end
    return allocs, refused, status, nil
  end
  local err = ...
  if status ~= LUA_ERRMEM or err ~= "not enough memory" then
    return allocs, refused, status, ("status %d, error %s; a memory error expected"):format(status, show(err))
  end
  if not same then return allocs, refused, status, "a string argument changed" end
  if c.applied then
    local removed = c.entries - entries(args[2])
    if show(args[2]) ~= allowed_table(c, removed) then
      return allocs, refused, status, ("the table of changes afterwards is no prefix of the model's removals " ..
        "(%d entries removed): %s"):format(removed, show(args[2]):sub(1, 400))
    end
  end
  return allocs, refused, status, nil
end

-- One run with allocations refused from n on (0: none): the figures and
-- nil, or a failure text. The heap is measured with the stack in the same
-- state both times (fault.live called from the same register, the figures
-- kept in the fields of r), since Lua sizes the stack it keeps after a
-- collection by the part in use.
local r = { allocs = 0, refused = 0, status = 0, before = 0, after = 0 }
local function run(c, n)
  local args = copy_args(c.args)
  r.before = fault.live()
  r.allocs, r.refused, r.status, r.failure = judge(c, args, fault.call(n, strh[c.fn], table.unpack(args, 1, args.n)))
  r.after = fault.live()
  if r.failure == nil and r.after ~= r.before then
    r.failure = ("the Lua heap holds %d bytes more after a full collection than before the call"):format(r.after - r.before)
  end
  return r.allocs, r.refused, r.status, r.failure
end

-- Prepares case c: the model's verdict, its removals and the kept outcome.
-- Returns nil, or a failure text.
local function prepare(c)
  local diff = compare.call(strh, model, c.fn, c.args)
  if diff then return "the module differs from the model: " .. diff end
  if c.fn == "modify" or c.fn == "moddk" then
    local margs, copies = copy_args(c.args)
    local original = {}
    for orig, copy in next, copies do original[copy] = orig end
    model.applied = {}
    pcall(model[c.fn], table.unpack(margs, 1, margs.n))
    c.applied = {}
    for i, a in ipairs(model.applied) do c.applied[i] = { original[a[1]], a[2] } end
    model.applied = nil
    c.entries = entries(c.args[2])
  end
  local args = copy_args(c.args)
  local function keep(status, allocs, _, _, ...)
    c.expected = outcome(status, args, ...)
    return allocs
  end
  fault.live()  -- what the model made is collected, so that the call allocates as it will in the runs
  c.allocs = keep(fault.call(0, strh[c.fn], table.unpack(args, 1, args.n)))
  return nil
end

print(("%-38s %6s | %6s %6s %6s %6s %6s"):format("case", "A", "points", "ERRMEM", "right", "past", "failed"))
local total = { points = 0, errmem = 0, right = 0, past = 0, failed = 0, cases = 0 }
for _, c in ipairs(cases) do
  if only == "" or c.name:find(only, 1, true) then
    total.cases = total.cases + 1
    local t = { points = 0, errmem = 0, right = 0, past = 0, failed = 0 }
    local shown = 0
    local function failed(text)
      t.failed = t.failed + 1
      shown = shown + 1
      if shown <= 5 then io.stderr:write(("FAIL [%s] %s\n"):format(c.name, text)) end
    end
    local problem = prepare(c)
    if problem then
      failed(problem)
    else
      for n = 1, c.allocs + EXTRA do
        local _, refused, status, failure = run(c, n)
        if refused > 0 then
          t.points = t.points + 1
          if status == LUA_ERRMEM then t.errmem = t.errmem + 1 else t.right = t.right + 1 end
        else
          t.past = t.past + 1
        end
        if failure then failed(("fault point %d of %d: %s"):format(n, c.allocs, failure)) end
      end
    end
    print(("%-38s %6d | %6d %6d %6d %6d %6d"):format(c.name, c.allocs or 0, t.points, t.errmem, t.right, t.past, t.failed))
    for k, v in next, t do total[k] = total[k] + v end
  end
end
print(("fault: %d cases, %d fault points injected (%d memory errors, %d right results), %d runs past the end; %d failed")
  :format(total.cases, total.points, total.errmem, total.right, total.past, total.failed))
return total.failed == 0
