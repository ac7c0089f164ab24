// The emitters of bulk memory and table operations: calls of the runtime's
// helpers, which check their bounds and trap themselves.
#include "platform/engine/compiler/baseline/function_compiler.h"

namespace kex::engine::internal::baseline {

// Each emitter here passes helper_call the byte offset of a runtime helper, the instruction's
// immediates and the number of operands to pop from the operand stack. The final false says that
// no result is pushed.
void FunctionCompiler::emit_memory_init(const Instruction& in, const OpcodeInfo&) {
  const std::uint32_t immediates[] = {in.index};
  helper_call(offsetof(HelperTable, memory_init), immediates, 3, false);
}

// Takes no operands, so the segment index is the helper's only argument besides the context.
void FunctionCompiler::emit_data_drop(const Instruction& in, const OpcodeInfo&) {
  const std::uint32_t immediates[] = {in.index};
  helper_call(offsetof(HelperTable, data_drop), immediates, 0, false);
}

void FunctionCompiler::emit_memory_copy(const Instruction&, const OpcodeInfo&) {
  helper_call(offsetof(HelperTable, memory_copy), {}, 3, false);
}

void FunctionCompiler::emit_memory_fill(const Instruction&, const OpcodeInfo&) {
  helper_call(offsetof(HelperTable, memory_fill), {}, 3, false);
}

void FunctionCompiler::emit_table_init(const Instruction& in, const OpcodeInfo&) {
  // With the context and three operands, these two immediates make six integer arguments, all that
  // System V passes in registers. Their order is the helper's argument order.
  const std::uint32_t immediates[] = {in.index, in.index2};
  helper_call(offsetof(HelperTable, table_init), immediates, 3, false);
}

void FunctionCompiler::emit_elem_drop(const Instruction& in, const OpcodeInfo&) {
  const std::uint32_t immediates[] = {in.index};
  helper_call(offsetof(HelperTable, elem_drop), immediates, 0, false);
}

void FunctionCompiler::emit_table_copy(const Instruction& in, const OpcodeInfo&) {
  const std::uint32_t immediates[] = {in.index, in.index2};
  helper_call(offsetof(HelperTable, table_copy), immediates, 3, false);
}

}  // namespace kex::engine::internal::baseline
