-- The readers and rewriters against the model (test/model.lua), on record
-- strings long enough to be read 64 bytes at a time. Each function is
-- compared with the model on a table of cases placed where a window's
-- reading could slip (records straddling byte 64, fields of 16 to 19 digits,
-- the last plain record before an irregular one, leading zeros, lengths
-- around 64, the NUL separator, keys that share their first bytes with the
-- key sought), then on a fixed pseudo-random sweep of the wide calls of
-- test/gen.lua (record strings of 0 to 300 bytes). Results, their math.type,
-- error messages and the table of changes afterwards must all be the same.
local strh = require "strh"
local h = require "test.helpers"
local model = require "test.model"
local compare = require "test.compare"
local G = require "test.gen"

local MAXI, MINI = math.maxinteger, math.mininteger

local sepbyte = model.separator_byte

-- Comparing the module with the model ------------------------------------------

-- The arguments of a case; a table of changes is built afresh from the
-- case's list of changes and comes second.
local function arguments(case)
  local n = case.n or #case
  if not case.changes then return table.pack(table.unpack(case, 1, n)) end
  local args = { case[1], case.changes(), n = n + 1 }
  for i = 2, n do args[i + 1] = case[i] end
  return args
end

-- Runs each case through the module and the model (test/compare.lua); a
-- case's `want` (a result, or { error = message }) must be the model's
-- outcome too.
local function check(name, cases)
  local bad = {}
  for _, case in ipairs(cases) do
    local args = arguments(case)
    if case.want ~= nil then
      local ok, result = pcall(model[name], table.unpack(compare.deepcopy(args), 1, args.n))
      local got = ok and compare.show(result) or "error " .. compare.show(result)
      local stated = type(case.want) == "table" and "error " .. compare.show(case.want.error)
        or compare.show(case.want)
      if got ~= stated then
        bad[#bad + 1] = ("%s\n  the model gives %s, the case says %s"):format(
          compare.call_text(name, args), got, stated)
      end
    end
    bad[#bad + 1] = compare.call(strh, model, name, args)
    if #bad >= 5 then break end
  end
  assert(#bad == 0, table.concat(bad, "\n"))
end

-- Changes of the rewriters: a builder of the table { [k] = v } (pairs { k, v })
-- or { [k1] = { [k2] = v } } (triples { k1, k2, v }), built in list order so
-- that both tables hand out their entries in the same order.
local function changes_of(list)
  return function()
    local t = {}
    for _, e in ipairs(list) do
      if #e == 2 then
        t[e[1]] = e[2]
      else
        t[e[1]] = type(t[e[1]]) == "table" and t[e[1]] or {}
        t[e[1]][e[2]] = e[3]
      end
    end
    return t
  end
end

-- Inputs ------------------------------------------------------------------------

-- Plain records prefix .. digits .. sep filling exactly n bytes (n is 0 or at
-- least #prefix + 2): all prefix .. "1" .. sep but the last, whose value
-- takes up the bytes left over.
local function pad(n, prefix, sep)
  if n == 0 then return "" end
  local unit = #prefix + 2
  assert(n >= unit, "pad too short")
  return (prefix .. "1" .. sep):rep(n // unit - 1) .. prefix .. ("2"):rep(1 + n % unit) .. sep
end

-- The offsets around the first window's end at which a record is placed.
local AROUND_64 = { 52, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 70 }

-- For each offset o, the case made by at(o).
local function at_offsets(at, offsets)
  local cases = {}
  for _, o in ipairs(offsets or AROUND_64) do cases[#cases + 1] = at(o) end
  return cases
end

-- A leading zero ends a run of records passed over, so a window is read
-- from the record anchor ("00=...") on; the record rec starts o bytes into
-- that window: offsets 44 to 57 put it among the window's last records, 58
-- across its end.
local function anchored(anchor, o, rec, b, prefix)
  return anchor .. b .. pad(o - #anchor - 1, prefix, b) .. rec .. b .. pad(70, prefix, b)
end
local AT_WINDOW_END = { 44, 48, 50, 52, 53, 54, 55, 56, 57, 58 }

local function concat_cases(...)
  local all = {}
  for _, list in ipairs({ ... }) do
    for _, c in ipairs(list) do all[#all + 1] = c end
  end
  return all
end

-- The sweep: count wide calls of the function name from a fixed seed (test/gen.lua).
local function sweep(seed, count, name)
  local g = G.new(seed)
  local cases = {}
  for i = 1, count do cases[i] = g:wide_args(name) end
  return cases
end

-- The suites ---------------------------------------------------------------------

describe("getv", function()
  local P = "1500="  -- padding records whose key shares three bytes with 1501
  local function around(tail, want, sep, key)
    sep = sep or ","
    local b = sepbyte(sep)
    return at_offsets(function(o)
      return { pad(o, P, b) .. tail .. b .. pad(70, P, b), key or 1501, -1, sep, want = want }
    end)
  end

  it("agrees with the model where a window's reading could slip", function()
    check("getv", concat_cases(
      around("1501=7", 7),                                -- the match straddles byte 64
      at_offsets(function(o)  -- the match last in a window that holds several records
        return { anchored("00=0", o, "1501=7", ",", P), 1501, -1, ",", want = 7 }
      end, AT_WINDOW_END),
      at_offsets(function(o)
        return { anchored("00=0", o - 9, "1501=1234567890123456", ",", P), 1501, -1, ",", want = 1234567890123456 }
      end, AT_WINDOW_END),
      at_offsets(function(o)
        return { anchored("00=0", o, "1500=x", ",", P), 1501, -1, ",", want = { error = "lgetv: value expect integer" } }
      end, AT_WINDOW_END),
      around("0000000000001501=7", 7),                    -- 16 digits, a leading zero
      around("00000000000001501=7", 7),                   -- 17 digits
      around("0000000000000001501=7", 7),                 -- 19 digits
      around("01501=7", 7),
      around("1501=9999999999999999", 9999999999999999),  -- a value of 16 digits
      around("1501=99999999999999999", 99999999999999999),
      around("1501=12345678901234567", 12345678901234567),
      around("1501=123456789012345678", 123456789012345678),
      around("1234567890123456=7", 7, ",", 1234567890123456),
      around("12345678901234567=7", 7, ",", 12345678901234567),
      around("123456789012345678=7", 7, ",", 123456789012345678),
      around("1501=99999999", 99999999),                  -- 8 and 9 digits
      around("1501=123456789", 123456789),
      around("1501=9223372036854775807", MAXI),
      around("1501=9223372036854775808", { error = "lgetv: value expect integer" }),
      around("1502=12345678901234567,1501=7", 7),         -- a 17-digit field before the match
      around("12345678901234567=1,1501=7", 7),
      around("1500=x", { error = "lgetv: value expect integer" }),
      around("=5", { error = "lgetv: key expected integer" }),
      around(",1501=7", { error = "lgetv: key expected integer" }),
      around("1500=1=2", { error = "lgetv: value expect integer" }),
      around("1500", { error = "lgetv: key expected integer" }),  -- key text "1500,1500"
      around("1501=7,x", 7),                              -- nothing after the match is read
      around("1501=0x1F", 31),                            -- the match's value by the host's rules
      around("1501=-7", -7),
      around("1501= 7", 7),
      around("1501=7x", { error = "lgetv: value expect integer" }),
      around("1501=", { error = "lgetv: value expect integer" }),
      around("+1501=7", 7),
      around(" 1501=7", 7),
      around("1501.0=7", 7),
      around("1501=7", 7, ""),                            -- the NUL separator
      around("1500=1\0\0001501=7", { error = "lgetv: string formal error" }, ""),
      around("1501=7", 7, " "),
      around("1501=7", 7, ";"),
      at_offsets(function(o)  -- lengths 62 to 66, the match last
        return { pad(o - 6, P, ",") .. "1501=7", 1501, -1, ",", want = 7 }
      end, { 62, 63, 64, 65, 66 }),
      at_offsets(function(o)  -- no match
        return { pad(o, P, ","), 1501, -1, ",", want = -1 }
      end, { 62, 63, 64, 65, 66, 127, 128, 129 }),
      at_offsets(function(o)  -- a malformed last record
        return { pad(o - 6, P, ",") .. "1500=x", 1501, -1, ",", want = { error = "lgetv: value expect integer" } }
      end, { 62, 63, 64, 65, 66 }),
      at_offsets(function(o)  -- keys that share their first bytes
        local rec = "150=1,151=2,1500=3,15=4,"
        return { pad(o, "1502=", ",") .. rec .. pad(70, "1502=", ","), 15, -1, ",", want = 4 }
      end),
      at_offsets(function(o)
        local rec = "15=1,1500=2,1501=3,150=4,"
        return { pad(o, "1502=", ",") .. rec .. pad(70, "1502=", ","), 150, -1, ",", want = 4 }
      end),
      at_offsets(function(o)
        return { pad(o, "15=", ",") .. "51=1,5=2," .. pad(70, "15=", ","), 5, -1, ",", want = 2 }
      end),
      at_offsets(function(o)
        return { pad(o, "1=", ",") .. "0=5," .. pad(70, "1=", ","), 0, -1, ",", want = 5 }
      end),
      at_offsets(function(o)
        return { pad(o, "1=", ",") .. "-5=5," .. pad(70, "1=", ","), -5, -1, ",", want = 5 }
      end)
    ))
  end)

  it("agrees with the model on a sweep of record strings", function()
    check("getv", sweep(101, 800, "getv"))
  end)
end)

describe("getvdk", function()
  local P = "1=1500="
  local function around(tail, want, sep, k1)
    sep = sep or ","
    local b = sepbyte(sep)
    return at_offsets(function(o)
      return { pad(o, P, b) .. tail .. b .. pad(70, P, b), k1 or 1, 1501, -1, sep, want = want }
    end)
  end

  it("agrees with the model where a window's reading could slip", function()
    check("getvdk", concat_cases(
      around("1=1501=7", 7),
      at_offsets(function(o)
        return { anchored("00=0=0", o, "1=1501=7", ",", P), 1, 1501, -1, ",", want = 7 }
      end, AT_WINDOW_END),
      at_offsets(function(o)
        return { anchored("00=0=0", o - 9, "1=1501=1234567890123456", ",", P), 1, 1501, -1, ",", want = 1234567890123456 }
      end, AT_WINDOW_END),
      around("2=1501=6,1501=1=5,1=1501=7", 7),            -- the second key alone, or swapped
      around("1=0000000000001501=7", 7),
      around("1=00000000000001501=7", 7),
      around("0000000000000001=1501=7", 7),
      around("00000000000000001=1501=7", 7),
      around("1=01501=7", 7),
      around("1=1501=9999999999999999", 9999999999999999),
      around("1=1501=99999999999999999", 99999999999999999),
      around("1=1501=12345678901234567", 12345678901234567),
      around("1234567890123456=1501=7", 7, ",", 1234567890123456),
      around("12345678901234567=1501=7", 7, ",", 12345678901234567),
      around("1=1234567890123456=7,1=1501=8", 8),
      around("1=1501=9223372036854775808", { error = "lgetvdk: value expected integer" }),
      around("1=1500=x", { error = "lgetvdk: value expected integer" }),
      around("1=x=1", { error = "lgetvdk: key2 expected integer" }),
      around("1=1500", { error = "lgetvdk: key2 expected integer" }),  -- key-2 text "1500,1"
      around("=1=1", { error = "lgetvdk: key1 expected integer" }),
      around("1=1501=7,x", 7),
      around("1=1501=0x1F", 31),
      around("2=1501=x", { error = "lgetvdk: value expected integer" }),  -- the second key alone, malformed
      around("1=1501=7x", { error = "lgetvdk: value expected integer" }),
      around("1=1501=", { error = "lgetvdk: value expected integer" }),
      around("1=+1501=7", 7),
      around("1=1501=7", 7, ""),
      around("1=1500=1\0", { error = "lgetvdk: key1 formal error" }, ""),
      at_offsets(function(o)
        return { pad(o - 8, P, ",") .. "1=1501=7", 1, 1501, -1, ",", want = 7 }
      end, { 62, 63, 64, 65, 66 }),
      at_offsets(function(o)
        return { pad(o, P, ","), 1, 1501, -1, ",", want = -1 }
      end, { 62, 63, 64, 65, 66, 127, 128, 129 }),
      at_offsets(function(o)
        local rec = "1=150=1,1=151=2,1=1500=3,1=15=4,"
        return { pad(o, "1=1502=", ",") .. rec .. pad(70, "1=1502=", ","), 1, 15, -1, ",", want = 4 }
      end)
    ))
  end)

  it("agrees with the model on a sweep of record strings", function()
    check("getvdk", sweep(102, 600, "getvdk"))
  end)
end)

describe("toarray", function()
  -- Fields "1" and one "11" filling exactly o bytes, each ended by the separator b.
  local function ones(o, b)
    return o % 2 == 1 and "11" .. b .. ("1" .. b):rep((o - 3) // 2) or ("1" .. b):rep(o // 2)
  end
  local function around(tail, want, sep)
    sep = sep or ","
    local b = sepbyte(sep)
    return at_offsets(function(o)
      return { ones(o, b) .. tail .. b .. ones(70, b), true, sep, want = want }
    end)
  end

  it("agrees with the model where a window's reading could slip", function()
    local eights = ("12345678,"):rep(7)  -- 63 bytes
    check("toarray", concat_cases(
      around("9999999999999999"),
      around("99999999999999999"),
      around("999999999999999999"),
      around("9223372036854775807"),
      around("9223372036854775808"),  -- beyond the integers: a float
      around("2.5"),
      around("-0.0"),
      around("3."),
      around("x", { error = "ltoarray: value expected number" }),
      around("", { error = "ltoarray: value expected number" }),
      around("1\0002", { error = "ltoarray: value expected number" }),
      around("5", nil, ""),
      around("5\0\0006", { error = "ltoarray: value expected number" }, ""),
      {
        { ("1,"):rep(31) .. "23", true, ",", n = 3 },
        { ("1,"):rep(32), true, ",", n = 3 },
        { ("1,"):rep(32) .. "2", true, ",", n = 3 },
        { eights .. "1,2", true, ",", n = 3 },
        { eights .. "12345678901234567,2", true, ",", n = 3 },
        { eights .. "x,2", false, ",", n = 3 },
        { eights .. "1\0002,3", false, ",", n = 3 },  -- a NUL byte hides the separators after it
        { "1\0002," .. eights, false, ",", n = 3 },
        { ("1\0"):rep(40), true, "", n = 3 },
        { ("1\0"):rep(40), true, ",", n = 3 },
      }
    ))
  end)

  it("agrees with the model on a sweep of lists", function()
    check("toarray", sweep(103, 300, "toarray"))
  end)
end)

describe("tonummap", function()
  local P = "1500="
  local function around(tail, want, sep)
    sep = sep or ","
    local b = sepbyte(sep)
    return at_offsets(function(o)
      return { pad(o, P, b) .. tail .. b .. pad(70, "1502=", b), sep, want = want }
    end)
  end

  it("agrees with the model where a window's reading could slip", function()
    check("tonummap", concat_cases(
      around("1501=7"),
      around("12345678901234567=1"),
      around("9223372036854775807=1"),
      around("9223372036854775808=1"),  -- a float key out of the integer range
      around("2.9=1"),
      around("1e300=1", { error = "ltonummap: key out of range" }),
      around("1501=2.5"),
      around("1501=99999999999999999"),
      around("1501=9223372036854775808"),  -- beyond the integers: a float
      around("1501=x", { error = "ltonummap: value expected number" }),
      around("1501", { error = "ltonummap: key expected number" }),
      around("1501=7", nil, ""),
      around("1501=7\0", { error = "ltonummap: string formal error" }, "")
    ))
  end)

  it("agrees with the model on a sweep of number maps", function()
    check("tonummap", sweep(104, 300, "tonummap"))
  end)
end)

-- The cases of a rewriter: { str, changes, binc, sep, want = result }.
local function rewrites(list)
  local cases = {}
  for i, c in ipairs(list) do
    cases[i] = { c[1], c[3], c[4], n = 3, changes = changes_of(c[2]), want = c.want }
  end
  return cases
end

describe("modify", function()
  local P = "1500="

  it("agrees with the model where a window's reading could slip", function()
    local cases = {}
    local add = h.appender(cases)
    for _, o in ipairs(AROUND_64) do
      local before, after = pad(o, P, ","), pad(70, P, ",")
      local nul_before, nul_after = pad(o, P, "\0"), pad(70, P, "\0")
      add {
        -- the early finish right after a passed-over run: the tail is copied unread
        { before .. "1501=1,junk=x,=", { { 1501, 2 } }, false, ",", want = before .. "1501=2,junk=x,=" },
        { before .. "1501=1,x", { { 1501, 2 } }, false, ",", want = before .. "1501=2,x" },
        { before .. "1501=12345678901234567," .. after, { { 1501, 1 } }, true, ",",
          want = before .. "1501=12345678901234568," .. after },
        { before .. "1501=1," .. after, { { 1501, false } }, false, ",", want = before .. after },
        { before .. "1501=9999999999999999," .. after, { { 1501, 1 } }, true, ",",
          want = before .. "1501=10000000000000000," .. after },
        { before .. "1501=0000000000000009," .. after, { { 1501, 1 } }, true, ",",
          want = before .. "1501=10," .. after },
        { before .. "1501=9223372036854775807," .. after, { { 1501, 1 } }, true, ",",
          want = before .. "1501=" .. MINI .. "," .. after },
        { before .. "1501=-5," .. after, { { 1501, MINI } }, true, ",",
          want = before .. "1501=" .. MAXI - 4 .. "," .. after },
        { before .. "01501=1," .. after, { { 1501, 2 } }, false, ",", want = before .. "1501=2," .. after },
        { before .. "00000000000001501=1," .. after, { { 1501, 2 } }, false, ",",
          want = before .. "1501=2," .. after },
        { before .. "150=1,15=2,151=3," .. after, { { 15, 9 } }, false, ",",
          want = before .. "150=1,15=9,151=3," .. after },
        { before .. "15=1,1501=2,150=3," .. after, { { 150, 9 } }, false, ",",
          want = before .. "15=1,1501=2,150=9," .. after },
        -- the record stopped at by the one key text: its value read in place, or by the host's rules
        { before .. "1501=0x1F," .. after, { { 1501, 1 } }, true, ",", want = before .. "1501=32," .. after },
        { before .. "1501= 7," .. after, { { 1501, 1 } }, true, ",", want = before .. "1501=8," .. after },
        { before .. "1501=7x," .. after, { { 1501, 1 } }, true, "," },
        { before .. "1501=," .. after, { { 1501, 1 } }, false, "," },
        { before .. "1501=1," .. after, { { -5, 1 }, { 1501, 2 } }, false, ",",
          want = before .. "1501=2," .. after:sub(1, -2) .. ",-5=1" },
        { before .. "1501=1,1502=2," .. after, { { 1501, 5 }, { 1502, 6 } }, false, ",",
          want = before .. "1501=5,1502=6," .. after },
        -- a tail that ends with the separator, then an appended record
        { before .. after, { { 1501, 3 } }, false, ",", want = before .. after:sub(1, -2) .. ",1501=3" },
        { nul_before .. nul_after, { { 1501, 3 } }, false, "", want = nul_before .. nul_after:sub(1, -2) .. "\0001501=3" },
        { nul_before .. "1501=4\0" .. nul_after, { { 1501, 5 } }, false, "",
          want = nul_before .. "1501=5\0" .. nul_after },
        -- errors, whether or not the table names the record
        { before .. "1500=x," .. after, { { 1501, 3 } }, false, "," },
        { before .. "1500=1=2," .. after, { { 1500, 3 }, { 1501, 4 } }, false, "," },
        { before .. "=1," .. after, { { 1501, 3 } }, false, "," },
        { before .. "1501=1,1500=x," .. after, { { 1501, 3 }, { 7, 1 } }, false, "," },
        -- more keys than are looked for by text
        { before .. "1501=1," .. after, { { 1, 1 }, { 2, 2 }, { 3, 3 }, { 4, 4 }, { 5, 5 }, { 6, 6 },
          { 7, 7 }, { 8, 8 }, { 9, 9 }, { 10, 10 }, { 11, 11 }, { 12, 12 }, { 13, 13 }, { 14, 14 },
          { 15, 15 }, { 16, 16 }, { 1501, 17 } }, true, "," },
      }
    end
    for _, o in ipairs(AT_WINDOW_END) do
      add {
        { anchored("00=5", o, "1501=7", ",", P), { { 1501, 1 } }, true, ",",
          want = anchored("00=5", o, "1501=8", ",", P) },
        { anchored("00=5", o - 9, "1501=1234567890123456", ",", P), { { 1501, 1 } }, true, ",",
          want = anchored("00=5", o - 9, "1501=1234567890123457", ",", P) },
        { anchored("00=5", o, "1501=7", ",", P), { { 1501, false } }, true, "," },
        { anchored("00=5", o, "1501=7", "\0", P), { { 1501, 2 }, { 9, 9 } }, false, "" },
      }
    end
    for _, len in ipairs { 62, 63, 64, 65, 66, 127, 128, 129 } do
      add {
        { pad(len - 6, P, ",") .. "1501=1", { { 1501, 2 } }, false, ",", want = pad(len - 6, P, ",") .. "1501=2" },
        { pad(len, P, ","), { { 1501, 2 } }, false, ",", want = pad(len, P, ","):sub(1, -2) .. ",1501=2" },
        { pad(len - 6, P, ",") .. "1500=x", { { 1501, 2 } }, false, "," },
      }
    end
    check("modify", rewrites(cases))
  end)

  it("agrees with the model on a sweep of record strings", function()
    check("modify", sweep(105, 800, "modify"))
  end)
end)

describe("moddk", function()
  local P = "1=1500="

  it("agrees with the model where a window's reading could slip", function()
    local cases = {}
    local add = h.appender(cases)
    for _, o in ipairs(AROUND_64) do
      local before, after = pad(o, P, ","), pad(70, P, ",")
      local nul_before, nul_after = pad(o, P, "\0"), pad(70, P, "\0")
      add {
        { before .. "1=1501=1,junk=x,=", { { 1, 1501, 2 } }, false, ",", want = before .. "1=1501=2,junk=x,=" },
        { before .. "1=1501=1,x", { { 1, 1501, 2 } }, false, ",", want = before .. "1=1501=2,x" },
        { before .. "12345678901234567=1501=1," .. after, { { 12345678901234567, 1501, 2 } }, false, ",",
          want = before .. "12345678901234567=1501=2," .. after },
        { before .. "2=1501=1,1=1501=1," .. after, { { 1, 1501, false } }, false, ",",
          want = before .. "2=1501=1," .. after },
        { before .. "1=1501=9999999999999999," .. after, { { 1, 1501, 1 } }, true, ",",
          want = before .. "1=1501=10000000000000000," .. after },
        { before .. "1=1501=9223372036854775807," .. after, { { 1, 1501, 1 } }, true, ",",
          want = before .. "1=1501=" .. MINI .. "," .. after },
        { before .. "1=01501=1," .. after, { { 1, 1501, 2 } }, false, ",", want = before .. "1=1501=2," .. after },
        { before .. "01=1501=1," .. after, { { 1, 1501, 2 } }, false, ",", want = before .. "1=1501=2," .. after },
        { before .. "1=150=1,1=15=2," .. after, { { 1, 15, 9 } }, false, ",",
          want = before .. "1=150=1,1=15=9," .. after },
        { before .. "2=1501=1,1=1501=0x1F," .. after, { { 1, 1501, 1 } }, true, ",",
          want = before .. "2=1501=1,1=1501=32," .. after },
        { before .. "2=1501=x,1=1501=1," .. after, { { 1, 1501, 1 } }, true, "," },
        { before .. "1=1501=5x," .. after, { { 1, 1501, 1 } }, true, "," },
        { before .. after, { { 1, 1501, 3 } }, false, ",", want = before .. after:sub(1, -2) .. ",1=1501=3" },
        { nul_before .. nul_after, { { 1, 1501, 3 } }, false, "", want = nul_before .. nul_after:sub(1, -2) .. "\0001=1501=3" },
        { before .. after, { { 1, 1501, 3 }, { 2, 5 } }, false, ",", want = before .. after:sub(1, -2) .. ",1=1501=3" },
        { before .. "1=1500=x," .. after, { { 1, 1501, 3 } }, false, "," },
        { before .. "1=x=1," .. after, { { 1, 1501, 3 } }, false, "," },
        { before .. "1=1500," .. after, { { 1, 1501, 3 } }, false, "," },
      }
    end
    for _, o in ipairs(AT_WINDOW_END) do
      add {
        { anchored("00=0=5", o, "1=1501=7", ",", P), { { 1, 1501, 1 } }, true, ",",
          want = anchored("00=0=5", o, "1=1501=8", ",", P) },
        { anchored("00=0=5", o, "1=1501=7", ",", P), { { 1, 1501, false }, { 2, 2, 2 } }, true, "," },
      }
    end
    for _, len in ipairs { 62, 63, 64, 65, 66, 127, 128, 129 } do
      add {
        { pad(len - 8, P, ",") .. "1=1501=1", { { 1, 1501, 2 } }, false, ",", want = pad(len - 8, P, ",") .. "1=1501=2" },
        { pad(len - 8, P, ",") .. "1=1500=x", { { 1, 1501, 2 } }, false, "," },
      }
    end
    check("moddk", rewrites(cases))
  end)

  it("agrees with the model on a sweep of record strings", function()
    check("moddk", sweep(106, 600, "moddk"))
  end)
end)
