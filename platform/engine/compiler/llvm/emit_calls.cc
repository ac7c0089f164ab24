// Calls: direct, indirect through the table, and to imports through their
// stubs.
#include "platform/engine/compiler/llvm/function_compiler.h"

namespace kex::engine::internal::llvm_tier {
namespace {

// Pops the last parameter first and leaves args[0] for the context, which defaults to the caller's
// own. For two parameters the top of the stack goes to args[2] and the next value to args[1].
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
  if (results_in_memory(signature.results.size())) {
    // The area is made on first use and sized for the type with the most results, so later calls
    // of any signature can share it. It is allocated at the head of the entry block: an alloca at
    // the call itself would take new stack on each turn of a loop.
    if (t.call_slots == nullptr) {
      std::size_t most = 0;
      for (const FuncType& f : t.m.types) most = std::max(most, f.results.size());
      llvm::IRBuilder<> entry(&t.function->getEntryBlock(), t.function->getEntryBlock().begin());
      t.call_slots = entry.CreateAlloca(llvm::ArrayType::get(t.chunk.i64, most));
    }
    // The results pointer goes second, after the context and before the parameters.
    args.insert(args.begin() + 1, t.call_slots);
  }
  llvm::CallInst* call = t.b.CreateCall(type, callee, args);
  for (unsigned k = 0; k < call->arg_size(); ++k) t.nan.observe(call, k);
  if (signature.results.size() == 1) {
    t.push(call);
  } else if (!signature.results.empty()) {
    // The results are loaded right after the call, because the next such call writes to the same
    // slots.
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

// Three checks guard the call, and their order matters: the bounds check must precede any read of
// the entry, and the null check gives an empty entry its own trap code before signatures are
// compared.
void emit_call_indirect(Translation& t, const Instruction& in, const OpcodeInfo&) {
  Chunk& c = t.chunk;
  const FuncType& type = t.m.types[in.index];
  // The element index lies above the arguments, so it is popped before them.
  llvm::Value* element = t.pop();
  auto args = pop_arguments(t, type);
  llvm::Value* table = t.context_field(vm_offset::table, c.ptr);
  llvm::Value* size =
      t.b.CreateLoad(c.i32, t.b.CreateConstInBoundsGEP1_64(c.i8, table, offsetof(VmTable, size)));
  t.trap_if(t.b.CreateICmpUGE(element, size), TrapCode::UndefinedElement);
  // Reads the entries pointer at offset 0 of the table, and further down the code pointer at
  // offset 0 of the entry. Both fields must stay first in their structs.
  llvm::Value* entries = t.b.CreateLoad(c.ptr, table);
  // The index is unsigned and is widened before the multiplication, so the byte offset cannot wrap
  // at 32 bits.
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
  // The callee runs with the context stored in its entry, which replaces the caller's context set
  // by pop_arguments.
  args[0] = t.b.CreateLoad(c.ptr, t.b.CreateConstInBoundsGEP1_64(c.i8, entry, offsetof(TableEntry, context)));
  call_with_results(t, c.function_type(type), code, std::move(args), type);
}

}  // namespace kex::engine::internal::llvm_tier
