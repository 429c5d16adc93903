-- The code blocks of a Markdown file, and the checks made of them (test/docs/run.sh).
--
-- A Lua block shows results as `expression  --> shown`; the shown text is a Lua expression
-- list ("7", "false, \"13\"", "{1, 2.5, 3}") or "error: " and the exact message. The code
-- before the arrow may begin on earlier lines: the expression is the fewest last lines that
-- read as one. A shell block marked with the line `<!-- runnable -->` just before it is run;
-- a command of it that ends in `# --> shown` must print exactly the shown line, where $HOME
-- stands for the home directory of the run.

local M = {}

-- Every fenced block of the text: { lang =, line = (of its first code line), lines =, runnable = }.
function M.blocks(text)
  local blocks, cur, runnable, n = {}, nil, false, 0
  for line in (text:gsub("\r\n", "\n") .. (text:sub(-1) == "\n" and "" or "\n")):gmatch("([^\n]*)\n") do
    n = n + 1
    if cur then
      if line:match("^%s*```%s*$") then
        blocks[#blocks + 1] = cur
        cur = nil
      else
        cur.lines[#cur.lines + 1] = line
      end
    else
      local lang = line:match("^%s*```%s*(%S*)%s*$")
      if lang then
        cur = { lang = lang, line = n + 1, lines = {}, runnable = runnable }
      end
      if line:match("^%s*<!%-%- runnable %-%->%s*$") then
        runnable = true
      elseif line:match("%S") then
        runnable = false
      end
    end
  end
  assert(not cur, "a code block is not closed")
  return blocks
end

function M.read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("a")
  f:close()
  return text
end

-- The code and the shown text of a line "code --> shown", or nil. The arrow starts the
-- line or follows a space.
local function split_lua(line)
  local at = line:find("-->", 1, true)
  if not at or (at > 1 and not line:sub(at - 1, at - 1):match("%s")) then return nil end
  return line:sub(1, at - 1):match("^(.-)%s*$"), line:sub(at + 3):match("^%s*(.-)%s*$")
end

local function long_string(s)
  local eq = ""
  while s:find("]" .. eq .. "]", 1, true) do eq = eq .. "=" end
  return "[" .. eq .. "[" .. s .. "]" .. eq .. "]"
end

-- The results that a Lua block shows: a list of { line =, code =, shown = }.
function M.shown(block)
  local out = {}
  for i, line in ipairs(block.lines) do
    local code, shown = split_lua(line)
    if code then out[#out + 1] = { line = block.line + i - 1, code = code, shown = shown } end
  end
  return out
end

-- The block as one chunk in which each shown result is checked by a call
-- check(line, shown, ok, ...) with ok, ... as pcall gives them for the expression.
function M.lua_chunk(block)
  local out, pending = {}, {}
  local function flush(lines) for _, l in ipairs(lines) do out[#out + 1] = l end end
  for i, line in ipairs(block.lines) do
    local n = block.line + i - 1
    local code, shown = split_lua(line)
    if not code then
      pending[#pending + 1] = line
    else
      if code:match("%S") then pending[#pending + 1] = code end
      local first
      for k = #pending, 1, -1 do
        local expr = table.concat(pending, "\n", k)
        if expr:match("%S") and load("return " .. expr) then first = k; break end
      end
      if not first then
        error(("line %d: no expression before the shown result"):format(n), 0)
      end
      local expr = table.concat(pending, "\n", first)
      flush({ table.unpack(pending, 1, first - 1) })
      out[#out + 1] = ("check(%d, %s, pcall(function() return table.pack(%s) end))")
        :format(n, long_string(shown), expr)
      pending = {}
    end
  end
  flush(pending)
  return table.concat(out, "\n") .. "\n"
end

-- Deep equality in which numbers must also agree in math.type.
local function same(a, b)
  if type(a) ~= type(b) then return false end
  if type(a) == "number" then return math.type(a) == math.type(b) and a == b end
  if type(a) ~= "table" then return a == b end
  for k, v in pairs(a) do if not same(v, b[k]) then return false end end
  for k in pairs(b) do if a[k] == nil then return false end end
  return true
end

local function show(v)
  if type(v) == "string" then return ("%q"):format(v) end
  if math.type(v) == "float" then return ("%.17g (float)"):format(v) end
  if type(v) ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(x, y)
    if type(x) == type(y) and type(x) ~= "table" and type(x) ~= "boolean" then return x < y end
    return type(x) < type(y)
  end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = ("[%s] = %s"):format(show(k), show(v[k])) end
  return "{" .. table.concat(parts, ", ") .. "}"
end

-- The values of a table.pack as an expression list.
local function show_list(t)
  local parts = {}
  for i = 1, t.n do parts[i] = show(t[i]) end
  return table.concat(parts, ", ")
end

-- Whether a result (ok and the packed values of pcall) is what the shown text says;
-- the second result describes a difference.
function M.compare(shown, ok, got)
  local msg = shown:match("^error: (.*)$")
  if msg then
    if ok then return false, "returned " .. show_list(got) .. " instead of raising " .. ("%q"):format(msg) end
    -- Lua's position prefix, "chunk:line: ", which luaL_error adds for a caller in Lua.
    if type(got) == "string" then got = got:gsub("^[^\n]-:%d+: ", "", 1) end
    if got ~= msg then return false, "raised " .. show(got) .. ", not " .. ("%q"):format(msg) end
    return true
  end
  if not ok then return false, "raised " .. show(got) end
  local f, err = load("return " .. shown, "=shown", "t", { math = math })
  if not f then return false, "the shown result is no Lua expression: " .. err end
  local want = table.pack(f())
  if not same(want, got) then
    return false, ("gave %s, not %s"):format(show_list(got), show_list(want))
  end
  return true
end

-- Runs the Lua blocks of a file that show results, each block in its own environment
-- holding the globals and `strh`. Returns the number of results checked and a list of
-- failures ("FILE:LINE: description").
function M.run_lua(path, strh)
  return M.run_lua_text(M.read(path), path, strh)
end

-- The same for a text, named `path` in the failures.
function M.run_lua_text(text, path, strh)
  local checked, failures = 0, {}
  for _, block in ipairs(M.blocks(text)) do
    if block.lang == "lua" then
      local ok_chunk, chunk = pcall(M.lua_chunk, block)
      local env = setmetatable({ strh = strh }, { __index = _G })
      env.check = function(line, shown, ok, got)
        checked = checked + 1
        local good, why = M.compare(shown, ok, got)
        if not good then failures[#failures + 1] = ("%s:%d: %s"):format(path, line, why) end
      end
      local f, err
      if ok_chunk then f, err = load(chunk, "@" .. path .. ":" .. block.line, "t", env) else err = chunk end
      if not f then
        failures[#failures + 1] = ("%s:%d: %s"):format(path, block.line, err)
      elseif #M.shown(block) > 0 then
        local ran, rerr = pcall(f)
        if not ran then failures[#failures + 1] = ("%s:%d: %s"):format(path, block.line, tostring(rerr)) end
      end
    end
  end
  return checked, failures
end

-- A runnable shell block as a script for sh: stops at the first failing command, and
-- checks every shown line. HOME and the working directory are the caller's.
function M.sh_script(block, path)
  local out = { "set -e", "__fail() { echo \"" .. path .. ":$1: $2\" >&2; exit 1; }" }
  for i, line in ipairs(block.lines) do
    local n = block.line + i - 1
    local cmd, shown = line:match("^(.-)%s+# %-%->%s?(.*)$")
    if cmd then
      local want = shown:gsub("[\\\"`$]", "\\%0"):gsub("\\%$HOME", "$HOME")
      out[#out + 1] = ("__want=\"%s\"; __got=$(%s) || __fail %d 'the command failed'"):format(want, cmd, n)
      out[#out + 1] = ("[ \"$__got\" = \"$__want\" ] || __fail %d \"printed '$__got', not '$__want'\""):format(n)
    else
      out[#out + 1] = line
    end
  end
  return table.concat(out, "\n") .. "\n"
end

return M
