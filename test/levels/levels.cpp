// Prints the vector levels that this machine's CPU allows, lowest first, by
// the names that STRH_SIMD takes: what the module's own simd_detect finds,
// so that the test scripts learn the levels without asking the module.
//
//   build/levels/levels          -> portable sse2 avx2 avx512   (on an AVX-512 machine)
//   build/levels/levels --check  -> the rule of simd_level_of against a CPU that
//                                   lacks each feature in turn (make levels runs it first)
//
// The check names each feature by its CPUID bit as the processor manuals
// number it, not by cpuid.h, so that a feature that the rule forgets, or
// asks for at the wrong bit, shows: a CPU without it must get the level below.

#include <stdio.h>
#include <string.h>

#include "../../lualib-src/simd.h"

#if defined(STRH_HAVE_AVX)
// A feature that the code of a level may use: its name, its CPUID leaf (1:
// ECX, 7: EBX of subleaf 0) and bit.
struct feature {
  const char *name;
  int leaf;
  int bit;
};

// Those of the AVX2 level, which the AVX-512 level needs too.
constexpr feature AVX2_FEATURES[] = {
    {"SSE3", 1, 0},     {"PCLMULQDQ", 1, 1}, {"SSSE3", 1, 9}, {"SSE4.1", 1, 19},
    {"SSE4.2", 1, 20},  {"POPCNT", 1, 23},   {"OSXSAVE", 1, 27}, {"AVX", 1, 28},
    {"BMI1", 7, 3},     {"AVX2", 7, 5},      {"BMI2", 7, 8},
};

// Those that the AVX-512 level adds.
constexpr feature AVX512_FEATURES[] = {
    {"FMA", 1, 12}, {"F16C", 1, 29}, {"AVX512F", 7, 16}, {"AVX512BW", 7, 30}};

// A CPU with every feature of both lists, and an operating system that saves
// the XMM, YMM, mask and ZMM registers (XCR0 bits 1, 2 and 5 to 7).
simd_cpu full_cpu() {
  simd_cpu cpu = {0, 0, 0xE6};
  for (const feature &f : AVX2_FEATURES)
    (f.leaf == 1 ? cpu.ecx1 : cpu.ebx7) |= uint32_t{1} << f.bit;
  for (const feature &f : AVX512_FEATURES)
    (f.leaf == 1 ? cpu.ecx1 : cpu.ebx7) |= uint32_t{1} << f.bit;
  return cpu;
}

// The full CPU without feature f.
simd_cpu without(const feature &f) {
  simd_cpu cpu = full_cpu();
  (f.leaf == 1 ? cpu.ecx1 : cpu.ebx7) &= ~(uint32_t{1} << f.bit);
  return cpu;
}

// Whether simd_level_of gives cpu the level want; prints the case when not.
bool expect(const char *what, const simd_cpu &cpu, simd_level want) {
  const simd_level got = simd_level_of(cpu);
  if (got == want)
    return true;
  fprintf(stderr, "levels --check: a CPU %s gets %s, not %s\n", what, SIMD_NAMES[got], SIMD_NAMES[want]);
  return false;
}

// The rule against the full CPU, each feature missing in turn, and the
// register state of each level missing.
int check() {
  bool ok = expect("with every feature", full_cpu(), SIMD_AVX512);
  char what[64];
  for (const feature &f : AVX2_FEATURES) {
    snprintf(what, sizeof what, "without %s", f.name);
    ok = expect(what, without(f), SIMD_SSE2) && ok;
  }
  for (const feature &f : AVX512_FEATURES) {
    snprintf(what, sizeof what, "without %s", f.name);
    ok = expect(what, without(f), SIMD_AVX2) && ok;
  }
  simd_cpu cpu = full_cpu();
  cpu.xcr0 = 0x6;
  ok = expect("whose system saves no mask or ZMM registers", cpu, SIMD_AVX2) && ok;
  cpu.xcr0 = 0x2;
  ok = expect("whose system saves no YMM registers", cpu, SIMD_SSE2) && ok;
  printf("levels --check: %s\n", ok ? "the rule asks for every feature" : "FAILED");
  return ok ? 0 : 1;
}
#else
// No level here is chosen by asking the CPU.
int check() {
  printf("levels --check: nothing to ask on this machine\n");
  return 0;
}
#endif

int main(int argc, char **argv) {
  if (argc > 1)
    return strcmp(argv[1], "--check") == 0 ? check() : 2;
  const simd_level best = simd_detect();
  for (int level = SIMD_PORTABLE; level <= best; level++)
    printf(level == SIMD_PORTABLE ? "%s" : " %s", SIMD_NAMES[level]);
  printf("\n");
  return 0;
}
