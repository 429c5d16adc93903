-- The two halves of test/docs/run.sh, from the root of the tree:
--   lua test/docs/cli.lua lua DIR FILE      the Lua blocks of FILE that show results, run against
--                                           DIR/strh.so; prints the failures and the totals
--   lua test/docs/cli.lua sh FILE OUTDIR    each runnable shell block of FILE as OUTDIR/NNN.sh;
--                                           prints "NNN LINE" for each
package.path = "./?.lua;" .. package.path
local md = require "test.docs.markdown"

local mode, a, b = ...

if mode == "lua" then
  package.cpath = a .. "/?.so"
  local strh = require "strh"
  local checked, failures = md.run_lua(b, strh)
  for _, f in ipairs(failures) do print(f) end
  print(("docs: %s, %s: %d shown results checked, %d wrong"):format(_VERSION, b, checked, #failures))
  os.exit(#failures == 0 and 0 or 1)
elseif mode == "sh" then
  local n = 0
  for _, block in ipairs(md.blocks(md.read(a))) do
    if block.runnable then
      assert(block.lang == "sh", ("%s:%d: a runnable block must be a sh block"):format(a, block.line))
      n = n + 1
      local name = ("%03d"):format(n)
      local f = assert(io.open(b .. "/" .. name .. ".sh", "w"))
      f:write(md.sh_script(block, a))
      f:close()
      print(name .. " " .. block.line)
    end
  end
else
  io.stderr:write("usage: lua test/docs/cli.lua lua DIR FILE | sh FILE OUTDIR\n")
  os.exit(2)
end
