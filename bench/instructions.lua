-- bench/instructions.lua: instructions per call of each function at n = 10,
-- counted by callgrind (make bench-instructions).
--
--   lua5.3 bench/instructions.lua [--so PATH]
--
-- For each case, one valgrind --tool=callgrind run of this script as a
-- child (--case NAME --calls K) counts the instructions executed inside the
-- C function, the host's API calls it makes included (--toggle-collect), and
-- divides them by K.  The collector is stopped in the child, so that no
-- collection step, which an allocation may run to collect the garbage of
-- earlier calls, is counted in whichever call it falls.  Callgrind counts instructions, not time: the figure is
-- the same on a loaded machine.  The data are the benchmark's (bench.lua)
-- at n = 10; push.args, push.modify and push.empty (bench/push.cpp) give
-- the floor of a C function that only reads a reader's arguments, of one
-- that makes only the host's calls of a modify of one record (its
-- arguments, one walk of the table, the lookup and removal of the entry,
-- the result string), and of one that does nothing; push.find and
-- push.finddk, that of a lookup that checks nothing, and push.rewrite, that
-- of a modify of one record that checks nothing (the floor of the modify
-- cases), at the level that the CPU under valgrind has; push.runfind,
-- push.runfinddk and push.runrewrite, the same made of the module's own
-- passing-over run, which checks the string as the functions do (the key's
-- text formatted for the run, the run once, inlined as in the readers, then
-- what the no-check floors do after their search).

local script_dir = (arg and arg[0] or ""):match("^(.*)/[^/]*$") or "."
local ver = _VERSION:match("%d+%.%d+")
package.cpath = script_dir .. (ver == "5.3" and "/.." or ("/../build/" .. ver)) .. "/?.so;" .. package.cpath

local opt = { calls = 2000 }
for i = 1, #arg do
  if arg[i] == "--so" then opt.so = arg[i + 1] end
  if arg[i] == "--case" then opt.case = arg[i + 1] end
  if arg[i] == "--calls" then opt.calls = tonumber(arg[i + 1]) end
end
local strh = opt.so and assert(package.loadlib(opt.so, "luaopen_strh"))() or require "strh"
local push = assert(package.loadlib(script_dir .. "/../build/bench/" .. ver .. "/push.so", "luaopen_push"),
  "bench/push.cpp not built: run make bench-instructions")()

-- The benchmark's strings at n = 10: "k=v" records, "k1=k2=v" records, a list, a number map.
local N, SEP = 10, ","
local kv, dk, list, num = {}, {}, {}, {}
for i = 1, N do
  local k, v = 1000 + i, (7 * i) % 100
  kv[i] = k .. "=" .. v
  dk[i] = (i % 7) .. "=" .. k .. "=" .. v
  list[i] = i * i + 4
  num[i] = k .. "=" .. ((i % 3 == 0) and (v + 0.5) or v)
end
kv, dk, list, num = table.concat(kv, SEP), table.concat(dk, SEP), table.concat(list, SEP), table.concat(num, SEP)

-- Each case: its name, the C function callgrind counts in, and one call
-- (a rewriter gets a new table of changes per call, made outside the count).
local CASES = {
  { "getv-mid", "lgetv<", function() return strh.getv(kv, 1005, -1, SEP) end },
  { "getv-absent", "lgetv<", function() return strh.getv(kv, 999, -1, SEP) end },
  { "getvdk-mid", "lgetvdk<", function() return strh.getvdk(dk, 5, 1005, -1, SEP) end },
  { "value-mid", "lvalue<", function() return strh.value(list, 5, SEP) end },
  { "toarray-num", "ltoarray<", function() return strh.toarray(list, true, SEP) end },
  { "toarray-str", "ltoarray<", function() return strh.toarray(list, false, SEP) end },
  { "tonummap", "ltonummap<", function() return strh.tonummap(num, SEP) end },
  { "modify-first", "lmodify<", function() return strh.modify(kv, { [1001] = 55 }, false, SEP) end },
  { "modify-last", "lmodify<", function() return strh.modify(kv, { [1010] = 55 }, false, SEP) end },
  { "modify-absent", "lmodify<", function() return strh.modify(kv, { [999] = 55 }, false, SEP) end },
  { "moddk-mid", "lmoddk<", function() return strh.moddk(dk, { [5] = { [1005] = 55 } }, false, SEP) end },
  { "floor: find-mid", "find_at<", function() return push.find(kv, 1005, -1, SEP) end },
  { "floor: find-absent", "find_at<", function() return push.find(kv, 999, -1, SEP) end },
  { "floor: finddk-mid", "finddk_at<", function() return push.finddk(dk, 5, 1005, -1, SEP) end },
  { "floor: rewrite-first", "rewrite_at<", function() return push.rewrite(kv, { [1001] = 55 }, false, SEP) end },
  { "floor: rewrite-last", "rewrite_at<", function() return push.rewrite(kv, { [1010] = 55 }, false, SEP) end },
  { "floor: rewrite-absent", "rewrite_at<", function() return push.rewrite(kv, { [999] = 55 }, false, SEP) end },
  { "floor: run find-mid", "runfind_at<", function() return push.runfind(kv, 1005, -1, SEP) end },
  { "floor: run find-absent", "runfind_at<", function() return push.runfind(kv, 999, -1, SEP) end },
  { "floor: run finddk-mid", "runfinddk_at<", function() return push.runfinddk(dk, 5, 1005, -1, SEP) end },
  { "floor: run rewrite-first", "runrewrite_at<", function() return push.runrewrite(kv, { [1001] = 55 }, false, SEP) end },
  { "floor: run rewrite-last", "runrewrite_at<", function() return push.runrewrite(kv, { [1010] = 55 }, false, SEP) end },
  { "floor: run rewrite-absent", "runrewrite_at<", function() return push.runrewrite(kv, { [999] = 55 }, false, SEP) end },
  { "floor: args", "largs(", function() return push.args(kv, 1005, -1, SEP) end },
  { "floor: modify", "lmodify_api(", function() return push.modify(kv, { [1010] = 55 }, false, SEP) end },
  { "floor: empty", "lempty(", function() return push.empty(kv, 1005, -1, SEP) end },
}

if opt.case then  -- the child: K calls of one case, with the collector stopped
  for _, c in ipairs(CASES) do
    if c[1] == opt.case then
      collectgarbage("stop")
      for _ = 1, opt.calls do c[3]() end
      os.exit(0)
    end
  end
  error("unknown case " .. opt.case)
end

-- The instructions counted in the callgrind output file out.
local function counted(out)
  local f = assert(io.open(out))
  local text = f:read("a")
  f:close()
  return assert(tonumber(text:match("\nsummary: (%d+)") or text:match("\ntotals: (%d+)")),
    "no totals in " .. out)
end

local lua = arg[-1] or "lua" .. ver
local tmp = os.tmpname()
-- The level under valgrind, whose CPU may lack what this machine has: the
-- one STRH_SIMD names among the levels that the module's own detection
-- finds there (make levels' tool), else the best of them.
local p = assert(io.popen("valgrind -q " .. script_dir .. "/../build/levels/levels"))
local level, want = nil, os.getenv("STRH_SIMD")
for name in p:read("a"):gmatch("%S+") do
  if level ~= want then level = name end
end
p:close()
print(string.format("strh instructions per call at n = 10 (%s, level %s under valgrind, callgrind, %d calls"
  .. " a case; inside the C function, its API calls included)", _VERSION, level, opt.calls))
print(string.format("%-22s %8s", "case", "instr"))
for _, c in ipairs(CASES) do
  local cmd = string.format("valgrind --tool=callgrind --callgrind-out-file=%s --toggle-collect='*%s*'"
    .. " %s %s --case '%s' --calls %d %s >/dev/null 2>&1", tmp, c[2], lua, arg[0], c[1], opt.calls,
    opt.so and ("--so " .. opt.so) or "")
  assert(os.execute(cmd), "valgrind failed: " .. cmd)
  print(string.format("%-22s %8.0f", c[1], counted(tmp) / opt.calls))
end
os.remove(tmp)
