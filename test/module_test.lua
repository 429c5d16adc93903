-- The module table, and the argument checks that every function starts with:
-- the exact count first, then each argument in turn, before any text is read.
local strh = require "strh"
local model = require "test.model"
local h = require "test.helpers"

local A = h.A

-- Each function with a call that it accepts and the error of a wrong count.
local FUNCTIONS = {
  { "modify",   A("1=5", {}, false, ","),   "bad argument #1 to 'modify' (lmodify: expected 4 argument)" },
  { "moddk",    A("1=2=3", {}, false, ","), "bad argument #1 to 'moddk' (lmoddk: expected 4 argument)" },
  { "getv",     A("7=3", 7, 0, ","),        "bad argument #1 to 'getv' (lgetv: expected 4 argument)" },
  { "getvdk",   A("1=2=3", 1, 2, 0, ","),   "bad argument #1 to 'getvdk' (lgetvdk: expected 5 argument)" },
  { "toarray",  A("1,2", true, ","),        "bad argument #1 to 'toarray' (ltoarray: expected 3 argument)" },
  { "tonummap", A("1=2", ","),              "bad argument #1 to 'tonummap' (ltonummap: expected 2 argument)" },
  { "value",    A("5,8", 1, ","),           "bad argument #1 to 'value' (lvalue: expected 3 argument)" },
}

-- The calls with a wrong argument of each function, each with its exact error.
local ARGUMENT_ERRORS = {
  { "getv", A({}, 7, 0, ","), "bad argument #1 to 'getv' (string expected, got table)" },
  { "getv", A(nil, 7, 0, ","), "bad argument #1 to 'getv' (string expected, got nil)" },
  { "getv", A(true, 7, 0, ","), "bad argument #1 to 'getv' (string expected, got boolean)" },
  { "getv", A(setmetatable({}, { __name = "MyType" }), 7, 0, ","),
    "bad argument #1 to 'getv' (string expected, got MyType)" },
  { "getv", A("7=3", {}, 0, ","), "bad argument #2 to 'getv' (number expected, got table)" },
  { "getv", A("7=3", "x", 0, ","), "bad argument #2 to 'getv' (number expected, got string)" },
  { "getv", A("7=3", 7.5, 0, ","), "bad argument #2 to 'getv' (number has no integer representation)" },
  { "getv", A("7=3", 7, {}, ","), "bad argument #3 to 'getv' (number expected, got table)" },
  { "getv", A("7=3", 7, 2.5, ","), "bad argument #3 to 'getv' (number has no integer representation)" },
  { "getv", A("7=3", 7, nil, ","), "bad argument #3 to 'getv' (number expected, got nil)" },
  { "getv", A("7=3", 7, 0, {}), "bad argument #4 to 'getv' (string expected, got table)" },
  { "getv", A("7=3", 7, 0, nil), "bad argument #4 to 'getv' (string expected, got nil)" },
  { "getv", A({}, {}, {}, {}), "bad argument #1 to 'getv' (string expected, got table)" },
  -- a malformed string is not looked at before the arguments are read
  { "getv", A("5=10,,", {}, 0, ","), "bad argument #2 to 'getv' (number expected, got table)" },
  { "getv", A("5=10,,", 7, 0, nil), "bad argument #4 to 'getv' (string expected, got nil)" },

  { "getvdk", A({}, 1, 2, 0, ","), "bad argument #1 to 'getvdk' (string expected, got table)" },
  { "getvdk", A("1=2=3", {}, 2, 0, ","), "bad argument #2 to 'getvdk' (number expected, got table)" },
  { "getvdk", A("1=2=3", 1.5, 2, 0, ","), "bad argument #2 to 'getvdk' (number has no integer representation)" },
  { "getvdk", A("1=2=3", 1, {}, 0, ","), "bad argument #3 to 'getvdk' (number expected, got table)" },
  { "getvdk", A("1=2=3", 1, 2, {}, ","), "bad argument #4 to 'getvdk' (number expected, got table)" },
  { "getvdk", A("1=2=3", 1, 2, 2.5, ","), "bad argument #4 to 'getvdk' (number has no integer representation)" },
  { "getvdk", A("1=2=3", 1, 2, 0, nil), "bad argument #5 to 'getvdk' (string expected, got nil)" },
  { "getvdk", A("1=2=3", 1, 2, 0, {}), "bad argument #5 to 'getvdk' (string expected, got table)" },
  { "getvdk", A("7", 1, nil, 0, ","), "bad argument #3 to 'getvdk' (number expected, got nil)" },

  { "value", A({}, 1, ","), "bad argument #1 to 'value' (string expected, got table)" },
  { "value", A(nil, 1, ","), "bad argument #1 to 'value' (string expected, got nil)" },
  { "value", A("5,8", {}, ","), "bad argument #2 to 'value' (number expected, got table)" },
  { "value", A("5,8", 1.5, ","), "bad argument #2 to 'value' (number has no integer representation)" },
  { "value", A("5,8", nil, ","), "bad argument #2 to 'value' (number expected, got nil)" },
  -- the index is read even when the list is empty
  { "value", A("", {}, ","), "bad argument #2 to 'value' (number expected, got table)" },
  { "value", A("5,8", 1, nil), "bad argument #3 to 'value' (string expected, got nil)" },
  { "value", A("", 1, {}), "bad argument #3 to 'value' (string expected, got table)" },
  { "value", A({}, {}, {}), "bad argument #1 to 'value' (string expected, got table)" },

  { "toarray", A({}, true, ","), "bad argument #1 to 'toarray' (string expected, got table)" },
  { "toarray", A(nil, true, ","), "bad argument #1 to 'toarray' (string expected, got nil)" },
  { "toarray", A("1,2", true, nil), "bad argument #3 to 'toarray' (string expected, got nil)" },
  { "toarray", A("1,2", true, {}), "bad argument #3 to 'toarray' (string expected, got table)" },
  -- before a field that does not convert
  { "toarray", A("x", true, {}), "bad argument #3 to 'toarray' (string expected, got table)" },

  { "tonummap", A({}, ","), "bad argument #1 to 'tonummap' (string expected, got table)" },
  { "tonummap", A(nil, ","), "bad argument #1 to 'tonummap' (string expected, got nil)" },
  { "tonummap", A("1=2", nil), "bad argument #2 to 'tonummap' (string expected, got nil)" },
  { "tonummap", A("1=2", {}), "bad argument #2 to 'tonummap' (string expected, got table)" },
  { "tonummap", A("1=", {}), "bad argument #2 to 'tonummap' (string expected, got table)" },

  { "modify", A({}, {}, false, ","), "bad argument #1 to 'modify' (string expected, got table)" },
  { "modify", A("1=5", false, false, ","), "bad argument #2 to 'modify' (table expected, got boolean)" },
  { "modify", A("1=5", 5, false, ","), "bad argument #2 to 'modify' (table expected, got number)" },
  { "modify", A("1=5", "1=2", false, ","), "bad argument #2 to 'modify' (table expected, got string)" },
  { "modify", A("1=5", nil, false, ","), "bad argument #2 to 'modify' (table expected, got nil)" },
  { "modify", A("1=5", {}, false, nil), "bad argument #4 to 'modify' (string expected, got nil)" },

  { "moddk", A({}, {}, false, ","), "bad argument #1 to 'moddk' (string expected, got table)" },
  { "moddk", A("1=2=3", false, false, ","), "bad argument #2 to 'moddk' (table expected, got boolean)" },
  { "moddk", A("1=2=3", 5, false, ","), "bad argument #2 to 'moddk' (table expected, got number)" },
  { "moddk", A("1=2=3", "1=2=3", false, ","), "bad argument #2 to 'moddk' (table expected, got string)" },
  { "moddk", A("1=2=3", nil, false, ","), "bad argument #2 to 'moddk' (table expected, got nil)" },
  { "moddk", A("1=2=3", {}, false, nil), "bad argument #4 to 'moddk' (string expected, got nil)" },
}

-- A list of n empty tables, arguments of the wrong type for every function.
local function tables(n)
  local t = { n = n }
  for i = 1, n do t[i] = {} end
  return t
end

-- The first n arguments of args, then the extra ones (nil included).
local function args_of(args, n, ...)
  local t = { n = n + select("#", ...) }
  for i = 1, n do t[i] = args[i] end
  for i = 1, select("#", ...) do t[n + i] = select(i, ...) end
  return t
end

describe("strh", function()
  it("is a table of exactly the seven functions and _VERSION", function()
    assert.are.equal("table", type(strh))
    assert.are.equal("strh 1.1.0", strh._VERSION)
    local keys = {}
    for k, v in pairs(strh) do
      if k ~= "_VERSION" then
        keys[#keys + 1] = tostring(k)
        assert.are.equal("function", type(v), "strh." .. tostring(k))
      end
    end
    table.sort(keys)
    local want = { table.unpack(model.NAMES) }
    table.sort(want)
    assert.are.same(want, keys)
  end)

  it("sets no global when it is loaded", function()
    local saved = package.loaded.strh
    package.loaded.strh = nil
    local before = {}
    for k in pairs(_G) do before[k] = true end
    local ok, loaded = pcall(require, "strh")
    package.loaded.strh = saved
    assert.is_true(ok, tostring(loaded))
    local added = {}
    for k in pairs(_G) do
      if not before[k] then added[#added + 1] = tostring(k) end
    end
    assert.are.same({}, added)
    assert.are.equal("function", type(loaded.getv))
  end)

  it("takes exactly its number of arguments, counted before any is read", function()
    for _, f in ipairs(FUNCTIONS) do
      local name, args, message = f[1], f[2], f[3]
      local n = args.n
      assert.is_true(pcall(strh[name], table.unpack(args, 1, n)), name)
      h.agrees(name, table.unpack(args, 1, n))
      local calls = {
        args_of(args, n - 1),       -- one too few
        args_of(args, n, nil),      -- one too many, an explicit nil
        args_of(args, n, ","),      -- one too many, a string
        tables(n - 1),              -- one too few, all of the wrong type
        tables(n + 1),              -- one too many, all of the wrong type
        args_of(args, 0),           -- none
      }
      for _, a in ipairs(calls) do h.expect(name, a, { error = message }) end
    end
  end)

  it("raises the host's argument error of the first wrong argument", function()
    for _, c in ipairs(ARGUMENT_ERRORS) do h.expect(c[1], c[2], { error = c[3] }) end
  end)
end)
