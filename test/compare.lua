-- Runs one call on the module and on the model (test/model.lua) and says how
-- they differ. Used by the busted suites and by the C hosts; needs nothing but
-- plain Lua 5.3 or 5.4.
--
--   local compare = require "test.compare"
--   local diff = compare.call(strh, model, "modify", { "1=5", { [1] = 2 }, false, "," })
--   -- diff is nil when both agree, else a readable description
--   local checked, diff = compare.run(strh, model, seed, count)
--
-- Two outcomes agree when both return the same values (same math.type, tables
-- compared entry by entry) or both raise the same message, and the table of
-- changes, given to each as its own deep copy, ends up the same. A rewrite's
-- appended records may come in any order: the result is compared with the
-- model's text before them and with their set.
local compare = {}

-- Readable texts ----------------------------------------------------------------

-- A string as a quoted literal with control and high bytes escaped; of a
-- long string only its start and end, unless whole is true.
local function quote(s, whole)
  if #s > 200 and not whole then
    return quote(s:sub(1, 100)) .. ("..(%d bytes).."):format(#s) .. quote(s:sub(-60))
  end
  return '"' .. s:gsub('[%c"\\\128-\255]', function(c) return ("\\%d"):format(c:byte()) end) .. '"'
end

-- Where two strings first differ, with a few bytes around that place.
local function text_difference(a, b)
  local at = math.min(#a, #b) + 1
  for i = 1, math.min(#a, #b) do
    if a:byte(i) ~= b:byte(i) then
      at = i
      break
    end
  end
  return ("lengths %d and %d, first difference at byte %d: %s against %s"):format(#a, #b, at,
    quote(a:sub(math.max(1, at - 20), at + 20)), quote(b:sub(math.max(1, at - 20), at + 20)))
end

-- A text of any value that tells integers from floats (-0.0 included) and
-- lists a table's entries in a fixed order; long strings and tables are cut
-- short unless whole is true.
local function text_of(v, whole, seen)
  local ty = math.type(v) or type(v)
  if ty == "integer" then return tostring(v) end
  if ty == "float" then return "float " .. ("%.17g"):format(v) end
  if ty == "string" then return quote(v, whole) end
  if ty == "boolean" or ty == "nil" then return tostring(v) end
  if ty ~= "table" then return ty end
  seen = seen or {}
  if seen[v] then return "<cycle>" end
  seen[v] = true
  local items = {}
  for k, x in next, v do items[#items + 1] = "[" .. text_of(k, whole, seen) .. "]=" .. text_of(x, whole, seen) end
  seen[v] = nil
  table.sort(items)
  if #items > 30 and not whole then
    return "{" .. table.concat(items, ", ", 1, 30) .. (", ..(%d entries)}"):format(#items)
  end
  return "{" .. table.concat(items, ", ") .. "}"
end

-- A readable text of any value, as text_of gives it, cut short.
local function show(v) return text_of(v, false) end
compare.show = show

-- Whether a and b are the same value: numbers of the same math.type, strings
-- byte for byte, tables entry by entry, however long.
local function same(a, b) return text_of(a, true) == text_of(b, true) end
compare.same = same

-- A call written out: name(arg1, arg2, ...).
local function call_text(name, args)
  local parts = {}
  for i = 1, args.n or #args do parts[i] = show(args[i]) end
  return name .. "(" .. table.concat(parts, ", ") .. ")"
end
compare.call_text = call_text

-- Copies ----------------------------------------------------------------------------

-- A copy of v in which every table is a new one (a table reached twice is
-- copied once, so shared sub-tables stay shared); keys are kept as they are.
local function deepcopy(v, copies)
  if type(v) ~= "table" then return v end
  copies = copies or {}
  if copies[v] then return copies[v] end
  local c = {}
  copies[v] = c
  for k, x in next, v do rawset(c, k, deepcopy(x, copies)) end
  return setmetatable(c, getmetatable(v))
end
compare.deepcopy = deepcopy

-- Calling -----------------------------------------------------------------------------

-- The module's functions are called from a small Lua function, as
-- strh.NAME(...), so that the host names them as the model does in its
-- argument errors; that caller puts its own position, which is stripped
-- here, in front of every error the module raises with luaL_error.
local CALLER = "=strh call"
local POSITION = "strh call:1: "
local callers = {}
for _, name in ipairs(require("test.model").NAMES) do
  callers[name] = assert(load(("local strh = ... return function(...) " ..
    "local r = table.pack(strh.%s(...)) return r end"):format(name), CALLER))
end

-- The outcome of f: { ok = true, n = count, ... results } or { ok = false, err = message }.
local function outcome(f, args)
  local ok, r = pcall(f, table.unpack(args, 1, args.n or #args))
  if ok then
    r.ok = true
    return r
  end
  if type(r) == "string" and r:sub(1, #POSITION) == POSITION then r = r:sub(#POSITION + 1) end
  return { ok = false, err = r }
end

-- The outcome of strh.NAME(args) on the module, called as the model names it:
-- { ok = true, n = count, ... results } or { ok = false, err = message }.
function compare.result(strh, name, args)
  return outcome(callers[name](strh), args)
end

-- The arguments with every table argument copied.
local function copied(args)
  local c = { n = args.n or #args }
  local copies = {}
  for i = 1, c.n do c[i] = deepcopy(args[i], copies) end
  return c
end

-- Whether text is the records of list, each once, in some order, joined by
-- sep. Tries each record at each place in turn (sep may occur inside a record).
local function is_permutation(text, list, sep)
  if text == table.concat(list, sep) then return true end
  local inside = false  -- whether sep occurs inside a record
  for _, r in ipairs(list) do inside = inside or r:find(sep, 1, true) ~= nil end
  if not inside then  -- then text splits at each sep
    local got, want, from = {}, {}, 1
    while true do
      local i = text:find(sep, from, true)
      got[#got + 1] = text:sub(from, (i or 0) - 1)
      if i == nil then break end
      from = i + 1
    end
    for i, r in ipairs(list) do want[i] = r end
    table.sort(got)
    table.sort(want)
    return table.concat(got, "\n") == table.concat(want, "\n")
  end
  local used = {}
  local function from(pos, left)
    if left == 0 then return pos == #text + 1 end
    if pos > #text + 1 then return false end
    for i, r in ipairs(list) do
      if not used[i] and text:sub(pos, pos + #r - 1) == r then
        local after = pos + #r
        if left == 1 or text:sub(after, after) == sep then
          used[i] = true
          if from(after + (left == 1 and 0 or 1), left - 1) then return true end
          used[i] = false
        end
      end
    end
    return false
  end
  return from(1, #list)
end

-- How the result string of a rewrite differs from the model's parts, or nil.
local function rewrite_difference(got, body, npieces, appended, sep)
  if #appended == 0 then
    if got == body then return nil end
    return "result and model: " .. text_difference(got, body)
  end
  local head = npieces > 0 and body .. sep or ""
  if got:sub(1, #head) == head and is_permutation(got:sub(#head + 1), appended, sep) then
    return nil
  end
  return ("result %s, model %s followed by the records %s in any order"):format(
    show(got), show(head), show(appended))
end

-- Runs name(args) on strh and on model, each on its own copy of the tables
-- among the arguments; nil when they agree, else a description of the difference.
function compare.call(strh, model, name, args)
  local n = args.n or #args
  local margs, sargs = copied(args), copied(args)
  local got = compare.result(strh, name, sargs)
  local want, parts
  if (name == "modify" or name == "moddk") and model.parts then
    local ok, body, npieces, appended, sep = pcall(model.parts, name, table.unpack(margs, 1, n))
    if ok then
      parts = { body, npieces, appended, sep }
      want = { ok = true, n = 1, body }
    else
      want = { ok = false, err = body }
    end
  else
    want = outcome(function(...) return table.pack(model[name](...)) end, margs)
  end

  local diff
  if got.ok ~= want.ok then
    diff = got.ok and ("returned %s, the model raises %s"):format(show({ table.unpack(got, 1, got.n) }), show(want.err))
      or ("raised %s, the model returns %s"):format(show(got.err), show({ table.unpack(want, 1, want.n) }))
  elseif not got.ok then
    if got.err ~= want.err then diff = ("raised %s, the model raises %s"):format(show(got.err), show(want.err)) end
  elseif got.n ~= want.n then
    diff = ("%d results, the model %d"):format(got.n, want.n)
  elseif parts then
    if type(got[1]) ~= "string" then
      diff = "result " .. show(got[1]) .. " is not a string"
    else
      diff = rewrite_difference(got[1], parts[1], parts[2], parts[3], parts[4])
    end
  else
    for i = 1, got.n do
      if not same(got[i], want[i]) then
        diff = ("result %d is %s, the model's %s"):format(i, show(got[i]), show(want[i]))
        break
      end
    end
  end
  if diff == nil then
    for i = 1, n do
      if type(args[i]) == "table" and not same(sargs[i], margs[i]) then
        diff = ("argument %d afterwards is %s, the model's %s"):format(i, show(sargs[i]), show(margs[i]))
        break
      end
    end
  end
  if diff == nil then return nil end
  return call_text(name, args) .. ": " .. diff
end

-- Runs count calls made by test/gen.lua from seed; returns the number of
-- calls checked and the first difference (nil when there is none).
function compare.run(strh, model, seed, count)
  local g = require("test.gen").new(seed)
  for i = 1, count do
    local name, args = g:call()
    local diff = compare.call(strh, model, name, args)
    if diff then return i, ("seed %s, call %d: %s"):format(tostring(seed), i, diff) end
  end
  return count, nil
end

return compare
