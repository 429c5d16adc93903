-- Prints what the loaded module reports of itself: every field of its table
-- that is no function (its version), and the STRH_SIMD asked for, which names
-- the vector level whose functions it holds when this CPU has that level.
local strh = require "strh"
local names = {}
for k in pairs(strh) do
  if type(strh[k]) ~= "function" then names[#names + 1] = k end
end
table.sort(names)
local parts = {}
for _, k in ipairs(names) do parts[#parts + 1] = k .. "=" .. tostring(strh[k]) end
print(("module: %s; STRH_SIMD=%s"):format(table.concat(parts, ", "), os.getenv("STRH_SIMD") or "(unset)"))
