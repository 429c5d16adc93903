-- A shop's inventory kept as a record string "itemid=count,...", the form in which it is
-- stored (a database column, a message between servers), read and updated in place
-- without decoding it into a table and encoding it again.
-- Run it with `make demo` (or `make demo LUA_VERSION=5.4`), which puts that build of the
-- module first on package.cpath; any other run loads whichever strh package.cpath finds.
local strh = require "strh"

local NAMES = {
  [1001] = "iron ore", [1002] = "copper ore", [1003] = "coal",
  [2001] = "iron bar", [2002] = "copper wire",
  [3001] = "pickaxe", [3002] = "lantern", [3003] = "rope",
}

local function name(id) return NAMES[id] or ("item " .. id) end

-- Decodes the whole inventory with tonummap and prints it sorted by item id.
local function show(title, inv)
  print(title)
  local counts, ids = strh.tonummap(inv, ","), {}
  for id in pairs(counts) do ids[#ids + 1] = id end
  table.sort(ids)
  for _, id in ipairs(ids) do
    print(("  %5d  %-12s %5d"):format(id, name(id), counts[id]))
  end
  print(("  as stored: %q"):format(inv))
  print()
end

-- Lists what a table of changes still holds after a rewrite.
local function leftover(changes)
  local parts = {}
  for k, v in pairs(changes) do parts[#parts + 1] = ("[%d]=%s"):format(k, tostring(v)) end
  table.sort(parts)
  return "{" .. table.concat(parts, ", ") .. "}"
end

local inv = "1001=120,1002=45,1003=300,2001=12,3001=4"
show("Opening stock:", inv)

-- Point lookups: one scan, no table built; an absent item gives the default.
print(("Coal on hand: %d"):format(strh.getv(inv, 1003, 0, ",")))
print(("Lanterns on hand: %d (not stocked, so the default)"):format(strh.getv(inv, 3002, 0, ",")))
print()

-- The day's gains and losses, added to the counts in one pass (binc = true). An item that
-- has no record yet (3002) is appended with the batch's amount.
local batch = { [1001] = -40, [1003] = -120, [2001] = 8, [3002] = 6 }
inv = strh.modify(inv, batch, true, ",")
show("After the day's batch (+8 iron bars, -40 iron ore, -120 coal, +6 lanterns):", inv)
-- Entries applied to existing records are removed from the batch; appended ones stay.
print("Batch entries left (appended as new records): " .. leftover(batch))
print()

-- Stocktaking: copper ore is discontinued (a non-integer change, false, deletes the
-- record), the pickaxe count is corrected (binc = false replaces), rope is new.
local stocktake = { [1002] = false, [3001] = 3, [3003] = 25 }
inv = strh.modify(inv, stocktake, false, ",")
show("After stocktaking (copper ore removed, pickaxes set to 3, rope added):", inv)

-- Two warehouses in one string of double-key records "warehouse=item=count".
local depots = "1=1001=500,1=1003=800,2=1001=75,2=2001=40"
print(("Iron ore in warehouse 2: %d"):format(strh.getvdk(depots, 2, 1001, 0, ",")))
print(("Coal in warehouse 2: %d"):format(strh.getvdk(depots, 2, 1003, 0, ",")))
-- Move 50 iron ore from warehouse 1 to 2, clear the coal out of warehouse 1, and put
-- 10 lanterns into warehouse 2 (a new record).
local moves = { [1] = { [1001] = -50, [1003] = false }, [2] = { [1001] = 50, [3002] = 10 } }
depots = strh.moddk(depots, moves, true, ",")
print(("Warehouses after the transfer: %q"):format(depots))
print(("Iron ore in warehouse 1 / 2: %d / %d"):format(
  strh.getvdk(depots, 1, 1001, 0, ","), strh.getvdk(depots, 2, 1001, 0, ",")))
print()

-- A plain list: the items to reorder, as item ids joined by ";".
local reorder = "1003;2001;3003"
local found, field = strh.value(reorder, 1, ";")
print(("value(reorder, 1, \";\") -> %s, %q   (the first item to reorder)"):format(tostring(found), field))
found, field = strh.value(reorder, 5, ";")
print(("value(reorder, 5, \";\") -> %s, %q   (no fifth item: false and the last field)"):format(tostring(found), field))
print("Reorder list with current counts:")
for i, id in ipairs(strh.toarray(reorder, true, ";")) do
  print(("  %d. %-12s %5d on hand"):format(i, name(id), strh.getv(inv, id, 0, ",")))
end
print()

-- Malformed text is never guessed at: it raises a Lua error with a fixed message.
local ok, err = pcall(strh.getv, "1001=12,1002=lots", 1002, 0, ",")
print(("A corrupt record: ok=%s, error=%q"):format(tostring(ok), err))
