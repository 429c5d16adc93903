rockspec_format = "3.0"
package = "strh"
version = "scm-1"

-- The checkout itself: `luarocks --lua-version 5.4 make` in it. `make dist` writes
-- strh-<version>-1.rockspec, whose source is the release archive, from this file.
source = {
  url = "git+file://.",
}

description = {
  summary = "Native functions on integer maps kept as record strings (\"1001=5,1002=7\")",
  detailed = [[
strh reads and rewrites compact key=value record strings in one pass, without
decoding them into Lua tables: getv, getvdk, value, toarray, tonummap, modify and
moddk. It ships a lua-language-server definition file (types/strh.lua).
]],
  license = "MIT",
  labels = { "string", "serialization" },
}

-- Lua 5.3 and 5.4 only: LuaRocks refuses any other version here, before the build.
dependencies = {
  "lua >= 5.3, < 5.5",
}

-- The project's own Makefile does the build: LuaRocks only hands it the interpreter
-- (from which the Makefile takes the Lua version), the headers and its compiler flags.
-- ROCK=yes builds into build/rock/<version>/, apart from make's own builds, and the
-- Makefile rebuilds there whenever these flags differ from the last build's.
-- The editor definitions go into the rock's own directory, types/strh.lua.
build = {
  type = "make",
  variables = {
    LUA = "$(LUA)",
    LUA_INCDIR = "$(LUA_INCDIR)",
    CFLAGS = "$(CFLAGS)",
    LIBFLAG = "$(LIBFLAG)",
    ROCK = "yes",
  },
  install_variables = {
    INSTALL_CMOD = "$(LIBDIR)",
    INSTALL_TYPES = "$(PREFIX)/types",
  },
  platforms = {
    -- No make and no Unix shell to count on: LuaRocks compiles the one source file
    -- itself, exports luaopen_strh and links the Lua library.
    windows = {
      type = "builtin",
      modules = {
        strh = { sources = { "lualib-src/lua-strh.cpp" } },
      },
      copy_directories = { "types" },
    },
  },
}

-- `luarocks test` after `luarocks make`: the busted suites on the rock's build, run by the
-- rock's Lua (busted from the system or from a rocks tree on its path).
test = {
  type = "command",
  script = "test/rock.lua",
}
