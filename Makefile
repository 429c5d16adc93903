# strh: native record-string functions for Lua.
#   make            build strh.so against Lua $(LUA_VERSION)
#   make demo       build and run the example script
#   make check      build for Lua 5.3 and 5.4 and run the busted suites on each
#   make test       check, then valgrind, fault injection, threads, a short fuzzing run, the rock
#   make fuzz       fuzz for FUZZ_TIME seconds (default 60); make fuzz-coverage: the corpus's coverage
#   make bench      run the comparison benchmark (BENCH_ARGS=--quick for a short run)
#   make install    install strh.so and types/strh.lua (PREFIX, DESTDIR); make uninstall removes them
#   make LUA_VERSION=5.4   the same for Lua 5.4 (built into build/5.4/, so both builds can coexist)

# When only the interpreter is given (LUA=/usr/bin/lua5.4, as LuaRocks passes it), its version.
ifeq ($(origin LUA_VERSION)$(origin LUA),undefinedcommand line)
LUA_VERSION := $(shell $(LUA) -e 'io.write((_VERSION:gsub("^Lua ", "")))')
endif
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

BUILDDIR ?= $(if $(filter 5.3,$(LUA_VERSION)),.,build/$(LUA_VERSION))
MODULE   = $(BUILDDIR)/strh.so
SRC      = lualib-src/lua-strh.cpp
TYPES    = types/strh.lua

# Without PREFIX, the C-module directory that the lua$(LUA_VERSION) pkg-config file names
# (INSTALL_CMOD; on Debian /usr/lib/<multiarch>/lua/$(LUA_VERSION)); with PREFIX, $(PREFIX)/lib/lua/$(LUA_VERSION).
ifeq ($(origin PREFIX),undefined)
PREFIX        = $(or $(shell $(PKG_CONFIG) --variable=prefix lua$(LUA_VERSION) 2>/dev/null),/usr/local)
INSTALL_CMOD ?= $(or $(shell $(PKG_CONFIG) --variable=INSTALL_CMOD lua$(LUA_VERSION) 2>/dev/null),$(PREFIX)/lib/lua/$(LUA_VERSION))
endif
INSTALL_CMOD  ?= $(PREFIX)/lib/lua/$(LUA_VERSION)
INSTALL_TYPES ?= $(PREFIX)/share/strh

.PHONY: all demo check test bench install uninstall clean

all: $(MODULE)

$(MODULE): $(SRC) $(wildcard lualib-src/*.h) lualib-src/strh.map
	@mkdir -p $(@D)
	$(CXX) $(CXXFLAGS_ALL) -o $@ $(SRC) $(LDFLAGS_ALL)

demo: $(MODULE)
	$(LUA) examples/inventory.lua

# The suites build each Lua version's module themselves, into build/<version>/.
check:
	sh scripts/test.sh check

test:
	sh scripts/test.sh

# The benchmark's floor column (bench/push.cpp): a C loop that only pushes the fields.
BENCH_PUSH = build/bench/$(LUA_VERSION)/push.so

$(BENCH_PUSH): bench/push.cpp
	@mkdir -p $(@D)
	$(CXX) $(CXXFLAGS_ALL) -o $@ bench/push.cpp $(LIBFLAG) $(LDFLAGS)

bench: $(MODULE) $(BENCH_PUSH)
	$(LUA) bench/bench.lua $(BENCH_ARGS)

.PHONY: bench-memory
bench-memory: $(MODULE)
	$(LUA) bench/memory.lua

# make fuzz FUZZ_TIME=seconds (default 60): the libFuzzer target under ASan and UBSan.
# make fuzz-coverage: the line coverage of lualib-src/ by the committed corpus.
.PHONY: fuzz fuzz-coverage
fuzz:
	sh test/fuzz/run.sh $(FUZZ_TIME)

fuzz-coverage:
	sh test/fuzz/coverage.sh

install: $(MODULE)
	install -d $(DESTDIR)$(INSTALL_CMOD) $(DESTDIR)$(INSTALL_TYPES)
	install -m 755 $(MODULE) $(DESTDIR)$(INSTALL_CMOD)/strh.so
	install -m 644 $(TYPES) $(DESTDIR)$(INSTALL_TYPES)/strh.lua

uninstall:
	rm -f $(DESTDIR)$(INSTALL_CMOD)/strh.so $(DESTDIR)$(INSTALL_TYPES)/strh.lua
	rmdir --ignore-fail-on-non-empty $(DESTDIR)$(INSTALL_TYPES) 2>/dev/null || true

clean:
	rm -f $(MODULE)
	rm -rf build
