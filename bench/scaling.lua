-- bench/scaling.lua: does every function take time linear in its input,
-- whatever the separator?
--
--   lua5.3 bench/scaling.lua [--n N] [--so PATH]
--
-- For each function, each separator and each shape of input, the time of
-- one call on a string of n fields and on one of 8n fields, and their
-- ratio: linear time gives about 8, quadratic time about 64.  A cell
-- passes at 10 or below; --n N sets n (1000: the largest result table, 8n
-- fields of 16 bytes or less, stays within a 1 MiB level-2 cache).  Each
-- time is the fastest of seven batches.  A batch starts after a full
-- collection and runs with the collector stopped: a collection cycle during
-- a batch traverses the result still being built, so its cost grows with
-- the size of the result times the number of cycles, which depends on the
-- heap of the program around the call, not on the call.  With the collector
-- stopped, a batch's garbage takes memory that glibc's malloc gives back to
-- the kernel at the next collection, so that the next batch pays a page
-- fault for every fresh page: make bench-scaling sets GLIBC_TUNABLES so
-- that malloc keeps what is freed, and the calls reuse it.
--
-- Shapes:
--   records   well-formed text for the function (numbers written without the
--             separator byte, so that it separates and nothing else)
--   seps      the separator byte alone, repeated, then one record
--   mixed     a digit, the separator and another digit, repeated: the
--             separator stands where a numeral could go on

local script_dir = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
do
  local ver = _VERSION:match("%d+%.%d+")
  local dir = ver == "5.3" and "/.." or ("/../build/" .. ver)
  package.cpath = script_dir .. dir .. "/?.so;" .. package.cpath
end

local opt = { n = 1000 }
for i = 1, #arg do
  if arg[i] == "--n" then opt.n = tonumber(arg[i + 1]) end
  if arg[i] == "--so" then opt.so = arg[i + 1] end
end
local strh = opt.so and assert(package.loadlib(opt.so, "luaopen_strh"))() or require "strh"

-- The floor of a reader that returns a table (bench/push.cpp, built by make
-- bench-scaling): the host's own cost of a table of the same entries, made at
-- its final size by a C loop.  Where a cell's ratio is above the limit, the
-- floor's ratio on the same two results shows what the host itself charges.
local push
do
  local ver = _VERSION:match("%d+%.%d+")
  local open = package.loadlib(script_dir .. "/../build/bench/" .. ver .. "/push.so", "luaopen_push")
  if open then push = open() end
end

local SEPARATORS = { ",", "0", "1", "9", "-", ".", "=", "\0", "\255" }
local LIMIT = 10

-- The number i written in the decimal digits other than sep (base 9 when
-- sep is a digit), never empty.
local function number(i, sep)
  local digits = {}
  for d = 0, 9 do
    local c = tostring(d)
    if c ~= sep then digits[#digits + 1] = c end
  end
  local base, out = #digits, {}
  repeat
    out[#out + 1] = digits[i % base + 1]
    i = i // base
  until i == 0
  return string.reverse(table.concat(out))
end

-- n well-formed fields of the given depth (0: a list, 1: k=v, 2: k1=k2=v).
local function records(n, depth, sep)
  local t = {}
  for i = 1, n do
    local v = number(i % 97 + 1, sep)
    if depth == 0 then
      t[i] = v
    elseif depth == 1 then
      t[i] = number(i + 1000, sep) .. "=" .. v
    else
      t[i] = number(i % 7 + 1, sep) .. "=" .. number(i + 1000, sep) .. "=" .. v
    end
  end
  return table.concat(t, sep)
end

local SHAPES = {
  { "records", function(n, depth, sep) return records(n, depth, sep) end },
  { "seps", function(n, depth, sep) return sep:rep(4 * n) .. records(1, depth, sep) end },
  { "mixed", function(n, _, sep) return ("1" .. sep .. "0"):rep(2 * n) end },
}

-- The functions, the depth of text each reads, and one call on s.
local ABSENT = 987654321
local FUNCTIONS = {
  { "getv", 1, function(s, sep) return strh.getv(s, ABSENT, 0, sep) end },
  { "getvdk", 2, function(s, sep) return strh.getvdk(s, 1, ABSENT, 0, sep) end },
  { "value", 0, function(s, sep) return strh.value(s, 1 << 40, sep) end },
  { "toarray", 0, function(s, sep) return strh.toarray(s, true, sep) end,
    function(t) return function() return push.ints(#t) end end },
  { "toarray-str", 0, function(s, sep) return strh.toarray(s, false, sep) end,
    function(_, s, sep)
      local bounds = push.fields(s, sep)
      return function() return push.push(s, bounds) end
    end },
  { "tonummap", 1, function(s, sep) return strh.tonummap(s, sep) end,
    function(t)
      local n = 0
      for _ in pairs(t) do n = n + 1 end
      return function() return push.intmap(n, 0) end
    end },
  { "modify", 1, function(s, sep) return strh.modify(s, { [ABSENT] = 1 }, false, sep) end },
  { "moddk", 2, function(s, sep) return strh.moddk(s, { [1] = { [ABSENT] = 1 } }, false, sep) end },
}

-- Seconds per call of f(s, sep) in one batch of runs calls, after a full
-- collection and with the collector stopped.
local function batch(f, s, sep, runs)
  collectgarbage("collect")
  collectgarbage("stop")
  local t0 = os.clock()
  for _ = 1, runs do pcall(f, s, sep) end
  local t = (os.clock() - t0) / runs
  collectgarbage("restart")
  return t
end

-- The number of calls of f(s, sep) that take at least 5 ms.
local function calls(f, s, sep)
  local runs = 1
  while batch(f, s, sep, runs) * runs < 0.005 do runs = runs * 2 end
  return runs
end

-- Seconds per call of f on small and on large: the fastest of seven batches
-- each, the batches of the two interleaved, so that a load elsewhere on the
-- machine slows both alike or neither.
local function times(f, small, large, sep)
  local r1, r8 = calls(f, small, sep), calls(f, large, sep)
  local t1, t8 = math.huge, math.huge
  for _ = 1, 7 do
    t1 = math.min(t1, batch(f, small, sep, r1))
    t8 = math.min(t8, batch(f, large, sep, r8))
  end
  return t1, t8
end

local function show(sep)
  if sep:match("^%g$") then return "'" .. sep .. "'" end
  return string.format("\\%d", sep:byte())
end

print(string.format("strh scaling (%s): time of one call on 8n fields / on n fields, n = %d;"
  .. " linear is about 8, a cell passes at %d or below", _VERSION, opt.n, LIMIT))
print("malloc: GLIBC_TUNABLES=" .. (os.getenv("GLIBC_TUNABLES") or "(unset: freed memory goes back to the kernel)"))
print("floor: the same ratio for the host's own cost of the same result (bench/push.cpp), where a cell is above it")
print(string.format("%-12s %-6s %-8s %12s %12s %7s %7s", "function", "sep", "shape", "n: us", "8n: us", "ratio", "floor"))
print(string.rep("-", 70))
local worst, worst_cell, failed, floored, worst_vs_floor = 0, "", 0, 0, 0

-- The floor's ratio for the results of fn on small and large, or nil when
-- fn has no floor or raises on either.
local function floor_ratio(fn, small, large, sep)
  if not (fn[4] and push) then return nil end
  local ok1, r1 = pcall(fn[3], small, sep)
  local ok8, r8 = pcall(fn[3], large, sep)
  if not (ok1 and ok8) then return nil end
  local f1, f8 = fn[4](r1, small, sep), fn[4](r8, large, sep)
  local t1, t8 = times(function() return f1() end, small, small, sep), times(function() return f8() end, large, large, sep)
  return t8 / t1
end
for _, fn in ipairs(FUNCTIONS) do
  for _, sep in ipairs(SEPARATORS) do
    for _, shape in ipairs(SHAPES) do
      local small = shape[2](opt.n, fn[2], sep)
      local large = shape[2](8 * opt.n, fn[2], sep)
      local t1, t8 = times(fn[3], small, large, sep)
      local ratio = t8 / t1
      if ratio > worst then worst, worst_cell = ratio, fn[1] .. " " .. show(sep) .. " " .. shape[1] end
      local floor = ratio > LIMIT and floor_ratio(fn, small, large, sep) or nil
      local mark = ""
      if ratio > LIMIT then
        if floor and floor > LIMIT then
          floored = floored + 1
          worst_vs_floor = math.max(worst_vs_floor, ratio / floor)
          mark = "  above the limit, as the floor is"
        else
          failed = failed + 1
          mark = "  FAIL"
        end
      end
      print(string.format("%-12s %-6s %-8s %12.2f %12.2f %7.2f %7s%s", fn[1], show(sep), shape[1],
        t1 * 1e6, t8 * 1e6, ratio, floor and string.format("%.2f", floor) or "", mark))
    end
  end
end
print()
print(string.format("scaling: %s, worst ratio %.2f (%s), %d cell(s) above %d where the floor is not;"
  .. " %d above it as their floor is, at most %.2f times the floor's ratio",
  failed == 0 and "PASS" or "FAIL", worst, worst_cell, failed, LIMIT, floored, worst_vs_floor))
