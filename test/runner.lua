-- A plain-Lua runner for the *_test.lua suites, for hosts where busted's C
-- modules cannot be had (emulated or foreign platforms). It provides the part of
-- busted and luassert that the suites use:
--   describe/context/insulate/expose, it, pending, setup/teardown (and the
--   lazy_/strict_ forms), before_each/after_each, finally;
--   assert(v, msg) and assert.<chain>(...), where the chain is made of the
--   words is/are/was/has/does (ignored), not/no (negate) and one assertion:
--   equal(s), same, truthy, falsy, true, false, nil, the type names, callable,
--   error(s), error_matches, matches, near, unique.
-- Usage: lua test/runner.lua [--cpath=P] [--lpath=P] FILE...
-- (with no FILE, the test/*_test.lua files). Ends with "N passed, N failed,
-- N skipped" and exits non-zero when a test failed.

local unpack = table.unpack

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

-- Whether the value is a function or has a __call metamethod.
local function callable(v)
  if type(v) == "function" then return true end
  local mt = getmetatable(v)
  return type(mt) == "table" and mt.__call ~= nil
end

-- The error of a failed call with luassert's "file:line: " prefix removed.
local function call_error(f)
  if not callable(f) then error("the error assertions take a function, not a " .. type(f), 4) end
  local ok, err = pcall(f)
  if type(err) == "string" then err = err:gsub("^.-:%d+: ", "", 1) end
  return ok, err
end

----------------------------------------------------------- assertions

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
add("falsy", 1, function(v) return v == nil or v == false, "Expected to be falsy, but value was:\n" .. show(v) end)
add("true", 1, function(v) return v == true, "Expected true, but value was:\n" .. show(v) end)
add("false", 1, function(v) return v == false, "Expected false, but value was:\n" .. show(v) end)
add("callable", 1, function(v) return callable(v), "Expected a callable, but value was:\n" .. show(v) end)
for t in ("nil boolean number string table function userdata thread"):gmatch("%S+") do
  add(t, 1, function(v) return type(v) == t, "Expected type " .. t .. ", but value was:\n" .. show(v) end)
end
add("error errors", 2, function(f, expected)
  local ok, err = call_error(f)
  if ok then return false, "Expected an error, but the call returned" end
  if expected == nil then return true, "Expected no error, but got:\n" .. show(err) end
  if type(expected) == "string" and getmetatable(err) and getmetatable(err).__tostring then
    err = tostring(err)
  end
  return deep_equal(expected, err), "Expected the error:\n" .. show(expected) .. "\nCaught:\n" .. show(err)
end)
add("error_matches matches_error", 4, function(f, pattern, init, plain)
  local ok, err = call_error(f)
  if ok then return false, "Expected an error, but the call returned" end
  if type(err) ~= "string" then err = tostring(err) end
  return err:find(pattern, init, plain) ~= nil,
    "Expected the error to match:\n" .. show(pattern) .. "\nCaught:\n" .. show(err)
end)
add("matches match", 4, function(pattern, actual, init, plain)
  return type(actual) == "string" and actual:find(pattern, init, plain) ~= nil,
    "Expected to match:\n" .. show(pattern) .. "\nPassed in:\n" .. show(actual)
end)
add("near", 3, function(expected, actual, tolerance)
  return type(actual) == "number" and math.abs(actual - expected) <= tolerance,
    ("Expected %s to be within %s of %s"):format(show(actual), tostring(tolerance), show(expected))
end)
add("unique", 2, function(list, deep)
  for i = 1, #list do
    for j = i + 1, #list do
      if (deep and deep_equal(list[i], list[j])) or list[i] == list[j] then
        return false, "Expected the list to hold unique values:\n" .. show(list)
      end
    end
  end
  return true, "Expected the list to hold a repeated value:\n" .. show(list)
end)

-- The words of a chain that add nothing to its meaning.
local FILLER = { is = true, are = true, was = true, has = true, does = true, have = true, be = true }

-- The assertion named by the chain of words, and whether it is negated.
local function resolve(words)
  local negated, rest = false, {}
  for _, w in ipairs(words) do
    if w == "not" or w == "no" then
      negated = not negated
    elseif not FILLER[w] then
      rest[#rest + 1] = w
    end
  end
  return assertions[table.concat(rest, "_")], negated, table.concat(words, ".")
end

-- Splits the key "is_not_nil" into its words and appends them to words.
local function with_words(words, key)
  local out = { unpack(words) }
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
  local a, negated, name = resolve(rawget(self, "words"))
  if not a then error("the runner knows no assertion assert." .. name, 2) end
  local n = select("#", ...)
  local args = { ... }
  local holds, text = a.check(unpack(args, 1, a.arity))
  if negated then holds = not holds end
  if not holds then
    local message = n > a.arity and args[a.arity + 1] or nil
    if negated then text = "(negated) " .. text end
    error((message and tostring(message) .. "\n" or "") .. text, 2)
  end
  return ...
end

local luassert = setmetatable({}, {
  __index = function(_, key) return chain(with_words({}, key)) end,
  __call = function(_, v, message, ...)
    if not v then error(message or "assertion failed!", 2) end
    return v, message, ...
  end,
})

------------------------------------------------------------------ blocks

-- A describe block: its name, its parent and what its body registers.
local function block(name, parent, body)
  return { name = name, parent = parent, body = body, children = {}, before = {}, after = {},
           setup = {}, teardown = {} }
end

local current           -- the block whose body is running
local counts = { passed = 0, failed = 0, skipped = 0 }
local failures = {}
local cleanups          -- the finally handlers of the running test, or nil

-- The full name of a test: the names of its blocks and its own, spaced.
local function full_name(b, name)
  local parts = { name }
  while b and b.name do
    table.insert(parts, 1, b.name)
    b = b.parent
  end
  return table.concat(parts, " ")
end

-- Records a failure of the test or block `name` with the error err.
local function fail(name, err)
  counts.failed = counts.failed + 1
  failures[#failures + 1] = name .. "\n" .. tostring(err)
end

-- The error with a short traceback of the test code, for xpcall.
local function trace(err)
  return (debug.traceback(tostring(err), 2):gsub("\n[^\n]*runner%.lua:[^\n]*", ""):gsub("\n[^\n]*%[C%]:[^\n]*", ""))
end

-- Runs the functions fs in order; the first error, or nil.
local function run_all(fs)
  for _, f in ipairs(fs) do
    local ok, err = xpcall(f, trace)
    if not ok then return err end
  end
  return nil
end

-- The before_each handlers from the outermost block in, or the after_each
-- handlers from the innermost block out.
local function inherited(b, field)
  local list = {}
  while b do
    local own = b[field]
    if field == "before" then
      for i = #own, 1, -1 do table.insert(list, 1, own[i]) end
    else
      for _, f in ipairs(own) do list[#list + 1] = f end
    end
    b = b.parent
  end
  return list
end

-- Runs one test with the before_each and after_each handlers of its blocks.
local function run_test(b, t)
  local name = full_name(b, t.name)
  if not t.fn then
    counts.skipped = counts.skipped + 1
    return
  end
  cleanups = {}
  local err = run_all(inherited(b, "before"))
  if not err then
    local ok, e = xpcall(t.fn, trace)
    if not ok then err = e end
  end
  local after_err = run_all(cleanups)
  cleanups = nil
  after_err = run_all(inherited(b, "after")) or after_err
  err = err or after_err
  if err then fail(name, err) else counts.passed = counts.passed + 1 end
end

-- Runs a block: its body registers its children, then setup, the children in
-- order, teardown.
local function run_block(b)
  if b.body then
    local saved = current
    current = b
    local ok, err = xpcall(b.body, trace)
    current = saved
    if not ok then return fail(full_name(b.parent, b.name), err) end
  end
  local err = run_all(b.setup)
  if err then return fail(full_name(b.parent, b.name) .. " (setup)", err) end
  for _, c in ipairs(b.children) do
    if c.kind == "block" then run_block(c.block) else run_test(b, c) end
  end
  err = run_all(b.teardown)
  if err then fail(full_name(b.parent, b.name) .. " (teardown)", err) end
end

------------------------------------------------------------- the globals

local function describe(name, body)
  local b = block(name, current, body)
  current.children[#current.children + 1] = { kind = "block", block = b }
end

local function it(name, fn)
  current.children[#current.children + 1] = { kind = "test", name = name, fn = fn }
end

local function pending(name)
  current.children[#current.children + 1] = { kind = "test", name = name }
end

-- A function that appends its argument to the given list of the current block.
local function register(field)
  return function(fn) table.insert(current[field], fn) end
end

local env = {
  describe = describe, context = describe, insulate = describe, expose = describe,
  it = it, test = it, pending = pending,
  setup = register("setup"), lazy_setup = register("setup"), strict_setup = register("setup"),
  teardown = register("teardown"), lazy_teardown = register("teardown"),
  strict_teardown = register("teardown"),
  before_each = register("before"), after_each = register("after"),
  finally = function(fn)
    if not cleanups then error("finally outside a test", 2) end
    cleanups[#cleanups + 1] = fn
  end,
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

local started = os.clock()
for _, file in ipairs(files_of(arg)) do
  local chunk, err = loadfile(file)
  if not chunk then
    fail(file, err)
  else
    run_block(block(nil, nil, chunk))
  end
end

for _, f in ipairs(failures) do
  io.write("FAIL ", f, "\n\n")
end
io.write(("runner: %.2f s of processor time\n"):format(os.clock() - started))
io.write(("%d passed, %d failed, %d skipped\n"):format(counts.passed, counts.failed, counts.skipped))
os.exit(counts.failed == 0 and 0 or 1)
