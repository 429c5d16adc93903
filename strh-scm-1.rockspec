rockspec_format = "3.0"
package = "strh"
version = "scm-1"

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
  labels = { "string", "serialization" },
}

dependencies = {
  "lua >= 5.3, < 5.5",
}

-- The project's own Makefile does the build: LuaRocks only hands it the interpreter
-- (from which the Makefile takes the Lua version), the headers and its compiler flags.
build = {
  type = "make",
  variables = {
    LUA = "$(LUA)",
    LUA_INCDIR = "$(LUA_INCDIR)",
    CFLAGS = "$(CFLAGS)",
    LIBFLAG = "$(LIBFLAG)",
  },
  install_variables = {
    INSTALL_CMOD = "$(LIBDIR)",
    INSTALL_TYPES = "$(PREFIX)/types",
  },
}
