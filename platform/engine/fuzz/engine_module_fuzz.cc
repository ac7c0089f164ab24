// Decoding and validating arbitrary bytes as a module, with and without bulk
// memory: never a crash, never a recursion as deep as the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/engine/internal/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kex::engine::Features features;
  features.bulk_memory = size > 0 && (data[size - 1] & 1) != 0;
  auto module = kex::engine::internal::read_module(std::span(data, size), features);
  (void)module;
  return 0;
}
