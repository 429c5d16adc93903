-- bench/memory.lua: peak memory of the large rewrite against its output.
--
--   lua5.3 bench/memory.lua [--so PATH]
--
-- Runs each case once in a fresh process under `/usr/bin/time -v` (Debian's
-- `time` package) and reads its "Maximum resident set size":
--   base    only builds the input (1,000,000 records (1000+i)=((7*i)%100), ",")
--   strh    builds it, then strh.modify(s, {[1001]=55}, false, ",") once
--   strh-last  the same with the change at the last record, {[1001000]=55}:
--           the whole input is written before the change, in heap blocks
--   splice  builds it, then the same change spliced in Lua: sub(s,1,0) .. "1001=55" .. sub(s,e)
--   copy    builds it, then s:sub(1, -2) once (one fresh copy: the floor)
-- The input is built with little garbage (string.format of 100 records at a
-- time, chunks of 20,000 records joined by one multi-operand concatenation,
-- then a full GC), so that malloc keeps little freed memory that a later
-- allocation could reuse unseen.
-- Each child also resets its high-water mark right before the operation
-- (/proc/self/clear_refs, "5") when the kernel allows it, and reports the
-- peak RSS reached during the operation above the RSS just before it; with
-- that reset, /usr/bin/time's figure is the peak since the reset as well.
--
-- "rewrite peak / output" is (peak during the call - RSS before it) / output
-- bytes: the memory the call needs, its own result included.
--
-- Then, in this process, the Lua memory (collectgarbage "count", collector
-- stopped) that the readers allocate for their tables: strings of mostly
-- separators, which raise at their first field, against well-formed ones;
-- and what a rewrite allocates, with its change at the first record and at
-- the last.

local script_dir = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
local N = 1000000
local TIME = "/usr/bin/time"

local function status()
  local r = {}
  local f = io.open("/proc/self/status")
  if f then
    for l in f:lines() do
      local k, v = l:match("^(Vm%a+):%s*(%d+) kB")
      if k then r[k] = tonumber(v) end
    end
    f:close()
  end
  return r
end

local function build_input()
  -- 100 records per string.format, 200 of those per chunk string, a full GC
  -- after each chunk: little garbage, so little freed memory kept by malloc
  local CH, G = 20000, 100
  local fmt = string.rep("%d=%d", G, ",")
  local args, chunks = {}, {}
  for c = 0, N // CH - 1 do
    local t = {}
    for g = 0, CH // G - 1 do
      for j = 1, G do
        local i = c * CH + g * G + j
        args[2 * j - 1], args[2 * j] = 1000 + i, (7 * i) % 100
      end
      t[g + 1] = string.format(fmt, table.unpack(args, 1, 2 * G))
    end
    chunks[c + 1] = table.concat(t, ",")
    collectgarbage("collect")
  end
  -- one concatenation of all chunks: the result is allocated once, at its size
  local names = {}
  for c = 1, #chunks do names[c] = "c[" .. c .. "]" end
  local join = assert(load("local c = ...; return " .. table.concat(names, " .. ',' .. ")))
  local s = join(chunks)
  chunks = nil -- luacheck: ignore 311 (released before the collection)
  collectgarbage("collect")
  collectgarbage("collect")
  return s
end

local function child(mode)
  local strh
  local so
  for i = 1, #arg do if arg[i] == "--so" then so = arg[i + 1] end end
  if mode == "strh" or mode == "strh-last" then
    if so then
      strh = assert(package.loadlib(so, "luaopen_strh"))()
    else
      -- as the Makefile: Lua 5.3 in ./strh.so, other versions in build/<version>/
      local ver = _VERSION:match("%d+%.%d+")
      local dir = ver == "5.3" and "/.." or ("/../build/" .. ver)
      package.cpath = script_dir .. dir .. "/?.so;" .. package.cpath
      strh = require "strh"
    end
  end
  local s = build_input()
  local before = status()
  local reset = false
  local f = io.open("/proc/self/clear_refs", "w")
  if f then
    reset = f:write("5") and f:close() and true or false
  end
  local mid = status()
  local out
  if mode == "strh" then
    out = strh.modify(s, { [1001] = 55 }, false, ",")
  elseif mode == "strh-last" then
    out = strh.modify(s, { [1000 + N] = 55 }, false, ",")
  elseif mode == "splice" then
    local e = s:find(",", 1, true)
    out = s:sub(1, 0) .. "1001=55" .. s:sub(e)
  elseif mode == "copy" then
    out = s:sub(1, -2)
  end
  local after = status()
  io.write(string.format("RESULT input=%d output=%d rss_before=%d hwm_reset=%s rss_mid=%d hwm_after=%d rss_after=%d head=%s\n",
    #s, out and #out or 0, before.VmRSS or -1, tostring(reset), mid.VmRSS or -1,
    after.VmHWM or -1, after.VmRSS or -1, out and out:sub(1, 12) or ""))
  io.flush()
end

local function parent()
  local f = io.open(TIME, "r")
  if not f then
    print("bench/memory.lua: " .. TIME .. " is missing: install Debian's `time` package"
      .. " (apt-get install time)")
    os.exit(1)
  end
  f:close()
  local lua = arg[-1] or "lua5.3"
  local extra = ""
  for i = 1, #arg do if arg[i] == "--so" then extra = " --so '" .. arg[i + 1] .. "'" end end
  local modes = { "base", "strh", "strh-last", "splice", "copy" }
  local res = {}
  for _, m in ipairs(modes) do
    local cmd = string.format("%s -v %s %s/memory.lua --child %s%s 2>&1", TIME, lua, script_dir, m, extra)
    local p = assert(io.popen(cmd))
    local text = p:read("a")
    p:close()
    local r = { text = text }
    r.maxrss = tonumber(text:match("Maximum resident set size %(kbytes%):%s*(%d+)"))
    local line = text:match("RESULT ([^\n]*)")
    if not line or not r.maxrss then
      io.stderr:write("bench/memory.lua: child ", m, " failed:\n", text, "\n")
      os.exit(1)
    end
    for k, v in line:gmatch("([%w_]+)=(%S*)") do r[k] = tonumber(v) or v end
    res[m] = r
  end
  assert(res.strh.output == res.splice.output and res.strh.head == res.splice.head,
    "bench/memory.lua: strh and splice outputs differ in size or head")

  local base = res.base
  print(string.format("large rewrite, memory (%s): input %d bytes, output %d bytes;"
    .. " high-water mark reset before the call: %s", _VERSION, base.input, res.strh.output,
    tostring(base.hwm_reset)))
  print(string.format("%-9s %12s %12s %10s | %14s %10s", "case", "max RSS kB", "- base kB",
    "/ output", "call peak kB", "/ output"))
  print(string.rep("-", 76))
  for _, m in ipairs(modes) do
    local r = res[m]
    local outkb = (r.output or 0) / 1024
    local d = r.maxrss - base.maxrss
    local peak = r.hwm_after - r.rss_mid
    print(string.format("%-9s %12d %12s %10s | %14s %10s", m, r.maxrss,
      m == "base" and "-" or tostring(d),
      (m == "base" or outkb == 0) and "-" or string.format("%.2f", d / outkb),
      m == "base" and "-" or tostring(peak),
      (m == "base" or outkb == 0) and "-" or string.format("%.2f", peak / outkb)))
  end
  local r = res.strh
  local ratio = (r.hwm_after - r.rss_mid) / (r.output / 1024)
  print()
  print(string.format("target: peak memory of a rewrite at most about 3x its output: %s"
    .. " (strh call peak %.2fx output; by /usr/bin/time against base: %.2fx)",
    ratio <= 3 and "PASS" or "FAIL", ratio, (r.maxrss - base.maxrss) / (r.output / 1024)))
end

-- The Lua memory in KiB that one call f(...) allocates, the collector stopped.
local function allocated(f, ...)
  collectgarbage("collect")
  collectgarbage("stop")
  local before = collectgarbage("count")
  local ok = pcall(f, ...)
  local kib = collectgarbage("count") - before
  collectgarbage("restart")
  return kib, ok
end

local function presize()
  local ver = _VERSION:match("%d+%.%d+")
  local dir = ver == "5.3" and "/.." or ("/../build/" .. ver)
  package.cpath = script_dir .. dir .. "/?.so;" .. package.cpath
  local so
  for i = 1, #arg do if arg[i] == "--so" then so = arg[i + 1] end end
  local strh = so and assert(package.loadlib(so, "luaopen_strh"))() or require "strh"
  local seps = (","):rep(262144)
  local records = {}
  for i = 1, 65536 do records[i] = i .. "=" .. i end
  local map, list = table.concat(records, ","), seps:gsub(",", "1,")
  local cases = {
    { "tonummap, 262144 separators then 1=2", strh.tonummap, seps .. "1=2", "," },
    { "toarray (numbers), 262144 separators then 1", strh.toarray, seps .. "1", true, "," },
    { "tonummap, 65536 records", strh.tonummap, map, "," },
    { "toarray (numbers), 262144 fields", strh.toarray, list, true, "," },
  }
  print()
  print(string.format("table pre-sizing, Lua memory allocated by one call (%s)", _VERSION))
  print(string.format("%-46s %12s %8s", "case", "KiB", "raised"))
  print(string.rep("-", 68))
  for _, c in ipairs(cases) do
    local kib, ok = allocated(table.unpack(c, 2))
    print(string.format("%-46s %12.1f %8s", c[1], kib, ok and "no" or "yes"))
  end
  -- A rewrite's own blocks: Lua counts what it allocates, touched or not,
  -- and collects the sooner for it.
  local kv = {}
  for i = 1, 10000 do kv[i] = (1000 + i) .. "=" .. (7 * i) % 100 end
  kv = table.concat(kv, ",")
  print()
  print(string.format("rewrite, Lua memory allocated by one call on 10000 records, %d bytes (%s)", #kv, _VERSION))
  print(string.format("%-46s %12s %8s", "case", "KiB", "/ output"))
  print(string.rep("-", 68))
  local appended = {}
  for j = 1, 10 do appended[20000 + j] = j end
  for _, c in ipairs({ { "modify, change at the first record", { [1001] = 55 } },
                       { "modify, change at the last record", { [11000] = 55 } },
                       { "modify, 10 records appended", appended } }) do
    local out
    local kib = allocated(function() out = strh.modify(kv, c[2], false, ",") end)
    print(string.format("%-46s %12.1f %8.2f", c[1], kib, kib / (#out / 1024)))
  end
end

if arg[1] == "--child" then child(arg[2]) else parent(); presize() end
