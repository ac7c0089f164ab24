// Quicksort (median of three, insertion sort below 16 elements) of n
// pseudo-random 32-bit integers: compares, swaps and unpredictable branches.
// run(n) sizes -- bench: 2500000, quick: 250000, check: 1000
#include "kernel.h"

enum { kMaxCount = 1 << 22 };

static int32_t values[kMaxCount];

static void insertion_sort(int32_t* a, int32_t lo, int32_t hi) {
  for (int32_t i = lo + 1; i <= hi; ++i) {
    int32_t v = a[i], j = i - 1;
    while (j >= lo && a[j] > v) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = v;
  }
}

static void swap(int32_t* a, int32_t i, int32_t j) {
  int32_t t = a[i];
  a[i] = a[j];
  a[j] = t;
}

// Partitions with an explicit stack of pending ranges instead of recursion;
// pushing the larger side first keeps the stack logarithmic.
static void quicksort(int32_t* a, int32_t count) {
  int32_t stack[2 * 64];
  int depth = 0;
  stack[depth++] = 0;
  stack[depth++] = count - 1;
  while (depth > 0) {
    int32_t hi = stack[--depth], lo = stack[--depth];
    if (hi - lo < 16) {
      insertion_sort(a, lo, hi);
      continue;
    }
    int32_t mid = lo + (hi - lo) / 2;
    if (a[mid] < a[lo]) swap(a, mid, lo);
    if (a[hi] < a[lo]) swap(a, hi, lo);
    if (a[hi] < a[mid]) swap(a, hi, mid);
    int32_t pivot = a[mid], i = lo, j = hi;
    while (i <= j) {
      while (a[i] < pivot) ++i;
      while (a[j] > pivot) --j;
      if (i <= j) swap(a, i++, j--);
    }
    int larger_left = j - lo > hi - i;
    stack[depth++] = larger_left ? lo : i;
    stack[depth++] = larger_left ? j : hi;
    stack[depth++] = larger_left ? i : lo;
    stack[depth++] = larger_left ? hi : j;
  }
}

uint64_t run(uint32_t n) {
  uint32_t count = n < kMaxCount ? n : kMaxCount;
  uint32_t seed = 2024;
  for (uint32_t i = 0; i < count; ++i) values[i] = (int32_t)next_random(&seed);
  quicksort(values, (int32_t)count);
  uint64_t hash = 0;
  for (uint32_t i = 0; i < count; i += 97) hash = mix64(hash, (uint32_t)values[i]);
  for (uint32_t i = 1; i < count; ++i)
    if (values[i - 1] > values[i]) return 0;
  return hash;
}
