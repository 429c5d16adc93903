-- luacheck over the Lua sources of the project: luacheck examples test bench types
-- (the test command runs it). The scripts run under Lua 5.3 and 5.4.
std = "lua53+lua54"
max_line_length = 130

-- The busted suites and their helpers: describe, it, assert.is_true, ...
files["test"] = { std = "+busted" }

-- Definitions for the editor: functions without bodies, so every argument is unused.
files["types/strh.lua"] = { unused_args = false }

-- `out = nil` drops a result of more than 2 GiB before collectgarbage().
files["test/huge_test.lua"] = { ignore = { "311/out" } }
