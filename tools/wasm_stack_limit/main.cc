// wasm_stack_limit IN LIMIT OUT: runs the stack-depth limiter over a module
// with the given limit and writes the instrumented module. With --costs in
// place of OUT it prints the cost of every function index instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stackguard/stack_limiter.h"
#include "wasm/module_io.h"

// Bad arguments and files that cannot be opened or written exit with 2 and report on stderr. A
// module that fails to parse, to be costed, to be instrumented or to be serialised exits with 1
// and reports on stdout.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IN.wasm LIMIT (OUT.wasm | --costs)\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  char* limit_end = nullptr;
  unsigned long long limit = std::strtoull(argv[2], &limit_end, 10);
  // The empty argument needs its own test: strtoull consumes nothing there and leaves limit_end on
  // the terminator, so the second test would pass. "12x" stops at the x and is refused, and a
  // number too big for unsigned long long comes back as ULLONG_MAX, which the range test catches.
  if (*argv[2] == '\0' || *limit_end != '\0' || limit > 0xFFFFFFFFull) {
    std::fprintf(stderr, "LIMIT must be a number from 0 to 4294967295\n");
    return 2;
  }
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = corvex_wasm::parse_module(bytes);
  if (!parsed) {
    std::printf("cannot deserialize module: %s\n", parsed.error().debug().c_str());
    return 1;
  }
  if (std::strcmp(argv[3], "--costs") == 0) {
    auto costs = stackguard::stack_costs(*parsed);
    if (!costs) {
      std::printf("%.*s\n", static_cast<int>(costs.error().text.size()), costs.error().text.data());
      return 1;
    }
    for (std::size_t i = 0; i < costs->size(); ++i) std::printf("%zu %u\n", i, (*costs)[i]);
    return 0;
  }
  auto instrumented =
      stackguard::instrument_stack_limit(std::move(*parsed), static_cast<std::uint32_t>(limit));
  if (!instrumented) {
    std::printf("cannot inject the stack limiter: %.*s\n", static_cast<int>(instrumented.error().text.size()),
                instrumented.error().text.data());
    return 1;
  }
  auto written = corvex_wasm::write_module(std::move(*instrumented));
  if (!written) {
    std::printf("%s\n", written.error().debug().c_str());
    return 1;
  }
  // The output is opened only once serialisation has succeeded, so a module that fails earlier
  // does not truncate an existing file.
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(written->data()), static_cast<std::streamsize>(written->size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 2;
  }
  return 0;
}
