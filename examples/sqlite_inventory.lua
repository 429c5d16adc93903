-- Player inventories kept in an SQLite table, one record string "item=count,..." a row,
-- read and changed with strh without decoding them into Lua tables.
-- It needs LuaSQL's SQLite driver (Debian: apt-get install lua-sql-sqlite3). Run it with
-- `make demo-sqlite` (or `make demo-sqlite LUA_VERSION=5.4`), which puts that build of the
-- module first on package.cpath; `make test-example` compares its output on Lua 5.3 and 5.4
-- with examples/sqlite_inventory.expected. The database lives in memory.
local strh = require "strh"
local luasql = require "luasql.sqlite3"

local env = assert(luasql.sqlite3())
local db = assert(env:connect(":memory:"))

-- Runs one SQL statement; a failure stops the example with SQLite's message.
local function exec(sql)
  return assert(db:execute(sql))
end

-- A Lua string as an SQL string literal.
local function quote(text)
  return "'" .. db:escape(text) .. "'"
end

-- The one value that a query selects.
local function fetch_one(sql)
  local cursor = exec(sql)
  local value = cursor:fetch()
  cursor:close()
  return value
end

-- A player's record string.
local function load(player)
  return fetch_one(("SELECT items FROM inventory WHERE player = %d"):format(player))
end

-- Writes a player's record string back.
local function store(player, items)
  exec(("UPDATE inventory SET items = %s WHERE player = %d"):format(quote(items), player))
end

-- Runs change() in one transaction: commits what it wrote or, when it raises, rolls all
-- of it back and returns false and the error.
local function transaction(change)
  db:setautocommit(false)
  local ok, err = pcall(change)
  if ok then db:commit() else db:rollback() end
  db:setautocommit(true)
  return ok, err
end

-- Adds the amounts in delta ({ [item] = amount }) to a player's counts, in one pass over
-- the row's text; an item the player has no record of is appended. A row that strh cannot
-- read raises the module's error, with the player and the row's text.
local function add(player, delta)
  local items = load(player)
  local ok, changed = pcall(strh.modify, items, delta, true, ",")
  if not ok then
    error(("player %d's row %q: %s"):format(player, items, changed), 0)
  end
  store(player, changed)
end

-- Every player's row, by player: { [player] = items }, and printed under a title.
local function show(title)
  print(title)
  local rows = {}
  local cursor = exec("SELECT player, name, items FROM inventory ORDER BY player")
  local player, name, items = cursor:fetch()
  while player do
    rows[player] = items
    print(("  %d %-4s %s"):format(player, name, items))
    player, name, items = cursor:fetch()
  end
  cursor:close()
  print()
  return rows
end

-- Items: 1001 iron ore, 1002 copper ore, 1003 coal, 2001 iron bar, 3002 lantern.
exec("CREATE TABLE inventory (player INTEGER PRIMARY KEY, name TEXT NOT NULL, items TEXT NOT NULL)")
for _, row in ipairs {
  { 1, "ada", "1001=120,1002=45,1003=300" },
  { 2, "bo", "1001=3,3002=2" },
  -- Written by an old importer that let a count through as a word.
  { 3, "cy", "1001=12,1002=lots,1003=7" },
} do
  exec(("INSERT INTO inventory VALUES (%d, %s, %s)"):format(row[1], quote(row[2]), quote(row[3])))
end
show("Inventories as stored:")

-- Reading one count: getv scans the row's text for the key, with a default for an absent item.
print(("ada's coal: %d"):format(strh.getv(load(1), 1003, 0, ",")))
print(("bo's coal: %d (no record: the default)"):format(strh.getv(load(2), 1003, 0, ",")))
print()

-- A trade: ada gives bo 20 iron ore, bo gives ada a lantern. Both rows change, or neither.
assert(transaction(function()
  add(1, { [1001] = -20, [3002] = 1 })
  add(2, { [1001] = 20, [3002] = -1 })
end))
local before = show("After ada and bo traded 20 iron ore for a lantern (one transaction):")

-- A gift of 5 coal to every player, in one transaction. ada's and bo's rows are written,
-- then cy's row cannot be read: modify raises, the transaction is rolled back, and no row
-- keeps the gift.
local ok, err = transaction(function()
  for player = 1, 3 do add(player, { [1003] = 5 }) end
end)
print(("The gift: %s"):format(ok and "given" or "rolled back, " .. err))
print()
local after = show("After the gift that was rolled back:")
local untouched = true
for player, items in pairs(before) do untouched = untouched and after[player] == items end
print(("Every row as it was before the gift: %s"):format(untouched))
print()

-- Stock by depot in one row of double-key records "depot=item=count".
exec("CREATE TABLE stock (region TEXT PRIMARY KEY, records TEXT NOT NULL)")
exec("INSERT INTO stock VALUES ('north', '1=1001=500,1=1003=800,2=1001=75,2=2001=40')")
local function north() return fetch_one("SELECT records FROM stock WHERE region = 'north'") end
print(("North stock: %s"):format(north()))

-- Move 50 iron ore from depot 1 to depot 2 and clear depot 1's coal out: moddk adds the
-- amounts (true), and a non-integer change (false) deletes its record.
assert(transaction(function()
  local moves = { [1] = { [1001] = -50, [1003] = false }, [2] = { [1001] = 50 } }
  local records = strh.moddk(north(), moves, true, ",")
  exec(("UPDATE stock SET records = %s WHERE region = 'north'"):format(quote(records)))
end))
print(("After the move: %s"):format(north()))
print(("Iron ore in depot 1 / 2: %d / %d"):format(
  strh.getvdk(north(), 1, 1001, 0, ","), strh.getvdk(north(), 2, 1001, 0, ",")))

db:close()
env:close()
