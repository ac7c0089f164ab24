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
// The arguments are observers of their NaN bits. Several results come
// back in slots of the caller's frame, one area for every such call.
void call_with_results(Translation& t, llvm::FunctionType* type, llvm::Value* callee,
                       std::vector<llvm::Value*> args, const FuncType& signature) {
  if (Chunk::results_in_memory(signature.results)) {
    if (t.call_slots == nullptr) {
      std::size_t most = 0;
      for (const FuncType& f : t.m.types) most = std::max(most, f.results.size());
      llvm::IRBuilder<> entry(&t.function->getEntryBlock(), t.function->getEntryBlock().begin());
      t.call_slots = entry.CreateAlloca(llvm::ArrayType::get(t.chunk.i64, most));
    }
    args.insert(args.begin() + 1, t.call_slots);
  }
  llvm::CallInst* call = t.b.CreateCall(type, callee, args);
  for (unsigned k = 0; k < call->arg_size(); ++k) t.nan.observe(call, k);
  if (signature.results.size() == 1) {
    t.push(call);
  } else if (!signature.results.empty()) {
    for (llvm::Value* v : t.chunk.load_slots(t.b, t.call_slots, signature.results)) t.push(v);
  }
}

}  // namespace

void emit_call(Translation& t, const Instruction& in, const OpcodeInfo&) {
  const FuncType& type = t.m.types[t.m.func_types[in.index]];
  auto args = pop_arguments(t, type);
  llvm::Function* callee = t.chunk.callee(in.index);
  call_with_results(t, callee->getFunctionType(), callee, std::move(args), type);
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
  call_with_results(t, c.function_type(type), code, std::move(args), type);
}

// An imported function: call the slot's code directly when another
// instance provides it, else through the host-call helper with the values
// spilled to memory.
void emit_stub(Chunk& c, std::uint32_t index) {
  llvm::Function* f = c.callee(index);
  const FuncType& type = c.wasm().types[c.wasm().func_types[index]];
  const unsigned first = Chunk::first_param(type);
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
  for (unsigned k = 1; k < f->arg_size(); ++k) args.push_back(f->getArg(k));
  llvm::CallInst* call = b.CreateCall(f->getFunctionType(), code, args);
  if (type.results.size() == 1)
    b.CreateRet(call);
  else
    b.CreateRetVoid();

  b.SetInsertPoint(host);
  const std::size_t slots_needed = std::max<std::size_t>({type.params.size(), type.results.size(), 1});
  llvm::Value* values = b.CreateAlloca(llvm::ArrayType::get(c.i64, slots_needed));
  std::vector<llvm::Value*> params;
  for (std::size_t k = 0; k < type.params.size(); ++k) params.push_back(f->getArg(k + first));
  c.store_slots(b, values, type.params, params);
  llvm::Value* helpers =
      c.invariant_load(b, c.ptr, b.CreateConstInBoundsGEP1_64(c.i8, ctx, vm_offset::helpers));
  llvm::Value* call_host = c.invariant_load(
      b, c.ptr, b.CreateConstInBoundsGEP1_64(c.i8, helpers, offsetof(HelperTable, call_host)));
  auto* helper_type = llvm::FunctionType::get(c.void_type, {c.ptr, c.i32, c.ptr}, false);
  b.CreateCall(helper_type, call_host, {ctx, b.getInt32(index), values});
  // The host's raw values are narrowed and widened again, so i32 and f32
  // slots leave zero-extended whatever it wrote.
  c.create_return(b, type.results, c.load_slots(b, values, type.results),
                  Chunk::results_in_memory(type.results) ? f->getArg(1) : nullptr);
}

// The host enters guest code through these: one per type. Several results
// go straight to `values`: the parameters are read from it before the call.
void emit_trampoline(Chunk& c, std::uint32_t type_index) {
  const FuncType& type = c.wasm().types[type_index];
  auto* tt = llvm::FunctionType::get(c.void_type, {c.ptr, c.ptr, c.ptr}, false);
  auto* f = llvm::Function::Create(tt, llvm::GlobalValue::ExternalLinkage, trampoline_symbol(type_index),
                                   c.module());
  c.set_attributes(f);
  llvm::IRBuilder<> b(llvm::BasicBlock::Create(c.context(), "entry", f));
  llvm::Value* values = f->getArg(2);
  std::vector<llvm::Value*> args = {f->getArg(0)};
  if (Chunk::results_in_memory(type.results)) args.push_back(values);
  for (llvm::Value* v : c.load_slots(b, values, type.params)) args.push_back(v);
  llvm::CallInst* call = b.CreateCall(c.function_type(type), f->getArg(1), args);
  if (type.results.size() == 1) c.store_slots(b, values, type.results, {call});
  b.CreateRetVoid();
}

}  // namespace kex::engine::internal::llvm_tier
