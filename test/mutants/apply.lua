-- Writes one copy of the module's source per mutant of a list, each with
-- its one fault applied, and prints the index of the mutants made; without
-- OUTDIR, only checks that every mutant still applies to the source.
--   lua5.3 test/mutants/apply.lua LIST SRCDIR [OUTDIR]
-- The list holds entries separated by blank lines, each a set of
-- "name: text" lines: id, file (in SRCDIR), flags (compiler flags the
-- mutant needs; may be empty), level (the vector level, STRH_SIMD, that the
-- suites run the mutant at, where its fault lies in that level's code
-- alone; may be left out), desc, search, replace.  In search and
-- replace, \n stands for a line break.  The search text must occur exactly
-- once in the file, so that a mutant never silently fails to apply.
-- Output: OUTDIR/<id>/lualib-src/, OUTDIR/<id>/flags and OUTDIR/<id>/level; on standard output
-- one line per mutant: id, flags and description joined by "|".
local list, srcdir, outdir = arg[1], arg[2], arg[3]
assert(list and srcdir, "usage: apply.lua LIST SRCDIR [OUTDIR]")

-- The whole of a file's bytes.
local function slurp(path)
  local fh = assert(io.open(path, "rb"))
  local s = fh:read("a")
  fh:close()
  return s
end

-- Write s to path.
local function spit(path, s)
  local fh = assert(io.open(path, "wb"))
  fh:write(s)
  fh:close()
end

-- The number of occurrences of the plain text pat in s.
local function occurrences(s, pat)
  local n, at = 0, 1
  while true do
    local i, j = s:find(pat, at, true)
    if not i then return n end
    n, at = n + 1, j + 1
  end
end

-- The entries of the list, in order.
local function entries(text)
  local out, cur = {}, nil
  local lineno = 0
  for line in (text .. "\n"):gmatch("(.-)\n") do
    lineno = lineno + 1
    if line:match("^%s*$") then
      cur = nil
    elseif not line:match("^#") then
      local k, v = line:match("^(%w+):%s?(.*)$")
      assert(k, ("%s:%d: expected 'name: text'"):format(list, lineno))
      if not cur then
        cur = { line = lineno }
        out[#out + 1] = cur
      end
      assert(cur[k] == nil, ("%s:%d: %s given twice"):format(list, lineno, k))
      cur[k] = v
    end
  end
  return out
end

local sources = {}
for name in io.popen("ls " .. srcdir):lines() do sources[#sources + 1] = name end

local seen, failed, applied = {}, false, 0
local all = entries(slurp(list))
for _, e in ipairs(all) do
  for _, k in ipairs { "id", "file", "desc", "search", "replace" } do
    assert(e[k], ("%s:%d: entry without %s"):format(list, e.line, k))
  end
  assert(e.id:match("^[%w%-_.]+$"), ("%s:%d: bad id %q"):format(list, e.line, e.id))
  assert(not seen[e.id], ("%s:%d: id %s given twice"):format(list, e.line, e.id))
  seen[e.id] = true
  local search = e.search:gsub("\\n", "\n")
  local replace = e.replace:gsub("\\n", "\n")
  local text = slurp(srcdir .. "/" .. e.file)
  local n = occurrences(text, search)
  if n ~= 1 then
    io.stderr:write(("mutants: %s: the search text occurs %d times in %s\n"):format(e.id, n, e.file))
    failed = true
  elseif not outdir then
    applied = applied + 1
  else
    local i, j = text:find(search, 1, true)
    local dir = outdir .. "/" .. e.id
    assert(os.execute("mkdir -p " .. dir .. "/lualib-src"))
    for _, name in ipairs(sources) do
      local s = name == e.file and text:sub(1, i - 1) .. replace .. text:sub(j + 1)
        or slurp(srcdir .. "/" .. name)
      spit(dir .. "/lualib-src/" .. name, s)
    end
    spit(dir .. "/flags", e.flags or "")
    spit(dir .. "/level", e.level or "")
    assert(not (e.flags or ""):find("|", 1, true) and not e.desc:find("|", 1, true),
      ("%s:%d: flags and desc may not hold a '|'"):format(list, e.line))
    print(("%s|%s|%s"):format(e.id, e.flags or "", e.desc))
  end
end
if not outdir then
  print(("mutants: %d of the %d faults in %s apply to %s/"):format(applied, #all, list, srcdir))
end
os.exit(failed and 1 or 0)
