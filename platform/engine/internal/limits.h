// Implementation limits. A module beyond one is refused with an error that
// names the limit, the same on every machine, so hostile input cannot make
// the compiler exhaust memory or time.
#pragma once

#include <cstdint>

namespace kex::engine::internal {

struct ImplementationLimits {
  static constexpr std::uint32_t types = 1'000'000;
  static constexpr std::uint32_t functions = 1'000'000;
  static constexpr std::uint32_t imports = 100'000;
  static constexpr std::uint32_t exports = 100'000;
  static constexpr std::uint32_t globals = 1'000'000;
  static constexpr std::uint32_t data_segments = 100'000;
  static constexpr std::uint32_t element_segments = 100'000;
  static constexpr std::uint32_t elements_total = 10'000'000;
  static constexpr std::uint32_t table_size = 10'000'000;
  static constexpr std::uint32_t memory_pages = 65'536;
  static constexpr std::uint32_t params = 1'000;
  static constexpr std::uint32_t results = 1'000;
  static constexpr std::uint32_t locals = 50'000;
  static constexpr std::uint32_t body_size = 7'654'321;
  static constexpr std::uint32_t nesting_depth = 10'000;
  static constexpr std::uint32_t operand_stack = 100'000;
  static constexpr std::uint32_t br_table_targets = 1'000'000;
  static constexpr std::uint32_t name_length = 100'000;
};

}  // namespace kex::engine::internal
