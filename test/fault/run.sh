#!/bin/sh
# Fault-injection test: builds the host with AddressSanitizer (LeakSanitizer
# included) and UndefinedBehaviorSanitizer into build/fault/, with the module
# source compiled in and its heap calls routed through the host's counting
# allocator, then runs it.  Arguments are passed to the host (a case-name
# filter, e.g. `sh test/fault/run.sh modify`).  Exits non-zero on any failure.
set -eu
cd "$(dirname "$0")/../.."

CXX=${CXX:-g++}
OBJCOPY=${OBJCOPY:-objcopy}
OUT=build/fault
SRC=${STRH_SRC:-lualib-src/lua-strh.cpp}  # another source of the module may be given
LUA_CFLAGS=$(pkg-config --cflags lua5.3)
LUA_LIBS=$(pkg-config --libs lua5.3)
SAN="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
FLAGS="-std=c++17 -O1 -g $SAN"

mkdir -p "$OUT"
echo "== fault: building with $CXX ($SAN)"
$CXX $FLAGS -fno-exceptions -fno-rtti $LUA_CFLAGS -c "$SRC" -o "$OUT/strh.o"

# Route the module's heap calls to the host, which counts and fails them in
# the same sequence as the Lua allocations.
$OBJCOPY \
  --redefine-sym malloc=strh_fault_malloc \
  --redefine-sym calloc=strh_fault_calloc \
  --redefine-sym realloc=strh_fault_realloc \
  --redefine-sym free=strh_fault_free \
  --redefine-sym _Znwm=strh_fault_new \
  --redefine-sym _Znam=strh_fault_new_array \
  --redefine-sym _ZnwmRKSt9nothrow_t=strh_fault_new_nothrow \
  --redefine-sym _ZnamRKSt9nothrow_t=strh_fault_new_array_nothrow \
  --redefine-sym _ZdlPv=strh_fault_delete \
  --redefine-sym _ZdaPv=strh_fault_delete_array \
  --redefine-sym _ZdlPvm=strh_fault_delete_sized \
  --redefine-sym _ZdaPvm=strh_fault_delete_array_sized \
  "$OUT/strh.o" "$OUT/strh-counted.o"

# Heap functions the module calls that the host does not count.
uncounted=$(nm -u "$OUT/strh-counted.o" | awk '{print $2}' |
  grep -E '^(strdup|strndup|aligned_alloc|posix_memalign|memalign|valloc|pvalloc|reallocarray|_Zn[wa]m.*|_Zd[la]P.*)$' || true)
if [ -n "$uncounted" ]; then
  echo "fault: the module calls heap functions that the host cannot count: $uncounted" >&2
  exit 1
fi
routed=$(nm -u "$OUT/strh-counted.o" | awk '{print $2}' | grep '^strh_fault_' | tr '\n' ' ' || true)
echo "module heap calls routed to the host: ${routed:-none (the module makes no C heap calls)}"

$CXX $FLAGS -Wall -Wextra $LUA_CFLAGS -c test/fault/fault.cpp -o "$OUT/fault.o"
$CXX $FLAGS -o "$OUT/fault" "$OUT/fault.o" "$OUT/strh-counted.o" $LUA_LIBS

echo "== fault: running"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:exitcode=23} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  "$OUT/fault" "$@"
