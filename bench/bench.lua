-- bench/bench.lua: strh against what a Lua programmer would write instead.
--
--   lua5.3 bench/bench.lua [--quick] [--only PATTERN] [--batches N] [--ms T] [--cpu N] [--so PATH]
--                          [--results F] [--chart F]
--
--   --quick     a short run (a few seconds); the full run takes a few minutes
--   --only P    only the workloads whose name contains P (or matches it as a Lua pattern)
--   --batches N batches per column (odd; default 15, quick 3)
--   --ms T      target length of one batch in ms (default 25, quick 1.5)
--   --cpu N     pin the process to CPU N (taskset) before measuring
--   --so PATH   load the module from PATH instead of ./strh.so
--   --results F write the tables, with a header naming the machine, to F (make bench: bench/RESULTS.md)
--   --chart F   the chart's run instead (make bench-chart): getv-mid, modify-last, toarray-num and
--               tonummap at n = 10 to 100,000, strh's ns and its reference column's written to F,
--               which bench/chart.gp draws as bench/results.svg
--
-- One process. For each workload and size: ns per call of strh and of each
-- alternative, and the ratio alternative/strh (above 1: strh is faster).
-- Each figure is the median of several batches; the batches of the columns
-- are interleaved (batch 1 of every column, then batch 2, ...), with the
-- starting column rotated from one round to the next. Before anything is
-- timed, every column's answer is compared once with strh's.
--
-- Columns:
--   strh        the module
--   lua-find    plain string.find (init, plain=true) of the key's text, sub for the value
--   lua-gmatch  gmatch over the records (tonumber on each) until the match / over all
--   lua-table   decode with gmatch into a table, change it, encode with table.concat
--   lua-splice  find each changed record (plain find), splice with sub and ..,
--               new records appended with one table.concat
--   cjson       the same data as JSON text, decoded (changed, encoded) with lua-cjson
--   scan        limit: s:find("\1", 1, true) on the same string (memchr speed)
--   copy        limit: s:sub(1, -2) on the same string (one fresh copy)
--   push        floor of toarray without conversion: bench/push.cpp, a C loop that
--               only pushes each field (lua_pushlstring, lua_rawseti into a table
--               of its final size) from bounds found before timing; built by
--               make bench, left out when build/bench/<version>/push.so is missing
--   floor       floor of toarray with numbers and of tonummap: push.ints and
--               push.intmap, C loops that make the same number of integer entries
--               (array part; the part tonummap chooses) in a table of its final size;
--               of getv and getvdk: push.find and push.finddk, lookups at the CPU's
--               best level that check nothing (the arguments read as the reader reads
--               them, the key text formatted, the "=" after its last byte found by two
--               byte masks a window and compared back to the separator, the value's
--               digits read)
--   run         floor of getv and getvdk made of the module's own passing-over run:
--               push.runfind and push.runfinddk, push.find's and push.finddk's
--               lookups with the record found by that run at the CPU's best level
--               (run once, which checks the string up to the record as the readers
--               do, and compiled into the floor's function as the module compiles
--               it into the reader's) in place of their masks; the rest of the reader (its
--               argument-count check, the record reader behind the run) left out
--   args        floor of a reader's fixed cost: push.args, a C function that reads
--               the same arguments as the reader, as it reads them (lua_gettop, then
--               lua_tolstring, lua_tointegerx or lua_toboolean, lua_tolstring) and
--               returns 0 (ratio below 1: args/strh)
--   empty       floor of a reader: push.empty, a C function that does nothing,
--               called with the reader's arguments (ratio below 1: empty/strh)
--   portable, sse2, avx2, avx512
--               strh with its windows read at that level (the levels up to the
--               one this CPU allows); the ratio is the workload's reference
--               column (ref, named in the level header) over that level's ns.
--               Each level has its own functions, which luaopen_strh picks by
--               STRH_SIMD: each level's columns use the module loaded again
--               with the variable set to it (push.setenv; make levels lists them).
--   masks LEVEL getv-10MB only, given on the line after the throughput row:
--               push.masks, the byte masks (and the prefix parity, at the levels
--               that check by it) that getv's passing-over run forms at that
--               level, and nothing else: the run's floor there

local script_dir = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
-- the Makefile builds Lua 5.3 into ./strh.so and other versions into build/<version>/
do
  local ver = _VERSION:match("%d+%.%d+")
  local dir = ver == "5.3" and "/.." or ("/../build/" .. ver)
  package.cpath = script_dir .. dir .. "/?.so;" .. package.cpath
end

-- --so PATH: measure that build of the module instead of the repository's strh.so
local SO_PATH
for i = 1, #(arg or {}) do if arg[i] == "--so" then SO_PATH = arg[i + 1] end end
local RESULTS_PATH, CHART_PATH
local strh
if SO_PATH then
  strh = assert(package.loadlib(SO_PATH, "luaopen_strh"), "bench: cannot load " .. SO_PATH)()
else
  strh = require "strh"
end
local cjson = require "cjson"

-- the floor column's C helper, when make bench has built it
local push
do
  local ver = _VERSION:match("%d+%.%d+")
  local open = package.loadlib(script_dir .. "/../build/bench/" .. ver .. "/push.so", "luaopen_push")
  if open then push = open() end
end

-- The vector levels of this CPU, lowest first, as the module's own detection
-- finds them (make levels), and the one the module was loaded at: the one
-- STRH_SIMD names among them, else the best.
local CPU_LEVELS, LOADED_LEVEL = {}, nil
do
  local p = io.popen(script_dir .. "/../build/levels/levels 2>/dev/null")
  for name in (p and p:read("a") or ""):gmatch("%S+") do
    CPU_LEVELS[#CPU_LEVELS + 1] = name
    if LOADED_LEVEL ~= os.getenv("STRH_SIMD") then LOADED_LEVEL = name end
  end
  if p then p:close() end
  LOADED_LEVEL = LOADED_LEVEL or "?"
end

-- The module at each level up to the one it was loaded at: each level has its
-- own functions, which luaopen_strh picks by STRH_SIMD, so the module is
-- loaded once more for each with the variable set (push.setenv), and the
-- variable put back.  Without push, only the module as loaded.
local LEVELS = {}
do
  local path = SO_PATH or package.searchpath("strh", package.cpath)
  local open = assert(package.loadlib(path, "luaopen_strh"), "bench: cannot load " .. path)
  local saved = os.getenv("STRH_SIMD")
  for _, name in ipairs(push and CPU_LEVELS or {}) do
    push.setenv("STRH_SIMD", name)
    LEVELS[#LEVELS + 1] = { name = name, mod = open() }
    if name == LOADED_LEVEL then break end
  end
  if push then push.setenv("STRH_SIMD", saved) end
  if #LEVELS == 0 then LEVELS[1] = { name = LOADED_LEVEL, mod = strh } end
end

local clock = os.clock
local find, sub, byte, gmatch, format, rep =
  string.find, string.sub, string.byte, string.gmatch, string.format, string.rep
local concat, sort, unpack = table.concat, table.sort, table.unpack
local tonumber, tostring, type, pairs = tonumber, tostring, type, pairs
local floor, max, min = math.floor, math.max, math.min
local decode, encode = cjson.decode, cjson.encode

---------------------------------------------------------------------------
-- Options
---------------------------------------------------------------------------
local opt = { quick = false, only = nil, batches = nil, ms = nil, cpu = nil }
do
  local i = 1
  while arg and arg[i] do
    local a = arg[i]
    if a == "--quick" then opt.quick = true
    elseif a == "--only" then i = i + 1; opt.only = arg[i]
    elseif a == "--batches" then i = i + 1; opt.batches = tonumber(arg[i])
    elseif a == "--ms" then i = i + 1; opt.ms = tonumber(arg[i])
    elseif a == "--cpu" then i = i + 1; opt.cpu = tonumber(arg[i])
    elseif a == "--so" then i = i + 1
    elseif a == "--results" then i = i + 1; RESULTS_PATH = arg[i]
    elseif a == "--chart" then i = i + 1; CHART_PATH = arg[i]
    elseif a == "-h" or a == "--help" then
      print("usage: lua5.3 bench/bench.lua [--quick] [--only LUAPATTERN] [--batches N] [--ms T] [--cpu N] [--so PATH]")
      os.exit(0)
    else
      io.stderr:write("bench: unknown argument ", a, "\n"); os.exit(2)
    end
    i = i + 1
  end
end

-- Every line printed, for --results.
local LINES = {}
local print_line = print
local function print(line)
  line = line or ""
  LINES[#LINES + 1] = line
  print_line(line)
end

local BATCHES = opt.batches or (opt.quick and 3 or 15)      -- odd, for a clean median
local BATCH_S = (opt.ms or (opt.quick and 1.5 or 25)) / 1000 -- target time of one batch
local CAL_S = max(BATCH_S / 8, 0.0002)                      -- calibration run length
local CAP_READ = 2000000      -- at most this many calls per batch (readers)
local CAP_WRITE = opt.quick and 4000 or 20000   -- rewriters: one prebuilt table per call
local SIZES = { 10, 100, 1000, 10000 }
-- The chart's workloads and sizes (--chart).
local CHART_WORKLOADS = { ["getv-mid"] = true, ["modify-last"] = true, ["toarray-num"] = true, tonummap = true }
local CHART_SIZES = { 10, 100, 1000, 10000, 100000 }
local LARGE = 1000000

if opt.cpu then
  local f = io.open("/proc/self/stat")
  local pid = f and f:read("n")
  if f then f:close() end
  if pid then os.execute(format("taskset -pc %d %d >/dev/null 2>&1", opt.cpu, pid)) end
end

---------------------------------------------------------------------------
-- Patterns, memoised per separator (a real library would do the same)
---------------------------------------------------------------------------
local function memo(build)
  return setmetatable({}, { __index = function(t, sep)
    local e = (sub(sep, 1, 1):gsub("%W", "%%%0"))
    local p = build(e)
    t[sep] = p
    return p
  end })
end
local PAT_KV = memo(function(e) return "([^" .. e .. "=]+)=([^" .. e .. "]*)" end)
local PAT_DK = memo(function(e)
  return "([^" .. e .. "=]+)=([^" .. e .. "=]+)=([^" .. e .. "]*)" end)
local PAT_FIELD = memo(function(e) return "[^" .. e .. "]+" end)

---------------------------------------------------------------------------
-- Alternatives: readers
---------------------------------------------------------------------------

-- position of the record whose text starts with `head` (at the start of s or
-- right after a separator byte), by plain find with init; nil when absent
local function find_head(s, head, sb)
  local a, b = find(s, head, 1, true)
  while a and a > 1 and byte(s, a - 1) ~= sb do
    a, b = find(s, head, a + 1, true)
  end
  return a, b
end

local function lf_getv(s, k, def, sep)
  local _, b = find_head(s, k .. "=", byte(sep))
  if not b then return def end
  local e = find(s, sep, b + 1, true)
  return tonumber(sub(s, b + 1, e and e - 1 or -1))
end

local function lf_getvdk(s, k1, k2, def, sep)
  local _, b = find_head(s, k1 .. "=" .. k2 .. "=", byte(sep))
  if not b then return def end
  local e = find(s, sep, b + 1, true)
  return tonumber(sub(s, b + 1, e and e - 1 or -1))
end

local function lg_getv(s, k, def, sep)
  for ks, vs in gmatch(s, PAT_KV[sep]) do
    if tonumber(ks) == k then return tonumber(vs) end
  end
  return def
end

local function lg_getvdk(s, k1, k2, def, sep)
  for a, b, v in gmatch(s, PAT_DK[sep]) do
    if tonumber(a) == k1 and tonumber(b) == k2 then return tonumber(v) end
  end
  return def
end

local function cj_getv(js, k, def)
  local v = decode(js)[tostring(k)]
  if v == nil then return def end
  return v
end

local function cj_getvdk(js, k1, k2, def)
  local st = decode(js)[tostring(k1)]
  local v = st and st[tostring(k2)]
  if v == nil then return def end
  return v
end

local function lf_value(s, idx, sep)
  local p, len = 1, #s
  for _ = 1, idx - 1 do
    local e = find(s, sep, p, true)
    if not e or e == len then return false, sub(s, p, e and e - 1 or -1) end
    p = e + 1
  end
  if p > len or idx < 1 then
    -- no such field: the last one (rare path, kept simple)
    local l = ""
    for f in gmatch(s, PAT_FIELD[sep]) do l = f end
    return false, l
  end
  local e = find(s, sep, p, true)
  return true, sub(s, p, e and e - 1 or -1)
end

local function lg_value(s, idx, sep)
  local i, last = 0, ""
  for f in gmatch(s, PAT_FIELD[sep]) do
    i = i + 1
    if i == idx then return true, f end
    last = f
  end
  return false, last
end

local function cj_value(js, idx)
  local t = decode(js)
  local v = t[idx]
  if v ~= nil then return true, v end
  return false, t[#t] or ""
end

local function lg_toarray(s, bnum, sep)
  local t, i = {}, 0
  if bnum then
    for f in gmatch(s, PAT_FIELD[sep]) do i = i + 1; t[i] = tonumber(f) end
  else
    for f in gmatch(s, PAT_FIELD[sep]) do i = i + 1; t[i] = f end
  end
  return t
end

local function cj_decode(js) return decode(js) end

local function lg_tonummap(s, sep)
  local t = {}
  for k, v in gmatch(s, PAT_KV[sep]) do t[tonumber(k)] = tonumber(v) end
  return t
end

---------------------------------------------------------------------------
-- Alternatives: rewriters
---------------------------------------------------------------------------

-- s with the found records replaced and the new records appended.
-- One found record: spliced with sub and .. ; several: sorted, pieces concatenated.
local function assemble(s, sep, nf, a1, e1, t1, pos, stop, txt, na, app)
  local out
  if nf == 0 then
    out = s
  elseif nf == 1 then
    out = sub(s, 1, a1 - 1) .. t1 .. sub(s, e1 + 1)
  else
    sort(pos)
    local pieces, np, p = {}, 0, 1
    for i = 1, nf do
      local a = pos[i]
      pieces[np + 1] = sub(s, p, a - 1)
      pieces[np + 2] = txt[a]
      np = np + 2
      p = stop[a] + 1
    end
    pieces[np + 1] = sub(s, p)
    out = concat(pieces)
  end
  if na > 0 then
    local tail = concat(app, sep, 1, na)
    if out == "" then out = tail else out = out .. sep .. tail end
  end
  return out
end

local function ls_modify(s, changes, binc, sep)
  local sb = byte(sep)
  local nf, a1, e1, t1, pos, stop, txt = 0
  local na, app = 0
  for k, v in pairs(changes) do
    local head = k .. "="
    local a, b = find_head(s, head, sb)
    if a then
      local e = find(s, sep, b + 1, true)
      e = e and e - 1 or #s
      if binc then v = tonumber(sub(s, b + 1, e)) + v end
      changes[k] = nil
      nf = nf + 1
      if nf == 1 then
        a1, e1, t1 = a, e, head .. v
      else
        if nf == 2 then pos, stop, txt = { a1 }, { [a1] = e1 }, { [a1] = t1 } end
        pos[nf] = a; stop[a] = e; txt[a] = head .. v
      end
    else
      na = na + 1
      if na == 1 then app = {} end
      app[na] = head .. v
    end
  end
  return assemble(s, sep, nf, a1, e1, t1, pos, stop, txt, na, app)
end

local function ls_moddk(s, changes, binc, sep)
  local sb = byte(sep)
  local nf, a1, e1, t1, pos, stop, txt = 0
  local na, app = 0
  for k1, st in pairs(changes) do
    if type(st) == "table" then
      for k2, v in pairs(st) do
        local head = k1 .. "=" .. k2 .. "="
        local a, b = find_head(s, head, sb)
        if a then
          local e = find(s, sep, b + 1, true)
          e = e and e - 1 or #s
          if binc then v = tonumber(sub(s, b + 1, e)) + v end
          st[k2] = nil
          nf = nf + 1
          if nf == 1 then
            a1, e1, t1 = a, e, head .. v
          else
            if nf == 2 then pos, stop, txt = { a1 }, { [a1] = e1 }, { [a1] = t1 } end
            pos[nf] = a; stop[a] = e; txt[a] = head .. v
          end
        else
          na = na + 1
          if na == 1 then app = {} end
          app[na] = head .. v
        end
      end
    end
  end
  return assemble(s, sep, nf, a1, e1, t1, pos, stop, txt, na, app)
end

local function lt_modify(s, changes, binc, sep)
  local keys, vals, n = {}, {}, 0
  for k, v in gmatch(s, PAT_KV[sep]) do
    n = n + 1
    k = tonumber(k)
    keys[n] = k
    vals[k] = tonumber(v)
  end
  for k, v in pairs(changes) do
    local old = vals[k]
    if old ~= nil then
      vals[k] = binc and old + v or v
      changes[k] = nil
    else
      n = n + 1; keys[n] = k; vals[k] = v
    end
  end
  local out = {}
  for i = 1, n do
    local k = keys[i]
    out[i] = k .. "=" .. vals[k]
  end
  return concat(out, sep)
end

local function lt_moddk(s, changes, binc, sep)
  local k1s, k2s, vals, n = {}, {}, {}, 0
  for a, b, v in gmatch(s, PAT_DK[sep]) do
    n = n + 1
    a, b = tonumber(a), tonumber(b)
    k1s[n], k2s[n] = a, b
    local vt = vals[a]
    if not vt then vt = {}; vals[a] = vt end
    vt[b] = tonumber(v)
  end
  for a, st in pairs(changes) do
    if type(st) == "table" then
      local vt = vals[a]
      for b, v in pairs(st) do
        local old = vt and vt[b]
        if old ~= nil then
          vt[b] = binc and old + v or v
          st[b] = nil
        else
          if not vt then vt = {}; vals[a] = vt end
          n = n + 1; k1s[n], k2s[n] = a, b; vt[b] = v
        end
      end
    end
  end
  local out = {}
  for i = 1, n do
    local a, b = k1s[i], k2s[i]
    out[i] = a .. "=" .. b .. "=" .. vals[a][b]
  end
  return concat(out, sep)
end

local function cj_modify(js, changes, binc)
  local t = decode(js)
  for k, v in pairs(changes) do
    local ks = tostring(k)
    local old = t[ks]
    if old ~= nil then
      t[ks] = binc and old + v or v
      changes[k] = nil
    else
      t[ks] = v
    end
  end
  return encode(t)
end

local function cj_moddk(js, changes, binc)
  local t = decode(js)
  for a, st in pairs(changes) do
    if type(st) == "table" then
      local as = tostring(a)
      local vt = t[as]
      for b, v in pairs(st) do
        local bs = tostring(b)
        local old = vt and vt[bs]
        if old ~= nil then
          vt[bs] = binc and old + v or v
          st[b] = nil
        else
          if not vt then vt = {}; t[as] = vt end
          vt[bs] = v
        end
      end
    end
  end
  return encode(t)
end

---------------------------------------------------------------------------
-- Data
---------------------------------------------------------------------------
local SEP = ","

local function kv_string(n)
  local t = {}
  for i = 1, n do t[i] = (1000 + i) .. "=" .. (7 * i) % 100 end
  return concat(t, SEP)
end

local DATA = {}
local function data(n)
  if DATA[n] then return DATA[n] end
  local kv, dk, list, num = {}, {}, {}, {}
  local jkv, jdk, jlist, jlists, jnum = {}, {}, {}, {}, {}
  for i = 1, n do
    local k, v = 1000 + i, (7 * i) % 100
    local k1 = i % 7
    local x = i * i + 4
    local fv = (i % 3 == 0) and (v + 0.5) or v
    kv[i] = k .. "=" .. v
    dk[i] = k1 .. "=" .. k .. "=" .. v
    list[i] = x
    num[i] = k .. "=" .. fv
    jkv[tostring(k)] = v
    local st = jdk[tostring(k1)]
    if not st then st = {}; jdk[tostring(k1)] = st end
    st[tostring(k)] = v
    jlist[i] = x
    jlists[i] = tostring(x)
    jnum[tostring(k)] = fv
  end
  local d = {
    kv = concat(kv, SEP), dk = concat(dk, SEP), list = concat(list, SEP), num = concat(num, SEP),
    jkv = encode(jkv), jdk = encode(jdk), jlist = encode(jlist), jlists = encode(jlists),
    jnum = encode(jnum),
  }
  DATA[n] = d
  return d
end

---------------------------------------------------------------------------
-- Columns
---------------------------------------------------------------------------
local ALTS = { "lua-find", "lua-gmatch", "lua-table", "lua-splice", "cjson", "scan", "copy", "push",
  "floor", "run", "args", "empty" }
local IS_LEVEL = {}
for _, l in ipairs(LEVELS) do ALTS[#ALTS + 1] = l.name; IS_LEVEL[l.name] = true end
local LIMIT = { scan = true, copy = true, empty = true, floor = true, run = true, args = true }
for _, l in ipairs(LEVELS) do LIMIT["masks " .. l.name] = true end

-- A reader column: fn called with exactly the arguments in args.
local function rcol(name, fn, args, cmp)
  local a1, a2, a3, a4, a5 = args[1], args[2], args[3], args[4], args[5]
  local nargs = #args
  local run
  if nargs == 1 then
    run = function(reps) local t0 = clock(); for _ = 1, reps do fn(a1) end; return clock() - t0 end
  elseif nargs == 2 then
    run = function(reps) local t0 = clock(); for _ = 1, reps do fn(a1, a2) end; return clock() - t0 end
  elseif nargs == 3 then
    run = function(reps) local t0 = clock(); for _ = 1, reps do fn(a1, a2, a3) end; return clock() - t0 end
  elseif nargs == 4 then
    run = function(reps) local t0 = clock(); for _ = 1, reps do fn(a1, a2, a3, a4) end; return clock() - t0 end
  elseif nargs == 5 then
    run = function(reps) local t0 = clock(); for _ = 1, reps do fn(a1, a2, a3, a4, a5) end; return clock() - t0 end
  else
    error("bench: bad arity")
  end
  return {
    name = name, cap = CAP_READ, cmp = cmp,
    prep = function() end, run = run,
    once = function() return table.pack(fn(unpack(args, 1, nargs))) end,
  }
end

-- A rewriter column: fn(input, changes, binc, sep) with a fresh table of
-- changes per call, from `build`; the tables are built before the timed loop.
local function wcol(name, fn, input, build, binc, sep, cmp)
  local tabs
  return {
    name = name, cap = CAP_WRITE, cmp = cmp,
    prep = function(reps)
      tabs = {}
      for i = 1, reps do tabs[i] = build() end
    end,
    run = function(reps)
      local t = tabs
      local t0 = clock()
      for i = 1, reps do fn(input, t[i], binc, sep) end
      local el = clock() - t0
      tabs = nil
      return el
    end,
    once = function()
      local ch = build()
      local out = fn(input, ch, binc, sep)
      return { out, ch, n = 2 }
    end,
  }
end

local function limits(s, with_copy)
  local c = { rcol("scan", find, { s, "\1", 1, true }) }
  if with_copy then c[2] = rcol("copy", sub, { s, 1, -2 }) end
  return c
end

local function join(a, b) for _, x in ipairs(b) do a[#a + 1] = x end; return a end

-- strh's column at each level: a reader's (fname, args) or a rewriter's (fname, input, build, binc).
local function rlevels(cols, fname, args)
  for _, l in ipairs(LEVELS) do cols[#cols + 1] = rcol(l.name, l.mod[fname], args) end
  if push then
    cols[#cols + 1] = rcol("args", push.args, args)
    cols[#cols + 1] = rcol("empty", push.empty, args)
  end
  return cols
end
local function wlevels(cols, fname, input, build, binc)
  for _, l in ipairs(LEVELS) do
    cols[#cols + 1] = wcol(l.name, l.mod[fname], input, build, binc, SEP)
  end
  return cols
end

---------------------------------------------------------------------------
-- Answer comparison
---------------------------------------------------------------------------
local function same(a, b, loose)
  if type(a) ~= type(b) then return false end
  if type(a) == "number" then
    return a == b and (loose or math.type(a) == math.type(b))
  end
  if type(a) ~= "table" then return a == b end
  for k, v in pairs(a) do
    if not same(v, b[k], loose) then return false end
  end
  for k in pairs(b) do
    if a[k] == nil then return false end
  end
  return true
end

-- JSON object keys are strings: map them back to integers, recursively
local function unjson(t)
  if type(t) ~= "table" then return t end
  local r = {}
  for k, v in pairs(t) do r[math.tointeger(tonumber(k)) or k] = unjson(v) end
  return r
end

local function parse_kv(s)
  local t = {}
  for k, v in gmatch(s, PAT_KV[SEP]) do t[tonumber(k)] = tonumber(v) end
  return t
end

local function parse_dk(s)
  local t = {}
  for a, b, v in gmatch(s, PAT_DK[SEP]) do
    a = tonumber(a)
    local st = t[a]
    if not st then st = {}; t[a] = st end
    st[tonumber(b)] = tonumber(v)
  end
  return t
end

local function show(v)
  if type(v) == "string" then
    if #v > 60 then return format("%q... (%d bytes)", sub(v, 1, 60), #v) end
    return format("%q", v)
  elseif type(v) == "table" then
    local parts, n = {}, 0
    for k, x in pairs(v) do
      n = n + 1
      if n <= 6 then parts[#parts + 1] = tostring(k) .. "=" .. show(x) end
    end
    return "{" .. concat(parts, ",") .. (n > 6 and format(",... (%d entries)}", n) or "}")
  end
  return tostring(v) .. (math.type(v) and ("(" .. math.type(v) .. ")") or "")
end

-- cmp kinds: nil exact; "loose" numbers compared by value (cjson floats);
-- "jmap"/"jnest" rewriter output is JSON: compared as a map with strh's output
local function check(wname, n, cols)
  local ref = cols[1].once()
  for i = 2, #cols do
    local c = cols[i]
    if not LIMIT[c.name] then
      local got = c.once()
      local ok, why
      if c.cmp == "jmap" or c.cmp == "jnest" then
        local mine = unjson(decode(got[1]))
        local theirs = c.cmp == "jmap" and parse_kv(ref[1]) or parse_dk(ref[1])
        ok = same(mine, theirs, true) and same(got[2], ref[2], false)
        why = format("map %s vs strh %s; changes after: %s vs strh %s",
          show(mine), show(theirs), show(got[2]), show(ref[2]))
      elseif c.cmp == "tmap" then
        local mine = unjson(got[1])
        ok = same(mine, ref[1], true)
        why = format("%s vs strh %s", show(mine), show(ref[1]))
      else
        ok = got.n == ref.n
        for j = 1, ref.n do ok = ok and same(got[j], ref[j], c.cmp == "loose") end
        local g, r = {}, {}
        for j = 1, max(got.n, ref.n) do g[j] = show(got[j]); r[j] = show(ref[j]) end
        why = format("(%s) vs strh (%s)", concat(g, ", "), concat(r, ", "))
      end
      assert(ok, format("bench: %s n=%d: column %s computes another answer than strh: %s",
        wname, n, c.name, why))
    end
  end
end

---------------------------------------------------------------------------
-- Workloads
---------------------------------------------------------------------------
local WORKLOADS = {
  { name = "getv-mid", ref = "lua-find", cols = function(n, d)
      local k = 1000 + n // 2
      return rlevels(join({
        rcol("strh", strh.getv, { d.kv, k, -1, SEP }),
        rcol("lua-find", lf_getv, { d.kv, k, -1, SEP }),
        rcol("lua-gmatch", lg_getv, { d.kv, k, -1, SEP }),
        rcol("cjson", cj_getv, { d.jkv, k, -1, SEP }, "loose"),
        push and rcol("floor", push.find, { d.kv, k, -1, SEP }) or nil,
        push and rcol("run", push.runfind, { d.kv, k, -1, SEP }) or nil,
      }, limits(d.kv)), "getv", { d.kv, k, -1, SEP })
    end },
  { name = "getv-absent", ref = "lua-find", cols = function(_, d)
      local k = 999
      return rlevels(join({
        rcol("strh", strh.getv, { d.kv, k, -1, SEP }),
        rcol("lua-find", lf_getv, { d.kv, k, -1, SEP }),
        rcol("lua-gmatch", lg_getv, { d.kv, k, -1, SEP }),
        rcol("cjson", cj_getv, { d.jkv, k, -1, SEP }, "loose"),
        push and rcol("floor", push.find, { d.kv, k, -1, SEP }) or nil,
        push and rcol("run", push.runfind, { d.kv, k, -1, SEP }) or nil,
      }, limits(d.kv)), "getv", { d.kv, k, -1, SEP })
    end },
  { name = "getvdk-mid", ref = "lua-find", cols = function(n, d)
      local i = n // 2
      local k1, k2 = i % 7, 1000 + i
      return rlevels(join({
        rcol("strh", strh.getvdk, { d.dk, k1, k2, -1, SEP }),
        rcol("lua-find", lf_getvdk, { d.dk, k1, k2, -1, SEP }),
        rcol("lua-gmatch", lg_getvdk, { d.dk, k1, k2, -1, SEP }),
        rcol("cjson", cj_getvdk, { d.jdk, k1, k2, -1, SEP }, "loose"),
        push and rcol("floor", push.finddk, { d.dk, k1, k2, -1, SEP }) or nil,
        push and rcol("run", push.runfinddk, { d.dk, k1, k2, -1, SEP }) or nil,
      }, limits(d.dk)), "getvdk", { d.dk, k1, k2, -1, SEP })
    end },
  { name = "value-mid", ref = "lua-find", cols = function(n, d)
      local idx = n // 2
      return rlevels(join({
        rcol("strh", strh.value, { d.list, idx, SEP }),
        rcol("lua-find", lf_value, { d.list, idx, SEP }),
        rcol("lua-gmatch", lg_value, { d.list, idx, SEP }),
        rcol("cjson", cj_value, { d.jlists, idx, SEP }),
      }, limits(d.list)), "value", { d.list, idx, SEP })
    end },
  { name = "toarray-num", ref = "cjson", cols = function(n, d)
      return rlevels(join({
        rcol("strh", strh.toarray, { d.list, true, SEP }),
        rcol("lua-gmatch", lg_toarray, { d.list, true, SEP }),
        rcol("cjson", cj_decode, { d.jlist }, "loose"),
        push and rcol("floor", push.ints, { n }) or nil,
      }, limits(d.list)), "toarray", { d.list, true, SEP })
    end },
  { name = "toarray-str", ref = "cjson", cols = function(_, d)
      return rlevels(join({
        rcol("strh", strh.toarray, { d.list, false, SEP }),
        rcol("lua-gmatch", lg_toarray, { d.list, false, SEP }),
        rcol("cjson", cj_decode, { d.jlists }),
        push and rcol("push", push.push, { d.list, push.fields(d.list, SEP) }) or nil,
      }, limits(d.list)), "toarray", { d.list, false, SEP })
    end },
  { name = "tonummap", ref = "cjson", cols = function(n, d)
      return rlevels(join({
        rcol("strh", strh.tonummap, { d.num, SEP }),
        rcol("lua-gmatch", lg_tonummap, { d.num, SEP }),
        rcol("cjson", cj_decode, { d.jnum }, "tmap"),
        push and rcol("floor", push.intmap, { n, 1000 }) or nil,
      }, limits(d.num)), "tonummap", { d.num, SEP })
    end },
  { name = "modify-first", ref = "lua-splice", rw = true, cols = function(_, d)
      local build = function() return { [1001] = 55 } end
      return wlevels(join({
        wcol("strh", strh.modify, d.kv, build, false, SEP),
        wcol("lua-table", lt_modify, d.kv, build, false, SEP),
        wcol("lua-splice", ls_modify, d.kv, build, false, SEP),
        wcol("cjson", cj_modify, d.jkv, build, false, SEP, "jmap"),
      }, limits(d.kv, true)), "modify", d.kv, build, false)
    end },
  { name = "modify-last", ref = "lua-splice", rw = true, cols = function(n, d)
      local k = 1000 + n
      local build = function() return { [k] = 55 } end
      return wlevels(join({
        wcol("strh", strh.modify, d.kv, build, false, SEP),
        wcol("lua-table", lt_modify, d.kv, build, false, SEP),
        wcol("lua-splice", ls_modify, d.kv, build, false, SEP),
        wcol("cjson", cj_modify, d.jkv, build, false, SEP, "jmap"),
      }, limits(d.kv, true)), "modify", d.kv, build, false)
    end },
  { name = "modify-append10", ref = "lua-splice", rw = true, cols = function(n, d)
      local base = 1000 + n
      local build = function()
        local t = {}
        for j = 1, 10 do t[base + j] = j end
        return t
      end
      return wlevels(join({
        wcol("strh", strh.modify, d.kv, build, false, SEP),
        wcol("lua-table", lt_modify, d.kv, build, false, SEP),
        wcol("lua-splice", ls_modify, d.kv, build, false, SEP),
        wcol("cjson", cj_modify, d.jkv, build, false, SEP, "jmap"),
      }, limits(d.kv, true)), "modify", d.kv, build, false)
    end },
  { name = "modify-binc", ref = "lua-table", rw = true, cols = function(n, d)
      local m = n // 10
      local build = function()
        local t = {}
        for j = 1, m do t[1000 + 10 * j] = 1 end
        return t
      end
      return wlevels(join({
        wcol("strh", strh.modify, d.kv, build, true, SEP),
        wcol("lua-table", lt_modify, d.kv, build, true, SEP),
        wcol("lua-splice", ls_modify, d.kv, build, true, SEP),
        wcol("cjson", cj_modify, d.jkv, build, true, SEP, "jmap"),
      }, limits(d.kv, true)), "modify", d.kv, build, true)
    end },
  { name = "moddk-mid", ref = "lua-splice", rw = true, cols = function(n, d)
      local i = n // 2
      local k1, k2 = i % 7, 1000 + i
      local build = function() return { [k1] = { [k2] = 55 } } end
      return wlevels(join({
        wcol("strh", strh.moddk, d.dk, build, false, SEP),
        wcol("lua-table", lt_moddk, d.dk, build, false, SEP),
        wcol("lua-splice", ls_moddk, d.dk, build, false, SEP),
        wcol("cjson", cj_moddk, d.jdk, build, false, SEP, "jnest"),
      }, limits(d.dk, true)), "moddk", d.dk, build, false)
    end },
  { name = "moddk-append10", ref = "lua-splice", rw = true, cols = function(n, d)
      local base = 1000 + n
      local build = function()
        local t = {}
        for j = 1, 10 do
          local a = j % 7
          local st = t[a]
          if not st then st = {}; t[a] = st end
          st[base + j] = j
        end
        return t
      end
      return wlevels(join({
        wcol("strh", strh.moddk, d.dk, build, false, SEP),
        wcol("lua-table", lt_moddk, d.dk, build, false, SEP),
        wcol("lua-splice", ls_moddk, d.dk, build, false, SEP),
        wcol("cjson", cj_moddk, d.jdk, build, false, SEP, "jnest"),
      }, limits(d.dk, true)), "moddk", d.dk, build, false)
    end },
  { name = "getv-10MB", ref = "scan", sizes = { LARGE }, cols = function(_, d)
      local cols = rlevels(join({
        rcol("strh", strh.getv, { d.kv, 999, -1, SEP }),
        rcol("lua-find", lf_getv, { d.kv, 999, -1, SEP }),
      }, limits(d.kv)), "getv", { d.kv, 999, -1, SEP })
      for _, l in ipairs(push and LEVELS or {}) do
        cols[#cols + 1] = rcol("masks " .. l.name, push.masks, { d.kv, l.name, "999", SEP })
      end
      return cols
    end },
  { name = "modify-large", ref = "lua-splice", rw = true, sizes = { LARGE }, cols = function(_, d)
      local build = function() return { [1001] = 55 } end
      return wlevels(join({
        wcol("strh", strh.modify, d.kv, build, false, SEP),
        wcol("lua-splice", ls_modify, d.kv, build, false, SEP),
      }, limits(d.kv, true)), "modify", d.kv, build, false)
    end },
}

---------------------------------------------------------------------------
-- Measurement
---------------------------------------------------------------------------
local function median(t)
  sort(t)
  local m = #t
  if m % 2 == 1 then return t[(m + 1) // 2] end
  return (t[m // 2] + t[m // 2 + 1]) / 2
end

local function batch(c, reps)
  c.prep(reps)
  collectgarbage("collect")
  return c.run(reps)
end

local function measure(cols)
  for _, c in ipairs(cols) do
    local reps, el = 1
    while true do
      el = batch(c, reps)
      if el >= CAL_S or reps >= c.cap then break end
      reps = min(c.cap, el > 0 and max(reps * 2, floor(reps * CAL_S * 1.5 / el)) or reps * 8)
    end
    c.reps = max(1, min(c.cap, floor(BATCH_S * reps / max(el, 1e-9))))
    c.samples = {}
  end
  local nc = #cols
  for b = 1, BATCHES do
    for j = 0, nc - 1 do
      local c = cols[(b - 1 + j) % nc + 1]
      c.samples[#c.samples + 1] = batch(c, c.reps) / c.reps
    end
  end
  local ns = {}
  for _, c in ipairs(cols) do ns[c.name] = median(c.samples) * 1e9 end
  return ns
end

---------------------------------------------------------------------------
-- Output
---------------------------------------------------------------------------
local function fns(x)
  if x == nil then return "-" end
  if x < 10 then return format("%.2f", x) end
  if x < 1000 then return format("%.1f", x) end
  return format("%.0f", x)
end

local function fratio(x)
  if x == nil then return "-" end
  if x < 10 then return format("%.2f", x) end
  if x < 100 then return format("%.1f", x) end
  return format("%.0f", x)
end

local W_NAME, W_N, W_NS, W_R = 15, 7, 9, 6

local function header()
  local h1 = format("%-" .. W_NAME .. "s %" .. W_N .. "s %" .. W_NS .. "s", "", "", "strh")
  local h2 = format("%-" .. W_NAME .. "s %" .. W_N .. "s %" .. W_NS .. "s", "workload", "n", "ns")
  for _, a in ipairs(ALTS) do
    h1 = h1 .. format(" |%" .. (W_NS + W_R + 1) .. "s", a)
    h2 = h2 .. format(" |%" .. W_NS .. "s %" .. W_R .. "s", "ns", "ratio")
  end
  print(h1)
  print(h2)
  print(rep("-", #h2))
end

-- ratio: alternative/strh; for a level column, the workload's reference column over the level
local function row(wname, n, ns, ref)
  local s = ns.strh
  local line = format("%-" .. W_NAME .. "s %" .. W_N .. "d %" .. W_NS .. "s", wname, n, fns(s))
  for _, a in ipairs(ALTS) do
    local x = ns[a]
    local ratio = x and x / s
    if IS_LEVEL[a] then ratio = x and ns[ref] and ns[ref] / x end
    line = line .. format(" |%" .. W_NS .. "s %" .. W_R .. "s", fns(x), fratio(ratio))
  end
  print(line)
end

---------------------------------------------------------------------------
-- Targets
---------------------------------------------------------------------------
local RW = { "modify-first", "modify-last", "modify-append10", "modify-binc",
  "moddk-mid", "moddk-append10" }
local RWL = { table.unpack(RW) }
RWL[#RWL + 1] = "modify-large"
local TARGETS = {
  { "getv/getvdk faster than lua-find", { "getv-mid", "getv-absent", "getvdk-mid" }, "lua-find", 1 },
  { "getv/getvdk >= 20x lua-gmatch", { "getv-mid", "getv-absent", "getvdk-mid" }, "lua-gmatch", 20 },
  { "modify/moddk faster than lua-splice (large copy incl.)", RWL, "lua-splice", 1 },
  { "modify/moddk >= 10x lua-table", RW, "lua-table", 10 },
  { "large copy within 3x the copy limit", { "modify-large" }, "copy", 1 / 3, true },
  { "toarray/tonummap >= 2x cjson", { "toarray-num", "toarray-str", "tonummap" }, "cjson", 2 },
  { "toarray/tonummap >= 5x lua-gmatch", { "toarray-num", "toarray-str", "tonummap" }, "lua-gmatch", 5 },
  { "value >= 10x lua-find", { "value-mid" }, "lua-find", 10 },
}

-- ratio needed in one cell: "faster" (> 1) at every size, the multiple from n = 100 on
local function passes(ratio, n, mult, plain)
  if plain then return ratio >= mult end
  if mult <= 1 then return ratio > mult end
  if n < 100 then return ratio > 1 end
  return ratio >= mult
end

local function summary(results)
  print()
  print("targets (ratio alternative/strh; 'faster' = ratio > 1 at every size, multiples from n = 100 on):")
  for _, t in ipairs(TARGETS) do
    local label, wl, col, mult, plain = t[1], t[2], t[3], t[4], t[5]
    local cells, fails, worst, wcell = 0, {}, nil, nil
    for _, w in ipairs(wl) do
      for _, r in ipairs(results[w] or {}) do
        local x = r.ns[col]
        if x then
          local ratio = x / r.ns.strh
          cells = cells + 1
          local need = plain and mult or ((mult > 1 and r.n >= 100) and mult or 1)
          local margin = ratio / need
          if not worst or margin < worst then worst, wcell = margin, { w, r.n, ratio, need } end
          if not passes(ratio, r.n, mult, plain) then
            fails[#fails + 1] = format("%s n=%d %s", w, r.n, fratio(ratio))
          end
        end
      end
    end
    if cells == 0 then
      print(format("  n/a   %-52s (not run)", label))
    else
      local verdict = #fails == 0 and "PASS" or "FAIL"
      local line = format("  %s  %-52s worst %s at %s n=%d (needs %s %s)", verdict, label,
        fratio(wcell[3]), wcell[1], wcell[2], plain and ">=" or (wcell[4] > 1 and ">=" or ">"),
        fratio(wcell[4]))
      if #fails > 0 then
        line = line .. format("; %d of %d cells fail: %s", #fails, cells,
          concat(fails, ", ", 1, min(#fails, 8)) .. (#fails > 8 and ", ..." or ""))
      end
      print(line)
    end
  end
  print("  ----  memory (peak RSS of the large copy against its output): make bench-memory")
  -- alternative/push is the best ratio a module could show there, if its own work took no time
  local r = results["toarray-str"]
  if r and r[1].ns.push then
    print()
    print("floor of toarray-str (push: the host's cost of the result alone);"
      .. " alternative/push = the ratio a module with no cost of its own would show:")
    for _, c in ipairs(r) do
      local p = c.ns.push
      print(format("  n=%-6d strh/push %s   cjson/push %s   lua-gmatch/push %s", c.n,
        fratio(c.ns.strh / p), fratio(c.ns.cjson / p), fratio(c.ns["lua-gmatch"] / p)))
    end
  end
end

-- The ratios that the vector levels are measured by, at each level (and
-- strh as loaded): { label, workload, n, reference column, target, kind }.
-- kind "min": ref/strh at least the target; "calls": strh/ref (empty, args)
-- at most the target (0: no target, a measure against that floor); "share":
-- scan/strh (strh's throughput as a share of memchr's).
local LEVEL_TARGETS = {
  { "getv absent key vs string.find", "getv-absent", 10000, "lua-find", 5, "min" },
  { "getv middle vs string.find", "getv-mid", 10000, "lua-find", 4, "min" },
  { "getvdk middle vs string.find", "getvdk-mid", 10000, "lua-find", 4, "min" },
  { "getv 10 MB absent, share of memchr", "getv-10MB", LARGE, "scan", 0.10, "share" },
  { "modify last record vs Lua splice", "modify-last", 10000, "lua-splice", 4, "min" },
  { "value middle vs string.find", "value-mid", 10000, "lua-find", 30, "min" },
  { "toarray numbers vs cjson", "toarray-num", 10000, "cjson", 4.5, "min" },
  { "tonummap vs cjson", "tonummap", 10000, "cjson", 6, "min" },
}
for _, w in ipairs { "getv-mid", "getv-absent", "getvdk-mid", "value-mid", "toarray-num",
  "toarray-str", "tonummap" } do
  LEVEL_TARGETS[#LEVEL_TARGETS + 1] = { w .. " n=10, in empty calls", w, 10, "empty", 2.5, "calls" }
  LEVEL_TARGETS[#LEVEL_TARGETS + 1] = { w .. " n=10, over reading its arguments", w, 10, "args", 0, "calls" }
  if w:match("^getv") then
    LEVEL_TARGETS[#LEVEL_TARGETS + 1] = { w .. " n=10, over a no-check lookup", w, 10, "floor", 0, "calls" }
    LEVEL_TARGETS[#LEVEL_TARGETS + 1] = { w .. " n=10, over a lookup by the run", w, 10, "run", 0, "calls" }
  end
end

local BIG_BYTES  -- the length of the 10 MB record string
local function levels_summary(results)
  print()
  local names = { "strh" }
  for _, l in ipairs(LEVELS) do names[#names + 1] = l.name end
  local h = format("%-40s %8s", "vector levels (strh = as loaded)", "target")
  for _, nm in ipairs(names) do h = h .. format(" %9s", nm) end
  print(h)
  for _, t in ipairs(LEVEL_TARGETS) do
    local label, wl, n, ref, target, kind = t[1], t[2], t[3], t[4], t[5], t[6]
    local cell
    for _, r in ipairs(results[wl] or {}) do if r.n == n then cell = r.ns end end
    if cell and cell[ref] then
      local need = target == 0 and "(floor)" or (kind == "calls" and "<= " or ">= ") .. fratio(target)
      local line = format("%-40s %8s", label, need)
      for _, nm in ipairs(names) do
        local x, v = cell[nm]
        if x then
          if kind == "calls" then v = x / cell[ref] else v = cell[ref] / x end
        end
        line = line .. format(" %9s", fratio(v))
      end
      print(line)
    end
  end
  -- The lookups that check nothing (push.find, push.finddk) and those made
  -- of the module's run (push.runfind, push.runfinddk) at n = 10, in empty calls.
  for _, f in ipairs {
    { "floor", "floor of a lookup at n=10 (push.find, push.finddk: no checks, best level), in empty calls:" },
    { "run", "floor of a lookup by the run at n=10 (push.runfind, push.runfinddk: the module's run alone,"
      .. " best level), in empty calls:" },
  } do
    local lookups = ""
    for _, wl in ipairs { "getv-mid", "getv-absent", "getvdk-mid" } do
      for _, r in ipairs(results[wl] or {}) do
        if r.n == 10 and r.ns[f[1]] and r.ns.empty then
          lookups = lookups .. format(" %s %s", wl, fratio(r.ns[f[1]] / r.ns.empty))
        end
      end
    end
    if lookups ~= "" then print(f[2] .. lookups) end
  end
  local big
  for _, r in ipairs(results["getv-10MB"] or {}) do big = r end
  if big then
    local bytes = BIG_BYTES
    local line = format("throughput, getv absent key on %.1f MB: memchr (scan) %.2f GB/s;", bytes / 1e6,
      bytes / big.ns.scan)
    for _, nm in ipairs(names) do
      if big.ns[nm] then line = line .. format(" %s %.2f GB/s", nm, bytes / big.ns[nm]) end
    end
    print(line)
    -- The run's masks alone (push.masks) at each level: that level's floor.
    if big.ns["masks " .. LEVELS[1].name] then
      line = "floor of the run, its masks alone (push.masks):"
      for _, l in ipairs(LEVELS) do
        local m = big.ns["masks " .. l.name]
        line = line .. format(" %s %.2f GB/s (strh at %s: %.2f of it)", l.name, bytes / m, l.name,
          m / big.ns[l.name])
      end
      print(line)
    end
  end
end

-- The machine's CPU model, from /proc/cpuinfo.
local function cpu_model()
  local f = io.open("/proc/cpuinfo")
  if not f then return "?" end
  for l in f:lines() do
    local m = l:match("^model name%s*:%s*(.-)%s*$")
    if m then f:close(); return m end
  end
  f:close()
  return "?"
end

-- What follows the tables in the file at path: the sections written by hand, which a new
-- run keeps.
local function notes_after_tables(path)
  local f = io.open(path)
  if not f then return "" end
  local text = f:read("a")
  f:close()
  local _, tables_end = text:find("\n```\n.-\n```\n")
  return tables_end and text:sub(tables_end + 1) or ""
end

local function write_results(path)
  local notes = notes_after_tables(path)
  local f = assert(io.open(path, "w"))
  f:write("# strh benchmark results\n\n",
    "- machine: ", cpu_model(), "\n",
    "- compiler: ", os.getenv("BENCH_CXX_VERSION") or "?", "\n",
    "- Lua: ", _VERSION, "; lua-cjson ", cjson._VERSION or "?", "\n",
    "- date: ", os.date("!%Y-%m-%d %H:%M UTC"), "\n",
    "- vector level as loaded: ", LOADED_LEVEL, " (STRH_SIMD=", os.getenv("STRH_SIMD") or "", ")\n",
    "- command: lua bench/bench.lua ", concat(arg, " "), "\n\n```\n", concat(LINES, "\n"), "\n```\n",
    notes)
  f:close()
end

-- The chart's data (--chart): after a line naming the machine, a block per workload of
-- lines "n strh-ns reference-ns", whose first line names it for gnuplot's `index "name"`.
local function write_chart(path, results)
  local f = assert(io.open(path, "w"))
  f:write("# ", cpu_model(), ", ", _VERSION, ", lua-cjson ", cjson._VERSION or "?", ", ",
    os.date("!%Y-%m-%d"), "\n")
  for _, w in ipairs(WORKLOADS) do
    if results[w.name] then
      f:write("\n\n# ", w.name, ": n, strh, ", w.ref, " (ns per call)\n")
      for _, r in ipairs(results[w.name]) do
        f:write(format("%d %.1f %.1f\n", r.n, r.ns.strh, r.ns[w.ref]))
      end
    end
  end
  f:close()
end

-- Whether this run measures workload w: the chart's, or those that --only names.
local function wanted(w)
  if CHART_PATH then return CHART_WORKLOADS[w.name] end
  return not opt.only or w.name:find(opt.only, 1, true) or w.name:find(opt.only)
end

---------------------------------------------------------------------------
-- Main
---------------------------------------------------------------------------
io.stdout:setvbuf("line")

local cpus = "?"
do
  local f = io.open("/proc/self/status")
  if f then
    for l in f:lines() do
      local c = l:match("^Cpus_allowed_list:%s*(%S+)")
      if c then cpus = c end
    end
    f:close()
  end
end

print(format("strh benchmark (%s, %s, lua-cjson %s, cpus %s%s)", _VERSION,
  SO_PATH or package.searchpath("strh", package.cpath) or "strh", cjson._VERSION or "?", cpus,
  opt.quick and ", --quick" or ""))
print(format("ns per call: median of %d batches of ~%g ms per column, columns interleaved;"
  .. " time is process CPU time (os.clock)", BATCHES, BATCH_S * 1000))
print("ratio = alternative ns / strh ns: above 1 strh is faster; '-' = column not applicable")
print("tables of changes: rebuilt OUTSIDE the timed region, identically for every column:"
  .. " before each batch, one fresh table per call from the same builder, then a full GC")
print("checked before timing: every column computes strh's answer (results and the table of"
  .. " changes afterwards); scan and copy are limits, not checked (push is); cjson works on JSON text"
  .. " (string keys, float numbers) and is compared by value, as maps")
print("data: separator ','; records (1000+i)=((7*i)%100); double-key (i%7)=(1000+i)=((7*i)%100);"
  .. " list i*i+4 (5,8,13,...); number map values 2/3 integers, 1/3 x.5; i = 1..n")
print()
header()

-- warm-up: let the CPU leave its idle clock before the first figures
do
  local d, t0 = data(100), clock()
  while clock() - t0 < (opt.quick and 0.1 or 0.5) do
    for _ = 1, 100 do strh.getv(d.kv, 1050, -1, SEP); lf_getv(d.kv, 1050, -1, SEP) end
  end
end

local results = {}
local t_start = clock()
local wall0 = os.time()
for _, w in ipairs(WORKLOADS) do
  if wanted(w) then
    for _, n in ipairs(CHART_PATH and CHART_SIZES or w.sizes or SIZES) do
      local d
      if n == LARGE then d = { kv = kv_string(LARGE) }; BIG_BYTES = #d.kv else d = data(n) end
      local cols = w.cols(n, d)
      check(w.name, n, cols)
      local ns = measure(cols)
      row(w.name, n, ns, w.ref)
      results[w.name] = results[w.name] or {}
      local r = results[w.name]
      r[#r + 1] = { n = n, ns = ns }
      d, cols = nil, nil -- luacheck: ignore 311 (released before the collection)
      collectgarbage("collect")
    end
  end
end
summary(results)
levels_summary(results)
print(format("(run took %d s wall, %.0f s CPU)", os.time() - wall0, clock() - t_start))
if RESULTS_PATH then write_results(RESULTS_PATH) end
if CHART_PATH then write_chart(CHART_PATH, results) end
