// The optimising tier's translation of WebAssembly into LLVM IR. A chunk owns
// one LLVMContext and llvm::Module into which the functions of one compiled
// chunk go; a function compiler translates one body into it. Calls to
// routines outside the chunk stay declarations (f<N> for a defined function,
// s<N> for an import's stub) that the image builder resolves. Everything
// emitted follows the native calling convention of compiler/machine_code.h.
//
// The emitters live in files by family (emit_control, emit_numeric,
// emit_memory, emit_calls, emit_bulk); the dispatch is expanded from
// opcodes.def, so a row without an emitter does not compile.
#pragma once

#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/NoFolder.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "platform/engine/compiler/llvm/nan_canonicalization.h"
#include "platform/engine/compiler/machine_code.h"
#include "platform/engine/config.h"
#include "platform/engine/error.h"
#include "platform/engine/internal/abi.h"
#include "platform/engine/internal/instruction_reader.h"
#include "platform/engine/internal/module.h"
#include "platform/engine/internal/opcode.h"
#include "support/result.h"

namespace llvm {
class TargetMachine;
}

namespace kex::engine::internal::llvm_tier {

class Chunk {
 public:
  Chunk(const Module& module, const Config& config, const llvm::TargetMachine& machine);
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  llvm::LLVMContext& context() { return *context_; }
  llvm::Module& module() { return *module_; }
  const Module& wasm() const { return wasm_; }
  const Config& config() const { return config_; }

  // The routine a call of function `index` goes to: f<N> for a defined
  // function, the stub s<N> for an import; declared on first use.
  llvm::Function* callee(std::uint32_t index);

  // The native calling convention: (ctx, [results pointer,] params...),
  // returning the one result or nothing.
  llvm::FunctionType* function_type(const FuncType& type);
  static unsigned first_param(const FuncType& type) { return results_in_memory(type.results.size()) ? 2 : 1; }
  llvm::Type* value_type(ValueType type);
  // Raw 8-byte slots hold i32 and f32 zero-extended.
  llvm::Value* to_raw(llvm::IRBuilderBase& b, llvm::Value* v, ValueType type);
  llvm::Value* from_raw(llvm::IRBuilderBase& b, llvm::Value* raw, ValueType type);
  // Stores values to slots; returns the conversions of the stored floats
  // (the observers of their NaN bits).
  std::vector<llvm::Instruction*> store_slots(llvm::IRBuilderBase& b, llvm::Value* slots,
                                              std::span<const ValueType> types,
                                              const std::vector<llvm::Value*>& values);
  std::vector<llvm::Value*> load_slots(llvm::IRBuilderBase& b, llvm::Value* slots,
                                       std::span<const ValueType> types);
  void set_attributes(llvm::Function* function);
  // A load LLVM may hoist and merge: the value never changes while the
  // instance lives.
  llvm::Value* invariant_load(llvm::IRBuilderBase& b, llvm::Type* type, llvm::Value* pointer);
  // Returns `values` as the results of a function of that type, through
  // `result_slots` when there are several; returns what observes their NaN
  // bits (the return, or the conversions of stored floats).
  std::vector<std::pair<llvm::Instruction*, unsigned>> create_return(llvm::IRBuilderBase& b,
                                                                     std::span<const ValueType> results,
                                                                     const std::vector<llvm::Value*>& values,
                                                                     llvm::Value* result_slots);

  llvm::Type *i8, *i16, *i32, *i64, *f32, *f64, *ptr, *void_type;
  llvm::MDNode* unlikely = nullptr;
  llvm::MDNode* invariant = nullptr;

 private:
  const Module& wasm_;
  const Config& config_;
  std::unique_ptr<llvm::LLVMContext> context_;
  std::unique_ptr<llvm::Module> module_;
  std::map<std::uint32_t, llvm::Function*> callees_;
};

// Translates function `index` (a defined one) into the chunk's module.
// Fails only on a malformed body, which validation has already excluded.
[[nodiscard]] Result<void, Error> compile_function(Chunk& chunk, std::uint32_t index);

// An edge into the end of a block or if: the block it leaves, the results
// it carries, and (locals as SSA values) the locals written since the
// construct began, with their values on this edge.
struct Edge {
  llvm::BasicBlock* from = nullptr;
  std::vector<llvm::Value*> results;
  std::vector<std::pair<std::uint32_t, llvm::Value*>> locals;
};

// One label of the control stack.
struct Control {
  Opcode op;
  BlockSignature signature;
  std::size_t height;           // operand stack height at entry, below the parameters
  llvm::BasicBlock* end;        // where the construct continues
  llvm::BasicBlock* header;     // loop: the branch target
  llvm::BasicBlock* otherwise;  // if: the else arm
  bool saw_else = false;
  std::vector<Edge> edges;                  // to `end`
  std::vector<llvm::PHINode*> header_phis;  // loop: its parameters
  // loop: the phis of the locals written inside it.
  std::vector<std::pair<std::uint32_t, llvm::PHINode*>> local_phis;
  std::vector<llvm::Value*> if_params;  // if: the parameters, for the else arm
  std::uint64_t entry_time = 0;         // the local-write clock when it began
  std::size_t trail_mark = 0;           // the trail's length when it began
};

// Locals are SSA values while translating: each local's current value,
// phis only where control joins and the local differs. What a join needs is
// found without copying every local at every edge:
//   - a recency list orders the locals by their last write, so the locals
//     written since a construct began are a prefix of it;
//   - the trail keeps, per construct, the value each such local had when
//     the construct began (one entry per local, children's entries moved to
//     the parent when they end);
//   - the locals written inside each loop come from a pre-pass over the
//     body, so the loop's header gets its phis before its body is read.
// The work is bounded by the body size times a small factor; a body beyond
// the budget (deep nesting with many writes) keeps its locals in memory.
class Locals {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  void reset(std::size_t count);
  // Sets a local's value, as of now.
  void write(std::uint32_t local, llvm::Value* value, const Control& innermost, bool trailed);
  // Calls `f(local)` for the locals written since `c` began, newest first.
  template <typename F>
  void for_each_written(const Control& c, F f) const {
    for (std::uint32_t i = most_recent_; i != kNone && written_[i] > c.entry_time; i = older_[i]) f(i);
  }
  std::vector<std::pair<std::uint32_t, llvm::Value*>> written_values(const Control& c) const;
  // The trail entries of `c`, in any order: (local, value when c began).
  template <typename F>
  void for_each_entry_value(const Control& c, F f) const {
    for (std::size_t k = c.trail_mark; k < trail_.size(); ++k) f(trail_[k].local, trail_[k].value);
  }
  // Drops `child`'s trail entries, keeping those `parent` needs.
  void close(const Control& child, const Control* parent);
  std::uint64_t clock() const { return clock_; }
  std::size_t trail_size() const { return trail_.size(); }

  std::vector<llvm::Value*> values;

 private:
  struct TrailEntry {
    std::uint32_t local;
    llvm::Value* value;
    std::uint64_t written;
  };
  void touch(std::uint32_t local);

  std::vector<std::uint64_t> written_;  // clock of each local's last write, 0: never
  std::vector<std::uint32_t> newer_, older_;
  std::uint32_t most_recent_ = kNone;
  std::uint64_t clock_ = 0;
  std::vector<TrailEntry> trail_;
};

// The state of translating one function, shared by the emitters.
struct Translation {
  Translation(Chunk& chunk, std::uint32_t index);

  llvm::Value* pop();
  void push(llvm::Value* v) { stack.push_back(v); }
  std::vector<llvm::Value*> top(std::size_t n) const;
  llvm::BasicBlock* new_block(const char* name);
  BlockSignature signature_of(const BlockType& type) const;
  void push_control(Control c);

  // Locals (function_compiler.cc).
  llvm::Value* get_local(std::uint32_t index);
  void set_local(std::uint32_t index, llvm::Value* value);
  // Where the block or if at the top of the control stack ends: the locals
  // become their values on the one edge there, or phis of all edges.
  void merge_locals(const Control& c);
  // Loop entry: the phis of the locals the loop writes.
  void enter_loop_locals(Control& c, llvm::BasicBlock* from);
  // The else arm starts from the locals the if began with.
  void restore_locals(const Control& c);

  // Control flow (function_compiler.cc).
  // A branch edge to the label at `depth`, carrying the top of the stack.
  void branch_to(std::uint32_t depth, llvm::BasicBlock* from);
  // An edge to where `c` ends (for a loop, its continuation, not its header).
  void add_end_edge(Control& c, llvm::BasicBlock* from);
  llvm::BasicBlock* branch_target(std::uint32_t depth);
  void enter_dead();
  llvm::BasicBlock* trap_block(TrapCode code);
  // Continues in a new block when `fails` is false, else traps.
  void trap_if(llvm::Value* fails, TrapCode code);
  void create_return(const std::vector<llvm::Value*>& values);

  // Context fields never change while an instance lives (memory size and
  // table contents are behind them, not in them), so LLVM may hoist and
  // merge these loads freely.
  llvm::Value* context_field(unsigned offset, llvm::Type* type);
  llvm::Value* invariant_load(llvm::Type* type, llvm::Value* pointer);

  Chunk& chunk;
  const Module& m;
  const std::uint32_t index;
  // Nothing is folded while translating: a folded NaN constant would lose
  // the class of the operation that made it (NaN canonicalisation); the
  // optimisers fold afterwards.
  llvm::IRBuilder<llvm::NoFolder> b;
  NanObservations nan;
  llvm::Function* function = nullptr;
  llvm::Value* ctx = nullptr;
  llvm::Value* result_slots = nullptr;  // several results: argument 1
  llvm::Value* call_slots = nullptr;    // where calls with several results put them
  llvm::Value* memory_base = nullptr;
  const InstructionReader* reader = nullptr;
  // In memory: `locals.values` are the locals' stack slots.
  bool locals_in_memory = false;
  Locals locals;
  std::vector<ValueType> local_types;
  // Per loop of the body, in order: the locals written inside it.
  std::vector<std::vector<std::uint32_t>> loop_writes;
  std::size_t loops_seen = 0;
  std::vector<llvm::Value*> stack;
  std::vector<Control> controls;
  std::span<const ValueType> results;
  std::map<TrapCode, llvm::BasicBlock*> traps;
  // After a branch away, the rest of the construct up to its else or end is
  // unreachable and skipped; `dead` says so.
  bool dead = false;
  // Join work so far (phi inputs and edge records), against `work_budget`.
  std::uint64_t work = 0, work_budget = 0;
  // Scratch for merges, one slot per local.
  std::vector<llvm::Value*> entry_scratch, edge_scratch;
  std::vector<std::uint32_t> edge_stamp;
  std::uint32_t stamp = 0;
};

// The emitters, one per family of opcodes.def; each reads its operands from
// and pushes its results to the translation's operand stack.
#define KEX_OPCODE(prefix, code, Name, text, imm, cat, family, sign, p0, p1, p2, r, width, feature) \
  void emit_##family(Translation& t, const Instruction& in, const OpcodeInfo& info);
#include "platform/engine/opcodes.def"

}  // namespace kex::engine::internal::llvm_tier
