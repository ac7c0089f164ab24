/*
 * Wraps functions that can be entered from outside so that their stack cost is charged there too,
 * as guards do at direct calls. build_thunks collects the entry points, keeps one record for each
 * function with a nonzero cost, appends the wrappers and then repoints the entries. Repointing
 * comes last because it reads the indices assigned while appending.
 */
#include "stackguard/thunk.h"

#include <map>

#include "wasm/module_editing.h"

namespace stackguard {
namespace {

using corvex_wasm::ExternalKind;
using corvex_wasm::Instruction;
using corvex_wasm::Module;

// The functions entered from outside, in order: function exports, element
// members, the start function.
std::vector<std::uint32_t> entry_functions(const Module& module_) {
  // May name a function several times; the map in build_thunks reduces that to one thunk.
  std::vector<std::uint32_t> entries;
  if (const auto* exports = corvex_wasm::export_section(module_)) {
    for (const corvex_wasm::Export& entry : *exports) {
      if (entry.descriptor.kind == ExternalKind::Function) entries.push_back(entry.descriptor.index);
    }
  }
  if (const auto* segments = corvex_wasm::elements_section(module_)) {
    for (const corvex_wasm::ElementSegment& segment : *segments) {
      entries.insert(entries.end(), segment.members.begin(), segment.members.end());
    }
  }
  if (auto start = corvex_wasm::start_section(module_)) entries.push_back(*start);
  return entries;
}

corvex_wasm::FunctionBody thunk_body(std::uint32_t callee, const Thunk& thunk,
                                     const LimiterContext& context) {
  corvex_wasm::FunctionBody body;
  std::size_t params = thunk.signature.params.size();
  // 16 is the guard's 15 instructions plus the end.
  body.code.reserve(params + 16);
  // The callee takes its arguments from the operand stack, so they are pushed in declaration
  // order. Its results stay there and become the thunk's own.
  for (std::size_t local = 0; local < params; ++local) {
    body.code.push_back(Instruction::local_get(static_cast<std::uint32_t>(local)));
  }
  append_call_guard(body.code, callee, thunk.callee_cost, context);
  body.code.push_back(Instruction::simple(corvex_wasm::InstructionKind::End));
  return body;
}

// A function without a thunk, such as an import, keeps its index. Thunk indices must be set before
// this is called.
void redirect(std::uint32_t& function_index, const std::map<std::uint32_t, Thunk>& thunks) {
  auto found = thunks.find(function_index);
  if (found != thunks.end()) function_index = *found->second.index;
}

}  // namespace

LimiterResult<Module> build_thunks(const LimiterContext& context, Module module_) {
  // Sorted by function index, so thunks are numbered the same way on every run.
  std::map<std::uint32_t, Thunk> thunks;
  for (std::uint32_t function : entry_functions(module_)) {
    // costs covers the whole function index space, so its size bounds the valid entries.
    if (function >= context.costs.size()) return limiter_error("function index isn't found");
    std::uint32_t cost = context.costs[function];
    if (cost == 0) continue;
    corvex_wasm::FunctionType type = KEX_TRY(function_type_of(function, module_));
    thunks.insert_or_assign(function, Thunk{std::move(type), std::nullopt, cost});
  }

  // Read before module_ is moved into the builder.
  std::uint32_t next_index = corvex_wasm::functions_space(module_);
  corvex_wasm::ModuleBuilder builder = corvex_wasm::builder_from_module(std::move(module_));
  for (auto& [callee, thunk] : thunks) {
    // A copy, because thunk_body still needs thunk.signature after this one is moved away.
    corvex_wasm::FunctionType signature{corvex_wasm::kFunctionForm, thunk.signature.params,
                                        thunk.signature.results};
    builder = corvex_wasm::push_function(std::move(builder),
                                         {std::move(signature), thunk_body(callee, thunk, context)});
    // Follows the order of the pushes: with 3 functions present, wrapping 1 and 2 gives thunks 3
    // and 4.
    thunk.index = next_index++;
  }
  Module built = corvex_wasm::build_module(std::move(builder));

  // Calls inside bodies are left alone; a thunk whose own call was redirected would call itself.
  if (auto* exports = corvex_wasm::export_section(built)) {
    for (corvex_wasm::Export& entry : *exports) {
      if (entry.descriptor.kind == ExternalKind::Function) redirect(entry.descriptor.index, thunks);
    }
  }
  if (auto* segments = corvex_wasm::elements_section(built)) {
    for (corvex_wasm::ElementSegment& segment : *segments) {
      for (std::uint32_t& member : segment.members) redirect(member, thunks);
    }
  }
  if (corvex_wasm::StartSection* start = corvex_wasm::start_section_mut(built))
    redirect(start->function_index, thunks);
  return built;
}

}  // namespace stackguard
