-- The lua-language-server definition file types/strh.lua against the module itself.

local PATH = "types/strh.lua"

local function keys(t)
  local out = {}
  for k in pairs(t) do out[#out + 1] = k end
  table.sort(out)
  return out
end

local function read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("a")
  f:close()
  return text
end

describe("types/strh.lua", function()
  it("starts with the meta annotation of the module", function()
    assert.equals("---@meta strh\n", read(PATH):match("^[^\n]*\n"))
  end)

  it("parses and runs harmlessly, returning a table of functions and the version", function()
    local chunk = assert(loadfile(PATH, "t", setmetatable({}, { __index = _G })))
    local defs = chunk()
    assert.is_table(defs)
    for name, f in pairs(defs) do
      if name ~= "_VERSION" then assert.is_function(f, name) end
    end
    assert.equals(require("strh")._VERSION, defs._VERSION)
  end)

  it("declares exactly the functions that the module exports", function()
    local defs = dofile(PATH)
    local strh = require "strh"
    assert.same(keys(strh), keys(defs))
  end)

  it("annotates each function's parameters and result", function()
    local docs, block = {}, {}
    for line in read(PATH):gmatch("([^\n]*)\n") do
      if line:match("^%-%-%-") then
        block[#block + 1] = line
      else
        local name, params = line:match("^function strh%.([%w_]+)%(([^)]*)%) end$")
        if name then docs[name] = { block = block, params = params } end
        block = {}
      end
    end
    local defs = dofile(PATH)
    defs._VERSION = nil
    assert.same(keys(defs), keys(docs))
    for name, f in pairs(defs) do
      local nparam, nret = 0, 0
      for _, line in ipairs(docs[name].block) do
        if line:match("^%-%-%-@param ") then nparam = nparam + 1 end
        if line:match("^%-%-%-@return ") then nret = nret + 1 end
      end
      local _, nargs = docs[name].params:gsub("[%w_]+", "")
      assert.equals(debug.getinfo(f, "u").nparams, nargs, name)
      assert.equals(nargs, nparam, name)
      assert.is_true(nret >= 1, name)
    end
  end)
end)
