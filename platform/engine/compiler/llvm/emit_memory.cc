// Linear memory and globals.
#include "platform/engine/compiler/llvm/function_compiler.h"

namespace kex::engine::internal::llvm_tier {
namespace {

// Tells whether an access moves float bits unchanged, in which case emit_load and emit_store leave
// out the integer widening and narrowing.
bool is_float(OperandType type) { return type == OperandType::F32 || type == OperandType::F64; }

// Every address lands in the memory's reservation (32-bit address plus
// 32-bit offset); a fault there is the trap. Accesses are volatile so that
// none is removed or moved past another: a dead load must still trap.
llvm::Value* effective_address(Translation& t, llvm::Value* address, std::uint32_t offset) {
  // Both terms are widened before the add, so the sum cannot wrap: address 0xFFFFFFFF with offset
  // 1 gives 0x100000000, not 0. That is why the add may carry the no-unsigned-wrap flag.
  llvm::Value* wide = t.b.CreateZExt(address, t.chunk.i64);
  llvm::Value* sum = t.b.CreateAdd(wide, t.b.getInt64(offset), "", true, false);
  return t.b.CreateInBoundsGEP(t.chunk.i8, t.memory_base, sum);
}

// Each entry of the cells array is itself a pointer. Only the two pointer loads are invariant; the
// global's value behind them is loaded and stored normally.
llvm::Value* global_cell(Translation& t, std::uint32_t index) {
  llvm::Value* cells = t.context_field(vm_offset::globals, t.chunk.ptr);
  return t.invariant_load(t.chunk.ptr, t.b.CreateConstInBoundsGEP1_64(t.chunk.ptr, cells, index));
}

}  // namespace

void emit_load(Translation& t, const Instruction& in, const OpcodeInfo& info) {
  llvm::Value* p = effective_address(t, t.pop(), in.offset);
  llvm::Type* result = t.chunk.value_type(static_cast<ValueType>(info.result));
  // A narrow integer load reads just its own width, as i8 for one byte, and is then extended to
  // the result type.
  llvm::Type* access = is_float(info.result) ? result : t.b.getIntNTy(info.width * 8);
  llvm::Value* v = t.b.CreateAlignedLoad(access, p, llvm::MaybeAlign(1), true);
  if (access != result) v = info.sign == Sign::S ? t.b.CreateSExt(v, result) : t.b.CreateZExt(v, result);
  t.push(v);
}

void emit_store(Translation& t, const Instruction& in, const OpcodeInfo& info) {
  llvm::Value* value = t.pop();
  // The value was pushed last, so it comes off before the address.
  llvm::Value* p = effective_address(t, t.pop(), in.offset);
  if (!is_float(info.operands[1]) && value->getType()->getIntegerBitWidth() != info.width * 8u)
    value = t.b.CreateTrunc(value, t.b.getIntNTy(info.width * 8));
  t.nan.observe(t.b.CreateAlignedStore(value, p, llvm::MaybeAlign(1), true), 0);
}

void emit_memory_size(Translation& t, const Instruction&, const OpcodeInfo&) {
  llvm::Value* memory = t.context_field(vm_offset::memory, t.chunk.ptr);
  // The size is a plain load because memory.grow can change it between two reads.
  llvm::Value* size = t.b.CreateLoad(
      t.chunk.i64, t.b.CreateConstInBoundsGEP1_64(t.chunk.i8, memory, offsetof(VmMemory, size_bytes)));
  // Bytes to 64 KiB pages: 131072 >> 16 is 2.
  t.push(t.b.CreateTrunc(t.b.CreateLShr(size, 16), t.chunk.i32));
}

void emit_memory_grow(Translation& t, const Instruction&, const OpcodeInfo&) {
  llvm::Value* delta = t.pop();
  llvm::Value* helpers = t.context_field(vm_offset::helpers, t.chunk.ptr);
  llvm::Value* grow = t.invariant_load(
      t.chunk.ptr, t.b.CreateConstInBoundsGEP1_64(t.chunk.i8, helpers, offsetof(HelperTable, memory_grow)));
  auto* grow_type = llvm::FunctionType::get(t.chunk.i32, {t.chunk.ptr, t.chunk.i32}, false);
  t.push(t.b.CreateCall(grow_type, grow, {t.ctx, delta}));
}

void emit_global_get(Translation& t, const Instruction& in, const OpcodeInfo&) {
  t.push(t.b.CreateLoad(t.chunk.value_type(t.m.globals[in.index].type.type), global_cell(t, in.index)));
}

void emit_global_set(Translation& t, const Instruction& in, const OpcodeInfo&) {
  llvm::Value* value = t.pop();
  t.nan.observe(t.b.CreateStore(value, global_cell(t, in.index)), 0);
}

}  // namespace kex::engine::internal::llvm_tier
