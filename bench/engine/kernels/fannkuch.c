// Fannkuch-redux of size n (at most 12): permutations generated in place and
// prefix reversals of small byte arrays, with short data-dependent loops.
// run(n) sizes -- bench: 10, quick: 9, check: 6
#include "kernel.h"

enum { kMaxSize = 12 };

uint64_t run(uint32_t n) {
  int size = n < kMaxSize ? (int)n : kMaxSize;
  int8_t perm[kMaxSize], perm1[kMaxSize], count[kMaxSize];
  for (int i = 0; i < size; ++i) perm1[i] = (int8_t)i;
  int64_t checksum = 0;
  int max_flips = 0, sign = 1, r = size;
  for (;;) {
    for (; r != 1; --r) count[r - 1] = (int8_t)r;
    for (int i = 0; i < size; ++i) perm[i] = perm1[i];
    int flips = 0;
    for (int k = perm[0]; k != 0; k = perm[0]) {
      for (int i = 0, j = k; i < j; ++i, --j) {
        int8_t t = perm[i];
        perm[i] = perm[j];
        perm[j] = t;
      }
      ++flips;
    }
    if (flips > max_flips) max_flips = flips;
    checksum += sign * flips;
    sign = -sign;
    for (;;) {
      if (r == size) return (uint64_t)checksum << 8 | (uint64_t)max_flips;
      int8_t first = perm1[0];
      for (int i = 0; i < r; ++i) perm1[i] = perm1[i + 1];
      perm1[r] = first;
      if (--count[r] > 0) break;
      ++r;
    }
  }
}
