/*
 * Adds depth accounting to a module in one pass. instrument_stack_limit first adds the global,
 * then measures the functions and stores index, costs and limit in a LimiterContext that the later
 * steps read. guard_body asks call_sites where the guarded calls are and rebuilds the body, with
 * append_call_guard writing the replacement for each. The finished context and module then go to
 * build_thunks. Costs must be computed before a body is rewritten, because a guard pushes operands
 * of its own and would raise the measured heights.
 */
#include "stackguard/stack_limiter.h"

#include "stackguard/max_height.h"
#include "stackguard/thunk.h"
#include "wasm/module_editing.h"

namespace stackguard {
namespace {

using corvex_wasm::ExternalKind;
using corvex_wasm::Instruction;
using corvex_wasm::InstructionKind;
using corvex_wasm::Module;

// Appends the stack-depth global and gives its index in the global index
// space. Where a new global section stands does not matter: build_thunks
// rebuilds the module in canonical order.
std::uint32_t add_stack_depth_global(Module& module_) {
  // Imported globals take the first indices, so a defined global's index is the import count plus
  // its place in the section. With 2 imported and 3 defined globals the new one gets index 5.
  std::uint32_t imported = corvex_wasm::import_count(module_, ExternalKind::Global);
  if (std::vector<corvex_wasm::Global>* globals = corvex_wasm::global_section(module_)) {
    std::uint32_t index = imported + static_cast<std::uint32_t>(globals->size());
    globals->push_back(stack_depth_global());
    return index;
  }
  module_.sections.push_back(corvex_wasm::GlobalSection{{stack_depth_global()}});
  return imported;
}

LimiterResult<void> guard_body(corvex_wasm::FunctionBody& body, const LimiterContext& context) {
  // The sites are found before the loop moves instructions out of the body, since afterwards their
  // old slots no longer hold usable values.
  std::vector<CallSite> sites = call_sites(body.code, context);
  if (sites.empty()) return {};
  std::vector<Instruction> code;
  // A guard has 15 instructions and replaces the one call, so the body grows by 14 per site.
  code.reserve(body.code.size() + 14 * sites.size());
  std::size_t next_site = 0;
  for (std::size_t position = 0; position < body.code.size(); ++position) {
    // Sites come in ascending position, so a single cursor is enough to match them against the
    // walk.
    if (next_site < sites.size() && sites[next_site].position == position) {
      // The original call is not copied, because the guard contains its own. The if inside the
      // guard is closed before that call, so the relative depths of the surrounding branches stay
      // correct.
      append_call_guard(code, sites[next_site].callee, sites[next_site].cost, context);
      ++next_site;
    } else {
      code.push_back(std::move(body.code[position]));
    }
  }
  // A position outside the body or out of order would leave the cursor short of the end. The body
  // is replaced only after this check.
  if (next_site != sites.size()) return limiter_error("Not all calls were used");
  body.code = std::move(code);
  return {};
}

}  // namespace

corvex_wasm::Global stack_depth_global() {
  corvex_wasm::Global global;
  // The flag makes the global mutable, which the global.set instructions in the guards need.
  global.type = corvex_wasm::GlobalType{corvex_wasm::ValueType::I32, true};
  global.init.code = {Instruction::i32_const(0), Instruction::simple(InstructionKind::End)};
  return global;
}

LimiterResult<Module> instrument_stack_limit(Module module_, std::uint32_t stack_limit) {
  std::uint32_t global_index = add_stack_depth_global(module_);
  std::vector<std::uint32_t> costs = KEX_TRY(stack_costs(module_));
  LimiterContext context{global_index, std::move(costs), stack_limit};
  // Without a code section there is nothing to guard, but the module still goes through
  // build_thunks.
  if (std::vector<corvex_wasm::FunctionBody>* bodies = corvex_wasm::code_section(module_)) {
    for (corvex_wasm::FunctionBody& body : *bodies) KEX_TRY(guard_body(body, context));
  }
  return build_thunks(context, std::move(module_));
}

LimiterResult<std::vector<std::uint32_t>> stack_costs(const Module& module_) {
  std::uint32_t imported = corvex_wasm::import_count(module_, ExternalKind::Function);
  std::uint32_t count = corvex_wasm::functions_space(module_);
  std::vector<std::uint32_t> costs;
  costs.reserve(count);
  for (std::uint32_t index = 0; index < count; ++index) {
    // The zero keeps imports in the table, so that it can be indexed by function index directly,
    // and tells call_sites to leave their calls alone.
    costs.push_back(index < imported ? 0 : KEX_TRY(function_stack_cost(index, module_)));
  }
  return costs;
}

LimiterResult<std::uint32_t> function_stack_cost(std::uint32_t function_index, const Module& module_) {
  std::uint32_t imported = corvex_wasm::import_count(module_, ExternalKind::Function);
  if (function_index < imported) return limiter_error("This should be a index of a defined function");
  // Code and function sections leave out imports: with 3 imported functions, function index 5 is
  // body 2.
  std::uint32_t defined_index = function_index - imported;
  const auto* bodies = corvex_wasm::code_section(module_);
  if (!bodies) return limiter_error("Due to validation code section should exists");
  if (defined_index >= bodies->size()) return limiter_error("Function body is out of bounds");
  std::uint32_t locals = 0;
  // Locals are declared in groups of a count and a type, so the counts are summed. Groups of 3 and
  // 2 with a greatest height of 4 cost 9.
  for (const corvex_wasm::LocalGroup& group : (*bodies)[defined_index].locals) {
    if (__builtin_add_overflow(locals, group.count, &locals)) return limiter_error("Overflow in local count");
  }
  std::uint32_t height = KEX_TRY(max_operand_height(defined_index, module_));
  std::uint32_t cost;
  if (__builtin_add_overflow(locals, height, &cost)) {
    return limiter_error("Overflow in adding locals_count and max_stack_height");
  }
  return cost;
}

LimiterResult<corvex_wasm::FunctionType> function_type_of(std::uint32_t function_index,
                                                          const Module& module_) {
  std::uint32_t imported = corvex_wasm::import_count(module_, ExternalKind::Function);
  std::uint32_t type_index = 0;
  if (function_index < imported) {
    // The function_index-th function import; it exists, the count came from
    // the same section.
    std::uint32_t seen = 0;
    for (const corvex_wasm::Import& import : *corvex_wasm::import_section(module_)) {
      const auto* function = std::get_if<corvex_wasm::FunctionImport>(&import.descriptor);
      // The counter advances only on function imports, because the && skips it for other kinds.
      // For imports function, memory, function, index 1 therefore selects the third entry.
      if (function && seen++ == function_index) {
        type_index = function->type_index;
        break;
      }
    }
  } else {
    const auto* functions = corvex_wasm::function_section(module_);
    std::uint32_t defined_index = function_index - imported;
    if (!functions || defined_index >= functions->size()) {
      return limiter_error("Function at the specified index is not defined");
    }
    type_index = (*functions)[defined_index];
  }
  const auto* types = corvex_wasm::type_section(module_);
  // Checked for both paths, since the type index comes from the module in either case.
  if (!types || type_index >= types->size()) {
    return limiter_error("The signature as specified by a function isn't defined");
  }
  return (*types)[type_index];
}

std::vector<CallSite> call_sites(const std::vector<Instruction>& code, const LimiterContext& context) {
  std::vector<CallSite> sites;
  for (std::size_t position = 0; position < code.size(); ++position) {
    const Instruction& instruction = code[position];
    // Indirect calls are passed over here, as their callee is not known from the code; table
    // members are covered by the thunks.
    if (instruction.kind() != InstructionKind::Call) continue;
    std::uint32_t callee = instruction.index();
    // The range check comes first, so a callee beyond the table is skipped and not looked up.
    // Skipped calls stay in the body unchanged.
    if (callee >= context.costs.size() || context.costs[callee] == 0) continue;
    sites.push_back(CallSite{position, callee, context.costs[callee]});
  }
  return sites;
}

// The call's arguments are already on the operand stack when the guard starts. The instructions
// before the call leave nothing above them, and those after it leave nothing above the results.
void append_call_guard(std::vector<Instruction>& out, std::uint32_t callee, std::uint32_t cost,
                       const LimiterContext& context) {
  std::uint32_t global = context.stack_depth_global_index;
  // i32.const takes a signed value, so the bits are reinterpreted: a limit of 0xFFFFFFFF is
  // written as -1 and still compares as the largest number, because the comparison is unsigned.
  auto as_i32 = [](std::uint32_t bits) { return Instruction::i32_const(static_cast<std::int32_t>(bits)); };
  out.push_back(Instruction::global_get(global));
  out.push_back(as_i32(cost));
  out.push_back(Instruction::simple(InstructionKind::I32Add));
  out.push_back(Instruction::global_set(global));
  out.push_back(Instruction::global_get(global));
  out.push_back(as_i32(context.stack_limit));
  // Strictly greater, so a sum equal to the limit passes. With depth 10, cost 5 and limit 15 the
  // call goes ahead; at limit 14 it traps, with 15 already stored in the global.
  out.push_back(Instruction::simple(InstructionKind::I32GtU));
  out.push_back(Instruction::block(InstructionKind::If, corvex_wasm::BlockType::empty()));
  out.push_back(Instruction::simple(InstructionKind::Unreachable));
  out.push_back(Instruction::simple(InstructionKind::End));
  out.push_back(Instruction::call(callee));
  // The global is read again after the call and the same cost taken off, so a call that returns
  // normally leaves the depth as it found it.
  out.push_back(Instruction::global_get(global));
  out.push_back(as_i32(cost));
  out.push_back(Instruction::simple(InstructionKind::I32Sub));
  out.push_back(Instruction::global_set(global));
}

}  // namespace stackguard
