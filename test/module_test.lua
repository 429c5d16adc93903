-- The module table and the argument-count check that every function starts with.

local FUNCTIONS = { "modify", "moddk", "getv", "getvdk", "toarray", "tonummap", "value" }

-- Each function with the name used in its count error, its exact argument count
-- and a set of arguments that it accepts.
local ARITY = {
  { "modify",   "lmodify",   4, { "1=5", {}, false, "," } },
  { "moddk",    "lmoddk",    4, { "1=2=3", {}, false, "," } },
  { "getv",     "lgetv",     4, { "7=3", 7, 0, "," } },
  { "getvdk",   "lgetvdk",   5, { "1=2=3", 1, 2, 0, "," } },
  { "toarray",  "ltoarray",  3, { "1,2", true, "," } },
  { "tonummap", "ltonummap", 2, { "1=2", "," } },
  { "value",    "lvalue",    3, { "5,8", 1, "," } },
}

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
    local strh = require "strh"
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
    local want = { table.unpack(FUNCTIONS) }
    table.sort(want)
    assert.are.same(want, keys)
  end)

  it("sets no global when it is loaded", function()
    local saved = package.loaded.strh
    package.loaded.strh = nil
    local before = {}
    for k in pairs(_G) do before[k] = true end
    local ok, strh = pcall(require, "strh")
    package.loaded.strh = saved
    assert.is_true(ok, tostring(strh))
    local added = {}
    for k in pairs(_G) do
      if not before[k] then added[#added + 1] = tostring(k) end
    end
    assert.are.same({}, added)
    assert.are.equal("function", type(strh.getv))
  end)

  for _, f in ipairs(ARITY) do
    local name, cname, n, args = f[1], f[2], f[3], f[4]
    it(name .. " takes exactly " .. n .. " arguments", function()
      local strh = require "strh"
      local fn = strh[name]
      assert.are.equal("function", type(fn))

      local ok, err = pcall(fn, table.unpack(args, 1, n))
      assert.is_true(ok, tostring(err))

      local message = "(" .. cname .. ": expected " .. n .. " argument)"
      local calls = {
        { "one too few", args_of(args, n - 1) },
        { "one too many, an explicit nil", args_of(args, n, nil) },
        { "one too many, a string", args_of(args, n, ",") },
        -- the count is checked before any argument is looked at
        { "one too few, all of the wrong type", tables(n - 1) },
        { "one too many, all of the wrong type", tables(n + 1) },
        { "none", args_of(args, 0) },
      }
      for _, c in ipairs(calls) do
        local what, a = c[1], c[2]
        local ok2, e = pcall(fn, table.unpack(a, 1, a.n))
        assert.is_false(ok2, name .. ", " .. what .. ": returned")
        e = tostring(e)
        assert.is_truthy(e:find("bad argument #1", 1, true), name .. ", " .. what .. ": " .. e)
        assert.is_truthy(e:find(message, 1, true), name .. ", " .. what .. ": " .. e)
      end
    end)
  end
end)
