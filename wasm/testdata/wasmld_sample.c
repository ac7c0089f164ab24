// Built with clang for wasm32 (MVP) and linked by wasm-ld, which pads the
// LEB128 numbers of call targets and sizes; the fixture for non-canonical input.
static int table[16];
__attribute__((noinline)) static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
typedef int (*op_t)(int);
static int twice(int x) { return 2 * x; }
static op_t ops[] = {fib, twice};
__attribute__((export_name("validate_block"))) unsigned long long validate_block(int a, int b) {
  for (int i = 0; i < 16; ++i) table[i] = ops[i & 1](i + a);
  return (unsigned long long)table[b & 15];
}
