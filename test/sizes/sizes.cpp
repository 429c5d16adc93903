// The checked length sum at the limits of this machine's size_t: built and
// run natively and for 32-bit targets (make test-sizes, and the i386 cell
// of the platform matrix).  Prints "sizes: N passed, N failed".

#include <stdio.h>

#include "../../lualib-src/port.h"

namespace {

// One sum: its terms, whether it fits, and the sum when it does.
struct sum_case {
  size_t a, b;
  bool fits;
  size_t sum;
};

const sum_case sum_cases[] = {
    {0, 0, true, 0},
    {1, 2, true, 3},
    {SIZE_MAX, 0, true, SIZE_MAX},
    {0, SIZE_MAX, true, SIZE_MAX},
    {SIZE_MAX - 1, 1, true, SIZE_MAX},
    {SIZE_MAX, 1, false, 0},
    {1, SIZE_MAX, false, 0},
    {SIZE_MAX / 2 + 1, SIZE_MAX / 2, true, SIZE_MAX},
    {SIZE_MAX / 2 + 1, SIZE_MAX / 2 + 1, false, 0},
    {SIZE_MAX, SIZE_MAX, false, 0},
};

}  // namespace

int main() {
  int passed = 0, failed = 0;
  for (const sum_case &c : sum_cases) {
    size_t sum = 0;
    bool fits = port_addsize(c.a, c.b, &sum);
    if (fits == c.fits && (!fits || sum == c.sum)) {
      passed++;
    } else {
      failed++;
      printf("sizes: %zu + %zu: %s %zu, expected %s %zu\n", c.a, c.b, fits ? "fits," : "overflows,",
             sum, c.fits ? "fits," : "overflows,", c.sum);
    }
  }
  printf("sizes: size_t of %zu bits\n", sizeof(size_t) * 8);
  printf("sizes: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
