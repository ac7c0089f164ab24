// Multi-precision arithmetic with 32-bit limbs: schoolbook squaring modulo
// 2^8192 with 64-bit products and carries, n times.
// run(n) sizes -- bench: 9000, quick: 900, check: 3
#include "kernel.h"

enum { kLimbs = 256 };

static uint32_t x[kLimbs], product[kLimbs];

static void square_plus_one(void) {
  for (int i = 0; i < kLimbs; ++i) product[i] = 0;
  for (int i = 0; i < kLimbs; ++i) {
    uint64_t carry = 0, xi = x[i];
    for (int j = 0; i + j < kLimbs; ++j) {
      uint64_t t = xi * x[j] + product[i + j] + carry;
      product[i + j] = (uint32_t)t;
      carry = t >> 32;
    }
  }
  uint64_t carry = 1;
  for (int i = 0; i < kLimbs; ++i) {
    uint64_t t = (uint64_t)product[i] + carry;
    x[i] = (uint32_t)t;
    carry = t >> 32;
  }
}

uint64_t run(uint32_t n) {
  uint32_t seed = 31337;
  for (int i = 0; i < kLimbs; ++i) x[i] = next_random(&seed);
  for (uint32_t i = 0; i < n; ++i) square_plus_one();
  uint64_t hash = 0;
  for (int i = 0; i < kLimbs; ++i) hash = mix64(hash, x[i]);
  return hash;
}
