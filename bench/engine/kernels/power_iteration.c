// The norm of an infinite matrix truncated to n x n, by power iteration: integer index
// arithmetic feeding f64 divisions, matrix-vector products, a final sqrt.
// run(n) sizes -- bench: 2000, quick: 600, check: 30
#include "kernel.h"

enum { kMaxSize = 4096 };

static double u[kMaxSize], v[kMaxSize], t[kMaxSize];

static double a(uint32_t i, uint32_t j) { return 1.0 / ((i + j) * (i + j + 1) / 2 + i + 1); }

static void times(double* out, const double* in, uint32_t size, int transposed) {
  for (uint32_t i = 0; i < size; ++i) {
    double sum = 0;
    for (uint32_t j = 0; j < size; ++j) sum += (transposed ? a(j, i) : a(i, j)) * in[j];
    out[i] = sum;
  }
}

static void times_transposed_times(double* out, const double* in, uint32_t size) {
  times(t, in, size, 0);
  times(out, t, size, 1);
}

uint64_t run(uint32_t n) {
  uint32_t size = n < kMaxSize ? n : kMaxSize;
  for (uint32_t i = 0; i < size; ++i) u[i] = 1.0;
  for (int step = 0; step < 10; ++step) {
    times_transposed_times(v, u, size);
    times_transposed_times(u, v, size);
  }
  double vbv = 0, vv = 0;
  for (uint32_t i = 0; i < size; ++i) {
    vbv += u[i] * v[i];
    vv += v[i] * v[i];
  }
  return double_bits(__builtin_sqrt(vbv / vv));
}
