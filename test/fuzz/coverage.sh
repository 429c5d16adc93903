#!/bin/sh
# Line coverage of the module by the committed fuzz corpus: builds the fuzz
# target with clang's source-based coverage (the module source only is
# instrumented) into build/fuzz/coverage/, runs every input of
# test/fuzz/corpus once (-runs=0) at each vector level, and prints llvm-cov's report for the
# files of lualib-src/.  With an argument, also the uncovered lines of the
# files named (e.g. `sh test/fuzz/coverage.sh lualib-src/wbuf.h`).
set -eu
cd "$(dirname "$0")/../.."
CXX=${FUZZ_CXX:-clang++-14}
OUT=build/fuzz/coverage
LUA_INC=$(pkg-config --variable=includedir lua5.3 2>/dev/null || echo /usr/include)/lua5.3
LUA_A=$(pkg-config --variable=libdir lua5.3 2>/dev/null || echo /usr/lib/x86_64-linux-gnu)/liblua5.3.a
COMMON="-std=c++17 -O0 -g -fno-exceptions -fno-rtti -I$LUA_INC"
mkdir -p "$OUT"
rm -f "$OUT"/*.profraw
$CXX $COMMON -fprofile-instr-generate -fcoverage-mapping -c lualib-src/lua-strh.cpp -o "$OUT/lua-strh.o"
$CXX $COMMON -c test/fuzz/fuzz_strh.cpp -o "$OUT/fuzz_strh.o"
$CXX -fsanitize=fuzzer -fprofile-instr-generate "$OUT/fuzz_strh.o" "$OUT/lua-strh.o" "$LUA_A" -lm -ldl \
  -o "$OUT/fuzz_strh"
# once at each vector level (those above the CPU's run as its best), the counts merged
for level in portable sse2 avx2 avx512; do
  STRH_SIMD=$level STRH_ROOT=$(pwd) LLVM_PROFILE_FILE="$OUT/run-$level.profraw" "$OUT/fuzz_strh" \
    -runs=0 test/fuzz/corpus >"$OUT/run-$level.log" 2>&1 || { tail -n 20 "$OUT/run-$level.log"; exit 1; }
done
llvm-profdata-14 merge -o "$OUT/run.profdata" "$OUT"/run-*.profraw
echo "coverage of lualib-src/ by the $(ls test/fuzz/corpus | wc -l) inputs of test/fuzz/corpus, at each vector level:"
llvm-cov-14 report "$OUT/fuzz_strh" -instr-profile="$OUT/run.profdata" lualib-src/*.cpp lualib-src/*.h
for f in "$@"; do
  echo "== uncovered lines of $f"
  llvm-cov-14 show "$OUT/fuzz_strh" -instr-profile="$OUT/run.profdata" "$f" |
    awk -F'|' '$2 ~ /^ *0$/ {print}'
done
