// Calls, and the stubs and trampolines through which the module meets its
// imports and the host.
#include "platform/engine/compiler/llvm/function_compiler.h"

namespace kex::engine::internal::llvm_tier {
namespace {

std::vector<llvm::Value*> pop_arguments(Translation& t, const FuncType& type) {
  std::vector<llvm::Value*> args(type.params.size() + 1);
  for (std::size_t k = type.params.size(); k > 0; --k) args[k] = t.pop();
  args[0] = t.ctx;
  return args;
}

// The results of a call as separate values.
std::vector<llvm::Value*> call_results(llvm::IRBuilder<>& b, llvm::Value* call, std::size_t count) {
  if (count == 0) return {};
  if (count == 1) return {call};
  std::vector<llvm::Value*> out;
  for (unsigned k = 0; k < count; ++k) out.push_back(b.CreateExtractValue(call, {k}));
  return out;
}

void push_results(Translation& t, llvm::Value* call, const FuncType& type) {
  for (llvm::Value* v : call_results(t.b, call, type.results.size())) t.push(v);
}

// Raw value slots hold i32 and f32 zero-extended.
llvm::Value* to_raw(Chunk& c, llvm::IRBuilder<>& b, llvm::Value* v, ValueType type) {
  switch (type) {
    case ValueType::I32:
      return b.CreateZExt(v, c.i64);
    case ValueType::I64:
      return v;
    case ValueType::F32:
      return b.CreateZExt(b.CreateBitCast(v, c.i32), c.i64);
    case ValueType::F64:
      return b.CreateBitCast(v, c.i64);
  }
  return v;
}

llvm::Value* from_raw(Chunk& c, llvm::IRBuilder<>& b, llvm::Value* raw, ValueType type) {
  switch (type) {
    case ValueType::I32:
      return b.CreateTrunc(raw, c.i32);
    case ValueType::I64:
      return raw;
    case ValueType::F32:
      return b.CreateBitCast(b.CreateTrunc(raw, c.i32), c.f32);
    case ValueType::F64:
      return b.CreateBitCast(raw, c.f64);
  }
  return raw;
}

}  // namespace

void emit_call(Translation& t, const Instruction& in, const OpcodeInfo&) {
  const FuncType& type = t.m.types[t.m.func_types[in.index]];
  auto args = pop_arguments(t, type);
  push_results(t, t.b.CreateCall(t.chunk.callee(in.index), args), type);
}

void emit_call_indirect(Translation& t, const Instruction& in, const OpcodeInfo&) {
  Chunk& c = t.chunk;
  const FuncType& type = t.m.types[in.index];
  llvm::Value* element = t.pop();
  auto args = pop_arguments(t, type);
  llvm::Value* table = t.context_field(vm_offset::table, c.ptr);
  llvm::Value* size =
      t.b.CreateLoad(c.i32, t.b.CreateConstInBoundsGEP1_64(c.i8, table, offsetof(VmTable, size)));
  t.trap_if(t.b.CreateICmpUGE(element, size), TrapCode::UndefinedElement);
  llvm::Value* entries = t.b.CreateLoad(c.ptr, table);
  llvm::Value* entry = t.b.CreateInBoundsGEP(
      c.i8, entries, t.b.CreateMul(t.b.CreateZExt(element, c.i64), t.b.getInt64(sizeof(TableEntry))));
  llvm::Value* code = t.b.CreateLoad(c.ptr, entry);
  t.trap_if(t.b.CreateIsNull(code), TrapCode::UninitializedElement);
  llvm::Value* signature =
      t.b.CreateLoad(c.i32, t.b.CreateConstInBoundsGEP1_64(c.i8, entry, offsetof(TableEntry, signature)));
  llvm::Value* signatures = t.context_field(vm_offset::signatures, c.ptr);
  llvm::Value* expected =
      t.invariant_load(c.i32, t.b.CreateConstInBoundsGEP1_64(c.i32, signatures, in.index));
  t.trap_if(t.b.CreateICmpNE(signature, expected), TrapCode::IndirectCallTypeMismatch);
  args[0] = t.b.CreateLoad(c.ptr, t.b.CreateConstInBoundsGEP1_64(c.i8, entry, offsetof(TableEntry, context)));
  push_results(t, t.b.CreateCall(c.function_type(type), code, args), type);
}

// An imported function: call the slot's code directly when another
// instance provides it, else through the host-call helper with the values
// spilled to memory.
void emit_stub(Chunk& c, std::uint32_t index) {
  llvm::Function* f = c.callee(index);
  const FuncType& type = c.wasm().types[c.wasm().func_types[index]];
  llvm::IRBuilder<> b(c.context());
  auto* entry = llvm::BasicBlock::Create(c.context(), "entry", f);
  auto* wasm = llvm::BasicBlock::Create(c.context(), "wasm", f);
  auto* host = llvm::BasicBlock::Create(c.context(), "host", f);
  b.SetInsertPoint(entry);
  llvm::Value* ctx = f->getArg(0);
  llvm::Value* slots =
      c.invariant_load(b, c.ptr, b.CreateConstInBoundsGEP1_64(c.i8, ctx, vm_offset::imports));
  llvm::Value* slot = b.CreateConstInBoundsGEP1_64(c.i8, slots, std::uint64_t{index} * sizeof(ImportSlot));
  llvm::Value* code = c.invariant_load(b, c.ptr, slot);
  b.CreateCondBr(b.CreateIsNotNull(code), wasm, host);

  b.SetInsertPoint(wasm);
  std::vector<llvm::Value*> args = {c.invariant_load(b, c.ptr, b.CreateConstInBoundsGEP1_64(c.i8, slot, 8))};
  for (std::size_t k = 0; k < type.params.size(); ++k) args.push_back(f->getArg(k + 1));
  llvm::CallInst* call = b.CreateCall(f->getFunctionType(), code, args);
  if (type.results.empty())
    b.CreateRetVoid();
  else
    b.CreateRet(call);

  b.SetInsertPoint(host);
  const std::size_t slots_needed = std::max<std::size_t>({type.params.size(), type.results.size(), 1});
  llvm::Value* values = b.CreateAlloca(llvm::ArrayType::get(c.i64, slots_needed));
  for (std::size_t k = 0; k < type.params.size(); ++k)
    b.CreateStore(to_raw(c, b, f->getArg(k + 1), type.params[k]),
                  b.CreateConstInBoundsGEP1_64(c.i64, values, k));
  llvm::Value* helpers =
      c.invariant_load(b, c.ptr, b.CreateConstInBoundsGEP1_64(c.i8, ctx, vm_offset::helpers));
  llvm::Value* call_host = c.invariant_load(
      b, c.ptr, b.CreateConstInBoundsGEP1_64(c.i8, helpers, offsetof(HelperTable, call_host)));
  auto* helper_type = llvm::FunctionType::get(c.void_type, {c.ptr, c.i32, c.ptr}, false);
  b.CreateCall(helper_type, call_host, {ctx, b.getInt32(index), values});
  std::vector<llvm::Value*> results;
  for (std::size_t k = 0; k < type.results.size(); ++k)
    results.push_back(
        from_raw(c, b, b.CreateLoad(c.i64, b.CreateConstInBoundsGEP1_64(c.i64, values, k)), type.results[k]));
  c.create_return(b, type.results, results);
}

// The host enters guest code through these: one per type.
void emit_trampoline(Chunk& c, std::uint32_t type_index) {
  const FuncType& type = c.wasm().types[type_index];
  auto* tt = llvm::FunctionType::get(c.void_type, {c.ptr, c.ptr, c.ptr}, false);
  auto* f = llvm::Function::Create(tt, llvm::GlobalValue::ExternalLinkage, trampoline_symbol(type_index),
                                   c.module());
  c.set_attributes(f);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c.context(), "entry", f));
  llvm::Value* values = f->getArg(2);
  std::vector<llvm::Value*> args = {f->getArg(0)};
  for (std::size_t k = 0; k < type.params.size(); ++k)
    args.push_back(
        from_raw(c, b, b.CreateLoad(c.i64, b.CreateConstInBoundsGEP1_64(c.i64, values, k)), type.params[k]));
  llvm::CallInst* call = b.CreateCall(c.function_type(type), f->getArg(1), args);
  auto results = call_results(b, call, type.results.size());
  for (std::size_t k = 0; k < results.size(); ++k)
    b.CreateStore(to_raw(c, b, results[k], type.results[k]), b.CreateConstInBoundsGEP1_64(c.i64, values, k));
  b.CreateRetVoid();
}

}  // namespace kex::engine::internal::llvm_tier
