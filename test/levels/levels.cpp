// Prints the vector levels that this machine's CPU allows, lowest first, by
// the names that STRH_SIMD takes: what the module's own simd_detect finds,
// so that the test scripts learn the levels without asking the module.
//
//   build/levels/levels     -> portable sse2 avx2 avx512   (on an AVX-512 machine)

#include <stdio.h>

#include "../../lualib-src/simd.h"

int main() {
  const simd_level best = simd_detect();
  for (int level = SIMD_PORTABLE; level <= best; level++)
    printf(level == SIMD_PORTABLE ? "%s" : " %s", SIMD_NAMES[level]);
  printf("\n");
  return 0;
}
