# strh: native record-string functions for Lua.
#   make                  build the module against Lua $(LUA_VERSION) (5.3: ./strh.so)
#   make LUA_VERSION=5.4  the same for Lua 5.4, into build/5.4/, so that both builds coexist
#                         (every target below takes LUA_VERSION too)
#   make demo             build and run the example script with that build
#   make demo-sqlite      the same for the SQLite example (examples/sqlite_inventory.lua)
#   make test-example     the SQLite example on Lua 5.3 and 5.4, its output compared
#   make check            build for Lua 5.3 and 5.4 and run the busted suites under each, at the
#                         default, the lowest and the highest vector level (scripts/test.sh check)
#   make test             check, then every other stage of the test suite, side by side (scripts/test.sh)
#   make test-asan        the busted suites over a build with ASan and UBSan, at every level, and
#                         its self-test (test/asan/run.sh)
#   make test-docs        the README's examples run: its Lua results compared, its runnable
#                         shell blocks run in a copy of the tree with a fresh home directory
#   make bench            the comparison benchmark (BENCH_ARGS=--quick for a short run), then bench-chart
#   make bench-chart      bench/results.svg: time per call against n, strh beside the Lua way
#   make bench-memory     the peak memory of a large rewrite, and the readers' table sizes
#   make bench-scaling    each function on n and 8n fields, for every kind of separator
#   make bench-instructions  instructions per call at n = 10, counted by callgrind
#   make bench-neon       the aarch64 module's own instructions per call at each level, under qemu
#   make test-levels      every vector level, portable included, against the model on 1,000,000 generated calls each
#   make levels           prints the vector levels that this CPU allows, lowest first (STRH_SIMD names)
#   make coverage         line and branch coverage of lualib-src/ by the suites (gcov)
#   make mutants          faulty copies of the source, each of which the suites must catch
#   make fuzz             the libFuzzer target for FUZZ_TIME seconds (default 60)
#   make fuzz-coverage    line coverage of lualib-src/ by the committed fuzz corpus (llvm-cov)
#   make install          the module into $(PREFIX)/lib/lua/$(LUA_VERSION) and types/strh.lua
#                         into $(PREFIX)/share/strh/$(LUA_VERSION) (PREFIX=/usr/local; DESTDIR)
#   make uninstall        removes the files that make install put there, for this LUA_VERSION
#   make dist             the release files in dist/: strh-$(VERSION).tar.gz (git archive of HEAD),
#                         strh-$(VERSION)-1.rockspec and strh-$(VERSION)-1.src.rock (DISTDIR=dir)
#   make clean            removes the builds and dist/
#
# Variables: LUA_VERSION (5.3), LUA (the interpreter; given alone, as LuaRocks does, it
# sets LUA_VERSION), LUA_INCDIR (from pkg-config), CXX (c++), CFLAGS (-O2 -g), LDFLAGS,
# LIBFLAG, PLATFORM, LUA_LIB (mingw), PREFIX, DESTDIR, INSTALL_CMOD, INSTALL_TYPES, BUILDDIR,
# ROCK (given by the rockspec: the build goes to build/rock/$(LUA_VERSION)/).
# Each build keeps its compile command in strh.flags beside the module, and is redone
# whenever the command changes: `make CFLAGS=-O0` then `make` builds twice.
#
# PLATFORM picks the link flags; it is found with uname (OS=Windows_NT: mingw) and can be
# given for a cross build:
#   linux, bsd  -shared, a version script that exports luaopen_strh alone, no default
#               libraries: libc and the static libgcc (64-bit division on 32-bit targets);
#               compiled with -fno-plt
#   macosx      -bundle -undefined dynamic_lookup, the exported-symbols list strh.exp
#   mingw       strh.dll, linked against the Lua DLL (LUA_LIB, default -llua53 or -llua54),
#               exports from strh.def, libgcc and libstdc++ linked statically
# On every platform the module is bound to the host interpreter's Lua API: on the Unix
# ones the interpreter provides the symbols when it loads the module.

# The release: also the heading in CHANGELOG.md and the module's _VERSION ("strh 1.1.0"),
# which make dist checks.
VERSION = 1.1.0

# When only the interpreter is given (LUA=/usr/bin/lua5.4, as LuaRocks passes it), its version.
ifeq ($(origin LUA_VERSION)$(origin LUA),undefinedcommand line)
LUA_VERSION := $(shell $(LUA) -e 'io.write((_VERSION:gsub("^Lua ", "")))')
endif
LUA_VERSION ?= 5.3
LUA         ?= lua$(LUA_VERSION)
ifeq ($(filter 5.3 5.4,$(LUA_VERSION)),)
$(error strh builds for Lua 5.3 and 5.4 only, not for LUA_VERSION=$(LUA_VERSION) (LUA=$(LUA)); with LuaRocks: luarocks --lua-version 5.3 make)
endif

# The headers: from the lua$(LUA_VERSION) pkg-config file unless LUA_INCDIR is given.
PKG_CONFIG ?= pkg-config
ifeq ($(origin LUA_INCDIR),undefined)
LUA_INCDIR := $(addsuffix /lua$(LUA_VERSION),$(shell $(PKG_CONFIG) --variable=includedir lua$(LUA_VERSION) 2>/dev/null))
endif

ifeq ($(OS),Windows_NT)
PLATFORM ?= mingw
else
UNAME_S  := $(shell uname -s 2>/dev/null)
PLATFORM ?= $(if $(filter Darwin,$(UNAME_S)),macosx,$(if $(filter %BSD DragonFly,$(UNAME_S)),bsd,linux))
endif

# make's own default for CXX is g++; this module's is the system's c++.
ifeq ($(origin CXX),default)
CXX      = c++
endif
CXXSTD   ?= -std=c++17
CFLAGS   ?= -O2 -g
WARN     ?= -Wall -Wextra
CXXFLAGS_ALL = $(CXXSTD) $(CFLAGS) $(WARN) -fPIC -fno-exceptions -fno-rtti -fvisibility=hidden $(CXXFLAGS_PLATFORM) -I$(LUA_INCDIR)

ifneq ($(filter linux bsd,$(PLATFORM)),)
SO       = so
LIBFLAG ?= -shared
EXPORTS  = lualib-src/strh.map
LIBGCC  ?= $(shell $(CXX) -print-libgcc-file-name)
LDFLAGS_PLATFORM = -Wl,--as-needed -Wl,--version-script=$(EXPORTS) -nodefaultlibs -lc $(LIBGCC)
# Calls into the host go through its GOT entries directly, not through PLT stubs:
# toarray and tonummap make two such calls a field.
CXXFLAGS_PLATFORM = -fno-plt
else ifeq ($(PLATFORM),macosx)
SO       = so
LIBFLAG ?= -bundle -undefined dynamic_lookup
EXPORTS  = lualib-src/strh.exp
LDFLAGS_PLATFORM = -Wl,-exported_symbols_list,$(EXPORTS) -Wl,-dead_strip_dylibs
else ifeq ($(PLATFORM),mingw)
SO       = dll
LIBFLAG ?= -shared
EXPORTS  = lualib-src/strh.def
LUA_LIB ?= -llua$(subst .,,$(LUA_VERSION))
LDFLAGS_PLATFORM = $(EXPORTS) $(LUA_LIB) -static-libgcc -static-libstdc++
else
$(error unknown PLATFORM=$(PLATFORM): linux, bsd, macosx or mingw)
endif
LDFLAGS_ALL = $(LIBFLAG) $(LDFLAGS_PLATFORM) $(LDFLAGS)

# The rock's build (strh-scm-1.rockspec passes ROCK=yes) has its own directory, so that
# `luarocks make` neither installs nor overwrites a build of make's.
BUILDDIR ?= $(if $(ROCK),build/rock/$(LUA_VERSION),$(if $(filter 5.3,$(LUA_VERSION)),.,build/$(LUA_VERSION)))
MODULE   = $(BUILDDIR)/strh.$(SO)
SRC      = lualib-src/lua-strh.cpp
HEADERS  = $(wildcard lualib-src/*.h)
TYPES    = types/strh.lua

# /usr/local/lib/lua/<version> is on the default package.cpath of Debian's (and the stock) Lua.
# The editor definitions go into a directory per Lua version, so that uninstalling one
# version's build leaves the other's install whole.
PREFIX        ?= /usr/local
INSTALL_CMOD  ?= $(PREFIX)/lib/lua/$(LUA_VERSION)
INSTALL_TYPES ?= $(PREFIX)/share/strh/$(LUA_VERSION)

.PHONY: all demo check test bench bench-memory bench-scaling bench-instructions bench-neon test-sizes fuzz fuzz-coverage install uninstall dist clean

all: $(MODULE)

# The command that builds the module, kept in $(FLAGS_FILE) beside it: a build with other
# flags (or another compiler, source or Lua) rewrites that file, and so rebuilds the module.
BUILD_COMMAND = $(CXX) $(CXXFLAGS_ALL) -o $(MODULE) $(SRC) $(LDFLAGS_ALL)
FLAGS_FILE    = $(BUILDDIR)/strh.flags

$(MODULE): $(SRC) $(HEADERS) $(EXPORTS) $(FLAGS_FILE)
	$(if $(LUA_INCDIR),,$(error no pkg-config file lua$(LUA_VERSION) found for the Lua headers: give their directory, e.g. make LUA_INCDIR=/usr/include/lua$(LUA_VERSION) (on Debian: apt-get install liblua$(LUA_VERSION)-dev)))
	$(BUILD_COMMAND)

# Rewritten only when the command differs from the one it holds.
$(FLAGS_FILE): FORCE
	@mkdir -p $(@D)
	@command='$(subst ','\'',$(BUILD_COMMAND))'; \
	  [ "$$command" = "$$(cat $@ 2>/dev/null)" ] || printf '%s\n' "$$command" >$@

.PHONY: FORCE
FORCE:

# The example loads this build of the module, whatever the host's package.cpath holds.
demo: $(MODULE)
	$(LUA) -e 'package.cpath = "$(BUILDDIR)/?.$(SO);" .. package.cpath' examples/inventory.lua

# The SQLite example (LuaSQL's driver: apt-get install lua-sql-sqlite3) with this build.
.PHONY: demo-sqlite test-example
demo-sqlite: $(MODULE)
	$(LUA) -e 'package.cpath = "$(BUILDDIR)/?.$(SO);" .. package.cpath' examples/sqlite_inventory.lua

# Its output on each of EXAMPLE_VERSIONS, against examples/sqlite_inventory.expected.
EXAMPLE_VERSIONS ?= 5.3 5.4
test-example:
	@mkdir -p build/example
	@for v in $(EXAMPLE_VERSIONS); do \
	  out=build/example/sqlite_inventory-$$v.out; \
	  $(MAKE) -s --no-print-directory LUA_VERSION=$$v BUILDDIR=build/$$v demo-sqlite >$$out || exit 1; \
	  diff -u examples/sqlite_inventory.expected $$out || exit 1; \
	  echo "example: examples/sqlite_inventory.lua on Lua $$v gives examples/sqlite_inventory.expected"; \
	done

# The suites build each Lua version's module themselves, into build/<version>/, where .busted
# finds it; each stage's whole output goes to build/test/<stage>.log.
check:
	sh scripts/test.sh check

test:
	sh scripts/test.sh

.PHONY: test-asan
test-asan:
	sh test/asan/run.sh

# The README as a user meets it (test/docs/run.sh): every Lua example that shows a result,
# under Lua 5.3 and 5.4, and every shell block marked <!-- runnable -->.
.PHONY: test-docs
test-docs:
	sh test/docs/run.sh

# Coverage of every build variant merged (scripts/coverage.sh); mutants: test/mutants/run.sh.
.PHONY: coverage mutants
coverage:
	sh scripts/coverage.sh

mutants:
	sh test/mutants/run.sh

# The vector levels of this machine, found by the module's own simd_detect (test/levels/levels.cpp),
# after its rule has been checked against a CPU that lacks each feature in turn.
LEVELS_TOOL = build/levels/levels

$(LEVELS_TOOL): test/levels/levels.cpp lualib-src/simd.h lualib-src/port.h
	@mkdir -p $(@D)
	$(CXX) $(CXXSTD) -O2 $(WARN) -o $@ test/levels/levels.cpp

.PHONY: levels
levels: $(LEVELS_TOOL)
	@$(LEVELS_TOOL) --check >/dev/null
	@$(LEVELS_TOOL)

# The benchmark's floor columns (bench/push.cpp): C loops that only push the fields, and
# the passing-over run's masks alone at each level.
BENCH_PUSH = build/bench/$(LUA_VERSION)/push.so

$(BENCH_PUSH): bench/push.cpp lualib-src/host.h lualib-src/simd.h lualib-src/port.h lualib-src/window.h lualib-src/numeral.h
	@mkdir -p $(@D)
	$(CXX) $(CXXFLAGS_ALL) -o $@ bench/push.cpp $(LIBFLAG) $(LDFLAGS)

bench: $(MODULE) $(BENCH_PUSH) $(LEVELS_TOOL)
	BENCH_CXX_VERSION="$$($(CXX) --version | head -n 1)" $(LUA) bench/bench.lua --results bench/RESULTS.md $(BENCH_ARGS)
	$(MAKE) --no-print-directory bench-chart

# The chart bench/results.svg (gnuplot, bench/chart.gp): time per call against n, from a
# run of its own whose figures it keeps in bench/results.dat.
.PHONY: bench-chart
bench-chart: $(MODULE) $(LEVELS_TOOL)
	$(LUA) bench/bench.lua --chart bench/results.dat $(BENCH_ARGS)
	gnuplot -e "data = 'bench/results.dat'; output = 'bench/results.svg'" bench/chart.gp

# Every vector level of this CPU (make levels), portable included, against the model on
# LEVEL_CALLS generated calls each (test/levels.lua): each level in LEVEL_SEEDS processes
# side by side, seeds 1 to LEVEL_SEEDS, each taking its share of the calls.
LEVEL_CALLS ?= 1000000
LEVEL_SEEDS ?= 4

.PHONY: test-levels
# Each process's output is kept whole and printed in order, lowest level first.
test-levels: $(MODULE) $(LEVELS_TOOL)
	@out=$$(mktemp -d); pids=""; logs=""; \
	for l in $$($(LEVELS_TOOL)); do for s in $$(seq $(LEVEL_SEEDS)); do \
	  STRH_SIMD=$$l $(LUA) test/levels.lua $(MODULE) $$(($(LEVEL_CALLS) / $(LEVEL_SEEDS))) $$s \
	    >"$$out/$$l-$$s" 2>&1 & \
	  pids="$$pids $$!"; logs="$$logs $$out/$$l-$$s"; \
	done; done; status=0; for p in $$pids; do wait $$p || status=1; done; \
	cat $$logs; rm -rf "$$out"; exit $$status

bench-memory: $(MODULE)
	$(LUA) bench/memory.lua

# The checked length sums at the limits of size_t (SIZES_FLAGS=-m32 for a 32-bit build), and
# the write buffer's refusal of an output too large for them, in a native Lua $(LUA_VERSION) host.
test-sizes:
	@mkdir -p build/sizes
	$(CXX) -std=c++17 -O2 -Wall -Wextra $(SIZES_FLAGS) -o build/sizes/sizes test/sizes/sizes.cpp
	build/sizes/sizes
	$(CXX) -std=c++17 -O2 -Wall -Wextra -I$(LUA_INCDIR) -o build/sizes/wbuf_limits test/sizes/wbuf_limits.cpp \
	  $$($(PKG_CONFIG) --libs lua$(LUA_VERSION))
	build/sizes/wbuf_limits

# Time of each function on n and on 8n fields, for every separator: linear or not.
# glibc's malloc keeps the memory freed (no trimming, no mmap below 32 MiB), so that
# a call reuses pages instead of paying the kernel for fresh ones (bench/scaling.lua).
SCALING_MALLOC = glibc.malloc.trim_threshold=4294967296:glibc.malloc.mmap_threshold=33554432
bench-scaling: $(MODULE) $(BENCH_PUSH)
	GLIBC_TUNABLES=$(SCALING_MALLOC) $(LUA) bench/scaling.lua $(BENCH_ARGS)

# Instructions per call of each function at n = 10 (callgrind), beside the host's floors.
bench-instructions: $(MODULE) $(BENCH_PUSH) $(LEVELS_TOOL)
	$(LUA) bench/instructions.lua $(BENCH_ARGS)

# The aarch64 module of the platform matrix at its levels, in its own instructions counted under qemu.
bench-neon:
	sh bench/qemu_instructions.sh

# make fuzz FUZZ_TIME=seconds (default 60): the libFuzzer target under ASan and UBSan.
# make fuzz-coverage: the line coverage of lualib-src/ by the committed corpus.
fuzz:
	sh test/fuzz/run.sh $(FUZZ_TIME)

fuzz-coverage:
	sh test/fuzz/coverage.sh

# make test-guard: the busted suites in a host whose every block ends at an
# inaccessible page, for each Lua version, module build and vector level
# (test/guard/run.sh; GUARD_ARGS are passed to busted, e.g. --filter=getv).
.PHONY: test-guard
test-guard:
	sh test/guard/run.sh $(GUARD_ARGS)

install: $(MODULE)
	install -d $(DESTDIR)$(INSTALL_CMOD) $(DESTDIR)$(INSTALL_TYPES)
	install -m 755 $(MODULE) $(DESTDIR)$(INSTALL_CMOD)/strh.$(SO)
	install -m 644 $(TYPES) $(DESTDIR)$(INSTALL_TYPES)/strh.lua

uninstall:
	rm -f $(DESTDIR)$(INSTALL_CMOD)/strh.$(SO) $(DESTDIR)$(INSTALL_TYPES)/strh.lua
	rmdir $(DESTDIR)$(INSTALL_TYPES) $(DESTDIR)$(PREFIX)/share/strh 2>/dev/null || true

# DISTDIR=dir puts the release files elsewhere (the test command uses a temporary one).
DISTDIR ?= dist
dist:
	sh scripts/dist.sh $(VERSION) $(DISTDIR)

clean:
	rm -f strh.so strh.dll strh.flags
	rm -rf build dist

# make test-platforms: the module built and tested on each platform this machine can
# reach (x86-64 g++/clang++, i386, aarch64 and s390x under qemu, Windows under wine),
# installing what it needs first (scripts/platforms.sh).
.PHONY: test-platforms
test-platforms:
	sh scripts/platforms.sh
