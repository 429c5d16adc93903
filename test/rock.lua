-- `luarocks test`: the busted suites on the rock's own build, build/rock/<version>/strh.so,
-- which `luarocks make` built and installed, run by the rock's Lua. LuaRocks runs this
-- script from the checkout with the arguments given after `luarocks test`, which go to busted.
local version = _VERSION:match("%d+%.%d+")
local module = "build/rock/" .. version .. "/strh.so"

-- Stops with a message for the user.
local function fail(...)
  io.stderr:write("luarocks test: ", table.concat({ ... }), "\n")
  os.exit(1)
end

local built = io.open(module)
if not built then
  fail("no ", module, ": run `luarocks --lua-version ", version, " make` first")
end
built:close()

local found, runner = pcall(require, "busted.runner")
if not found then
  fail("busted is not installed for Lua ", version, " (Debian: apt-get install lua-busted; or luarocks install busted)")
end

-- The rock's build, not the one that the checkout's .busted names.
table.insert(arg, 1, "--cpath=build/rock/" .. version .. "/?.so")
print("busted on " .. module)
runner({ standalone = false })
