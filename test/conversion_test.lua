-- Key and value texts are converted by the host's own numeral rules: every
-- text below must be accepted, rejected and valued exactly as the host does it.
local strh = require "strh"
local model = require "test.model"
local compare = require "test.compare"
local h = require "test.helpers"

-- Numerals that are easy to get wrong. None holds "," or "=".
local CORPUS = {
  -- signs, spaces and other whitespace
  "0", "5", "+5", "-5", "- 5", "+-5", "--5", "-0", "+0", "007", "5 5", "5x", "x5",
  " 5", "5 ", "  5  ", "\t5", "5\n", "\t\n\v\f\r 5 \r\n", "", " ", "\t\n",
  -- hexadecimal
  "0x10", "0X1f", "0xAbC", "-0x10", " 0x10 ", "0x", "0x ", "0xg", "x10", "0x-1", "00x1",
  "0x7fffffffffffffff", "0x8000000000000000", "0xffffffffffffffff", "0x10000000000000000",
  "0x1p4", "0x1P-1", "0x.8", "0x1.8", "0x1.8p1",
  -- exponents
  "1e2", "1E2", "1e+2", "1e-2", "1e", "e2", "1e2.5", "5e0", "0e0",
  "1e18", "-1e18", "1e19", "-1e19", "1e300", "1e999", "-1e999",
  -- fractions
  "5.", "3.", ".5", "-.5", "5.0", "-5.0", "5.5", "-5.5", " 2.5 ", "2.0", "1.5e2", "1.5E-2",
  "1.", ".", "..", "-.", "1..2", "1.2.3", "1.5x", "1.5 x", "1.5e999", "-1.5e999",
  "0.1", "4.9e-324", "1.7976931348623157e308", "2.9", "-2.9", "0.5", "-0.5",
  -- fractions of 15 digits (read in place) and of 16 and 17 (read by the host)
  "-0.0", "+.5", "+1.5", "00.25", "0.000000000000001", "12345678901234.5", "1234567890123.45",
  "99999999999999.9", "123456789012345.6", "9.999999999999999", "0.30000000000000004",
  "4503599627370495.5", "1.00000000000000011", "-.000000000000001",
  -- 18, 19 and 20 digits, the 64-bit limits and one past them
  "123456789012345678", "1234567890123456789", "12345678901234567890",
  "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
  "9223372036854775807.0", "-9223372036854775808.0", "9.2233720368547758e18", "-9.2233720368547758e18",
  "18446744073709551615", "18446744073709551616", "9007199254740993", "9007199254740993.0",
  -- words
  "inf", "-inf", "nan", "infinity", "0b101", "1_000", "5L", "true",
  -- NUL bytes
  "5\0", "\0", "\0" .. "5", "5\0 ", "5.5\0",
  -- long texts
  (" "):rep(150) .. "42" .. (" "):rep(100),
  ("0"):rep(250) .. "7",
  "-" .. ("0"):rep(240) .. "9223372036854775808",
  (" "):rep(210) .. "-9223372036854775808 ",
  ("9"):rep(30),
  "1" .. ("0"):rep(300),
  ("\t"):rep(120) .. "1.25" .. ("\n"):rep(120),
  "0." .. ("0"):rep(220) .. "1",
  ("1"):rep(400) .. ".5",
}

for _, t in ipairs(CORPUS) do assert(not t:find("[,=]"), t) end

-- The host's reading of a text as an integer, as lua_tointegerx does it;
-- a field by the '.' rule; the key of a number map (or nil and the error).
local host_int = model.text_integer
local host_num = model.field_number
local host_key = model.map_key

local function show(v)
  if math.type(v) == "integer" then return "integer " .. v end
  if math.type(v) == "float" then return ("float %.17g"):format(v) end
  return type(v) .. " " .. tostring(v)
end

local function printable(t)
  if #t > 60 then t = t:sub(1, 60) .. "...(" .. #t .. " bytes)" end
  return (t:gsub("%c", function(c) return ("\\%d"):format(c:byte()) end))
end

-- Runs `case` on every text: case(t) gives calls { name, args, want, view },
-- each of which must give the outcome want, its result as view shows it or
-- "error " and the message, and agree with the model (test/model.lua).
local function check_corpus(case)
  local wrong = {}
  for _, t in ipairs(CORPUS) do
    for _, c in ipairs(case(t)) do
      local name, args, want, view = c[1], c[2], c[3], c[4]
      local r = compare.result(strh, name, args)
      local got = r.ok and view(r[1]) or "error " .. tostring(r.err)
      local diff = compare.call(strh, model, name, args)
      if want ~= got or diff then
        wrong[#wrong + 1] = ('"%s": expected %s, got %s%s'):format(printable(t), want, got,
          diff and "; " .. diff or "")
      end
    end
  end
  assert.are.same({}, wrong)
end

local function expect(v, message)
  if v ~= nil then return show(v) end
  return "error " .. message
end

local function has_nul(t) return t:find("\0", 1, true) ~= nil end

describe("getv with host numerals", function()
  it("converts value texts as the host does", function()
    check_corpus(function(t)
      return { { "getv", h.A("1=" .. t .. ",2=0", 1, -1, ","), expect(host_int(t), "lgetv: value expect integer"), show } }
    end)
  end)

  it("converts key texts as the host does", function()
    check_corpus(function(t)
      local k = host_int(t)
      -- the "=" search stops at a NUL byte
      local bad = has_nul(t) and "lgetv: string formal error" or "lgetv: key expected integer"
      return { { "getv", h.A(t .. "=9,8=1", k or 0, -1, ","), expect(k and 9, bad), show } }
    end)
  end)
end)

describe("getvdk with host numerals", function()
  it("converts both key texts and the value text as the host does", function()
    check_corpus(function(t)
      local k = host_int(t)
      return {
        { "getvdk", h.A(t .. "=2=9", k or 0, 2, -1, ","),
          expect(k and 9, has_nul(t) and "lgetvdk: key1 formal error" or "lgetvdk: key1 expected integer"), show },
        { "getvdk", h.A("1=" .. t .. "=9", 1, k or 0, -1, ","),
          expect(k and 9, has_nul(t) and "lgetvdk: key2 formal error" or "lgetvdk: key2 expected integer"), show },
        { "getvdk", h.A("1=2=" .. t .. ",3=4=5", 1, 2, -1, ","), expect(k, "lgetvdk: value expected integer"), show },
      }
    end)
  end)
end)

describe("toarray with host numerals", function()
  it("converts fields as the host does, by the '.' rule", function()
    local function second(r)
      if #r ~= 3 then return #r .. " entries" end
      return show(r[2])
    end
    check_corpus(function(t)
      return { { "toarray", h.A("0," .. t .. ",0", true, ","), expect(host_num(t), "ltoarray: value expected number"),
        second } }
    end)
  end)
end)

describe("tonummap with host numerals", function()
  local function entries(r)
    local out = {}
    for k, v in pairs(r) do out[#out + 1] = show(k) .. " -> " .. show(v) end
    table.sort(out)
    return table.concat(out, "; ")
  end

  it("converts value texts as the host does, by the '.' rule", function()
    check_corpus(function(t)
      local v = host_num(t)
      local want = v ~= nil and "integer 1 -> " .. show(v) or "error ltonummap: value expected number"
      return { { "tonummap", h.A("1=" .. t, ","), want, entries } }
    end)
  end)

  it("converts key texts as the host does", function()
    check_corpus(function(t)
      local k, err = host_key(t)
      if has_nul(t) then err = "ltonummap: string formal error" end
      local want = k ~= nil and show(k) .. " -> integer 1" or "error " .. err
      return { { "tonummap", h.A(t .. "=1", ","), want, entries } }
    end)
  end)
end)
