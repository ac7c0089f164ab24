// Algorithms compiled both natively and to WebAssembly (MVP) for the
// engine's differential test. Rebuild the fixture with the two lines below;
// linking through the clang driver instead would also run binaryen's wasm-opt
// over the output whenever that is installed.
//   clang-19 --target=wasm32 -mcpu=mvp -O2 -c -o guest_algorithms.o guest_algorithms.c
//   wasm-ld-19 --no-entry --export-dynamic -o guest_algorithms.wasm guest_algorithms.o
#include <stdint.h>

#define EXPORT __attribute__((visibility("default")))

static uint8_t buffer[65536];

EXPORT uint64_t fnv_hash(uint32_t length, uint32_t seed) {
  uint32_t state = seed;
  for (uint32_t i = 0; i < length && i < sizeof buffer; ++i) {
    state = state * 1103515245u + 12345u;
    buffer[i] = (uint8_t)(state >> 16);
  }
  uint64_t hash = 14695981039346656037ull;
  for (uint32_t i = 0; i < length && i < sizeof buffer; ++i) hash = (hash ^ buffer[i]) * 1099511628211ull;
  return hash;
}

static int32_t values[4096];

static void quicksort(int32_t* a, int32_t lo, int32_t hi) {
  while (lo < hi) {
    int32_t pivot = a[(lo + hi) / 2], i = lo, j = hi;
    while (i <= j) {
      while (a[i] < pivot) ++i;
      while (a[j] > pivot) --j;
      if (i <= j) {
        int32_t t = a[i];
        a[i] = a[j];
        a[j] = t;
        ++i;
        --j;
      }
    }
    if (j - lo < hi - i) {
      quicksort(a, lo, j);
      lo = i;
    } else {
      quicksort(a, i, hi);
      hi = j;
    }
  }
}

// Sorts pseudo-random values and returns a checksum of the sorted order.
EXPORT int64_t sort_checksum(int32_t count, int32_t seed) {
  if (count > 4096) count = 4096;
  uint32_t state = (uint32_t)seed;
  for (int32_t i = 0; i < count; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    values[i] = (int32_t)state;
  }
  quicksort(values, 0, count - 1);
  uint64_t sum = 0;  // wraps, the same in both builds
  for (int32_t i = 0; i < count; ++i) sum = sum * 31 + (uint64_t)(int64_t)(values[i] / (i + 1) + values[i] % 7);
  return (int64_t)sum;
}

// Escape-time iterations over a small grid of the Mandelbrot set.
EXPORT int32_t mandelbrot(int32_t size, int32_t limit) {
  int32_t total = 0;
  for (int32_t y = 0; y < size; ++y) {
    for (int32_t x = 0; x < size; ++x) {
      double cr = -2.0 + 3.0 * x / size, ci = -1.5 + 3.0 * y / size, zr = 0, zi = 0;
      int32_t n = 0;
      while (n < limit && zr * zr + zi * zi < 4.0) {
        double t = zr * zr - zi * zi + cr;
        zi = 2 * zr * zi + ci;
        zr = t;
        ++n;
      }
      total += n;
    }
  }
  return total;
}

// Mixed float arithmetic whose bits are compared exactly.
EXPORT double float_mix(double a, double b) {
  double r = 0;
  for (int i = 1; i <= 50; ++i) {
    r += a / i - b * i;
    r = r * 0.5 + (r < 0 ? -r : r) * 0.25;
    float f = (float)r;
    r += (double)(f * 1.5f);
  }
  return r;
}
