#include "platform/engine/compiler/llvm/function_compiler.h"

#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/Target/TargetMachine.h>

#include "platform/engine/internal/target.h"

namespace kex::engine::internal::llvm_tier {

std::string function_symbol(std::uint32_t index) { return "f" + std::to_string(index); }
std::string stub_symbol(std::uint32_t index) { return "s" + std::to_string(index); }
std::string trampoline_symbol(std::uint32_t index) { return "t" + std::to_string(index); }

Chunk::Chunk(const Module& module, const Config& config, const llvm::TargetMachine& machine)
    : wasm_(module),
      config_(config),
      context_(std::make_unique<llvm::LLVMContext>()),
      module_(std::make_unique<llvm::Module>("wasm", *context_)) {
  module_->setTargetTriple(kTargetTriple);
  module_->setDataLayout(machine.createDataLayout());
  llvm::LLVMContext& c = *context_;
  i8 = llvm::Type::getInt8Ty(c);
  i16 = llvm::Type::getInt16Ty(c);
  i32 = llvm::Type::getInt32Ty(c);
  i64 = llvm::Type::getInt64Ty(c);
  f32 = llvm::Type::getFloatTy(c);
  f64 = llvm::Type::getDoubleTy(c);
  ptr = llvm::PointerType::getUnqual(c);
  void_type = llvm::Type::getVoidTy(c);
  unlikely = llvm::MDBuilder(c).createBranchWeights(1, 1u << 20);
  invariant = llvm::MDNode::get(c, {});
}

llvm::Type* Chunk::value_type(ValueType type) {
  switch (type) {
    case ValueType::I32:
      return i32;
    case ValueType::I64:
      return i64;
    case ValueType::F32:
      return f32;
    case ValueType::F64:
      return f64;
  }
  return i32;
}

llvm::Type* Chunk::return_type(std::span<const ValueType> results) {
  if (results.empty()) return void_type;
  if (results.size() == 1) return value_type(results[0]);
  std::vector<llvm::Type*> fields;
  for (ValueType r : results) fields.push_back(value_type(r));
  return llvm::StructType::get(*context_, fields);
}

llvm::FunctionType* Chunk::function_type(const FuncType& type) {
  std::vector<llvm::Type*> params = {ptr};
  for (ValueType p : type.params) params.push_back(value_type(p));
  return llvm::FunctionType::get(return_type(type.results), params, false);
}

void Chunk::set_attributes(llvm::Function* f) {
  f->setDSOLocal(true);
  f->setVisibility(llvm::GlobalValue::HiddenVisibility);
  f->addFnAttr(llvm::Attribute::NoUnwind);
  // Large frames touch each page on the way down, so the guard page below
  // a native stack is never skipped.
  f->addFnAttr("probe-stack", "inline-asm");
  // Guest loops must stay loops, never become calls of memset or memcpy.
  f->addFnAttr("no-builtins");
  f->addFnAttr("frame-pointer", "all");
}

llvm::Function* Chunk::callee(std::uint32_t index) {
  auto it = callees_.find(index);
  if (it != callees_.end()) return it->second;
  const bool imported = index < wasm_.imported_funcs;
  auto* f = llvm::Function::Create(function_type(wasm_.types[wasm_.func_types[index]]),
                                   llvm::GlobalValue::ExternalLinkage,
                                   imported ? stub_symbol(index) : function_symbol(index), module_.get());
  set_attributes(f);
  callees_.emplace(index, f);
  return f;
}

llvm::Value* Chunk::invariant_load(llvm::IRBuilder<>& b, llvm::Type* type, llvm::Value* pointer) {
  llvm::LoadInst* load = b.CreateLoad(type, pointer);
  load->setMetadata(llvm::LLVMContext::MD_invariant_load, invariant);
  return load;
}

void Chunk::create_return(llvm::IRBuilder<>& b, std::span<const ValueType> results,
                          const std::vector<llvm::Value*>& values) {
  if (results.empty()) {
    b.CreateRetVoid();
    return;
  }
  if (results.size() == 1) {
    b.CreateRet(values[0]);
    return;
  }
  llvm::Value* aggregate = llvm::UndefValue::get(return_type(results));
  for (unsigned k = 0; k < values.size(); ++k) aggregate = b.CreateInsertValue(aggregate, values[k], {k});
  b.CreateRet(aggregate);
}

Translation::Translation(Chunk& c, std::uint32_t i) : chunk(c), m(c.wasm()), index(i), b(c.context()) {}

llvm::Value* Translation::pop() {
  llvm::Value* v = stack.back();
  stack.pop_back();
  return v;
}

std::vector<llvm::Value*> Translation::top(std::size_t n) const {
  return std::vector<llvm::Value*>(stack.end() - n, stack.end());
}

llvm::BasicBlock* Translation::new_block(const char* name) {
  return llvm::BasicBlock::Create(chunk.context(), name, function);
}

BlockSignature Translation::signature_of(const BlockType& type) const {
  return block_signature(m.types, type);
}

llvm::Value* Translation::context_field(unsigned offset, llvm::Type* type) {
  return invariant_load(type, b.CreateConstInBoundsGEP1_64(chunk.i8, ctx, offset));
}

llvm::Value* Translation::invariant_load(llvm::Type* type, llvm::Value* pointer) {
  return chunk.invariant_load(b, type, pointer);
}

llvm::BasicBlock* Translation::trap_block(TrapCode code) {
  auto it = traps.find(code);
  if (it != traps.end()) return it->second;
  llvm::BasicBlock* block = new_block("trap");
  llvm::IRBuilder<> tb(block);
  tb.CreateIntrinsic(llvm::Intrinsic::ubsantrap, {}, {tb.getInt8(static_cast<std::uint8_t>(code))});
  tb.CreateUnreachable();
  traps.emplace(code, block);
  return block;
}

void Translation::trap_if(llvm::Value* fails, TrapCode code) {
  llvm::BasicBlock* ok = new_block("ok");
  b.CreateCondBr(fails, trap_block(code), ok, chunk.unlikely);
  b.SetInsertPoint(ok);
}

void Translation::create_return(const std::vector<llvm::Value*>& values) {
  chunk.create_return(b, results, values);
}

void Translation::branch_to(std::uint32_t depth, llvm::BasicBlock* from) {
  Control& c = controls[controls.size() - 1 - depth];
  if (c.op == Opcode::Loop) {
    const std::size_t n = c.header_phis.size();
    for (std::size_t k = 0; k < n; ++k) c.header_phis[k]->addIncoming(stack[stack.size() - n + k], from);
    return;
  }
  c.end_reached = true;
  c.incoming.emplace_back(top(c.signature.results.size()), from);
}

llvm::BasicBlock* Translation::branch_target(std::uint32_t depth) {
  Control& c = controls[controls.size() - 1 - depth];
  return c.op == Opcode::Loop ? c.header : c.end;
}

void Translation::enter_dead() {
  stack.resize(controls.back().height);
  dead = true;
}

namespace {

void emit(Translation& t, const Instruction& in) {
  switch (in.op) {
#define KEX_OPCODE(prefix, code, Name, text, imm, cat, family, sign, p0, p1, p2, r, width, feature) \
  case Opcode::Name:                                                                                \
    emit_##family(t, in, opcode_info(Opcode::Name));                                                \
    return;
#include "platform/engine/opcodes.def"
  }
}

// The guest may use the stack down to *ctx->stack_limit; below it, the
// function traps before its frame is used.
void emit_stack_check(Translation& t) {
  llvm::LLVMContext& c = t.chunk.context();
  llvm::Metadata* name = llvm::MDString::get(c, "rsp");
  llvm::Value* sp = t.b.CreateIntrinsic(llvm::Intrinsic::read_register, {t.chunk.i64},
                                        {llvm::MetadataAsValue::get(c, llvm::MDNode::get(c, name))});
  llvm::Value* limit_ptr = t.context_field(vm_offset::stack_limit, t.chunk.ptr);
  llvm::Value* limit = t.b.CreateLoad(t.chunk.i64, limit_ptr);
  t.trap_if(t.b.CreateICmpULT(sp, limit), TrapCode::StackExhausted);
}

Result<void, Error> declare_locals(Translation& t, InstructionReader& reader, const FuncType& type) {
  auto decls = KEX_TRY(reader.read_locals());
  for (std::size_t k = 0; k < type.params.size(); ++k) {
    llvm::Value* slot = t.b.CreateAlloca(t.chunk.value_type(type.params[k]));
    t.b.CreateStore(t.function->getArg(k + 1), slot);
    t.locals.push_back(slot);
    t.local_types.push_back(type.params[k]);
  }
  for (const LocalDecl& d : decls) {
    for (std::uint32_t c = 0; c < d.count; ++c) {
      llvm::Value* slot = t.b.CreateAlloca(t.chunk.value_type(d.type));
      t.b.CreateStore(llvm::Constant::getNullValue(t.chunk.value_type(d.type)), slot);
      t.locals.push_back(slot);
      t.local_types.push_back(d.type);
    }
  }
  return {};
}

// Whether the instruction is skipped as unreachable code; tracks the nesting
// of constructs inside the skipped part.
bool skipped(Translation& t, const Instruction& in, std::size_t& skip_depth) {
  if (!t.dead) return false;
  if (in.op == Opcode::Block || in.op == Opcode::Loop || in.op == Opcode::If) {
    ++skip_depth;
    return true;
  }
  if (skip_depth > 0) {
    if (in.op == Opcode::End) --skip_depth;
    return true;
  }
  return in.op != Opcode::End && in.op != Opcode::Else;
}

}  // namespace

Result<void, Error> compile_function(Chunk& chunk, std::uint32_t index, bool fast) {
  Translation t(chunk, index);
  t.function = chunk.callee(index);
  if (fast) {
    t.function->addFnAttr(llvm::Attribute::OptimizeNone);
    t.function->addFnAttr(llvm::Attribute::NoInline);
  }
  const Module& m = chunk.wasm();
  const FuncType& type = m.types[m.func_types[index]];
  const FunctionBody& body = m.bodies[index - m.imported_funcs];
  InstructionReader reader(m.body_bytes(body), body.begin, chunk.config().features);
  t.reader = &reader;

  t.b.SetInsertPoint(t.new_block("entry"));
  t.ctx = t.function->getArg(0);
  KEX_TRY(declare_locals(t, reader, type));
  emit_stack_check(t);
  t.memory_base = m.memories.empty() ? nullptr : t.context_field(vm_offset::memory_base, chunk.ptr);

  t.results = type.results;
  t.controls.push_back(
      Control{Opcode::Block, BlockSignature{{}, type.results}, 0, t.new_block("exit"), nullptr, nullptr});
  std::size_t skip_depth = 0;
  while (!t.controls.empty()) {
    const Instruction in = KEX_TRY(reader.next());
    if (skipped(t, in, skip_depth)) continue;
    emit(t, in);
  }
  return {};
}

}  // namespace kex::engine::internal::llvm_tier
