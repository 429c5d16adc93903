-- The fuzz target's inputs: a byte string decoded into calls of the module,
-- each checked against the model (test/compare.lua) or by a round trip
-- (test/properties.lua). The C++ target only hands the bytes over:
--
--   local check = require "test.fuzz.input"
--   local diff = check(data)      -- nil, or what went wrong
--
-- Byte 1 chooses the mode (its value modulo 12):
--   0-6   arguments for one function (in the order of model.NAMES: modify,
--         moddk, getv, getvdk, toarray, tonummap, value), made by
--         test/gen.lua's generator from the bytes;
--   7     any function, any arguments, likewise;
--   8-10  the modify, moddk and list round trips, their choices from the bytes;
--   11    raw text: byte 2 the function, byte 3 the separator, bytes 4 and 5
--         the seed of the other arguments, bytes 6 on the record string itself
--         (where the fuzzer's dictionary words land).
-- Bytes 2-3 of modes 0-7 also decide whether the tables of changes carry a
-- metatable whose every metamethod raises: the module must use raw access only.
-- A generator reading bytes draws each choice from as few bytes as its range
-- needs, and zeros once the input is used up, so every input is valid.
-- STRH_FUZZ_VERBOSE=1 prints each call before it is made.
local strh = require "strh"
local model = require "test.model"
local compare = require "test.compare"
local G = require "test.gen"
local P = require "test.properties"

local verbose = os.getenv("STRH_FUZZ_VERBOSE") == "1"

-- The generator of test/gen.lua with its choices read from a byte string.
local Bytes = setmetatable({}, { __index = G })
Bytes.__index = Bytes

-- A reader of data from position pos.
local function reader(data, pos) return setmetatable({ data = data, pos = pos }, Bytes) end

-- The next byte, 0 past the end.
function Bytes:byte()
  local b = self.data:byte(self.pos) or 0
  self.pos = self.pos + 1
  return b
end

-- An integer from lo to hi (hi - lo below 2^53) from the fewest bytes that span the range.
function Bytes:int(lo, hi)
  local x, span = 0, 0
  while span < hi - lo do
    x = x * 256 + self:byte()
    span = span * 256 + 255
  end
  return lo + x % (hi - lo + 1)
end

-- 64 bits from the next eight bytes.
function Bytes:bits()
  local x = 0
  for _ = 1, 8 do x = x << 8 | self:byte() end
  return x
end

-- A metatable whose metamethods raise: any non-raw access to a table shows.
local function trap() error("a metamethod of a table of changes was called", 0) end
local TRAP = {}
for _, e in ipairs({ "__index", "__newindex", "__len", "__pairs", "__eq", "__call", "__lt", "__le" }) do
  TRAP[e] = trap
end

-- Puts the trapping metatable on t and on the tables among its values.
local function arm(t)
  if getmetatable(t) == TRAP then return end
  setmetatable(t, TRAP)
  for _, v in next, t do
    if type(v) == "table" then arm(v) end
  end
end

-- Checks name(args) against the model.
local function against_model(name, args)
  if verbose then print(compare.call_text(name, args)) end
  return compare.call(strh, model, name, args)
end

-- The fields of s split at the byte sep, each split at "=": { key1, key2 } texts.
local function keys_of(s, sep)
  local keys = {}
  for rec in (s .. sep):gmatch("(.-)" .. sep:gsub("%p", "%%%0")) do
    local k1, k2 = rec:match("^([^=]*)=?([^=]*)")
    keys[#keys + 1] = { k1, k2 }
  end
  return keys
end

local NAMES = model.NAMES
local RAW_SEPARATORS = { ",", ";", " ", "=", "", "|", ",;", "\255", "\n", "0", "-", "." }

-- Mode 11: the rest of the input is the record string.
local function raw(data)
  local h = reader(data, 2)
  local name = NAMES[h:byte() % #NAMES + 1]
  local sep = RAW_SEPARATORS[h:byte() % #RAW_SEPARATORS + 1]
  local g = G.new(h:byte() * 256 + h:byte())
  local s = data:sub(6)
  local keys = keys_of(s, model.separator_byte(sep))
  local args
  if name == "getv" then
    args = { s, g:key(keys, 1), g:int(-9, 9), sep }
  elseif name == "getvdk" then
    args = { s, g:key(keys, 1), g:key(keys, 2), g:int(-9, 9), sep }
  elseif name == "value" then
    args = { s, g:index(), sep }
  elseif name == "toarray" then
    args = { s, g:flag(), sep }
  elseif name == "tonummap" then
    args = { s, sep }
  elseif name == "modify" then
    args = { s, g:changes(keys), g:flag(), sep }
  else
    args = { s, g:changes2(keys), g:flag(), sep }
  end
  args.n = model.ARGUMENTS[name]
  return against_model(name, args)
end

local PROPERTIES = { [8] = "modify", [9] = "moddk", [10] = "list" }

-- Decodes data into its call or round trip and checks it; nil when all is well.
return function(data)
  local mode = (data:byte(1) or 0) % 12
  if mode == 11 then return raw(data) end
  if PROPERTIES[mode] then
    if verbose then print("round trip: " .. PROPERTIES[mode]) end
    return P[PROPERTIES[mode]](strh, reader(data, 2))
  end
  local g = reader(data, 2)
  local trapped = g:byte() % 4 == 0
  local name, args
  if mode == 7 then
    name, args = g:call()
  else
    name = NAMES[mode + 1]
    args = g:args(name)
  end
  if trapped then
    for i = 1, args.n do
      if type(args[i]) == "table" then arm(args[i]) end
    end
  end
  return against_model(name, args)
end
