// Indirect calls: a table of small functions of one signature, the callee
// chosen by data each time, as in virtual dispatch or callbacks.
// run(n) sizes -- bench: 25000000, quick: 2500000, check: 1000
#include "kernel.h"

typedef uint32_t (*Step)(uint32_t, uint32_t);

static uint32_t step_add(uint32_t x, uint32_t k) { return x + k; }
static uint32_t step_xor(uint32_t x, uint32_t k) { return x ^ (k * 0x9E3779B9u); }
static uint32_t step_rotate(uint32_t x, uint32_t k) { return x << (k & 31) | x >> ((32 - k) & 31); }
static uint32_t step_multiply(uint32_t x, uint32_t k) { return x * (k | 1); }
static uint32_t step_subtract(uint32_t x, uint32_t k) { return k - x; }
static uint32_t step_shift(uint32_t x, uint32_t k) { return x ^ x >> (k & 15); }
static uint32_t step_mix(uint32_t x, uint32_t k) { return (x + k) * 2654435761u; }
static uint32_t step_swap(uint32_t x, uint32_t k) { return (x >> 16 | x << 16) + k; }

static Step steps[8] = {step_add,      step_xor,   step_rotate, step_multiply,
                        step_subtract, step_shift, step_mix,    step_swap};

uint64_t run(uint32_t n) {
  uint32_t x = 1, seed = 77;
  uint64_t hash = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t r = next_random(&seed);
    x = steps[r & 7](x, r >> 3);
    hash += x;
  }
  return hash << 1 ^ x;
}
