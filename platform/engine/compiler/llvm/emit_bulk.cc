// The bulk memory and table instructions: calls of their runtime helpers.
#include "platform/engine/compiler/llvm/function_compiler.h"

namespace kex::engine::internal::llvm_tier {
namespace {

// Calls the helper at `helper` in the HelperTable with the context, the
// immediates, then the row's i32 operands.
void call_helper(Translation& t, const OpcodeInfo& info, std::size_t helper,
                 std::vector<std::uint32_t> immediates) {
  std::vector<llvm::Value*> args = {t.ctx};
  for (std::uint32_t i : immediates) args.push_back(t.b.getInt32(i));
  // Rows with fewer operands are filled up with OperandType::_, which takes nothing from the stack
  // and so is not counted.
  std::size_t operands = 0;
  for (OperandType type : info.operands) operands += type != OperandType::_;
  std::vector<llvm::Value*> popped(operands);
  // The last operand is on top of the stack, so the vector is filled from the back: for
  // memory.copy the length is popped first into popped[2], and the destination last into
  // popped[0].
  for (std::size_t k = operands; k > 0; --k) popped[k - 1] = t.pop();
  args.insert(args.end(), popped.begin(), popped.end());
  // All arguments after the context, immediates and operands alike, are passed as i32. The
  // signature is built from the argument count alone, so a helper's own parameters must match this
  // order and number.
  std::vector<llvm::Type*> types = {t.chunk.ptr};
  for (std::size_t k = 1; k < args.size(); ++k) types.push_back(t.chunk.i32);
  llvm::Value* helpers = t.context_field(vm_offset::helpers, t.chunk.ptr);
  llvm::Value* fn =
      t.invariant_load(t.chunk.ptr, t.b.CreateConstInBoundsGEP1_64(t.chunk.i8, helpers, helper));
  // The call returns void and nothing is pushed, as none of these instructions has a result.
  t.b.CreateCall(llvm::FunctionType::get(t.chunk.void_type, types, false), fn, args);
}

}  // namespace

void emit_memory_init(Translation& t, const Instruction& in, const OpcodeInfo& info) {
  call_helper(t, info, offsetof(HelperTable, memory_init), {in.index});
}
// With no operands in its row, the helper gets just the context and the index.
void emit_data_drop(Translation& t, const Instruction& in, const OpcodeInfo& info) {
  call_helper(t, info, offsetof(HelperTable, data_drop), {in.index});
}
void emit_memory_copy(Translation& t, const Instruction&, const OpcodeInfo& info) {
  call_helper(t, info, offsetof(HelperTable, memory_copy), {});
}
void emit_memory_fill(Translation& t, const Instruction&, const OpcodeInfo& info) {
  call_helper(t, info, offsetof(HelperTable, memory_fill), {});
}
// Both immediates go ahead of the three stack operands, index before index2. Swapping them would
// still compile, since both are i32.
void emit_table_init(Translation& t, const Instruction& in, const OpcodeInfo& info) {
  call_helper(t, info, offsetof(HelperTable, table_init), {in.index, in.index2});
}
void emit_elem_drop(Translation& t, const Instruction& in, const OpcodeInfo& info) {
  call_helper(t, info, offsetof(HelperTable, elem_drop), {in.index});
}
void emit_table_copy(Translation& t, const Instruction& in, const OpcodeInfo& info) {
  call_helper(t, info, offsetof(HelperTable, table_copy), {in.index, in.index2});
}

}  // namespace kex::engine::internal::llvm_tier
