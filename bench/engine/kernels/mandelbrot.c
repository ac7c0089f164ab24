// The Mandelbrot set on an n x n grid: a tight f64 loop with a data-dependent
// exit, the classic escape-time form.
// run(n) sizes -- bench: 1000, quick: 300, check: 20
#include "kernel.h"

uint64_t run(uint32_t n) {
  uint64_t inside = 0, iterations = 0;
  for (uint32_t row = 0; row < n; ++row) {
    double ci = 2.0 * row / n - 1.0;
    for (uint32_t column = 0; column < n; ++column) {
      double cr = 2.0 * column / n - 1.5;
      double zr = 0, zi = 0, zr2 = 0, zi2 = 0;
      uint32_t i = 0;
      for (; i < 200 && zr2 + zi2 <= 4.0; ++i) {
        zi = 2.0 * zr * zi + ci;
        zr = zr2 - zi2 + cr;
        zr2 = zr * zr;
        zi2 = zi * zi;
      }
      iterations += i;
      inside += i == 200;
    }
  }
  return iterations << 20 ^ inside;
}
