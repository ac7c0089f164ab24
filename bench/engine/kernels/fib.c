// Naive recursive Fibonacci: call and return overhead, tiny frames, deep but
// bounded recursion.
// run(n) sizes -- bench: 39, quick: 34, check: 15
#include "kernel.h"

static uint64_t fib(uint32_t k) { return k < 2 ? k : fib(k - 1) + fib(k - 2); }

uint64_t run(uint32_t n) { return fib(n); }
