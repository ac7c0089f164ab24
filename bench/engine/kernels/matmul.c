// Dense f64 matrix multiplication, 128 x 128, n times over fresh inputs:
// loads, multiply-adds and a loop nest the compiler can reorder.
// run(n) sizes -- bench: 300, quick: 30, check: 1
#include "kernel.h"

enum { kSize = 128 };

static double a[kSize][kSize], b[kSize][kSize], c[kSize][kSize];

uint64_t run(uint32_t n) {
  uint32_t seed = 12345;
  uint64_t hash = 0;
  for (uint32_t round = 0; round < n; ++round) {
    for (int i = 0; i < kSize; ++i) {
      for (int j = 0; j < kSize; ++j) {
        a[i][j] = (double)(next_random(&seed) % 1000) / 64.0;
        b[i][j] = (double)(next_random(&seed) % 1000) / 64.0 - 7.0;
        c[i][j] = 0;
      }
    }
    for (int i = 0; i < kSize; ++i) {
      for (int k = 0; k < kSize; ++k) {
        double aik = a[i][k];
        for (int j = 0; j < kSize; ++j) c[i][j] += aik * b[k][j];
      }
    }
    for (int i = 0; i < kSize; i += 7) hash = mix64(hash, double_bits(c[i][(i * 5) % kSize]));
  }
  return hash;
}
