-- The lua-language-server definition file types/strh.lua against the module itself and
-- against the README: the same functions, the same parameter names, the same rules.

local md = require "test.docs.markdown"

local PATH = "types/strh.lua"
local README = "README.md"

local function keys(t)
  local out = {}
  for k in pairs(t) do out[#out + 1] = k end
  table.sort(out)
  return out
end

local function names(params)
  local out = {}
  for n in params:gmatch("[%w_]+") do out[#out + 1] = n end
  return out
end

-- Each function of the definition file: { params = {...}, block = {"---..." lines},
-- doc = its text as Markdown (the lines after "---" that are no annotation) }.
local function definitions()
  local docs, block = {}, {}
  for line in md.read(PATH):gmatch("([^\n]*)\n") do
    if line:match("^%-%-%-") then
      block[#block + 1] = line
    else
      local name, params = line:match("^function strh%.([%w_]+)%(([^)]*)%) end$")
      if name then
        local doc = {}
        for _, l in ipairs(block) do
          if not l:match("^%-%-%-@") then doc[#doc + 1] = l:sub(4) end
        end
        docs[name] = { params = names(params), block = block, doc = table.concat(doc, "\n") .. "\n" }
      end
      block = {}
    end
  end
  return docs
end

-- The README's signatures: every `name(params)` in a "### " heading.
local function readme_signatures()
  local sigs = {}
  for line in md.read(README):gmatch("([^\n]*)\n") do
    if line:match("^### ") then
      for name, params in line:gmatch("`([%w_]+)%(([^)]*)%)`") do sigs[name] = names(params) end
    end
  end
  return sigs
end

-- The code of every example that shows a result, in the README and in each function's
-- doc of the definition file.
local function readme_examples()
  local out = {}
  for _, block in ipairs(md.blocks(md.read(README))) do
    if block.lang == "lua" then
      for _, s in ipairs(md.shown(block)) do out[#out + 1] = s.code end
    end
  end
  return out
end

local function doc_examples(doc)
  local out = {}
  for _, block in ipairs(md.blocks(doc)) do
    for _, s in ipairs(md.shown(block)) do out[#out + 1] = s.code end
  end
  return out
end

-- The fields of the first string argument of a call strh.<name>(...) in an example.
local function fields_of_call(code, name)
  local arg = code:match("strh%." .. name .. "%(%s*\"([^\"]*)\"")
  if not arg then return nil end
  local out = {}
  for f in (arg .. ","):gmatch("([^,=]*)[,=]") do out[f] = true end
  return out
end

-- Whether some example calls one of the functions on a string with the field.
local function shows_field(examples, funcs, field)
  for _, code in ipairs(examples) do
    for _, f in ipairs(funcs) do
      local fields = fields_of_call(code, f)
      if fields and fields[field] then return true end
    end
  end
  return false
end

-- Whether some example calls one of the functions with a change of the given value.
local function shows_change(examples, funcs, value)
  for _, code in ipairs(examples) do
    for _, f in ipairs(funcs) do
      if code:find("strh." .. f .. "(", 1, true) and code:find("= " .. value, 1, true) then return true end
    end
  end
  return false
end

-- The rules that both files state, each with the example texts that show it and what the
-- module gives for them.
local FLOAT_FIELDS = {
  ["3."] = { 3, "integer" },      -- the only '.' in the last byte: the integer conversion
  ["2.0"] = { 2.0, "float" },     -- a '.' before the last byte: a float
  ["1e-05"] = { 1e-05, "float" }, -- no '.', no integer, a number to Lua: that float
}
local DELETING = { "7.5", '"x"', "{}", "false" }
local DELETING_VALUES = { 7.5, "x", {}, false }

describe("types/strh.lua", function()
  local strh = require "strh"

  it("starts with the meta annotation of the module", function()
    assert.equals("---@meta strh\n", md.read(PATH):match("^[^\n]*\n"))
  end)

  it("parses and runs harmlessly, returning a table of functions and the version", function()
    local chunk = assert(loadfile(PATH, "t", setmetatable({}, { __index = _G })))
    local defs = chunk()
    assert.is_table(defs)
    for name, f in pairs(defs) do
      if name ~= "_VERSION" then assert.is_function(f, name) end
    end
    assert.equals(strh._VERSION, defs._VERSION)
  end)

  it("declares exactly the functions that the module exports", function()
    assert.same(keys(strh), keys(dofile(PATH)))
  end)

  it("annotates each parameter by its name, in order, and each function's result", function()
    local defs = dofile(PATH)
    for name, def in pairs(definitions()) do
      local annotated, nret = {}, 0
      for _, line in ipairs(def.block) do
        local p = line:match("^%-%-%-@param ([%w_]+) ")
        if p then annotated[#annotated + 1] = p end
        if line:match("^%-%-%-@return ") then nret = nret + 1 end
      end
      assert.equals(debug.getinfo(defs[name], "u").nparams, #def.params, name)
      assert.same(def.params, annotated, name)
      assert.is_true(nret >= 1, name)
    end
  end)

  it("names every function's parameters as the README's headings do", function()
    local defs, sigs = definitions(), readme_signatures()
    assert.same(keys(defs), keys(sigs))
    for name, def in pairs(defs) do
      assert.same(sigs[name], def.params, name)
    end
  end)

  it("gives in its examples what the module gives", function()
    local text = {}
    for line in md.read(PATH):gmatch("([^\n]*)\n") do
      text[#text + 1] = line:match("^%-%-%-") and not line:match("^%-%-%-@") and line:sub(4) or ""
    end
    local checked, failures = md.run_lua_text(table.concat(text, "\n") .. "\n", PATH, strh)
    assert.same({}, failures)
    assert.is_true(checked > 0)
  end)

  it("states the float-or-integer rule of toarray and tonummap as the README does, and the module keeps it", function()
    local defs, readme = definitions(), readme_examples()
    local typed = doc_examples(defs.toarray.doc)
    for field in pairs(FLOAT_FIELDS) do
      assert.is_true(shows_field(readme, { "toarray", "tonummap" }, field), "README, field " .. field)
      assert.is_true(shows_field(typed, { "toarray" }, field), PATH .. ", field " .. field)
      assert.truthy(defs.toarray.doc:find('"' .. field .. '"', 1, true), PATH .. " names " .. field)
    end
    for field, want in pairs(FLOAT_FIELDS) do
      for _, got in ipairs({ strh.toarray(field, true, ",")[1], strh.tonummap("1=" .. field, ",")[1] }) do
        assert.equals(want[1], got, field)
        assert.equals(want[2], math.type(got), field)
      end
    end
  end)

  it("states as the README does that a change which is not an integer deletes the record", function()
    local defs, readme = definitions(), readme_examples()
    for _, v in ipairs(DELETING) do
      assert.is_true(shows_change(readme, { "modify", "moddk" }, v), "README, change " .. v)
      for _, name in ipairs({ "modify", "moddk" }) do
        assert.is_true(shows_change(doc_examples(defs[name].doc), { name }, v), PATH .. ", " .. name .. ", change " .. v)
      end
    end
    for _, name in ipairs({ "modify", "moddk" }) do
      local ty = table.concat(defs[name].block, "\n"):match("\n%-%-%-@param changes (table<.->)%s")
      assert.truthy(ty and ty:match("any>+$"), name .. "'s changes are typed " .. tostring(ty))
    end
    for _, v in ipairs(DELETING_VALUES) do
      assert.equals("2=7", strh.modify("1=5,2=7", { [1] = v }, false, ","), tostring(v))
      assert.equals("1=2=7", strh.moddk("1=1=5,1=2=7", { [1] = { [1] = v } }, false, ","), tostring(v))
    end
  end)
end)
