-- A deterministic generator of calls of the seven functions: record strings
-- and lists, well formed and broken, separators, tables of changes and add
-- flags, now and then a wrong argument. The same seed gives the same calls on
-- Lua 5.3 and 5.4 (its own xorshift64* generator in integer arithmetic; the
-- host's math.random is not used), so a C host can drive it by a seed alone.
--
--   local G = require "test.gen"
--   local g = G.new(seed)
--   local name, args = g:call()       -- a function name and its arguments (args.n set)
--   local args = g:args("modify")     -- arguments for one function
--   local args = g:wide_args("getv")  -- well-shaped arguments of a wide call (below)
--
-- Each call is of some of three kinds, drawn afresh for it: rough (texts that
-- may be malformed or not convert), bytes (odd bytes of all 256 values in its
-- texts, the separator among them now and then) and wide (strings of up to 300
-- bytes, read 64 bytes at a time by the module, with fields of up to 19 digits
-- and keys that share their first bytes with the key sought).
local model = require "test.model"

local G = {}
G.__index = G

local MAXI, MINI = math.maxinteger, math.mininteger
local sepbyte = model.separator_byte

-- The generator -----------------------------------------------------------------

-- A generator seeded with the integer seed (a float or string seed is
-- read as an integer first).
function G.new(seed)
  local x = math.tointeger(tonumber(seed) or 0) or 0
  -- splitmix64 of the seed, so that nearby seeds start far apart; never 0
  x = x + 0x9E3779B97F4A7C15
  x = (x ~ (x >> 30)) * 0xBF58476D1CE4E5B9
  x = (x ~ (x >> 27)) * 0x94D049BB133111EB
  x = x ~ (x >> 31)
  if x == 0 then x = 1 end
  return setmetatable({ state = x }, G)
end

-- The next 64 bits (xorshift64*); >> is a logical shift and * wraps, on
-- both hosts alike.
function G:bits()
  local x = self.state
  x = x ~ (x >> 12)
  x = x ~ (x << 25)
  x = x ~ (x >> 27)
  self.state = x
  return x * 0x2545F4914F6CDD1D
end

-- An integer from lo to hi (hi - lo below 2^53).
function G:int(lo, hi)
  return lo + ((self:bits() >> 11) % (hi - lo + 1))
end

-- True with chance 1 in n.
function G:one_in(n) return self:int(1, n) == 1 end

-- An element of list.
function G:pick(list) return list[self:int(1, #list)] end

-- Texts ----------------------------------------------------------------------------

-- n decimal digits, the first not 0.
function G:digits(n)
  local d = { tostring(self:int(1, 9)) }
  for i = 2, n do d[i] = tostring(self:int(0, 9)) end
  return table.concat(d)
end

-- A number of digits: mostly few, sometimes up to 18 (which always fit),
-- and in a rough call at or past what 64 bits hold. In a wide call often
-- 16 to 19, around the 16 digits that a window reads in place.
function G:width()
  local x = self:int(1, 100)
  if self.wide then
    if x <= 55 then return self:int(1, 4) end
    if x <= 75 then return self:int(5, 15) end
    return self:int(16, 19)
  end
  if x <= 60 then return self:int(1, 3) end
  if x <= 85 or not self.rough then return self:int(4, 18) end
  return self:int(19, 20)
end

-- Integer texts that sit at the edges of the host's conversion.
local EDGE_INTEGERS = {
  "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
  "0x7fffffffffffffff", "0xffffffffffffffff", "0x10", "1e2", "7.0", "-0", "+7", " 7 ", "\t7\n",
  "007", "1e18", "9.2233720368547758e18", "0x1p4",
  ("0"):rep(300) .. "7", (" "):rep(260) .. "7",  -- longer than the module reads from a stack copy
}

-- Texts that do not convert to integers.
local NOT_INTEGERS = { "", "x", "7.5", "1e400", "0x", "7 7", "--7", "7,5", "1.2.3", "nan", "inf", "5\0" }

-- Number-map keys that are no plain integers: truncated, exact, or (in a
-- rough call) beyond the integers.
local KEY_NUMBERS = { "2.9", "-2.9", "0.5", "-0.5", "7.0", "1e2", "0x10", "-0.0", "9007199254740993",
  "9007199254740993.0", "9223372036854775807", "-9223372036854775808" }
local KEY_OUT_OF_RANGE = { "1e300", "9223372036854775808", "-9.3e18", "1e400" }

-- Float texts (a "." before the last byte) and other numerals for number maps and lists.
local FLOATS = { "2.5", ".5", "-0.0", "1.0", "0.1", "3.", "-.5", "+.5", "1.5e3", "0x1.8p1",
  "123456789012345.6", "0.30000000000000004", "1e300", "9007199254740993.0", " 2.5 ",
  "0." .. ("0"):rep(300) .. "1" }

-- Key texts of a wide call that share their first bytes, so that a key
-- sought among them is told from the others by its last bytes.
local SHARED_KEYS = { "15", "150", "151", "1500", "1501", "5", "51", "0", "1",
  "9999999999999999", "1234567890123456", "12345678901234567" }

-- An integer text: mostly a plain decimal, often a small one that other
-- fields share, and in a rough call sometimes an edge of the conversion.
function G:int_text()
  local x = self:int(1, 100)
  if x <= 30 then return tostring(self:int(0, 20)) end
  if x <= 75 or (x > 86 and not self.rough) then return self:digits(self:width()) end
  if x <= 82 then return "-" .. self:digits(self:width()) end
  if x <= 86 then return "0" .. self:digits(self:int(1, 3)) end
  return self:pick(EDGE_INTEGERS)
end

-- A key text: an integer text, or in a wide call mostly one of the keys
-- that share their first bytes, now and then in another notation of it.
function G:key_text()
  if not self.wide then return self:int_text() end
  local k = self:one_in(3) and self:digits(self:width()) or self:pick(SHARED_KEYS)
  local x = self:int(1, 100)
  if x <= 6 then return ("0"):rep(self:int(1, 3)) .. k end
  if x == 7 then return "+" .. k end
  if x == 8 then return "-" .. k end
  if x == 9 then return " " .. k .. " " end
  if x == 10 then return k .. ".0" end
  return k
end

-- A field text for a list or a number map value.
function G:number_text()
  local x = self:int(1, 100)
  if x <= 55 then return self:int_text() end
  if x <= 80 then return self:digits(self:int(1, 8)) .. "." .. self:digits(self:int(1, 8)) end
  if x <= 92 or not self.rough then return self:pick(FLOATS) end
  return self:pick(NOT_INTEGERS)
end

-- Separator arguments: single bytes of every kind, longer strings whose
-- first byte counts, the empty string (the NUL byte), now and then a
-- number; in a bytes call also any byte.
local SEPARATORS = { ",", ",", ",", ",", ";", " ", "=", "", "\0", "5", "0", "-", "+", ".", "\255",
  "\n", "x", ",;", ";,", "==" }

function G:separator()
  if self:one_in(40) then return self:pick({ 5, -1, 0.5 }) end
  if self.bytes and self:one_in(3) then return string.char(self:int(0, 255)) end
  return self:pick(SEPARATORS)
end

-- The bytes whose low seven bits are a digit, a sign, "." or "=": a byte
-- test that overlooks the top bit takes them for those.
local TWINS = {}
for c in ("0123456789+-.="):gmatch(".") do TWINS[#TWINS + 1] = string.char(c:byte() | 0x80) end

-- A byte out of place in a bytes call: the top-bit twin of the separator
-- byte b or of a digit, a sign, "." or "=", or any of the 256.
function G:odd_byte(b)
  local x = self:int(1, 4)
  if x == 1 then return string.char(b:byte() | 0x80) end
  if x == 2 then return self:pick(TWINS) end
  return string.char(self:int(0, 255))
end

-- Bytes put into a rough call's record texts.
local ROUGH_BYTES = { "x", "/", ":", ".", " ", "\255" }

-- Breaks a field text r (joined by the separator byte b) now and then in a
-- rough call: a lost or extra "=", an odd byte, a NUL byte, an empty field;
-- in a bytes call more often, and also a byte of it with its top bit set or
-- put in the place of one.
function G:damage(r, b)
  local kinds = self.bytes and 10 or 7
  if not (self.bytes and self:one_in(6) or self.rough and self:one_in(10)) then return r end
  local x, at = self:int(1, kinds), self:int(0, #r)
  if x == 1 then return (r:gsub("=", "", 1)) end
  if x == 2 then return "" end
  if x == 3 then return r:sub(1, at) .. self:pick(ROUGH_BYTES) .. r:sub(at + 1) end
  if x == 4 then return r:sub(1, at) .. "\0" .. r:sub(at + 1) end
  if x == 5 then return r .. "=" .. self:int_text() end
  if x == 6 then return "=" .. r end
  if x == 7 then return r .. "=" end
  if x == 8 then return r:sub(1, at) .. self:odd_byte(b) .. r:sub(at + 1) end
  at = math.max(at, 1)
  if x == 9 then return r:sub(1, at - 1) .. self:odd_byte(b) .. r:sub(at + 1) end
  return r:sub(1, at - 1) .. string.char((r:byte(at) or 0) | 0x80) .. r:sub(at + 1)
end

-- Records made by make(b), joined by the byte b of sep: a record count of
-- them, or in a wide call as many as reach 0 to 300 bytes; sometimes with a
-- separator at the end or two in a row.
function G:joined(sep, make)
  local b, parts = sepbyte(sep), {}
  if self.wide then
    local target, n = self:int(0, 300), 0
    while n < target do
      parts[#parts + 1] = make(b)
      n = n + #parts[#parts] + 1
    end
  else
    for i = 1, self:length() do parts[i] = make(b) end
  end
  local s = table.concat(parts, b)
  if self:one_in(6) then s = s .. b end
  if self:one_in(30) then s = s .. b .. b end
  return s
end

-- A record count: mostly short strings, sometimes long ones.
function G:length()
  if self:one_in(10) then return self:int(20, 120) end
  return self:int(0, 8)
end

-- A string of single-key (depth 1) or double-key (depth 2) records and the
-- keys of its records (keys[i] = { key1 text, key2 text }).
function G:records(depth, sep)
  local keys = {}
  local s = self:joined(sep, function(b)
    local k1, k2 = self:key_text(), self:key_text()
    keys[#keys + 1] = { k1, k2 }
    local r = depth == 1 and k1 .. "=" .. self:int_text() or k1 .. "=" .. k2 .. "=" .. self:int_text()
    return self:damage(r, b)
  end)
  return s, keys
end

-- A list of fields; some longer than the 32 bytes that value passes over.
function G:list(sep)
  return (self:joined(sep, function(b)
    if self:one_in(25) then return self:digits(self:int(30, 40)) end
    return self:damage(self:number_text(), b)
  end))
end

-- A number map: number keys (floats now and then), number values.
function G:nummap(sep)
  return (self:joined(sep, function(b)
    local k = self:key_text()
    if self:one_in(5) then k = self:pick(KEY_NUMBERS) end
    if self.rough and self:one_in(30) then k = self:pick(KEY_OUT_OF_RANGE) end
    return self:damage(k .. "=" .. self:number_text(), b)
  end))
end

-- Keys and changes ------------------------------------------------------------------

-- A key to look for or to change: mostly one of the string's keys, else a
-- small or an extreme integer, or in a wide call one of the keys that
-- share their first bytes or a negative one.
function G:key(keys, which)
  if #keys > 0 and self:int(1, 10) <= 7 then
    local k = model.toint(self:pick(keys)[which])
    if k then return k end
  end
  if self.wide then
    if self:one_in(4) then return -self:int(1, 2000) end
    return model.toint(self:pick(SHARED_KEYS))
  end
  if self:one_in(5) then return self:pick({ MAXI, MINI, 0, -1 }) end
  return self:int(0, 20)
end

-- A change: mostly an integer, sometimes one that deletes the record
-- (false, 2.5, "abc", a table), one that converts (7.0, "7", " 0x10 "), or an
-- integer at the limits.
function G:change()
  local x = self:int(1, 40)
  if x <= 22 then return self:int(-1000, 1000) end
  if x <= 25 then return self:pick({ MAXI, MINI, MAXI - 1, MINI + 1 }) end
  if x == 26 then return self:bits() end
  return self:pick({ false, true, 2.5, 7.0, -0.0, 2 ^ 63, "7", " 0x10 ", "abc", "7.5", {}, 1e300 })
end

-- A key of the table of changes that is no integer (the module refuses it).
function G:bad_key()
  return self:pick({ "1", 1.5, true, -0.5, 2 ^ 63, "x" })
end

-- Now and then a metatable on a table of changes, which the rewriters
-- must not consult: reads and writes are raw.
function G:guarded(t)
  if self:one_in(30) then
    setmetatable(t, { __index = function() return 1 end, __newindex = function() error("__newindex called") end })
  end
  return t
end

-- A table of changes for modify, the keys mostly from the string.
function G:changes(keys)
  local t = {}
  local n = self:one_in(8) and self:int(10, 40) or self:int(0, 5)
  for _ = 1, n do t[self:key(keys, 1)] = self:change() end
  if self:one_in(40) then t[self:bad_key()] = self:change() end
  return self:guarded(t)
end

-- A two-level table of changes for moddk: sub-tables under first keys,
-- sometimes an outer value that is no table, or one sub-table under two keys.
function G:changes2(keys)
  local t = {}
  local n = self:one_in(8) and self:int(10, 40) or self:int(0, 5)
  for _ = 1, n do
    local k1 = self:key(keys, 1)
    local sub = t[k1]
    if type(sub) ~= "table" then
      sub = self:guarded({})
      t[k1] = sub
    end
    rawset(sub, self:key(keys, 2), self:change())
  end
  if self:one_in(15) then t[self:key(keys, 1)] = self:pick({ 5, false, "x" }) end
  if self:one_in(20) then
    local shared = { [self:key(keys, 2)] = self:change() }
    t[self:key(keys, 1)], t[self:key(keys, 1)] = shared, shared
  end
  if self:one_in(60) then t[self:bad_key()] = { [1] = 1 } end
  if self:one_in(60) then t[self:key(keys, 1)] = { [self:bad_key()] = 1 } end
  return self:guarded(t)
end

-- An add flag, by Lua truth.
function G:flag()
  return self:pick({ true, false, nil, 0, "", true, false })
end

-- An index for value: mostly within the list, sometimes outside it or odd.
function G:index()
  local x = self:int(1, 20)
  if x <= 14 then return self:int(1, 6) end
  return self:pick({ 0, -1, 40, MINI, MAXI, 2.0, "2" })
end

-- Arguments ----------------------------------------------------------------------------

-- Argument lists of a correct shape, by function.
local MAKERS = {
  getv = function(g)
    local sep = g:separator()
    local s, keys = g:records(1, sep)
    return { s, g:key(keys, 1), g:int(-9, 9), sep }
  end,
  getvdk = function(g)
    local sep = g:separator()
    local s, keys = g:records(2, sep)
    local k1, k2 = g:key(keys, 1), g:key(keys, 2)
    if #keys > 0 and g:one_in(2) then  -- both keys of one record
      local r = g:pick(keys)
      k1 = model.toint(r[1]) or k1
      k2 = model.toint(r[2]) or k2
    end
    return { s, k1, k2, g:int(-9, 9), sep }
  end,
  value = function(g)
    local sep = g:separator()
    return { g:list(sep), g:index(), sep }
  end,
  toarray = function(g)
    local sep = g:separator()
    return { g:list(sep), g:flag(), sep }
  end,
  tonummap = function(g)
    local sep = g:separator()
    return { g:nummap(sep), sep }
  end,
  modify = function(g)
    local sep = g:separator()
    local s, keys = g:records(1, sep)
    return { s, g:changes(keys), g:flag(), sep }
  end,
  moddk = function(g)
    local sep = g:separator()
    local s, keys = g:records(2, sep)
    return { s, g:changes2(keys), g:flag(), sep }
  end,
}

-- Values put in place of an argument now and then: some of the wrong type,
-- some that the host converts (a numeric string, an integral float).
local ODD = { {}, true, false, "x", 2.5, "2.5", "7", 7.0, " 0x10 ", 1e300, -0.0 }

-- Draws the kinds of the next call: half the calls are rough, a quarter
-- bytes calls and a quarter (all, with wide given) wide.
function G:kinds(wide)
  self.rough = self:one_in(2)
  self.bytes = self:one_in(4)
  self.wide = self:one_in(4) or wide
end

-- Arguments of a correct shape for the function name (args.n is their number).
function G:shaped(name)
  local args = MAKERS[name](self)
  args.n = model.ARGUMENTS[name]
  return args
end

-- Arguments for the function name: now and then one too few or too many,
-- or one of a wrong type.
function G:args(name)
  self:kinds(false)
  local args = self:shaped(name)
  local x = self:int(1, 60)
  if x == 1 then
    args.n = args.n - 1
  elseif x == 2 then
    args.n = args.n + 1
    args[args.n] = self:pick({ ",", false })
  elseif x <= 4 then
    args[self:int(1, args.n)] = self:pick(ODD)
  elseif x == 5 then
    args[1] = self:int(-99, 99)  -- a number read as a string
  end
  return args
end

-- Arguments of a correct shape for the function name in a wide call.
function G:wide_args(name)
  self:kinds(true)
  return self:shaped(name)
end

-- A random function and its arguments.
function G:call()
  local name = self:pick(model.NAMES)
  return name, self:args(name)
end

return G
