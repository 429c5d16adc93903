#!/bin/sh
# The platform matrix: the module built for each platform that this machine can
# build for and run, and the test suites run there.
#   sh scripts/platforms.sh          install what is missing, then run every cell
#   sh scripts/platforms.sh deps     only install (scripts/platforms-deps.sh)
#   sh scripts/platforms.sh matrix   only run the cells
# STRH_CELLS=REGEX runs only the cells whose name matches (grep -E);
# STRH_JOBS=N runs N cells at a time (default: the processors, at most 4).
#
# Cells:
#   x86-64, g++ and clang++-14, SSE2 and STRH_PORTABLE, Lua 5.3 and 5.4: busted;
#     and g++ with test/runner.lua, the runner that the Windows cells use
#   i386 (Debian's i686 cross compiler, run natively): busted; every foreign cell
#   also runs test/sizes (the checked length sums at the limits of its size_t)
#   aarch64 and s390x (big-endian), cross compiled, run under qemu-user: busted
#   where a foreign module has a vector level above the portable one (NEON on
#   aarch64, SSE2 on i386 with -msse2), one of its cells also runs test/levels.lua:
#   each of its levels, portable included, against the model on STRH_LEVEL_CALLS
#   calls (1,000,000)
#   Windows x86-64: Lua 5.3 and 5.4 from Debian's source packages built with
#     MinGW-w64, the module against them, run under wine64 with test/runner.lua
#     (busted needs C modules that cannot be built for Windows here)
# The foreign Linux cells run Debian's own interpreter and busted's C modules
# for that architecture, unpacked from their .debs into build/platforms/root/<arch>.
# Each cell prints its name, its result and its time, and its log is kept in
# build/platforms/logs/; the matrix ends with "N passed, N failed".
set -eu
cd "$(dirname "$0")/.."

OUT=build/platforms
LOGS=$OUT/logs
MAKE=${MAKE:-make}
WINE=${WINE:-/usr/lib/wine/wine64}
PASSED=0
FAILED=0
SKIPPED=0

case "${1:-all}" in
  deps) exec sh scripts/platforms-deps.sh ;;
  all|matrix) ;;
  *) echo "usage: sh scripts/platforms.sh [deps|matrix]" >&2; exit 2 ;;
esac

mkdir -p "$LOGS"

# Seconds since the epoch, with a fraction.
now() { date +%s.%N; }

# The seconds from $1 to now, to a tenth.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# The file name for a cell name: "x86-64 g++ sse2 lua5.3" -> x86-64_g++_sse2_lua5.3.
slug() { echo "$1" | tr ' /()' '____' | tr -s '_' | sed 's/_$//'; }

# The closing count line of a busted or runner log, or "", and the runs of
# test/levels.lua summed ("levels (Lua V, LEVEL): N calls from seed S against
# the model: D differences"), with the levels that ran ("vector levels: ...").
counts() {
  c_busted=$(grep -E '^[0-9]+ successes / |^[0-9]+ passed, [0-9]+ failed' "$1" | tail -n 1 |
    sed 's/ : [0-9.]* seconds//')
  c_levels=$(awk '/^vector levels: / { what = substr($0, 16); gsub(/ /, ", ", what) }
    /^levels \(.*calls from seed/ { n += $5; d += $(NF - 1) }
    END { if (n) printf "; levels: %d calls, %s against the model: %d differences", n, what, d }' "$1")
  echo "$c_busted$c_levels"
}

# Whether the cell name is selected by STRH_CELLS.
selected() { [ -z "${STRH_CELLS:-}" ] || echo "$1" | grep -Eq "$STRH_CELLS"; }

# The cells run JOBS at a time (STRH_JOBS, default the number of processors,
# at most 4); their lines are printed in the order the cells were started.
JOBS=${STRH_JOBS:-$(nproc 2>/dev/null || echo 1)}
[ "$JOBS" -gt 4 ] && JOBS=4
QUEUE=""     # the started cells not yet printed, oldest first: PID:SLUG (PID 0: a skip)
RUNNING=0

# Prints the line of the oldest started cell once it has ended, and counts it;
# on failure, the end of its log too.
report_oldest() {
  rhead=${QUEUE%% *}
  QUEUE=${QUEUE#* }
  rpid=${rhead%%:*} rs=${rhead#*:}
  if [ "$rpid" != 0 ]; then
    wait "$rpid" || true
    RUNNING=$((RUNNING - 1))
  fi
  read -r result secs <"$LOGS/$rs.result" || { result=FAILED; secs=-; }
  case $result in
    passed) PASSED=$((PASSED + 1)) detail=$(counts "$LOGS/$rs.log") ;;
    skipped) SKIPPED=$((SKIPPED + 1)) detail=$(cat "$LOGS/$rs.log") ;;
    *) FAILED=$((FAILED + 1)) detail=$(counts "$LOGS/$rs.log") ;;
  esac
  [ "$secs" = - ] || secs="$secs s"
  printf '%-42s %-7s %8s   %s\n' "$(cat "$LOGS/$rs.name")" "$result" "$secs" "$detail"
  if [ "$result" = FAILED ]; then
    tail -n 25 "$LOGS/$rs.log" | sed 's/^/    | /'
  fi
}

# cell NAME COMMAND...: starts the command in the background with its output
# in the cell's log; its result and time go to LOGS/SLUG.result.
cell() {
  name=$1
  shift
  selected "$name" || return 0
  s=$(slug "$name")
  echo "$name" >"$LOGS/$s.name"
  rm -f "$LOGS/$s.result"
  while [ "$RUNNING" -ge "$JOBS" ]; do report_oldest; done
  (
    t0=$(now)
    if "$@" >"$LOGS/$s.log" 2>&1; then r=passed; else r=FAILED; fi
    echo "$r $(since "$t0")" >"$LOGS/$s.result"
  ) &
  QUEUE="$QUEUE$!:$s "
  RUNNING=$((RUNNING + 1))
}

# skip NAME REASON: a cell that cannot run here, counted as skipped.
skip() {
  selected "$1" || return 0
  s=$(slug "$1")
  echo "$1" >"$LOGS/$s.name"
  echo "$2" >"$LOGS/$s.log"
  echo "skipped -" >"$LOGS/$s.result"
  QUEUE="${QUEUE}0:$s "
}

# Prints the lines of all the started cells.
report_all() {
  while [ -n "$QUEUE" ]; do report_oldest; done
}

# The first of the named commands that is missing, or "".
missing() {
  for c in "$@"; do
    command -v "$c" >/dev/null 2>&1 || { echo "$c"; return; }
  done
}

# Checks an ELF module: libc its only NEEDED library, luaopen_strh its only
# exported function.
check_elf() {
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  exported=$(nm -D --defined-only "$1" | awk '$2 ~ /^[TtWi]$/ { print $3 }' | tr '\n' ' ')
  echo "NEEDED: $needed; exported: $exported"
  [ "$needed" = "libc.so.6 " ] && [ "$exported" = "luaopen_strh " ]
}

# build DIR VERSION CXX INCDIR CFLAGS: the module built by the Makefile into DIR
# (always rebuilt: the cell's flags are not part of make's rules).
build() {
  rm -f "$1/strh.so"
  $MAKE -s -B PLATFORM=linux LUA_VERSION="$2" CXX="$3" LUA_INCDIR="$4" CFLAGS="$5" BUILDDIR="$1" || return 1
  check_elf "$1/strh.so"
}

# The cells run as the condition of an if, where set -e is off: each step
# that another depends on ends with "|| return 1".

if [ "${1:-all}" = all ]; then
  t0=$(now)
  if sh scripts/platforms-deps.sh >"$LOGS/deps.log" 2>&1; then r=ok; else r="FAILED (see $LOGS/deps.log)"; fi
  printf '%-42s %-7s %6s s\n' "dependencies (scripts/platforms-deps.sh)" "$r" "$(since "$t0")"
fi

# ------------------------------------------------------------------ x86-64

# native VERSION CXX CFLAGS DIR: built with the host's Lua headers, busted run
# with the host's Lua.
native() {
  build "$4" "$1" "$2" "$(pkg-config --variable=includedir "lua$1")/lua$1" "$3" || return 1
  "lua$1" /usr/bin/busted --cpath="$4/?.so"
}

for cxx in g++ clang++-14; do
  for mode in sse2 portable; do
    flags="-O2 -g"
    [ "$mode" = portable ] && flags="$flags -DSTRH_PORTABLE"
    for v in 5.3 5.4; do
      name="x86-64 $cxx $mode lua$v"
      m=$(missing "$cxx" "lua$v" busted)
      if [ -n "$m" ]; then skip "$name" "$m is not installed"; continue; fi
      cell "$name" native "$v" "$cxx" "$flags" "$OUT/x86-64-$cxx-$mode-$v"
    done
  done
done

# The plain runner on the host, beside busted: a difference between the two
# shows here first, apart from any platform.
runner() {
  build "$2" "$1" g++ "$(pkg-config --variable=includedir "lua$1")/lua$1" "-O2 -g" || return 1
  "lua$1" test/runner.lua --cpath="$2/?.so" test/*_test.lua
}

for v in 5.3 5.4; do
  name="x86-64 g++ sse2 lua$v (runner)"
  m=$(missing g++ "lua$v")
  if [ -n "$m" ]; then skip "$name" "$m is not installed"; continue; fi
  cell "$name" runner "$v" "$OUT/x86-64-runner-$v"
done

# ------------------------------------------------------- foreign Linux cells

# The root tree of an architecture: its .debs unpacked (once, again when a
# .deb is newer than the tree).
root_of() {
  r=$OUT/root/$1
  if [ ! -f "$r/.unpacked" ] || [ -n "$(find "$OUT/debs/$1" -name '*.deb' -newer "$r/.unpacked")" ]; then
    rm -rf "$r"
    mkdir -p "$r"
    for d in "$OUT/debs/$1"/*.deb; do dpkg-deb -x "$d" "$r"; done
    touch "$r/.unpacked"
  fi
  echo "$r"
}

# levels_of LUA SO LEVELS RUN...: test/levels.lua on the module SO, run by the
# interpreter LUA through the command RUN: each of the vector levels LEVELS
# (STRH_SIMD names, portable included) against the model on STRH_LEVEL_CALLS
# calls, in four processes of a quarter each (seeds 1 to 4), all side by side.
levels_of() {
  lua=$1 so=$2 lv=$3
  shift 3
  pids=""
  for l in $lv; do
    for seed in 1 2 3 4; do
      (
        STRH_SIMD=$l
        export STRH_SIMD
        "$@" "$lua" test/levels.lua "$so" $((${STRH_LEVEL_CALLS:-1000000} / 4)) "$seed"
      ) &
      pids="$pids $!"
    done
  done
  status=0
  for p in $pids; do wait "$p" || status=1; done
  return $status
}

# run_static BIN RUN...: a static binary of the cell, through the command RUN
# (on i386, which runs natively, by itself).
run_static() {
  bin=$1
  shift
  if [ "$1" = i386_run ]; then "$bin"; else "$@" "$bin"; fi
}

# foreign ARCH MULTIARCH TRIPLET VERSION CFLAGS LEVELS DIR RUN...: the module
# built with the architecture's cross compiler (TRIPLET-g++) against the
# architecture's own Lua headers, then busted run with the architecture's Lua
# through the command RUN, and with LEVELS "levels" test/levels.lua too, at the
# levels that test/levels/levels.cpp, built with the module's flags, finds.
foreign() {
  arch=$1 multiarch=$2 triplet=$3 v=$4 flags=$5 levels=$6 dir=$7
  shift 7
  r=$(root_of "$arch")
  build "$dir" "$v" "$triplet-g++" "$r/usr/include/lua$v" "$flags -I$r/usr/include/$multiarch" || return 1
  # the checked length sums at this size_t's limits, linked statically
  "$triplet-g++" -std=c++17 -O2 -static -o "$dir/sizes" test/sizes/sizes.cpp || return 1
  run_static "$dir/sizes" "$@" || return 1
  # 32-bit and emulated cells never run the 8 GiB test; the property tests
  # run their full count (STRH_CALLS given to the matrix passes through).
  (
    unset STRH_HUGE
    "$@" "$r/usr/bin/lua$v" /usr/bin/busted --cpath="$dir/?.so"
  ) || return 1
  [ "$levels" = levels ] || return 0
  # shellcheck disable=SC2086
  "$triplet-g++" -std=c++17 $flags -static -o "$dir/levels" test/levels/levels.cpp || return 1
  lv=$(run_static "$dir/levels" "$@") || return 1
  echo "vector levels: $lv"
  levels_of "$r/usr/bin/lua$v" "$dir/strh.so" "$lv" "$@"
}

# i386 runs natively, through the root's own dynamic loader and libraries.
i386_run() {
  r=$OUT/root/i386
  LUA_CPATH_5_3="$r/usr/lib/i386-linux-gnu/lua/5.3/?.so;;" \
  LUA_CPATH_5_4="$r/usr/lib/i386-linux-gnu/lua/5.4/?.so;;" \
    "$r/lib/ld-linux.so.2" --library-path "$r/lib/i386-linux-gnu:$r/usr/lib/i386-linux-gnu" "$@"
}

# Under qemu-user, -L makes the root's files stand at their absolute paths.
qemu_run() {
  q=$1
  shift
  "$q" -L "$OUT/root/$QEMU_ARCH" "$@"
}

# The cells of one foreign architecture: ARCH (Debian's name) LABEL MULTIARCH
# TRIPLET QEMU CASES, where CASES are MODE:VERSION pairs (MODE default or
# portable, or sse2 on i386), with ":levels" for the cell that also runs
# test/levels.lua.
foreign_cells() {
  arch=$1 label=$2 multiarch=$3 triplet=$4 qemu=$5
  shift 5
  # unpacked here, once, before its cells start side by side
  if [ -d "$OUT/debs/$arch" ]; then root_of "$arch" >/dev/null; fi
  for c in "$@"; do
    mode=${c%%:*} rest=${c#*:}
    v=${rest%%:*} levels=${rest#"$v"}
    levels=${levels#:}
    name="$label g++ $mode lua$v"
    [ "$levels" = levels ] && name="$name + levels"
    [ "$qemu" != none ] && name="$name (qemu)"
    flags="-O2 -g"
    case $mode in
      portable) flags="$flags -DSTRH_PORTABLE" ;;
      sse2) flags="$flags -msse2" ;;
    esac
    m=$(missing "$triplet-g++" busted)
    [ -z "$m" ] && [ "$qemu" != none ] && m=$(missing "$qemu")
    [ -z "$m" ] && ! ls "$OUT/debs/$arch/lua${v}_"*.deb >/dev/null 2>&1 && m="lua$v:$arch (.deb)"
    if [ -n "$m" ]; then skip "$name" "$m is missing (sh scripts/platforms.sh deps)"; continue; fi
    if [ "$qemu" = none ]; then
      cell "$name" foreign "$arch" "$multiarch" "$triplet" "$v" "$flags" "$levels" "$OUT/$arch-$mode-$v" \
        i386_run
    else
      QEMU_ARCH=$arch
      cell "$name" foreign "$arch" "$multiarch" "$triplet" "$v" "$flags" "$levels" "$OUT/$arch-$mode-$v" \
        qemu_run "$qemu"
    fi
  done
}

foreign_cells i386 i386 i386-linux-gnu i686-linux-gnu none default:5.3 default:5.4 sse2:5.3:levels \
  portable:5.3
foreign_cells arm64 aarch64 aarch64-linux-gnu aarch64-linux-gnu qemu-aarch64-static \
  default:5.3:levels portable:5.3 default:5.4
foreign_cells s390x s390x s390x-linux-gnu s390x-linux-gnu qemu-s390x-static \
  default:5.3 portable:5.3 default:5.4

# ------------------------------------------------------------------ Windows

WIN=$OUT/windows
MINGW=x86_64-w64-mingw32

# The directory of Lua VERSION's sources for Windows, unpacked from Debian's
# source package (its upstream tarball: Debian's patches change only the Unix
# build and paths).
win_src() { echo "$WIN/lua$1/src"; }

# Lua VERSION built with MinGW-w64 as lua5X.dll, its import library and
# lua.exe, with upstream's flags for the platform (once).
win_lua() {
  src=$(win_src "$1")
  [ -f "$src/lua.exe" ] && return 0
  rm -rf "$WIN/lua$1"
  mkdir -p "$WIN/lua$1"
  for tarball in "$OUT/src/lua$1_"*.orig.tar.gz; do :; done
  tar -xzf "$tarball" -C "$WIN/lua$1" --strip-components=1 || return 1
  dll=lua$(echo "$1" | tr -d .)
  compat=-DLUA_COMPAT_5_2
  [ "$1" = 5.4 ] && compat=-DLUA_COMPAT_5_3
  (
    cd "$src"
    cflags="-O2 -Wall $compat -DLUA_BUILD_AS_DLL"
    # everything but the interpreter's and the compiler's main programs
    for f in ./*.c; do
      case $f in ./lua.c|./luac.c) ;; *) echo "$f" ;; esac
    done | xargs -P 4 -n 1 $MINGW-gcc $cflags -c || exit 1
    $MINGW-gcc -shared -s -o "$dll.dll" ./*.o -Wl,--out-implib,"lib$dll.dll.a" &&
      $MINGW-gcc $cflags -s -o lua.exe lua.c "lib$dll.dll.a"
  )
}

# The module as strh.dll in DIR against Lua VERSION, by the Makefile's MinGW
# branch; it exports luaopen_strh only and imports only the C runtime's DLLs
# and the Lua DLL.
win_module() {
  src=$(win_src "$1")
  rm -f "$2/strh.dll"
  $MAKE -s -B PLATFORM=mingw CXX=$MINGW-g++ LUA_VERSION="$1" LUA_INCDIR="$src" \
    LUA_LIB="$(ls "$src"/liblua*.dll.a)" BUILDDIR="$2" CFLAGS="-O2 -g $3" || return 1
  exports=$($MINGW-objdump -p "$2/strh.dll" | sed -n '/Ordinal\/Name Pointer/,/^$/p' |
    awk '/^\t\[/ { print $3 }' | tr '\n' ' ')
  imports=$($MINGW-objdump -p "$2/strh.dll" | sed -n 's/.*DLL Name: //p' | tr '\n' ' ')
  echo "imports: $imports; exported: $exports"
  [ "$exports" = "luaopen_strh " ] || return 1
  for i in $imports; do
    case $i in KERNEL32.dll|msvcrt.dll|lua5[34].dll) ;; *) return 1 ;; esac
  done
}

# windows VERSION: the suites through test/runner.lua under wine, in a prefix
# of its own (the source of busted's C module lua-system cannot be fetched here
# to build it for Windows); like the emulated cells, without the 8 GiB test.
windows() {  # windows VERSION MODE (default or portable)
  dir=$WIN/strh-$1-$2
  flags=""
  [ "$2" = portable ] && flags=-DSTRH_PORTABLE
  win_lua "$1" || return 1
  win_module "$1" "$dir" "$flags" || return 1
  (
    unset STRH_HUGE
    WINEPREFIX="$PWD/$OUT/wine" WINEARCH=win64 WINEDEBUG=-all \
      "$WINE" "$(win_src "$1")/lua.exe" test/runner.lua --cpath="$dir/?.dll" test/*_test.lua
  )
}

# The wine prefix, made once before the cells that share it start.
if [ -x "$WINE" ] && [ ! -d "$OUT/wine" ]; then
  WINEPREFIX="$PWD/$OUT/wine" WINEARCH=win64 WINEDEBUG=-all "$WINE" wineboot --init \
    >"$LOGS/wineboot.log" 2>&1 || true
fi

for c in default:5.3 default:5.4 portable:5.3; do
  mode=${c%:*} v=${c#*:}
  name="windows x86-64 mingw $mode lua$v (wine, runner)"
  m=$(missing $MINGW-gcc $MINGW-g++)
  [ -z "$m" ] && [ ! -x "$WINE" ] && m=wine64
  [ -z "$m" ] && ! ls "$OUT/src/lua${v}_"*.orig.tar.gz >/dev/null 2>&1 && m="the lua$v source package"
  if [ -n "$m" ]; then
    skip "$name" "$m is missing (sh scripts/platforms.sh deps)"
  else
    cell "$name" windows "$v" "$mode"
  fi
done

skip "macos" "no macOS toolchain or emulator on Linux (make -n shows its commands)"

report_all
echo "$PASSED passed, $FAILED failed, $SKIPPED skipped"
[ "$FAILED" = 0 ]
