-- Merges gcov's text reports (gcov -b -c -t) of several builds of the same
-- sources and prints, per source file, line and branch coverage, then
-- every executable line that no build reached, as file:line: text, and
-- every reached line with a branch that no build took.
--   lua5.3 scripts/coverage.lua build/coverage/*.gcov
-- A line is executable when any build has code for it, reached when any
-- build ran it.  The branches of a line are merged between builds whose code
-- for that line has the same shape (the same calls and branches in the same
-- order); where the shapes differ (a macro of another Lua version), each
-- shape's branches count on their own.

local files = {}   -- name -> { lines = { [n] = { text, exec, count } }, branches = { [key] = { taken... } } }
local order = {}

-- The record of a source file, created on first sight.
local function file_of(name)
  local f = files[name]
  if not f then
    f = { lines = {}, branches = {} }
    files[name] = f
    order[#order + 1] = name
  end
  return f
end

-- Adds one build's branches of a line to the file's merged ones.
local function add_branches(f, lineno, arcs)
  if not lineno or #arcs == 0 then return end
  local shape = {}
  for i, a in ipairs(arcs) do shape[i] = a.kind end
  local key = lineno .. ":" .. table.concat(shape, ",")
  local b = f.branches[key]
  if not b then
    b = { line = lineno, taken = {} }
    for i, a in ipairs(arcs) do
      if a.kind == "branch" then b.taken[i] = false end
    end
    f.branches[key] = b
  end
  for i, a in ipairs(arcs) do
    if a.kind == "branch" and a.count > 0 then b.taken[i] = true end
  end
end

-- Reads one gcov report into the merged records.
local function read_report(path)
  local fh = assert(io.open(path))
  local f, lineno, arcs = nil, nil, {}
  for l in fh:lines() do
    local count, n, text = l:match("^%s*([^:]+):%s*(%d+):(.*)$")
    if count and not l:match("^branch") and not l:match("^call") then
      if f then add_branches(f, lineno, arcs) end
      arcs = {}
      n = tonumber(n)
      if n == 0 then
        local src = text:match("^Source:(.*)$")
        if src then f, lineno = file_of(src), nil end
      else
        lineno = n
        local rec = f.lines[n]
        if not rec then
          rec = { text = text, exec = false, count = 0 }
          f.lines[n] = rec
        end
        if count ~= "-" then
          rec.exec = true
          rec.count = rec.count + (tonumber(count:match("^%d+")) or 0)
        end
      end
    else
      local taken = l:match("^branch%s+%d+%s+taken%s+(%d+)")
      if taken then
        arcs[#arcs + 1] = { kind = "branch", count = tonumber(taken) }
      elseif l:match("^branch%s+%d+%s+never executed") then
        arcs[#arcs + 1] = { kind = "branch", count = 0 }
      elseif l:match("^call%s+%d+") then
        arcs[#arcs + 1] = { kind = "call", count = 0 }
      end
    end
  end
  if f then add_branches(f, lineno, arcs) end
  fh:close()
end

for _, path in ipairs(arg) do read_report(path) end
table.sort(order)

-- A percentage of part in whole.
local function pct(part, whole)
  return whole == 0 and "   -  " or ("%5.1f%%"):format(100 * part / whole)
end

local unreached, untaken = {}, {}
local tl, tlr, tb, tbt = 0, 0, 0, 0
print(("%-26s %8s %8s %7s   %8s %8s %7s"):format("file", "lines", "reached", "", "branches", "taken", ""))
for _, name in ipairs(order) do
  local f = files[name]
  local nl, nlr, nb, nbt = 0, 0, 0, 0
  local numbers = {}
  for n in pairs(f.lines) do numbers[#numbers + 1] = n end
  table.sort(numbers)
  for _, n in ipairs(numbers) do
    local rec = f.lines[n]
    if rec.exec then
      nl = nl + 1
      if rec.count > 0 then
        nlr = nlr + 1
      else
        unreached[#unreached + 1] = ("%s:%d: %s"):format(name, n, rec.text)
      end
    end
  end
  local keys = {}
  for key in pairs(f.branches) do keys[#keys + 1] = key end
  table.sort(keys, function(a, b)
    local la, lb = f.branches[a].line, f.branches[b].line
    if la ~= lb then return la < lb end
    return a < b
  end)
  for _, key in ipairs(keys) do
    local b = f.branches[key]
    local n, t = 0, 0
    for _, taken in pairs(b.taken) do
      n = n + 1
      if taken then t = t + 1 end
    end
    nb, nbt = nb + n, nbt + t
    if t < n and f.lines[b.line].count > 0 then
      untaken[#untaken + 1] = ("%s:%d: (%d of %d taken) %s"):format(name, b.line, t, n, f.lines[b.line].text)
    end
  end
  print(("%-26s %8d %8d %7s   %8d %8d %7s"):format(name, nl, nlr, pct(nlr, nl), nb, nbt, pct(nbt, nb)))
  tl, tlr, tb, tbt = tl + nl, tlr + nlr, tb + nb, tbt + nbt
end
print(("%-26s %8d %8d %7s   %8d %8d %7s"):format("total", tl, tlr, pct(tlr, tl), tb, tbt, pct(tbt, tb)))
print()
print(("Lines that no test reaches: %d"):format(#unreached))
for _, u in ipairs(unreached) do print(u) end
print()
print(("Reached lines with a branch that no test takes: %d"):format(#untaken))
for _, u in ipairs(untaken) do print(u) end
