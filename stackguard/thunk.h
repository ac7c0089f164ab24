// Thunks: the functions through which the stack-depth limiter charges calls
// that enter a function other than by a direct call (exports, element segment
// members, the start function).
#pragma once

#include <cstdint>
#include <optional>

#include "stackguard/limiter_error.h"
#include "stackguard/stack_limiter.h"
#include "wasm/module.h"

namespace stackguard {

struct Thunk {
  corvex_wasm::FunctionType signature;  // of the wrapped function
  std::optional<std::uint32_t> index;   // the thunk's function index, once added
  std::uint32_t callee_cost = 0;
};

// Adds one thunk per function entered from outside with a cost other than 0,
// after all defined functions and in ascending order of the functions they
// wrap, and points exports, element members and the start function at them.
// The module is always rebuilt, so its sections come back in canonical order.
LimiterResult<corvex_wasm::Module> build_thunks(const LimiterContext& context, corvex_wasm::Module module);

}  // namespace stackguard
