// What every benchmark kernel shares. A kernel is one C file that exports
// `run(n)`: it does work that grows with n, rebuilds all its state on each
// call (so a warm-up call and the timed call give the same result) and
// returns a checksum of what it computed. The same source is compiled natively
// and to WebAssembly (MVP, no libc), so only the compiler's own helpers and
// __builtin_* may be used, and floating point must stay exact: no fast-math.
// Each file states the n that bench.py uses, on one line:
//   // run(n) sizes -- bench: N, quick: N, check: N
#pragma once

#include <stdint.h>

uint64_t run(uint32_t n);

// A small deterministic generator for input data.
static inline uint32_t next_random(uint32_t* state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

static inline uint64_t double_bits(double value) {
  union {
    double d;
    uint64_t u;
  } pun = {value};
  return pun.u;
}

static inline uint64_t mix64(uint64_t hash, uint64_t value) {
  hash ^= value + 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2);
  return hash;
}
