-- A plain-Lua runner for the *_test.lua suites, for hosts where busted's C
-- modules cannot be had (emulated or foreign platforms). It provides the part of
-- busted and luassert that the suites use, and counts as busted does:
--   describe, it, pending, setup, teardown; each file insulated (the globals
--   and package.loaded as they were before it, as busted runs files);
--   assert(v, msg) and assert.<chain>(..., msg), where the chain is made of the
--   words is/are (ignored) and one assertion: equal(s), same, truthy, true,
--   false, nil, function, table.
-- A failed assertion in a test is a failure; any other error, or a failed
-- assertion outside a test, an error. The test command (scripts/test.sh) runs it
-- beside busted and fails when their counts differ: an assertion that a suite
-- starts to use belongs here too.
-- Usage: lua test/runner.lua [--cpath=P] [--lpath=P] FILE...
-- (with no FILE, the test/*_test.lua files). Ends with busted's count line,
-- "N successes / N failures / N errors / N pending", then "N passed, N failed,
-- N skipped" (failures and errors together), and exits non-zero when a test failed.

------------------------------------------------------------------ values

-- A short printable form of a value, for failure messages.
local function show(v, depth)
  depth = depth or 0
  if type(v) == "string" then return ("(string) %q"):format(v) end
  if type(v) ~= "table" then return ("(%s) %s"):format(type(v), tostring(v)) end
  if depth > 2 then return "{...}" end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) == type(b) and (type(a) == "number" or type(a) == "string") then return a < b end
    return type(a) < type(b)
  end)
  local parts = {}
  for i, k in ipairs(keys) do
    if i > 20 then parts[#parts + 1] = "..." break end
    local ks = type(k) == "string" and k or "[" .. tostring(k) .. "]"
    parts[#parts + 1] = ks .. " = " .. show(v[k], depth + 1)
  end
  return "{ " .. table.concat(parts, ", ") .. " }"
end

-- Whether a and b are equal, tables compared key by key (metatables ignored).
local function deep_equal(a, b, seen)
  if a == b then return true end
  if type(a) ~= "table" or type(b) ~= "table" then return false end
  seen = seen or {}
  if seen[a] == b then return true end
  seen[a] = b
  for k, v in pairs(a) do
    if not deep_equal(v, b[k], seen) then return false end
  end
  for k in pairs(b) do
    if a[k] == nil then return false end
  end
  return true
end

----------------------------------------------------------- assertions

-- The error value of a failed assertion, which the counts tell from other errors.
local failure_mt = { __tostring = function(f) return f.message end }

-- Raises a failed assertion with the text, for the caller `level` levels up.
local function fail_assertion(text, level)
  local where = debug.getinfo(level + 1, "Sl")
  local at = where and where.currentline > 0 and ("%s:%d: "):format(where.short_src, where.currentline) or ""
  error(setmetatable({ message = at .. text }, failure_mt), 0)
end

-- Each assertion: its arity (the extra argument after it is the message) and a
-- function returning whether it holds and the text describing what was checked.
local assertions = {}

local function add(names, arity, check)
  for name in names:gmatch("%S+") do assertions[name] = { arity = arity, check = check } end
end

add("equal equals", 2, function(expected, actual)
  return expected == actual, "Expected objects to be equal.\nPassed in:\n" .. show(actual)
    .. "\nExpected:\n" .. show(expected)
end)
add("same", 2, function(expected, actual)
  return deep_equal(expected, actual), "Expected objects to be the same.\nPassed in:\n"
    .. show(actual) .. "\nExpected:\n" .. show(expected)
end)
add("truthy", 1, function(v) return v ~= nil and v ~= false, "Expected to be truthy, but value was:\n" .. show(v) end)
add("true", 1, function(v) return v == true, "Expected true, but value was:\n" .. show(v) end)
add("false", 1, function(v) return v == false, "Expected false, but value was:\n" .. show(v) end)
for t in ("nil function table"):gmatch("%S+") do
  add(t, 1, function(v) return type(v) == t, "Expected type " .. t .. ", but value was:\n" .. show(v) end)
end

-- The words of a chain that add nothing to its meaning.
local FILLER = { is = true, are = true }

-- The assertion named by the chain of words, and the chain as written.
local function resolve(words)
  local rest = {}
  for _, w in ipairs(words) do
    if not FILLER[w] then rest[#rest + 1] = w end
  end
  return assertions[table.concat(rest, "_")], table.concat(words, ".")
end

-- The words so far with those of the key "is_true" appended.
local function with_words(words, key)
  local out = { table.unpack(words) }
  for w in key:gmatch("[^_]+") do out[#out + 1] = w end
  return out
end

local chain_mt = {}

-- A chain of words that either extends (indexing) or asserts (calling).
local function chain(words)
  return setmetatable({ words = words }, chain_mt)
end

chain_mt.__index = function(self, key)
  return chain(with_words(rawget(self, "words"), key))
end

chain_mt.__call = function(self, ...)
  local a, name = resolve(rawget(self, "words"))
  if not a then error("the runner knows no assertion assert." .. name .. ": add it to test/runner.lua", 2) end
  local args = { ... }
  local holds, text = a.check(table.unpack(args, 1, a.arity))
  if not holds then
    local message = select("#", ...) > a.arity and args[a.arity + 1] or nil
    fail_assertion((message and tostring(message) .. "\n" or "") .. text, 2)
  end
  return ...
end

local luassert = setmetatable({}, {
  __index = function(_, key) return chain(with_words({}, key)) end,
  __call = function(_, v, message, ...)
    if not v then fail_assertion(message and tostring(message) or "assertion failed!", 2) end
    return v, message, ...
  end,
})

------------------------------------------------------------------ blocks

-- A describe block: its name, its parent and what its body registers.
local function block(name, parent, body)
  return { name = name, parent = parent, body = body, children = {}, setup = {}, teardown = {} }
end

local current           -- the block whose body is running
local counts = { successes = 0, failures = 0, errors = 0, pending = 0 }
local reports = {}

-- The full name of a test: the names of its blocks and its own, spaced.
local function full_name(b, name)
  local parts = { name }
  while b and b.name do
    table.insert(parts, 1, b.name)
    b = b.parent
  end
  return table.concat(parts, " ")
end

-- Counts the error err of the test or block `name`: a failure when it is a failed
-- assertion inside a test, else an error.
local function count_error(name, err, in_test)
  local failure = in_test and getmetatable(err) == failure_mt
  local kind = failure and "failures" or "errors"
  counts[kind] = counts[kind] + 1
  reports[#reports + 1] = (failure and "FAIL " or "ERROR ") .. name .. "\n" .. tostring(err)
end

-- The error with a short traceback of the test code, for xpcall; a failed
-- assertion stays one, its message lengthened.
local function trace(err)
  local text = (debug.traceback(tostring(err), 2):gsub("\n[^\n]*runner%.lua:[^\n]*", "")
    :gsub("\n[^\n]*%[C%]:[^\n]*", ""))
  if getmetatable(err) == failure_mt then return setmetatable({ message = text }, failure_mt) end
  return text
end

-- Runs the functions fs in order; the first error, or nil.
local function run_all(fs)
  for _, f in ipairs(fs) do
    local ok, err = xpcall(f, trace)
    if not ok then return err end
  end
  return nil
end

-- Runs one test, or counts it as pending when it has no body.
local function run_test(b, t)
  if t.pending then
    counts.pending = counts.pending + 1
    return
  end
  local ok, err = xpcall(t.fn, trace)
  if ok then
    counts.successes = counts.successes + 1
  else
    count_error(full_name(b, t.name), err, true)
  end
end

-- Runs a block: its body registers its children, then setup, the children in
-- order, teardown.
local function run_block(b)
  if b.body then
    local saved = current
    current = b
    local ok, err = xpcall(b.body, trace)
    current = saved
    if not ok then return count_error(full_name(b.parent, b.name), err) end
  end
  local err = run_all(b.setup)
  if err then return count_error(full_name(b.parent, b.name) .. " (setup)", err) end
  for _, c in ipairs(b.children) do
    if c.block then run_block(c.block) else run_test(b, c) end
  end
  err = run_all(b.teardown)
  if err then count_error(full_name(b.parent, b.name) .. " (teardown)", err) end
end

------------------------------------------------------------- the globals

local env = {
  describe = function(name, body)
    current.children[#current.children + 1] = { block = block(name, current, body) }
  end,
  it = function(name, fn)
    current.children[#current.children + 1] = { name = name, fn = fn }
  end,
  pending = function(name)
    current.children[#current.children + 1] = { name = name, pending = true }
  end,
  setup = function(fn) table.insert(current.setup, fn) end,
  teardown = function(fn) table.insert(current.teardown, fn) end,
  assert = luassert,
}
for k, v in pairs(env) do _G[k] = v end
package.loaded.luassert = luassert

------------------------------------------------------------------- main

-- The test files named on the command line, after the --cpath/--lpath options.
local function files_of(argv)
  local files = {}
  for _, a in ipairs(argv) do
    local cpath, lpath = a:match("^%-%-cpath=(.*)"), a:match("^%-%-lpath=(.*)")
    if cpath then
      package.cpath = cpath .. ";" .. package.cpath
    elseif lpath then
      package.path = lpath .. ";" .. package.path
    else
      files[#files + 1] = a
    end
  end
  if #files == 0 then
    local windows = package.config:sub(1, 1) == "\\"
    local p = io.popen(windows and "dir /b test\\*_test.lua" or "ls test/*_test.lua")
    for line in p:lines() do
      files[#files + 1] = windows and "test/" .. line:gsub("%s+$", "") or line
    end
    p:close()
  end
  return files
end

-- The globals and the loaded modules as they are, to be put back after a file.
local function save()
  local globals, loaded = {}, {}
  for k, v in pairs(_G) do globals[k] = v end
  for k, v in pairs(package.loaded) do loaded[k] = v end
  return { globals = globals, loaded = loaded, mt = getmetatable(_G) }
end

-- Puts back the globals and the loaded modules that save() took.
local function restore(state)
  setmetatable(_G, state.mt)
  for k in pairs(_G) do rawset(_G, k, state.globals[k]) end
  for k, v in pairs(state.globals) do rawset(_G, k, v) end
  for k in pairs(package.loaded) do package.loaded[k] = state.loaded[k] end
end

local started = os.clock()
for _, file in ipairs(files_of(arg)) do
  local chunk, err = loadfile(file)
  if not chunk then
    count_error(file, err)
  else
    local state = save()
    run_block(block(nil, nil, chunk))
    restore(state)
  end
end

for _, r in ipairs(reports) do
  io.write(r, "\n\n")
end
io.write(("runner: %.2f s of processor time\n"):format(os.clock() - started))
io.write(("%d successes / %d failures / %d errors / %d pending\n"):format(counts.successes, counts.failures,
  counts.errors, counts.pending))
local failed = counts.failures + counts.errors
io.write(("%d passed, %d failed, %d skipped\n"):format(counts.successes, failed, counts.pending))
os.exit(failed == 0 and 0 or 1)
