-- The names of the module's vector levels on the machine that runs this
-- interpreter, indexed by level (upvalue 1 of each of its functions), as
-- STRH_SIMD takes them: on 64-bit ARM portable and neon, elsewhere portable,
-- sse2, avx2 and avx512 (a level that the CPU lacks is never chosen).
--
--   local NAMES = require "test.levelnames"      (the suites, from the top directory)
--   local NAMES = dofile(dir .. "/test/levelnames.lua")      (the scripts)
--
-- The machine is the one that the interpreter's own executable was built
-- for: e_machine of its ELF header (183 is AArch64), which an emulator
-- running it reports as well.  Without /proc (macOS, Windows), uname -m
-- tells, and without a POSIX shell the x86 names are taken.
local function machine()
  local f = io.open("/proc/self/exe", "rb")
  if f then
    local head = f:read(20) or ""
    f:close()
    if #head == 20 and head:sub(1, 4) == "\127ELF" then
      local fmt = head:byte(6) == 2 and ">I2" or "<I2"
      return string.unpack(fmt, head, 19) == 183 and "aarch64" or "other"
    end
  end
  if package.config:sub(1, 1) == "/" then
    local p = io.popen("uname -m 2>/dev/null")
    if p then
      local m = p:read("l")
      p:close()
      if m == "aarch64" or m == "arm64" then return "aarch64" end
    end
  end
  return "other"
end

if machine() == "aarch64" then
  return { [0] = "portable", "neon" }
end
return { [0] = "portable", "sse2", "avx2", "avx512" }
