// The module reader over arbitrary bytes. Reading must fail cleanly or give a
// module that the writer turns into bytes reading back to the same module:
// parse(write(parse(x))) == parse(x), and writing is then a fixed point. A
// module that reads is also run through the stack-depth limiter, whose output
// must write and read back.
#include <cstddef>
#include <cstdint>
#include <span>

#include "stackguard/stack_limiter.h"
#include "support/panic.h"
#include "wasm/module_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = corvex_wasm::parse_module(std::span(data, size));
  if (!parsed) {
    (void)parsed.error().display();
    (void)parsed.error().debug();
    return 0;
  }
  corvex_wasm::Module original = *parsed;
  auto written = corvex_wasm::write_module(std::move(*parsed));
  if (!written) kex::panic("a module from the reader did not write");
  auto reparsed = corvex_wasm::parse_module(*written);
  if (!reparsed || !(*reparsed == original)) kex::panic("parse(write(parse(x))) differs from parse(x)");
  auto rewritten = corvex_wasm::write_module(std::move(*reparsed));
  if (!rewritten || *rewritten != *written) kex::panic("writing is not a fixed point");

  auto instrumented = stackguard::instrument_stack_limit(std::move(original), 1024);
  if (instrumented) {
    auto bytes = corvex_wasm::write_module(std::move(*instrumented));
    if (!bytes || !corvex_wasm::parse_module(*bytes)) kex::panic("an instrumented module does not read back");
  }
  return 0;
}
