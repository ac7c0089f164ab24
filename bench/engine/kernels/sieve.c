// The sieve of Eratosthenes over n bytes (at most 16 MiB), several times:
// strided byte stores, then a counting pass.
// run(n) sizes -- bench: 10000000, quick: 1000000, check: 1000
#include "kernel.h"

enum { kMaxSize = 1 << 24 };

static uint8_t composite[kMaxSize];

uint64_t run(uint32_t n) {
  uint32_t size = n < kMaxSize ? n : kMaxSize;
  uint64_t hash = 0;
  for (int pass = 0; pass < 12; ++pass) {
    for (uint32_t i = 0; i < size; ++i) composite[i] = 0;
    for (uint32_t p = 2; (uint64_t)p * p < size; ++p)
      if (!composite[p])
        for (uint32_t m = p * p; m < size; m += p) composite[m] = 1;
    uint32_t primes = 0, last = 0;
    for (uint32_t i = 2; i < size; ++i)
      if (!composite[i]) {
        ++primes;
        last = i;
      }
    hash = mix64(hash, (uint64_t)primes << 32 | last);
  }
  return hash;
}
