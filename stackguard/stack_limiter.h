// The stack-depth limiter: rewrites a module so that the logical depth of the
// guest's call stack never passes a limit. Every defined function costs its
// declared locals plus its greatest operand height; a new mutable i32 global
// holds the sum of the costs of the calls in progress. Each direct call of a
// function with a cost is wrapped in a guard that adds the cost, traps when
// the sum passes the limit, calls, and subtracts the cost again. Functions
// entered from outside (exports, table members, the start function) are
// reached through thunks that run the same guard.
//
// The result is a pure function of the module and the limit. The steps are
// operations of their own, in the order instrument_stack_limit runs them:
// stack_costs, call_sites and the guard per body, then build_thunks.
#pragma once

#include <cstdint>
#include <vector>

#include "stackguard/limiter_error.h"
#include "wasm/module.h"

namespace stackguard {

// i32, mutable, initialised by i32.const 0.
corvex_wasm::Global stack_depth_global();

struct LimiterContext {
  std::uint32_t stack_depth_global_index = 0;
  std::vector<std::uint32_t> costs;  // per function index; imported functions cost 0
  std::uint32_t stack_limit = 0;
};

struct CallSite {
  std::size_t position;  // of the call in its body's code
  std::uint32_t callee;
  std::uint32_t cost;  // never 0
  bool operator==(const CallSite&) const = default;
};

// Consumes the module; on failure it is dropped and the text says why.
LimiterResult<corvex_wasm::Module> instrument_stack_limit(corvex_wasm::Module module,
                                                          std::uint32_t stack_limit);

// The cost of every function index, or the first error.
LimiterResult<std::vector<std::uint32_t>> stack_costs(const corvex_wasm::Module& module);

// Declared locals plus the greatest operand height of a defined function.
LimiterResult<std::uint32_t> function_stack_cost(std::uint32_t function_index,
                                                 const corvex_wasm::Module& module);

// The signature of any function index, imported or defined.
LimiterResult<corvex_wasm::FunctionType> function_type_of(std::uint32_t function_index,
                                                          const corvex_wasm::Module& module);

// The direct calls of a body that the guard wraps: callees inside the cost
// table with a cost other than 0, in order of position.
std::vector<CallSite> call_sites(const std::vector<corvex_wasm::Instruction>& code,
                                 const LimiterContext& context);

// The fifteen instructions around a call of `callee`: global.get G,
// i32.const cost, i32.add, global.set G, global.get G, i32.const limit,
// i32.gt_u, if, unreachable, end, call, global.get G, i32.const cost, i32.sub,
// global.set G.
void append_call_guard(std::vector<corvex_wasm::Instruction>& out, std::uint32_t callee, std::uint32_t cost,
                       const LimiterContext& context);

}  // namespace stackguard
