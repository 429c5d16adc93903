# strh: native record-string functions for Lua.
#   make            build strh.so against Lua $(LUA_VERSION)
#   make demo       build and run the example script
#   make test       build and run the whole test suite
#   make bench      run the comparison benchmark (BENCH_ARGS=--quick for a short run)

LUA_VERSION ?= 5.3
LUA         ?= lua$(LUA_VERSION)
PKG_CONFIG  ?= pkg-config
LUA_INCDIR  ?= $(shell $(PKG_CONFIG) --variable=includedir lua$(LUA_VERSION) 2>/dev/null)/lua$(LUA_VERSION)

CXX      ?= g++
CXXSTD   ?= -std=c++17
CFLAGS   ?= -O2 -g
WARN     ?= -Wall -Wextra
CXXFLAGS_ALL = $(CXXSTD) $(CFLAGS) $(WARN) -fPIC -fno-exceptions -fno-rtti -fvisibility=hidden -I$(LUA_INCDIR)
LIBFLAG  ?= -shared
LDFLAGS_ALL  = $(LIBFLAG) -Wl,--as-needed -Wl,--version-script=lualib-src/strh.map -nodefaultlibs -lc $(LDFLAGS)

MODULE   = strh.so
SRC      = lualib-src/lua-strh.cpp

.PHONY: all demo test bench clean

all: $(MODULE)

$(MODULE): $(SRC) lualib-src/strh.map
	$(CXX) $(CXXFLAGS_ALL) -o $@ $(SRC) $(LDFLAGS_ALL)

demo: $(MODULE)
	$(LUA) examples/demo.lua

test: $(MODULE)
	LUA=$(LUA) sh scripts/test.sh

bench: $(MODULE)
	$(LUA) bench/bench.lua $(BENCH_ARGS)

clean:
	rm -f $(MODULE)
