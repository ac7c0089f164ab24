// Where the native calling convention (compiler/machine_code.h) puts each
// argument of a compiled WebAssembly function: the context in rdi, the result
// pointer in rsi when there are two or more results, then the parameters in
// the System V order of integer and floating-point registers, the rest in
// 8-byte stack slots.
#pragma once

#include <cstdint>

#include "platform/engine/compiler/baseline/assembler.h"
#include "platform/engine/compiler/machine_code.h"
#include "platform/engine/types.h"

namespace kex::engine::internal::baseline {

inline constexpr Gpr kIntegerArguments[6] = {Gpr::Rdi, Gpr::Rsi, Gpr::Rdx, Gpr::Rcx, Gpr::R8, Gpr::R9};

inline bool is_float(ValueType t) { return t == ValueType::F32 || t == ValueType::F64; }
inline bool is_wide(ValueType t) { return t == ValueType::I64 || t == ValueType::F64; }
inline unsigned value_bytes(ValueType t) { return is_wide(t) ? 8 : 4; }

struct ArgLocation {
  enum class Kind : std::uint8_t { Gpr, Xmm, Stack } kind = Kind::Gpr;
  std::uint8_t reg = 0;            // Gpr or Xmm code
  std::uint32_t stack_offset = 0;  // from the stack pointer at the call
};

// Hands out the parameters' locations in order.
class ArgAssigner {
 public:
  explicit ArgAssigner(bool result_pointer) : next_gpr_(result_pointer ? 2 : 1) {}

  ArgLocation next(ValueType type) {
    if (is_float(type)) {
      if (next_xmm_ < 8) return {ArgLocation::Kind::Xmm, static_cast<std::uint8_t>(next_xmm_++), 0};
    } else if (next_gpr_ < 6) {
      return {ArgLocation::Kind::Gpr, static_cast<std::uint8_t>(code(kIntegerArguments[next_gpr_++])), 0};
    }
    const std::uint32_t offset = stack_bytes_;
    stack_bytes_ += 8;
    return {ArgLocation::Kind::Stack, 0, offset};
  }
  std::uint32_t stack_bytes() const { return stack_bytes_; }

 private:
  unsigned next_gpr_;
  unsigned next_xmm_ = 0;
  std::uint32_t stack_bytes_ = 0;
};

// The stack bytes the parameters of `type` take at a call.
inline std::uint32_t stack_argument_bytes(const FuncType& type) {
  ArgAssigner assigner(results_in_memory(type.results.size()));
  for (ValueType t : type.params) assigner.next(t);
  return assigner.stack_bytes();
}

}  // namespace kex::engine::internal::baseline
