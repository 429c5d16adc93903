-- A plain Lua model of the seven functions of strh, written the obvious way:
-- strings cut with string.find and string.sub, numbers read with tonumber
-- and math.tointeger, tables built entry by entry. It gives the module's
-- results (with their math.type), its error messages and its changes to the
-- table of changes, on Lua 5.3 and 5.4; it does nothing to be fast.
--
--   local model = require "test.model"   (or dofile "test/model.lua")
--   model.getv("5=10,7=3", 7, 0, ",")    --> 3
--
-- Argument errors read as the host words them for a call written
-- strh.NAME(...): "bad argument #1 to 'getv' (lgetv: expected 4 argument)".
-- The module's own errors carry no position. model.parts(name, ...) gives a
-- rewrite's result in two parts, the text before the appended records and the
-- appended records, whose order is the table's traversal order and so is not
-- part of what the module promises.
local model = {}

local MESSAGES = {
  getv = { noeq1 = "lgetv: string formal error", key1 = "lgetv: key expected integer",
           value = "lgetv: value expect integer" },
  getvdk = { noeq1 = "lgetvdk: key1 formal error", key1 = "lgetvdk: key1 expected integer",
             noeq2 = "lgetvdk: key2 formal error", key2 = "lgetvdk: key2 expected integer",
             value = "lgetvdk: value expected integer" },
  modify = { noeq1 = "lmodify: string fromal error", key1 = "lmodify: key expected integer",
             value = "lmodify: value expected integer",
             tablekey1 = "lmodify: table key expected integer" },
  moddk = { noeq1 = "lmoddk: string formal error", key1 = "lmoddk: key1 expected integer",
            noeq2 = "lmoddk: string formal error", key2 = "lmoddk: key2 expected integer",
            value = "lmoddk: value expected integer",
            tablekey1 = "lmoddk: table key1 expected integer",
            tablekey2 = "lmoddk: table key2 expected integer" },
}

-- The seven functions, in the order the module registers them.
model.NAMES = { "modify", "moddk", "getv", "getvdk", "toarray", "tonummap", "value" }

-- The number of arguments each function takes.
model.ARGUMENTS = { getv = 4, getvdk = 5, value = 3, toarray = 3, tonummap = 2, modify = 4, moddk = 4 }

-- Errors ---------------------------------------------------------------------

-- Raise msg as it stands, with no position in front of it.
local function fail(msg) error(msg, 0) end

-- Raise the host's argument error for argument n of the function name.
local function argerror(name, n, msg)
  fail(("bad argument #%d to '%s' (%s)"):format(n, name, msg))
end

-- The type name of v in the host's argument errors: the __name field of its
-- metatable when that is a string, else its type.
local function typename(v)
  local getmt = debug and debug.getmetatable or getmetatable
  local mt = getmt(v)
  local name = type(mt) == "table" and rawget(mt, "__name")
  if type(name) == "string" then return name end
  return type(v)
end

-- Arguments --------------------------------------------------------------------

-- The argument-count check that every function makes first.
local function count(name, ...)
  local want = model.ARGUMENTS[name]
  if select("#", ...) ~= want then
    argerror(name, 1, ("l%s: expected %d argument"):format(name, want))
  end
end

-- Argument n as luaL_checklstring reads it: a string, or a number turned into one.
local function checkstring(name, v, n)
  if type(v) == "string" then return v end
  if type(v) == "number" then return tostring(v) end
  argerror(name, n, "string expected, got " .. typename(v))
end

-- Argument n as luaL_checkinteger reads it.
local function checkinteger(name, v, n)
  local num = v
  if type(v) == "string" then num = tonumber(v) end
  if type(num) ~= "number" then argerror(name, n, "number expected, got " .. typename(v)) end
  local i = math.tointeger(num)
  if i == nil then argerror(name, n, "number has no integer representation") end
  return i
end

-- The byte that a separator string or number stands for: its first byte,
-- the NUL byte for "".
function model.separator_byte(sep)
  sep = tostring(sep)
  if sep == "" then return "\0" end
  return sep:sub(1, 1)
end

-- The separator of a separator argument, checked as luaL_checklstring checks it.
local function sepbyte(name, v, n)
  return model.separator_byte(checkstring(name, v, n))
end

-- Lua truth, as lua_toboolean reads a flag.
local function truth(v) return v ~= nil and v ~= false end

-- Numbers --------------------------------------------------------------------------

-- A text as the host converts it to an integer, or nil.
function model.toint(text)
  local n = tonumber(text)
  if n == nil then return nil end
  return math.tointeger(n)
end
local toint = model.toint

-- A value of a table of changes as lua_tointegerx reads it, or nil: an
-- integer, a float with an integral value, or a string that converts.
local function change_value(v)
  if type(v) == "number" then return math.tointeger(v) end
  if type(v) == "string" then return toint(v) end
  return nil
end

-- A number as a float, as lua_tonumberx gives it (-0.0 stays -0.0).
local function tofloat(n)
  if math.type(n) == "float" then return n end
  return n + 0.0
end

-- The float-or-integer rule of toarray and tonummap values: a field holding
-- a "." anywhere but in its last byte is read as a float; any other is read
-- as an integer when the integer conversion takes it, else as the float that
-- the number conversion gives ("1e-05", "1e+20"; "1e+15" stays an integer).
-- Returns the number, or nil when the text does not convert.
local function field_number(text)
  local isfloat = #text > 1 and text:sub(1, -2):find(".", 1, true)
  if not isfloat then
    local i = toint(text)
    if i ~= nil then return i end
  end
  local n = tonumber(text)
  if n == nil then return nil end
  return tofloat(n)
end

-- The table key of a number-map key: the integer it converts to, or the
-- number truncated toward zero; nil when that lies outside the integers.
local function number_key(n)
  local i = math.tointeger(n)
  if i ~= nil then return i end
  if not (n >= -2 ^ 63 and n < 2 ^ 63) then return nil end
  if n < 0 then return math.tointeger(math.ceil(n)) end
  return math.tointeger(math.floor(n))
end

-- The table key of a number-map key text, or nil and the message that
-- tonummap raises for it.
local function map_key(text)
  local n = tonumber(text)
  if n == nil then return nil, "ltonummap: key expected number" end
  local key = number_key(n)
  if key == nil then return nil, "ltonummap: key out of range" end
  return key
end

-- The conversions by themselves, for suites that check them text by text.
model.text_integer = toint
model.field_number = field_number
model.map_key = map_key

-- The scan ----------------------------------------------------------------------

-- The first byte ch at or after position i of s, found as strchr finds it:
-- the search stops at the first NUL byte, and s ends with one at #s + 1.
-- Returns its position, or nil.
local function strchr(s, i, ch)
  local nul = s:find("\0", i, true) or #s + 1
  if ch == "\0" then return nul end
  local j = s:find(ch, i, true)
  if j ~= nil and j < nul then return j end
  return nil
end

-- The end of the field that starts at i: its separator, or #s + 1 when the
-- search finds none.
local function field_end(s, i, sep)
  return strchr(s, i, sep) or #s + 1
end

-- The start of the field after the one that ends at fix; never past #s + 1,
-- so one separator at the very end adds no field.
local function next_field(s, fix)
  if fix <= #s then return fix + 1 end
  return #s + 1
end

-- Reads the record at i ("k=v" at depth 1, "k1=k2=v" at depth 2), raising
-- the message of msg for a malformed one. Returns its keys, its value and
-- where the next record starts.
local function read_record(s, i, sep, depth, msg)
  local eq = strchr(s, i, "=")
  if eq == nil then fail(msg.noeq1) end
  local k1 = toint(s:sub(i, eq - 1))
  if k1 == nil then fail(msg.key1) end
  local k2
  if depth == 2 then
    local eq2 = strchr(s, eq + 1, "=")
    if eq2 == nil then fail(msg.noeq2) end
    k2 = toint(s:sub(eq + 1, eq2 - 1))
    if k2 == nil then fail(msg.key2) end
    eq = eq2
  end
  local stop = field_end(s, eq + 1, sep)
  local v = toint(s:sub(eq + 1, stop - 1))
  if v == nil then fail(msg.value) end
  return k1, k2, v, next_field(s, stop)
end

-- The readers ------------------------------------------------------------------------

-- The value of the first record with the key (depth 1) or key pair (depth 2), or def.
local function lookup(s, depth, k1, k2, def, sep, msg)
  local i = 1
  while i <= #s do
    local key1, key2, v
    key1, key2, v, i = read_record(s, i, sep, depth, msg)
    if key1 == k1 and key2 == k2 then return v end
  end
  return def
end

-- getv(str, key, default, sep) -> integer
function model.getv(...)
  count("getv", ...)
  local s, k, def, sep = ...
  s = checkstring("getv", s, 1)
  k = checkinteger("getv", k, 2)
  def = checkinteger("getv", def, 3)
  sep = sepbyte("getv", sep, 4)
  return lookup(s, 1, k, nil, def, sep, MESSAGES.getv)
end

-- getvdk(str, key1, key2, default, sep) -> integer
function model.getvdk(...)
  count("getvdk", ...)
  local s, k1, k2, def, sep = ...
  s = checkstring("getvdk", s, 1)
  k1 = checkinteger("getvdk", k1, 2)
  k2 = checkinteger("getvdk", k2, 3)
  def = checkinteger("getvdk", def, 4)
  sep = sepbyte("getvdk", sep, 5)
  return lookup(s, 2, k1, k2, def, sep, MESSAGES.getvdk)
end

-- value(str, index, sep) -> found, field: field number index (from 1), or
-- false and the last field. Every field passed over may hold at most 32 bytes.
function model.value(...)
  count("value", ...)
  local s, index, sep = ...
  s = checkstring("value", s, 1)
  index = checkinteger("value", index, 2)
  sep = sepbyte("value", sep, 3)
  local last, number, i = "", 1, 1
  while i <= #s do
    local fix = field_end(s, i, sep)
    local field = s:sub(i, fix - 1)
    if number == index then return true, field end
    if #field > 32 then fail("lvalue: number length large than 32") end
    last = field
    number = number + 1
    i = next_field(s, fix)
  end
  return false, last
end

-- toarray(str, convert, sep) -> the fields as an array, strings or numbers.
function model.toarray(...)
  count("toarray", ...)
  local s, convert, sep = ...
  s = checkstring("toarray", s, 1)
  convert = truth(convert)
  sep = sepbyte("toarray", sep, 3)
  local t, i = {}, 1
  while i <= #s do
    local fix = field_end(s, i, sep)
    local field = s:sub(i, fix - 1)
    if convert then
      field = field_number(field)
      if field == nil then fail("ltoarray: value expected number") end
    end
    t[#t + 1] = field
    i = next_field(s, fix)
  end
  return t
end

-- tonummap(str, sep) -> the number map as a table.
function model.tonummap(...)
  count("tonummap", ...)
  local s, sep = ...
  s = checkstring("tonummap", s, 1)
  sep = sepbyte("tonummap", sep, 2)
  local t, i = {}, 1
  while i <= #s do
    local eq = strchr(s, i, "=")
    if eq == nil then fail("ltonummap: string formal error") end
    local key, msg = map_key(s:sub(i, eq - 1))
    if key == nil then fail(msg) end
    local fix = field_end(s, eq + 1, sep)
    local v = field_number(s:sub(eq + 1, fix - 1))
    if v == nil then fail("ltonummap: value expected number") end
    t[key] = v
    i = next_field(s, fix)
  end
  return t
end

-- The rewriters ------------------------------------------------------------------

-- The record text of integers joined by "=".
local function record_text(a, b, c)
  if c == nil then return tostring(a) .. "=" .. tostring(b) end
  return tostring(a) .. "=" .. tostring(b) .. "=" .. tostring(c)
end

-- Counts the entries of the table of changes that a record can match:
-- those of t (depth 1), or of the sub-tables of t (depth 2; outer entries
-- whose value is no table are passed over). A key that is not an integer
-- is refused. Traversal is raw, as lua_next.
local function count_changes(t, depth, msg)
  local n = 0
  for k, v in next, t do
    if depth == 1 then
      if math.type(k) ~= "integer" then fail(msg.tablekey1) end
      n = n + 1
    elseif type(v) == "table" then
      if math.type(k) ~= "integer" then fail(msg.tablekey1) end
      for k2 in next, v do
        if math.type(k2) ~= "integer" then fail(msg.tablekey2) end
        n = n + 1
      end
    end
  end
  return n
end

-- The records appended after the scan: every entry left whose value
-- converts to an integer, in traversal order.
local function leftovers(t, depth)
  local records = {}
  for k, v in next, t do
    if depth == 1 then
      local n = change_value(v)
      if n ~= nil then records[#records + 1] = record_text(k, n) end
    elseif type(v) == "table" then
      for k2, v2 in next, v do
        local n = change_value(v2)
        if n ~= nil then records[#records + 1] = record_text(k, k2, n) end
      end
    end
  end
  return records
end

-- The trailing-separator rule of the rewriters: the unchanged tail after the
-- last applied record is copied as it stands, but a separator that ends it
-- is kept only when no record is appended after it. Whether the result ends
-- with that separator, for the tail ("" when there is none) and the number
-- of records appended.
function model.keeps_final_separator(tail, sep, nappended)
  return tail ~= "" and tail:sub(-1) == sep and nappended == 0
end

-- modify (depth 1) and moddk (depth 2). When a caller has set model.applied
-- to a list, each entry removed from the table of changes is appended to it
-- as { table, key }, in the order of removal. Returns the text before the
-- appended records, the number of pieces in it, the appended records and
-- the separator; the result is all of them joined by the separator.
local function rewrite(name, depth, ...)
  count(name, ...)
  local msg = MESSAGES[name]
  local s, t, add, sep = ...
  s = checkstring(name, s, 1)
  if type(t) ~= "table" then argerror(name, 2, "table expected, got " .. typename(t)) end
  local left = count_changes(t, depth, msg)
  add = truth(add)
  sep = sepbyte(name, sep, 4)

  local pieces = {}  -- the output so far, to be joined by the separator
  local begin = 1    -- the first byte of s not yet in pieces
  local i = 1
  while i <= #s do
    local step = i
    local k1, k2, v
    k1, k2, v, i = read_record(s, i, sep, depth, msg)
    local holder, key = t, k1  -- the table that would hold the change, and its key there
    if depth == 2 then holder, key = rawget(t, k1), k2 end
    local change = nil
    if type(holder) == "table" then change = rawget(holder, key) end
    if change ~= nil then
      -- the unchanged records since the last match, without the separator before this one
      if begin ~= step then pieces[#pieces + 1] = s:sub(begin, step - 2) end
      local rep = change_value(change)
      if rep ~= nil then
        local new = add and v + rep or rep  -- integer addition wraps around
        if depth == 1 then
          pieces[#pieces + 1] = record_text(k1, new)
        else
          pieces[#pieces + 1] = record_text(k1, k2, new)
        end
      end
      rawset(holder, key, nil)
      if model.applied then model.applied[#model.applied + 1] = { holder, key } end
      left = left - 1
      -- counted again: only a table found empty ends the scan early (a
      -- finalizer run during the call may have added entries)
      if left == 0 then left = count_changes(t, depth, msg) end
      begin = i
    end
    if left == 0 and i <= #s then
      -- every change is applied: the rest is copied unread, nothing is appended
      pieces[#pieces + 1] = s:sub(begin)
      return table.concat(pieces, sep), #pieces, {}, sep
    end
  end

  -- the unchanged tail, without a separator that ends it: that one is
  -- written after it as model.keeps_final_separator says
  local tail = s:sub(begin)
  if tail ~= "" then pieces[#pieces + 1] = tail:sub(-1) == sep and tail:sub(1, -2) or tail end
  local appended = leftovers(t, depth)
  local body = table.concat(pieces, sep)
  if model.keeps_final_separator(tail, sep, #appended) then body = body .. sep end
  return body, #pieces, appended, sep
end

-- The result string of a rewrite from its parts.
local function joined(body, npieces, appended, sep)
  if #appended == 0 then return body end
  local tail = table.concat(appended, sep)
  if npieces == 0 then return tail end
  return body .. sep .. tail
end

-- modify(str, changes, add, sep) -> string
function model.modify(...)
  return (joined(rewrite("modify", 1, ...)))
end

-- moddk(str, changes, add, sep) -> string
function model.moddk(...)
  return (joined(rewrite("moddk", 2, ...)))
end

-- The result of modify or moddk in parts: the text before the appended
-- records, the number of pieces in it (0 when it is empty), the appended
-- records (in any order, as far as the module is concerned) and the
-- separator byte. Changes the table as the call does.
function model.parts(name, ...)
  if name == "modify" then return rewrite("modify", 1, ...) end
  if name == "moddk" then return rewrite("moddk", 2, ...) end
  error("model.parts: not a rewriter: " .. tostring(name), 2)
end

return model
