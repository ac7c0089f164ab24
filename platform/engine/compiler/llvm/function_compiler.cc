/*
 * Turns one WebAssembly function body into LLVM IR in a single pass over its instructions, using a
 * stack of values and a stack of open constructs. A Chunk owns the LLVM context and module shared
 * by its functions; a Translation holds the state of one attempt at one function. Locals are first
 * kept as SSA values, with a timestamped write history that tells which ones need phis where
 * control joins. If that join work exceeds a budget linear in the body's size, the attempt is
 * dropped and the function is translated again with its locals in stack slots.
 */
#include "platform/engine/compiler/llvm/function_compiler.h"

#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/Target/TargetMachine.h>

#include <string>

#include "platform/engine/internal/target.h"

namespace kex::engine::internal::llvm_tier {

namespace {

// The symbols by which LLVM objects name the routines of a module; the image
// builder's CodeSymbol kinds, in text.
std::string function_symbol(std::uint32_t index) { return "f" + std::to_string(index); }
// Imported functions are called through a stub; the different first letter keeps the two kinds of
// symbol apart for the same index.
std::string stub_symbol(std::uint32_t index) { return "s" + std::to_string(index); }

}  // namespace

// The module is built inside the context, so context_ has to be initialised before module_ and
// must outlive it.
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
  // The weights follow the order of a branch's successors: trap_if puts the trap first, so it is
  // rated 1 against 2^20.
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

// The parameters are the context pointer, then a pointer to the result slots if results go through
// memory, then the guest's own. Two results and params (i32, f64) give void(ptr, ptr, i32,
// double). Chunk::first_param and the getArg calls in translate() must agree with this order.
llvm::FunctionType* Chunk::function_type(const FuncType& type) {
  std::vector<llvm::Type*> params = {ptr};
  if (results_in_memory(type.results.size())) params.push_back(ptr);
  for (ValueType p : type.params) params.push_back(value_type(p));
  llvm::Type* result = type.results.size() == 1 ? value_type(type.results[0]) : void_type;
  return llvm::FunctionType::get(result, params, false);
}

llvm::Value* Chunk::to_raw(llvm::IRBuilderBase& b, llvm::Value* v, ValueType type) {
  switch (type) {
    case ValueType::I32:
      return b.CreateZExt(v, i64);
    case ValueType::I64:
      return v;
    case ValueType::F32:
      return b.CreateZExt(b.CreateBitCast(v, i32), i64);
    case ValueType::F64:
      return b.CreateBitCast(v, i64);
  }
  return v;
}

llvm::Value* Chunk::from_raw(llvm::IRBuilderBase& b, llvm::Value* raw, ValueType type) {
  switch (type) {
    case ValueType::I32:
      return b.CreateTrunc(raw, i32);
    case ValueType::I64:
      return raw;
    case ValueType::F32:
      return b.CreateBitCast(b.CreateTrunc(raw, i32), f32);
    case ValueType::F64:
      return b.CreateBitCast(raw, f64);
  }
  return raw;
}

// Stores value k at slots + 8k and returns the bitcasts that expose float bits, so that the caller
// can have their operands observed for NaNs. This is why floats are converted here rather than by
// to_raw, which would not hand back the bitcast.
std::vector<llvm::Instruction*> Chunk::store_slots(llvm::IRBuilderBase& b, llvm::Value* slots,
                                                   std::span<const ValueType> types,
                                                   const std::vector<llvm::Value*>& values) {
  std::vector<llvm::Instruction*> conversions;
  for (std::size_t k = 0; k < types.size(); ++k) {
    llvm::Value* raw = nullptr;
    if (types[k] == ValueType::F32 || types[k] == ValueType::F64) {
      const bool is32 = types[k] == ValueType::F32;
      llvm::Value* bits = b.CreateBitCast(values[k], is32 ? i32 : i64);
      // The builder may fold the bitcast of a constant into another constant; there is then no
      // instruction to report.
      if (auto* i = llvm::dyn_cast<llvm::Instruction>(bits)) conversions.push_back(i);
      raw = is32 ? b.CreateZExt(bits, i64) : bits;
    } else {
      raw = to_raw(b, values[k], types[k]);
    }
    b.CreateStore(raw, b.CreateConstInBoundsGEP1_64(i64, slots, k));
  }
  return conversions;
}

// Reads back the layout that store_slots writes.
std::vector<llvm::Value*> Chunk::load_slots(llvm::IRBuilderBase& b, llvm::Value* slots,
                                            std::span<const ValueType> types) {
  std::vector<llvm::Value*> out;
  for (std::size_t k = 0; k < types.size(); ++k)
    out.push_back(from_raw(b, b.CreateLoad(i64, b.CreateConstInBoundsGEP1_64(i64, slots, k)), types[k]));
  return out;
}

void Chunk::set_attributes(llvm::Function* f) {
  // Local and hidden symbols let calls between functions be direct, without going through a table
  // of addresses.
  f->setDSOLocal(true);
  f->setVisibility(llvm::GlobalValue::HiddenVisibility);
  f->addFnAttr(llvm::Attribute::NoUnwind);
  // Large frames touch each page on the way down, so the guard page below
  // a native stack is never skipped.
  f->addFnAttr("probe-stack", "inline-asm");
  // Guest loops must stay loops, never become calls of memset or memcpy.
  f->addFnAttr("no-builtins");
  f->addFnAttr("frame-pointer", "all");
  // The instruction set stays x86-64-v2 (the target CPU); the costs are a
  // current generic processor's. Under the x86-64-v2 model a rotate by a
  // constant became shld, twice as slow as rol on today's cores (SHA-256
  // ran at 2.2x native, 0.99x with the generic model).
  f->addFnAttr("tune-cpu", "generic");
}

// Returns the one llvm::Function for an index, created at first use. It may be called before it is
// compiled, and compile_function fetches the same object to fill in its body, so calls made
// earlier need no patching.
llvm::Function* Chunk::callee(std::uint32_t index) {
  auto it = callees_.find(index);
  if (it != callees_.end()) return it->second;
  // Imports come first in the function index space; func_types covers them as well as the module's
  // own functions.
  const bool imported = index < wasm_.imported_funcs;
  auto* f = llvm::Function::Create(function_type(wasm_.types[wasm_.func_types[index]]),
                                   llvm::GlobalValue::ExternalLinkage,
                                   imported ? stub_symbol(index) : function_symbol(index), module_.get());
  set_attributes(f);
  callees_.emplace(index, f);
  return f;
}

// The metadata promises that this location never changes while it can be read, so LLVM may merge
// or hoist such loads. Use it for fixed pointers only, never for values that change, such as the
// memory's size.
llvm::Value* Chunk::invariant_load(llvm::IRBuilderBase& b, llvm::Type* type, llvm::Value* pointer) {
  llvm::LoadInst* load = b.CreateLoad(type, pointer);
  load->setMetadata(llvm::LLVMContext::MD_invariant_load, invariant);
  return load;
}

// Emits the return and reports each place where a float result leaves the function, as an
// instruction and its operand number: the ret itself for a single result, the bitcasts of
// store_slots for several. result_slots is used only in the latter case.
std::vector<std::pair<llvm::Instruction*, unsigned>> Chunk::create_return(
    llvm::IRBuilderBase& b, std::span<const ValueType> results, const std::vector<llvm::Value*>& values,
    llvm::Value* result_slots) {
  if (results.empty()) {
    b.CreateRetVoid();
    return {};
  }
  if (results.size() == 1) return {{b.CreateRet(values[0]), 0}};
  std::vector<std::pair<llvm::Instruction*, unsigned>> observers;
  for (llvm::Instruction* i : store_slots(b, result_slots, results, values)) observers.emplace_back(i, 0);
  b.CreateRetVoid();
  return observers;
}

Translation::Translation(Chunk& c, std::uint32_t i) : chunk(c), m(c.wasm()), index(i), b(c.context()) {}

// The stack must not be empty; nothing is checked here.
llvm::Value* Translation::pop() {
  llvm::Value* v = stack.back();
  stack.pop_back();
  return v;
}

// Copies the n topmost values, deepest first, and leaves them on the stack.
std::vector<llvm::Value*> Translation::top(std::size_t n) const {
  return std::vector<llvm::Value*>(stack.end() - n, stack.end());
}

// Appends to `function`, which must therefore be set before the first block is made.
llvm::BasicBlock* Translation::new_block(const char* name) {
  return llvm::BasicBlock::Create(chunk.context(), name, function);
}

BlockSignature Translation::signature_of(const BlockType& type) const {
  return block_signature(m.types, type);
}

// The offset is in bytes from ctx. The load is marked invariant, so the field itself must stay
// fixed; what it points to may change.
llvm::Value* Translation::context_field(unsigned offset, llvm::Type* type) {
  return invariant_load(type, b.CreateConstInBoundsGEP1_64(chunk.i8, ctx, offset));
}

llvm::Value* Translation::invariant_load(llvm::Type* type, llvm::Value* pointer) {
  return chunk.invariant_load(b, type, pointer);
}

// One block per trap code is shared by all the checks of the function. It is filled through its
// own builder, so the insertion point of `b` does not move; the code travels as the immediate of
// the trap instruction.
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

// Ends the current block and continues in a new one. Code that needs the current block as a phi
// predecessor must ask for it after the last trap_if.
void Translation::trap_if(llvm::Value* fails, TrapCode code) {
  llvm::BasicBlock* ok = new_block("ok");
  b.CreateCondBr(fails, trap_block(code), ok, chunk.unlikely);
  b.SetInsertPoint(ok);
}

void Translation::create_return(const std::vector<llvm::Value*>& values) {
  for (auto [observer, operand] : chunk.create_return(b, results, values, result_slots))
    nan.observe(observer, operand);
}

// Records the values that flow along a branch; it does not emit the branch. Depth 0 is the
// innermost construct. A loop's phis already exist and take their incoming values at once, the top
// n of the stack in order, while any other construct collects edges until its end.
void Translation::branch_to(std::uint32_t depth, llvm::BasicBlock* from) {
  Control& c = controls[controls.size() - 1 - depth];
  if (c.op == Opcode::Loop) {
    const std::size_t n = c.header_phis.size();
    for (std::size_t k = 0; k < n; ++k) c.header_phis[k]->addIncoming(stack[stack.size() - n + k], from);
    for (auto& [local, phi] : c.local_phis) phi->addIncoming(locals.values[local], from);
    // Each incoming value of a local counts as join work; translate() compares the total with its
    // budget.
    work += c.local_phis.size();
    return;
  }
  add_end_edge(c, from);
}

// Takes a snapshot of the results and locals, since translation goes on changing both before the
// construct ends.
void Translation::add_end_edge(Control& c, llvm::BasicBlock* from) {
  Edge edge{from, top(c.signature.results.size()), {}};
  // The function's own end needs no locals: nothing reads them after it.
  if (!locals_in_memory && &c != &controls.front()) edge.locals = locals.written_values(c);
  work += edge.locals.size();
  c.edges.push_back(std::move(edge));
}

// Stamps the construct with the present clock and trail length. A local written later has a time
// above entry_time, and entries from trail_mark on belong to this construct or to those inside it.
void Translation::push_control(Control c) {
  c.entry_time = locals.clock();
  c.trail_mark = locals.trail_size();
  controls.push_back(std::move(c));
}

// Branching to a loop restarts it; branching to anything else leaves it.
llvm::BasicBlock* Translation::branch_target(std::uint32_t depth) {
  Control& c = controls[controls.size() - 1 - depth];
  return c.op == Opcode::Loop ? c.header : c.end;
}

// After an unconditional transfer, drops the operands of the innermost construct down to its
// starting height. `dead` then makes skipped() pass over what follows up to the matching else or
// end.
void Translation::enter_dead() {
  stack.resize(controls.back().height);
  dead = true;
}

// A written_ time of 0 means never written; since write() increments the clock first, real times
// start at 1.
void Locals::reset(std::size_t count) {
  values.assign(count, nullptr);
  written_.assign(count, 0);
  newer_.assign(count, kNone);
  older_.assign(count, kNone);
  most_recent_ = kNone;
  clock_ = 0;
  trail_.clear();
}

// Moves the local to the head of a doubly linked list ordered by latest write. With 3, 1, 2 from
// the head, touching 2 gives 2, 3, 1. The list makes it possible to visit recent writes without
// scanning every local.
void Locals::touch(std::uint32_t local) {
  if (most_recent_ == local) return;
  if (written_[local] != 0) {
    // In the list and not its head: it has a newer neighbour.
    older_[newer_[local]] = older_[local];
    if (older_[local] != kNone) newer_[older_[local]] = newer_[local];
  }
  newer_[local] = kNone;
  older_[local] = most_recent_;
  if (most_recent_ != kNone) newer_[most_recent_] = local;
  most_recent_ = local;
}

// With entry_time 5, a local last written at 3 gets a trail entry holding its old value and time
// 3; its new time is 6, so a second write adds no entry.
void Locals::write(std::uint32_t local, llvm::Value* value, const Control& innermost, bool trailed) {
  // The first write since the innermost construct began keeps the value it
  // began with.
  if (trailed && written_[local] <= innermost.entry_time)
    trail_.push_back(TrailEntry{local, values[local], written_[local]});
  values[local] = value;
  // Must come before written_ is updated: touch() reads a time of 0 as not yet in the list.
  touch(local);
  written_[local] = ++clock_;
}

std::vector<std::pair<std::uint32_t, llvm::Value*>> Locals::written_values(const Control& c) const {
  std::vector<std::pair<std::uint32_t, llvm::Value*>> out;
  for_each_written(c, [&](std::uint32_t i) { out.emplace_back(i, values[i]); });
  return out;
}

// When a construct ends, its trail entries pass to the parent if the parent still needs them. With
// a parent begun at time 2, an entry whose old value dates from 1 is kept, and one dating from 3
// is dropped. Without a parent all of them go.
void Locals::close(const Control& child, const Control* parent) {
  std::size_t kept = child.trail_mark;
  for (std::size_t k = child.trail_mark; k < trail_.size(); ++k) {
    // Written before this write since the parent began: the parent has its
    // own entry already.
    if (parent == nullptr || trail_[k].written > parent->entry_time) continue;
    // Compacts in place; `kept` never runs ahead of k, so no unread entry is overwritten.
    trail_[kept++] = trail_[k];
  }
  trail_.resize(kept);
}

llvm::Value* Translation::get_local(std::uint32_t index) {
  // In memory mode `values` holds the stack slots, not the values themselves.
  if (locals_in_memory) return b.CreateLoad(chunk.value_type(local_types[index]), locals.values[index]);
  return locals.values[index];
}

void Translation::set_local(std::uint32_t index, llvm::Value* value) {
  if (locals_in_memory) {
    // The slot is read back as Opaque: a Raw value is canonicalised going in.
    nan.observe(b.CreateStore(value, locals.values[index]), 0);
    return;
  }
  // Nothing is trailed directly in the function's outermost construct: no join ever needs the
  // values from before it.
  locals.write(index, value, controls.back(), controls.size() > 1);
}

// Puts back the values that the locals had when c began. Times and list order are left alone, so
// locals written since then still count as written when c is merged.
void Translation::restore_locals(const Control& c) {
  if (locals_in_memory) return;
  locals.for_each_entry_value(c,
                              [&](std::uint32_t local, llvm::Value* value) { locals.values[local] = value; });
}

void Translation::enter_loop_locals(Control& c, llvm::BasicBlock* from) {
  // Counted even with locals in memory, and in the order in which loops begin, so that the number
  // matches the index find_loop_writes gave the loop.
  const std::size_t loop = loops_seen++;
  if (locals_in_memory) return;
  // The body is not translated yet, so the writes found beforehand decide which locals need a phi;
  // a local the loop never writes keeps its value.
  for (std::uint32_t local : loop_writes[loop]) {
    llvm::PHINode* phi = b.CreatePHI(chunk.value_type(local_types[local]), 2);
    // The incoming value must be read before set_local replaces it with the phi. The values of the
    // back edges are added later by branch_to.
    phi->addIncoming(locals.values[local], from);
    set_local(local, phi);
    c.local_phis.emplace_back(local, phi);
  }
}

// Runs with c already popped, so the back of `controls` is its parent. For each local written
// inside c it finds the value after the join: the edge's own value, or the one from c's entry
// where that edge recorded none.
void Translation::merge_locals(const Control& c) {
  if (locals_in_memory) return;
  const Control* parent = controls.empty() ? nullptr : &controls.back();
  if (parent == nullptr || c.edges.empty()) {
    locals.close(c, parent);
    return;
  }
  locals.for_each_entry_value(c,
                              [&](std::uint32_t local, llvm::Value* value) { entry_scratch[local] = value; });
  std::vector<std::uint32_t> written;
  locals.for_each_written(c, [&](std::uint32_t i) { written.push_back(i); });
  auto value_on = [&](const Edge& edge) {
    // A new stamp makes the values of earlier edges stale without clearing the arrays, so the cost
    // follows this edge's writes and not the number of locals. The returned lookup reads the
    // shared stamp and is valid only until the next call.
    ++stamp;
    for (auto& [local, value] : edge.locals) {
      edge_scratch[local] = value;
      edge_stamp[local] = stamp;
    }
    return [&](std::uint32_t local) {
      return edge_stamp[local] == stamp ? edge_scratch[local] : entry_scratch[local];
    };
  };
  // A single predecessor needs no phi; its values are used directly.
  if (c.edges.size() == 1) {
    auto on_edge = value_on(c.edges[0]);
    for (std::uint32_t local : written) locals.values[local] = on_edge(local);
  } else {
    // If local 3 is written on the first of two edges only, its phi takes the new value from that
    // edge and the entry value from the other.
    std::vector<llvm::PHINode*> phis;
    for (std::uint32_t local : written)
      phis.push_back(b.CreatePHI(chunk.value_type(local_types[local]), c.edges.size()));
    for (const Edge& edge : c.edges) {
      auto on_edge = value_on(edge);
      for (std::size_t k = 0; k < written.size(); ++k) phis[k]->addIncoming(on_edge(written[k]), edge.from);
    }
    // Set directly, without write(): these locals already have times later than the parent's start
    // and so count as written there too.
    for (std::size_t k = 0; k < written.size(); ++k) locals.values[written[k]] = phis[k];
    work += written.size() * c.edges.size();
  }
  // Comes last because the entry values above are read from the trail that this call cuts down.
  locals.close(c, parent);
}

namespace {

void emit(Translation& t, const Instruction& in) {
  switch (in.op) {
// Each row of the opcode table becomes one case that calls emit_ followed by its family name; rows
// of one family share an emitter and differ in the opcode_info they pass.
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
  // The pointer to the limit is fixed, but the limit is loaded afresh at each entry, so a change
  // to it is noticed by the next call. The comparison is unsigned because both are addresses.
  llvm::Value* limit_ptr = t.context_field(vm_offset::stack_limit, t.chunk.ptr);
  llvm::Value* limit = t.b.CreateLoad(t.chunk.i64, limit_ptr);
  t.trap_if(t.b.CreateICmpULT(sp, limit), TrapCode::StackExhausted);
}

// Params come in as arguments, the other locals start at zero; in memory,
// each gets a stack slot.
void declare_locals(Translation& t, const std::vector<LocalDecl>& decls, const FuncType& type) {
  // Params and declared locals share one index space, params first, as local.get and local.set
  // number them.
  std::vector<llvm::Value*> initial;
  for (std::size_t k = 0; k < type.params.size(); ++k) {
    initial.push_back(t.function->getArg(k + Chunk::first_param(type)));
    t.local_types.push_back(type.params[k]);
  }
  for (const LocalDecl& d : decls) {
    for (std::uint32_t c = 0; c < d.count; ++c) {
      initial.push_back(llvm::Constant::getNullValue(t.chunk.value_type(d.type)));
      t.local_types.push_back(d.type);
    }
  }
  // Reset fills `values` with nulls, so it has to run before the initial values or slots are put
  // in.
  t.locals.reset(initial.size());
  t.entry_scratch.assign(initial.size(), nullptr);
  t.edge_scratch.assign(initial.size(), nullptr);
  t.edge_stamp.assign(initial.size(), 0);
  if (!t.locals_in_memory) {
    t.locals.values = std::move(initial);
    return;
  }
  for (std::size_t k = 0; k < initial.size(); ++k) {
    llvm::Value* slot = t.b.CreateAlloca(t.chunk.value_type(t.local_types[k]));
    t.b.CreateStore(initial[k], slot);
    t.locals.values[k] = slot;
  }
}

// The locals written inside each loop of the body, in the order the loops
// begin, for the phis of their headers; false when finding them would cost
// more than `budget`: deep nesting of loops with many writes inside.
Result<bool, Error> find_loop_writes(InstructionReader reader, std::size_t local_count, std::uint64_t budget,
                                     std::vector<std::vector<std::uint32_t>>& loop_writes) {
  // One pass over the instructions notes each loop's stretch of this list; a write inside nested
  // loops lies in several stretches at once.
  std::vector<std::uint32_t> writes;  // every local.set and local.tee, in order
  struct Open {
    bool is_loop;
    std::size_t loop, first_write;
  };
  // The first entry stands for the function body, whose own End empties the list and stops the
  // scan.
  std::vector<Open> open = {{false, 0, 0}};
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // per loop: its writes
  std::uint64_t cost = 0;
  std::size_t open_loops = 0;
  while (!open.empty()) {
    const Instruction in = KEX_TRY(reader.next());
    switch (in.op) {
      case Opcode::Block:
      case Opcode::If:
        open.push_back({false, 0, 0});
        break;
      case Opcode::Loop:
        open.push_back({true, ranges.size(), writes.size()});
        ranges.emplace_back(writes.size(), writes.size());
        ++open_loops;
        break;
      case Opcode::End:
        if (open.back().is_loop) {
          ranges[open.back().loop].second = writes.size();
          --open_loops;
        }
        open.pop_back();
        break;
      case Opcode::LocalSet:
      case Opcode::LocalTee:
        writes.push_back(in.index);
        // A write inside three open loops is read three times in the second phase, so it costs 3.
        cost += open_loops;
        if (cost > budget) return false;
        break;
      default:
        break;
    }
  }
  // Remembers the last loop that listed each local, which removes duplicates without clearing
  // between loops. SIZE_MAX matches no loop.
  std::vector<std::size_t> seen(local_count, SIZE_MAX);
  loop_writes.resize(ranges.size());
  for (std::size_t loop = 0; loop < ranges.size(); ++loop) {
    for (std::size_t k = ranges[loop].first; k < ranges[loop].second; ++k) {
      const std::uint32_t local = writes[k];
      if (seen[local] == loop) continue;
      seen[local] = loop;
      loop_writes[loop].push_back(local);
    }
  }
  return true;
}

// Whether the instruction is skipped as unreachable code; tracks the nesting
// of constructs inside the skipped part.
bool skipped(Translation& t, const Instruction& in, std::size_t& skip_depth) {
  if (!t.dead) return false;
  if (in.op == Opcode::Block || in.op == Opcode::Loop || in.op == Opcode::If) {
    // A skipped loop still takes its number, or later live loops would use the wrong entry of
    // loop_writes.
    if (in.op == Opcode::Loop) ++t.loops_seen;
    ++skip_depth;
    return true;
  }
  if (skip_depth > 0) {
    if (in.op == Opcode::End) --skip_depth;
    return true;
  }
  // An else or end at depth 0 belongs to the construct that was live before the dead code, so it
  // has to be emitted.
  return in.op != Opcode::End && in.op != Opcode::Else;
}

// The join work a body may cost with its locals as SSA values before it
// keeps them in memory instead: linear in the body.
std::uint64_t join_budget(const FunctionBody& body) {
  // A body of 1,000 bytes may cost 116,000; the constant keeps small functions out of memory mode.
  return 16 * std::uint64_t{body.end - body.begin} + 100'000;
}

// Translates the body; false when the locals as SSA values went over the
// budget (the function is then left half-made).
Result<bool, Error> translate(Translation& t, bool in_memory) {
  const Module& m = t.m;
  const FuncType& type = m.types[m.func_types[t.index]];
  // Bodies exist for non-imported functions only: with 2 imports, function 5 has body 3.
  const FunctionBody& body = m.bodies[t.index - m.imported_funcs];
  InstructionReader reader(m.body_bytes(body), body.begin, t.chunk.config().features);
  t.reader = &reader;
  const auto decls = KEX_TRY(reader.read_locals());
  std::size_t local_count = type.params.size();
  for (const LocalDecl& d : decls) local_count += d.count;
  t.work_budget = join_budget(body);
  t.locals_in_memory = in_memory;
  // The scan takes the reader by value, so this one stays at the first instruction. When the scan
  // goes over the budget, no block has been made yet.
  if (!in_memory && !KEX_TRY(find_loop_writes(reader, local_count, t.work_budget, t.loop_writes)))
    return false;

  t.b.SetInsertPoint(t.new_block("entry"));
  t.ctx = t.function->getArg(0);
  if (results_in_memory(type.results.size())) t.result_slots = t.function->getArg(1);
  // Must precede the stack check: trap_if moves on to a new block, and the slots should be
  // allocated in the entry block.
  declare_locals(t, decls, type);
  emit_stack_check(t);
  // Loaded once and used by every access of the function, which relies on the base staying put
  // when the memory grows.
  t.memory_base = m.memories.empty() ? nullptr : t.context_field(vm_offset::memory_base, t.chunk.ptr);

  t.results = type.results;
  // The body itself is the outermost construct, so a branch to it acts as a return. Its End pops
  // it, which finishes the loop below.
  t.push_control(
      Control{Opcode::Block, BlockSignature{{}, type.results}, 0, t.new_block("exit"), nullptr, nullptr});
  std::size_t skip_depth = 0;
  while (!t.controls.empty()) {
    const Instruction in = KEX_TRY(reader.next());
    if (skipped(t, in, skip_depth)) continue;
    emit(t, in);
    if (t.work > t.work_budget) return false;
  }
  // Waits until the whole body is translated, when every observer and every phi input is known.
  canonicalize_observed(t.chunk, *t.function, t.nan);
  return true;
}

}  // namespace

Result<void, Error> compile_function(Chunk& chunk, std::uint32_t index) {
  llvm::Function* function = chunk.callee(index);
  {
    // The scope destroys the first attempt's state, with its pointers to blocks and values, before
    // the body they belong to is deleted. The llvm::Function itself survives, so calls to it from
    // other functions stay valid.
    Translation t(chunk, index);
    t.function = function;
    if (KEX_TRY(translate(t, false))) return {};
  }
  // Over the join budget: again, with the locals in memory.
  function->deleteBody();
  Translation t(chunk, index);
  t.function = function;
  KEX_TRY(translate(t, true));
  return {};
}

}  // namespace kex::engine::internal::llvm_tier
