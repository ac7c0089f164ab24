/*
 * Turns a WebAssembly module into linked x86-64 machine code, through the baseline compiler when
 * optimisation is off and otherwise through LLVM. On the LLVM path one object declares the
 * functions, emits stubs, trampolines and bodies as IR, verifies and optimises them, writes an
 * object file in memory and links it. Bodies are translated in one pass over the instructions,
 * with a compile-time operand stack of LLVM values and a control stack of open constructs. The
 * emitting methods share one IR builder whose insertion point is the current place in the code.
 * Operands are popped without checks, so the module must have passed validation.
 */
#include "platform/engine/compiler/codegen.h"

#include <llvm/ADT/APFloat.h>
#include <llvm/ADT/APInt.h>
#include <llvm/Config/llvm-config.h>
#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Target/TargetOptions.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Scalar/DCE.h>
#include <llvm/Transforms/Scalar/EarlyCSE.h>
#include <llvm/Transforms/Scalar/GVN.h>
#include <llvm/Transforms/Scalar/SROA.h>
#include <llvm/Transforms/Scalar/SimplifyCFG.h>
#include <llvm/Transforms/Utils/Mem2Reg.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/engine/compiler/baseline/module_code.h"
#include "platform/engine/compiler/object_linker.h"
#include "platform/engine/internal/abi.h"
#include "platform/engine/internal/instruction_reader.h"
#include "platform/engine/internal/opcode.h"
#include "platform/engine/internal/target.h"
#include "support/panic.h"

namespace kex::engine::internal {
namespace {

constexpr const char* kTriple = kTargetTriple;
constexpr const char* kCpu = kTargetCpu;
static_assert(std::string_view(LLVM_VERSION_STRING) == std::string_view(KEX_LLVM_VERSION),
              "the LLVM headers are not the version the artifacts record");

// LLVM's target registry and option parser are global to the process, so their setup must run
// once, even when several threads compile modules together.
std::once_flag g_targets_initialised;

void initialise_targets() {
  std::call_once(g_targets_initialised, [] {
    // The lookup in run() needs the target info, creating the target machine needs the target and
    // its MC layer, and writing an object file needs the assembly printer.
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86Target();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86AsmPrinter();
    // The x86 cmov converter turns a cmov that reads memory into a branch
    // around the read. A wasm select evaluates both operands, and a read
    // out of bounds must fault whichever operand is chosen.
    const char* args[] = {"ember", "-x86-cmov-converter=false"};
    // The first array element takes the place of a program name, so a single option is parsed.
    // Parse errors are written to a null stream and show up here as a false result.
    if (!llvm::cl::ParseCommandLineOptions(2, args, "", &llvm::nulls()))
      panic("LLVM does not know -x86-cmov-converter");
  });
}

// The prefixes keep the names of the three kinds apart, as type 0 and function 0 may both exist.
// Declaration and linking must both build names with these helpers, or the linker would be asked
// for symbols the object lacks.
std::string function_symbol(std::uint32_t index) { return "f" + std::to_string(index); }
std::string stub_symbol(std::uint32_t index) { return "s" + std::to_string(index); }
std::string trampoline_symbol(std::uint32_t index) { return "t" + std::to_string(index); }

// One label of the control stack.
struct Control {
  // Selects the branch target: a branch to a Loop goes back to its header, a branch to any other
  // construct goes to its end.
  Opcode op;
  BlockSignature signature;
  // With 5 values on the stack and a block that takes 2 parameters, the height is 3. Cutting the
  // stack back to it drops the parameters along with whatever the construct left behind.
  std::size_t height;           // operand stack height at entry, below the parameters
  llvm::BasicBlock* end;        // where the construct continues
  llvm::BasicBlock* header;     // loop: the branch target
  llvm::BasicBlock* otherwise;  // if: the else arm
  bool saw_else = false;
  // Result values reaching `end`, with the block they come from.
  std::vector<std::pair<std::vector<llvm::Value*>, llvm::BasicBlock*>> incoming;
  // Stays false when, for instance, a block ends in an endless loop and nothing branches out of
  // it; emit_end then treats the code after the construct as unreachable.
  bool end_reached = false;                 // some edge goes to `end`
  std::vector<llvm::PHINode*> header_phis;  // loop: its parameters
  // A copy is needed because the then arm consumes these entries of the operand stack before the
  // else arm starts.
  std::vector<llvm::Value*> if_params;      // if: the parameters, for the else arm
};

// Compiles one module in a single run() call. The module and configuration are held by reference
// and must outlive the object, while the LLVM context, module and target machine belong to it.
class ModuleCompiler {
 public:
  ModuleCompiler(const Module& m, const Config& config)
      : m_(m), config_(config), module_(std::make_unique<llvm::Module>("wasm", context_)), b_(context_) {
    i8_ = b_.getInt8Ty();
    i32_ = b_.getInt32Ty();
    i64_ = b_.getInt64Ty();
    f32_ = b_.getFloatTy();
    f64_ = b_.getDoubleTy();
    ptr_ = b_.getPtrTy();
    // Weights for a branch whose true edge is the trap: 1 against 1048576, which tells LLVM to lay
    // out the passing path as the hot one.
    unlikely_ = llvm::MDBuilder(context_).createBranchWeights(1, 1u << 20);
  }

  // The steps depend on their order: declarations come before bodies, verification before the
  // passes that assume well-formed IR, and linking last. A failure on the way returns an error and
  // no partial image.
  Result<CompiledCode, Error> run() {
    initialise_targets();
    std::string error;
    const llvm::Target* target = llvm::TargetRegistry::lookupTarget(kTriple, error);
    if (target == nullptr)
      return Err(Error::text("no code generator for " + std::string(kTriple) + ": " + error));
    llvm::TargetOptions options;
    // Position-independent code with the small code model reaches other symbols relative to the
    // instruction pointer, so the code does not depend on a fixed load address.
    std::optional<llvm::Reloc::Model> reloc = llvm::Reloc::PIC_;
    machine_.reset(target->createTargetMachine(kTriple, kCpu, "", options, reloc, llvm::CodeModel::Small,
                                               codegen_level()));
    if (!machine_) return Err(Error::text("cannot create the target machine"));
    // The triple and data layout must be in place before any IR is built, since the builder takes
    // the default alignment of loads, stores and allocas from the layout.
    module_->setTargetTriple(kTriple);
    module_->setDataLayout(machine_->createDataLayout());

    // All signatures are declared first so that a body can call a function with a higher index,
    // such as function 3 calling function 7 before the latter has a body.
    declare_functions();
    for (std::uint32_t i = 0; i < m_.imported_funcs; ++i) emit_stub(i);
    for (std::uint32_t t = 0; t < m_.types.size(); ++t) emit_trampoline(t);
    for (std::uint32_t i = m_.imported_funcs; i < m_.func_types.size(); ++i) KEX_TRY(emit_function(i));

    std::string verify_text;
    llvm::raw_string_ostream verify_stream(verify_text);
    // verifyModule returns true when the module is broken.
    if (llvm::verifyModule(*module_, &verify_stream))
      return Err(Error::text("internal error: generated code is malformed: " + verify_text));
    optimise();
    // The optimising back end's scheduler and register allocator grow
    // superlinearly on a huge function; the fast path keeps such a module's
    // compilation linear.
    if (!huge_functions_.empty()) machine_->setOptLevel(llvm::CodeGenOptLevel::None);
    // The target machine has one level for the whole object, so a single huge function brings the
    // unoptimised back end to the small ones as well. Their IR has already been through optimise()
    // by this point.
    auto object = KEX_TRY(emit_object());

    // The order of the names fixes the order of the offsets read back below: defined functions,
    // then stubs, then trampolines.
    std::vector<std::string> names;
    for (std::uint32_t i = m_.imported_funcs; i < m_.func_types.size(); ++i)
      names.push_back(function_symbol(i));
    for (std::uint32_t i = 0; i < m_.imported_funcs; ++i) names.push_back(stub_symbol(i));
    for (std::uint32_t t = 0; t < m_.types.size(); ++t) names.push_back(trampoline_symbol(t));
    auto linked = KEX_TRY(link_object(object, names));
    CompiledCode code;
    code.image = std::move(linked.image);
    // Walks the linked offsets in the order of the names. With 2 imports, 3 defined functions and
    // 4 types, entries 0 to 2 are functions 2 to 4, entries 3 and 4 the stubs, and entries 5 to 8
    // the trampolines. function_offsets therefore starts at the first defined function, not at
    // function 0.
    std::size_t k = 0;
    for (std::uint32_t i = m_.imported_funcs; i < m_.func_types.size(); ++i) {
      code.function_offsets.push_back(linked.offsets[k++]);
      code.function_tiers.push_back(Tier::Optimized);
    }
    for (std::uint32_t i = 0; i < m_.imported_funcs; ++i) code.stub_offsets.push_back(linked.offsets[k++]);
    for (std::uint32_t t = 0; t < m_.types.size(); ++t)
      code.trampoline_offsets.push_back(linked.offsets[k++]);
    return code;
  }

 private:
  // Both speed settings map to the same back-end level; the return after the switch covers a value
  // outside the enumerators.
  llvm::CodeGenOptLevel codegen_level() const {
    switch (config_.opt_level) {
      case OptLevel::None:
        return llvm::CodeGenOptLevel::None;
      case OptLevel::Speed:
      case OptLevel::SpeedAndSize:
        return llvm::CodeGenOptLevel::Default;
    }
    return llvm::CodeGenOptLevel::Default;
  }

  llvm::Type* llvm_type(ValueType t) {
    switch (t) {
      case ValueType::I32:
        return i32_;
      case ValueType::I64:
        return i64_;
      case ValueType::F32:
        return f32_;
      case ValueType::F64:
        return f64_;
    }
    return i32_;
  }

  // The context pointer is put in front of the WebAssembly parameters, so parameter k is LLVM
  // argument k + 1 wherever arguments are read or passed.
  llvm::FunctionType* function_type(const FuncType& t) {
    std::vector<llvm::Type*> params = {ptr_};
    for (ValueType p : t.params) params.push_back(llvm_type(p));
    return llvm::FunctionType::get(return_type(t.results), params, false);
  }

  // void, the one result, or a struct of several results. The struct holds
  // each result's bits as an integer: the native convention would return a
  // third and fourth float on the x87 stack, which quiets signalling NaNs.
  llvm::Type* return_type(std::span<const ValueType> results) {
    // Results (f32, f64) give the struct {i32, i64}, while a lone f32 is returned as a float.
    // create_return and call_results must follow the same three cases.
    if (results.empty()) return b_.getVoidTy();
    if (results.size() == 1) return llvm_type(results[0]);
    std::vector<llvm::Type*> fields;
    for (ValueType r : results) fields.push_back(result_bits_type(r));
    return llvm::StructType::get(context_, fields);
  }

  llvm::Type* result_bits_type(ValueType t) {
    return t == ValueType::I32 || t == ValueType::F32 ? i32_ : i64_;
  }

  // Packs the values in the shape return_type chose. The bitcast moves a float's bits unchanged
  // into its integer field and does nothing to a value that is an integer already.
  void create_return(std::span<const ValueType> results, const std::vector<llvm::Value*>& values) {
    if (results.empty()) {
      b_.CreateRetVoid();
      return;
    }
    if (results.size() == 1) {
      b_.CreateRet(values[0]);
      return;
    }
    llvm::Value* aggregate = llvm::UndefValue::get(return_type(results));
    for (unsigned k = 0; k < values.size(); ++k)
      aggregate =
          b_.CreateInsertValue(aggregate, b_.CreateBitCast(values[k], result_bits_type(results[k])), {k});
    b_.CreateRet(aggregate);
  }

  // The results of a call as separate values.
  std::vector<llvm::Value*> call_results(llvm::Value* call, std::span<const ValueType> results) {
    // Undoes create_return: each field comes out of the struct and is cast back to its WebAssembly
    // type, so callers can push the values in result order.
    if (results.empty()) return {};
    if (results.size() == 1) return {call};
    std::vector<llvm::Value*> out;
    for (unsigned k = 0; k < results.size(); ++k)
      out.push_back(b_.CreateBitCast(b_.CreateExtractValue(call, {k}), llvm_type(results[k])));
    return out;
  }

  void set_attributes(llvm::Function* f) {
    // Local, hidden symbols let position-independent code call them directly, without going
    // through a linkage or offset table.
    f->setDSOLocal(true);
    f->setVisibility(llvm::GlobalValue::HiddenVisibility);
    // Tells LLVM that no exception passes through these frames, so calls need no unwind edges.
    f->addFnAttr(llvm::Attribute::NoUnwind);
    // Large frames touch each page on the way down, so the guard page below
    // a native stack is never skipped.
    f->addFnAttr("probe-stack", "inline-asm");
    // Guest loops must stay loops, never become calls of memset or memcpy.
    f->addFnAttr("no-builtins");
    // A frame pointer in every function makes the chain of saved rbp values walkable, stubs and
    // trampolines included.
    f->addFnAttr("frame-pointer", "all");
  }

  void declare_functions() {
    // functions_ is indexed by the module-wide function index. An import's entry is its stub,
    // declared with the import's own signature, so emit_call can treat imported and defined
    // functions alike.
    for (std::uint32_t i = 0; i < m_.func_types.size(); ++i) {
      const bool imported = i < m_.imported_funcs;
      auto* f = llvm::Function::Create(function_type(m_.types[m_.func_types[i]]),
                                       llvm::GlobalValue::ExternalLinkage,
                                       imported ? stub_symbol(i) : function_symbol(i), module_.get());
      set_attributes(f);
      functions_.push_back(f);
    }
  }

  // Context fields.
  // Context fields never change while an instance lives (memory size and
  // table contents are behind them, not in them), so LLVM may hoist and
  // merge these loads freely.
  llvm::Value* context_field(llvm::Value* ctx, unsigned offset, llvm::Type* type) {
    return invariant_load(type, b_.CreateConstInBoundsGEP1_64(i8_, ctx, offset));
  }

  // The invariant mark lets LLVM reuse an earlier load across calls and stores, so it fits only
  // memory that does not change while the code can run. Memory size, table contents, global values
  // and the stack limit are read with plain loads instead.
  llvm::Value* invariant_load(llvm::Type* type, llvm::Value* pointer) {
    llvm::LoadInst* load = b_.CreateLoad(type, pointer);
    load->setMetadata(llvm::LLVMContext::MD_invariant_load, llvm::MDNode::get(context_, {}));
    return load;
  }

  // Produces the 8-byte slot format shared with the host-call helper and the trampolines. Narrow
  // values are zero-extended: i32 -1 becomes 0x00000000FFFFFFFF, and f32 1.0 becomes 0x3F800000.
  llvm::Value* to_raw(llvm::Value* v, ValueType t) {
    switch (t) {
      case ValueType::I32:
        return b_.CreateZExt(v, i64_);
      case ValueType::I64:
        return v;
      case ValueType::F32:
        return b_.CreateZExt(b_.CreateBitCast(v, i32_), i64_);
      case ValueType::F64:
        return b_.CreateBitCast(v, i64_);
    }
    return v;
  }

  // The inverse of to_raw. The upper half of the slot is ignored for 32-bit types, so a writer may
  // leave anything there.
  llvm::Value* from_raw(llvm::Value* raw, ValueType t) {
    switch (t) {
      case ValueType::I32:
        return b_.CreateTrunc(raw, i32_);
      case ValueType::I64:
        return raw;
      case ValueType::F32:
        return b_.CreateBitCast(b_.CreateTrunc(raw, i32_), f32_);
      case ValueType::F64:
        return b_.CreateBitCast(raw, f64_);
    }
    return raw;
  }

  // An imported function: call the slot's code directly when another
  // instance provides it, else through the host-call helper with the values
  // spilled to memory.
  void emit_stub(std::uint32_t index) {
    llvm::Function* f = functions_[index];
    const FuncType& type = m_.types[m_.func_types[index]];
    auto* entry = llvm::BasicBlock::Create(context_, "entry", f);
    auto* wasm = llvm::BasicBlock::Create(context_, "wasm", f);
    auto* host = llvm::BasicBlock::Create(context_, "host", f);
    b_.SetInsertPoint(entry);
    llvm::Value* ctx = f->getArg(0);
    llvm::Value* slots = context_field(ctx, vm_offset::imports, ptr_);
    // Slots lie in import order; the code pointer is at offset 0 of a slot and the context at
    // offset 8.
    llvm::Value* slot = b_.CreateConstInBoundsGEP1_64(i8_, slots, std::uint64_t{index} * sizeof(ImportSlot));
    llvm::Value* code = invariant_load(ptr_, slot);
    b_.CreateCondBr(b_.CreateIsNotNull(code), wasm, host);

    b_.SetInsertPoint(wasm);
    // The callee must run on its own instance's context, so the slot's context replaces the one
    // this stub received. The remaining arguments are passed on as they are.
    std::vector<llvm::Value*> args = {invariant_load(ptr_, b_.CreateConstInBoundsGEP1_64(i8_, slot, 8))};
    for (std::size_t k = 0; k < type.params.size(); ++k) args.push_back(f->getArg(k + 1));
    // The callee has the stub's own function type, so even a struct of several results can be
    // returned without taking it apart.
    llvm::CallInst* call = b_.CreateCall(f->getFunctionType(), code, args);
    if (type.results.empty())
      b_.CreateRetVoid();
    else
      b_.CreateRet(call);

    b_.SetInsertPoint(host);
    // Parameters and results share the array, so it needs the larger count: 3 parameters and 1
    // result take 3 slots, with the result in slot 0. The minimum of 1 avoids an empty array for a
    // function with neither.
    const std::size_t slots_needed = std::max<std::size_t>({type.params.size(), type.results.size(), 1});
    auto* array_type = llvm::ArrayType::get(i64_, slots_needed);
    llvm::Value* values = b_.CreateAlloca(array_type);
    for (std::size_t k = 0; k < type.params.size(); ++k)
      b_.CreateStore(to_raw(f->getArg(k + 1), type.params[k]),
                     b_.CreateConstInBoundsGEP1_64(i64_, values, k));
    llvm::Value* helpers = context_field(ctx, vm_offset::helpers, ptr_);
    llvm::Value* call_host =
        invariant_load(ptr_, b_.CreateConstInBoundsGEP1_64(i8_, helpers, offsetof(HelperTable, call_host)));
    auto* helper_type = llvm::FunctionType::get(b_.getVoidTy(), {ptr_, i32_, ptr_}, false);
    // The helper returns nothing; it finds the arguments in the array and leaves the results
    // there, so the loads below must come after the call.
    b_.CreateCall(helper_type, call_host, {ctx, b_.getInt32(index), values});
    std::vector<llvm::Value*> results;
    for (std::size_t k = 0; k < type.results.size(); ++k)
      results.push_back(
          from_raw(b_.CreateLoad(i64_, b_.CreateConstInBoundsGEP1_64(i64_, values, k)), type.results[k]));
    create_return(type.results, results);
  }

  // The host enters guest code through these: one per type.
  void emit_trampoline(std::uint32_t type_index) {
    // The arguments are the context, the code to call and the values array. Results overwrite
    // parameters from slot 0 on, so the caller must provide room for the larger count: 1 parameter
    // and 3 results need 3 slots.
    const FuncType& type = m_.types[type_index];
    auto* tt = llvm::FunctionType::get(b_.getVoidTy(), {ptr_, ptr_, ptr_}, false);
    auto* f = llvm::Function::Create(tt, llvm::GlobalValue::ExternalLinkage, trampoline_symbol(type_index),
                                     module_.get());
    set_attributes(f);
    b_.SetInsertPoint(llvm::BasicBlock::Create(context_, "entry", f));
    llvm::Value* values = f->getArg(2);
    std::vector<llvm::Value*> args = {f->getArg(0)};
    for (std::size_t k = 0; k < type.params.size(); ++k)
      args.push_back(
          from_raw(b_.CreateLoad(i64_, b_.CreateConstInBoundsGEP1_64(i64_, values, k)), type.params[k]));
    // The code pointer is called with this type's signature and nothing here compares the two, so
    // the caller has to pick the trampoline by the callee's type.
    llvm::CallInst* call = b_.CreateCall(function_type(type), f->getArg(1), args);
    auto results = call_results(call, type.results);
    for (std::size_t k = 0; k < results.size(); ++k)
      b_.CreateStore(to_raw(results[k], type.results[k]), b_.CreateConstInBoundsGEP1_64(i64_, values, k));
    b_.CreateRetVoid();
  }

  // --- function bodies -------------------------------------------------

  llvm::BasicBlock* trap_block(TrapCode code) {
    // A function has one block per trap code, shared by the checks that use it. traps_ is cleared
    // for each function because a branch cannot target a block of another one.
    auto it = traps_.find(code);
    if (it != traps_.end()) return it->second;
    auto* block = llvm::BasicBlock::Create(context_, "trap", function_);
    llvm::IRBuilder<> tb(block);
    // The trap code becomes an immediate inside the trapping instruction, so it can be read back
    // from the place of the fault. A separate builder leaves the insertion point of b_ alone.
    tb.CreateIntrinsic(llvm::Intrinsic::ubsantrap, {}, {tb.getInt8(static_cast<std::uint8_t>(code))});
    tb.CreateUnreachable();
    traps_.emplace(code, block);
    return block;
  }

  // Continues in a new block when `fails` is false, else traps.
  void trap_if(llvm::Value* fails, TrapCode code) {
    // The current block ends here, so a block pointer fetched before this call no longer names the
    // place where code is being added. Edges must be recorded with the block the builder reports
    // afterwards.
    auto* ok = llvm::BasicBlock::Create(context_, "ok", function_);
    b_.CreateCondBr(fails, trap_block(code), ok, unlikely_);
    b_.SetInsertPoint(ok);
  }

  // Validation guarantees that an operand is present, so an empty stack is not checked for.
  llvm::Value* pop() {
    llvm::Value* v = stack_.back();
    stack_.pop_back();
    return v;
  }

  // Translates one defined function. The per-function state is cleared first, since its values and
  // blocks belong to the previous function and would make the IR invalid if reused.
  Result<void, Error> emit_function(std::uint32_t index) {
    function_ = functions_[index];
    traps_.clear();
    stack_.clear();
    controls_.clear();
    locals_.clear();
    local_types_.clear();
    const FuncType& type = m_.types[m_.func_types[index]];
    // Imports have no body, so the index is shifted: with 2 imports, function 5 is bodies[3].
    const FunctionBody& body = m_.bodies[index - m_.imported_funcs];
    InstructionReader reader(m_.body_bytes(body), body.begin, config_.features);
    auto decls = KEX_TRY(reader.read_locals());
    // A 64-bit total cannot wrap where the sum of several 32-bit counts could, which would let a
    // large function slip under the limit in is_huge.
    std::uint64_t local_count = type.params.size();
    for (const LocalDecl& d : decls) local_count += d.count;
    if (is_huge(body.end - body.begin, local_count)) {
      // LLVM requires NoInline beside OptimizeNone, and the verifier rejects one without the
      // other. The set entry makes optimise() skip the function and run() lower the back-end
      // level.
      function_->addFnAttr(llvm::Attribute::OptimizeNone);
      function_->addFnAttr(llvm::Attribute::NoInline);
      huge_functions_.insert(function_);
    }

    auto* entry = llvm::BasicBlock::Create(context_, "entry", function_);
    b_.SetInsertPoint(entry);
    ctx_ = function_->getArg(0);
    // Each local becomes a stack slot written and read with plain stores and loads. The promotion
    // passes later turn the slots into values and add the phis, so local.set needs no bookkeeping
    // across branches.
    for (std::size_t k = 0; k < type.params.size(); ++k) {
      llvm::Value* slot = b_.CreateAlloca(llvm_type(type.params[k]));
      b_.CreateStore(function_->getArg(k + 1), slot);
      locals_.push_back(slot);
      local_types_.push_back(type.params[k]);
    }
    // WebAssembly defines declared locals to start at zero, hence the explicit store. They follow
    // the parameters, so their index in locals_ is the one the instructions use.
    for (const LocalDecl& d : decls) {
      for (std::uint32_t c = 0; c < d.count; ++c) {
        llvm::Value* slot = b_.CreateAlloca(llvm_type(d.type));
        b_.CreateStore(llvm::Constant::getNullValue(llvm_type(d.type)), slot);
        locals_.push_back(slot);
        local_types_.push_back(d.type);
      }
    }
    // The check ends the entry block, so it must follow the allocas: LLVM's promotion passes look
    // for slots in that block.
    emit_stack_check();
    // Loaded once in a block that dominates the body, so all loads and stores can use it. It is
    // null without a memory, where validation admits no instruction that would need it.
    memory_base_ = m_.memories.empty() ? nullptr : context_field(ctx_, vm_offset::memory_base, ptr_);

    auto* exit = llvm::BasicBlock::Create(context_, "exit", function_);
    function_results_ = type.results;
    // The function body acts as an outermost block that yields the function's results. A branch to
    // its label thus works as a return, and its end instruction builds the actual one.
    controls_.push_back(Control{Opcode::Block, BlockSignature{{}, type.results}, 0, exit, nullptr, nullptr});

    // Unreachable code is read but not emitted. skip_depth counts the constructs opened inside it,
    // so their ends are not taken for the end of the live one. After "br 0", the sequence "block,
    // nop, end, end" raises the depth to 1, skips the nop, drops back to 0 at the first end and
    // passes the second to emit_instruction.
    bool dead = false;
    std::size_t skip_depth = 0;
    while (!controls_.empty()) {
      auto in = KEX_TRY(reader.next());
      if (dead) {
        if (in.op == Opcode::Block || in.op == Opcode::Loop || in.op == Opcode::If) {
          ++skip_depth;
          continue;
        }
        if (skip_depth > 0) {
          if (in.op == Opcode::End) --skip_depth;
          continue;
        }
        // At depth 0 an else or end belongs to a construct that was really emitted, and either may
        // make the code reachable again.
        if (in.op != Opcode::End && in.op != Opcode::Else) continue;
      }
      dead = emit_instruction(in, reader, dead);
    }
    return {};
  }

  void emit_stack_check() {
    llvm::Metadata* name = llvm::MDString::get(context_, "rsp");
    llvm::Value* sp =
        b_.CreateIntrinsic(llvm::Intrinsic::read_register, {i64_},
                           {llvm::MetadataAsValue::get(context_, llvm::MDNode::get(context_, name))});
    // The context holds a pointer to the limit. The pointer is fixed, but the limit is loaded anew
    // at each function entry, so a change to it takes effect at the next call.
    llvm::Value* limit_ptr = context_field(ctx_, vm_offset::stack_limit, ptr_);
    llvm::Value* limit = b_.CreateLoad(i64_, limit_ptr);
    // Addresses are compared unsigned, and a stack pointer equal to the limit still passes.
    trap_if(b_.CreateICmpULT(sp, limit), TrapCode::StackExhausted);
  }

  // Branch edge to the label at `depth` from the current block, carrying the
  // top of the stack if the label takes a value.
  void branch_to(std::uint32_t depth, llvm::BasicBlock* from) {
    // Depth 0 is the innermost construct, the last element. This records the values an edge
    // carries but emits no branch; the caller adds one to branch_target(depth) in the block
    // `from`. Values are copied and not popped, because br_if continues with them on the stack.
    Control& c = controls_[controls_.size() - 1 - depth];
    if (c.op == Opcode::Loop) {
      const std::size_t n = c.header_phis.size();
      // A branch to a loop carries its parameters, not its results. With 2 phis and the stack [x,
      // y, z], the phis receive y and z.
      for (std::size_t k = 0; k < n; ++k) c.header_phis[k]->addIncoming(stack_[stack_.size() - n + k], from);
      return;
    }
    c.end_reached = true;
    c.incoming.emplace_back(top(c.signature.results.size()), from);
  }

  std::vector<llvm::Value*> top(std::size_t n) {
    return std::vector<llvm::Value*>(stack_.end() - n, stack_.end());
  }

  BlockSignature signature_of(const BlockType& type) { return block_signature(m_.types, type); }

  // Must choose between header and end by the same test as branch_to, or values would be recorded
  // for a block the branch does not reach.
  llvm::BasicBlock* branch_target(std::uint32_t depth) {
    Control& c = controls_[controls_.size() - 1 - depth];
    return c.op == Opcode::Loop ? c.header : c.end;
  }

  // Emits one instruction; returns whether the code after it is unreachable.
  bool emit_instruction(const Instruction& in, const InstructionReader& reader, bool dead) {
    const OpcodeInfo& info = opcode_info(in.op);
    // The categories handled here neither branch nor open a construct, so the code after them
    // stays reachable.
    switch (info.category) {
      case Category::Load:
        emit_load(in);
        return false;
      case Category::Store:
        emit_store(in);
        return false;
      case Category::Const:
        emit_const(in);
        return false;
      case Category::Numeric:
        emit_numeric(in.op);
        return false;
      case Category::Bulk:
        emit_bulk(in);
        return false;
      default:
        break;
    }
    switch (in.op) {
      case Opcode::Unreachable:
        b_.CreateBr(trap_block(TrapCode::Unreachable));
        return enter_dead();
      case Opcode::Nop:
        return false;
      case Opcode::Block: {
        const BlockSignature sig = signature_of(in.block);
        auto* end = llvm::BasicBlock::Create(context_, "block_end", function_);
        // Parameters stay on the stack and count as the block's own, so the height lies below
        // them: 4 values with 1 parameter give 3.
        controls_.push_back(Control{in.op, sig, stack_.size() - sig.params.size(), end, nullptr, nullptr});
        return false;
      }
      case Opcode::Loop: {
        const BlockSignature sig = signature_of(in.block);
        auto* header = llvm::BasicBlock::Create(context_, "loop", function_);
        auto* end = llvm::BasicBlock::Create(context_, "loop_end", function_);
        // The block is noted before the builder moves to the header, as the phis need it as the
        // predecessor for the entry values.
        llvm::BasicBlock* from = b_.GetInsertBlock();
        b_.CreateBr(header);
        b_.SetInsertPoint(header);
        Control c{in.op, sig, stack_.size() - sig.params.size(), end, header, nullptr};
        // The parameters become phis of the header, fed by the entry and by
        // every branch back.
        for (std::size_t k = 0; k < sig.params.size(); ++k) {
          // The phis come first because LLVM requires them at the head of a block. The 2 just
          // reserves space; further branches back may add more entries.
          llvm::PHINode* phi = b_.CreatePHI(llvm_type(sig.params[k]), 2);
          llvm::Value*& slot = stack_[c.height + k];
          phi->addIncoming(slot, from);
          // Overwriting the stack entry makes the body read the phi. Otherwise later iterations
          // would keep using the values from the first entry.
          slot = phi;
          c.header_phis.push_back(phi);
        }
        controls_.push_back(std::move(c));
        return false;
      }
      case Opcode::If: {
        const BlockSignature sig = signature_of(in.block);
        // The condition lies above the parameters, so it must be popped before the height is
        // computed from the stack size.
        llvm::Value* cond = b_.CreateICmpNE(pop(), b_.getInt32(0));
        auto* then = llvm::BasicBlock::Create(context_, "then", function_);
        auto* otherwise = llvm::BasicBlock::Create(context_, "else", function_);
        auto* end = llvm::BasicBlock::Create(context_, "if_end", function_);
        b_.CreateCondBr(cond, then, otherwise);
        b_.SetInsertPoint(then);
        Control c{in.op, sig, stack_.size() - sig.params.size(), end, nullptr, otherwise};
        c.if_params = top(sig.params.size());
        controls_.push_back(std::move(c));
        return false;
      }
      case Opcode::Else: {
        Control& c = controls_.back();
        // If the then arm ended in a branch away, its block already has a terminator and must not
        // get another, nor may it add values for the end block.
        if (!dead) {
          c.end_reached = true;
          c.incoming.emplace_back(top(c.signature.results.size()), b_.GetInsertBlock());
          b_.CreateBr(c.end);
        }
        // The else arm starts from the same operands as the then arm. Returning false ends any
        // dead state, since the condition can lead here however the then arm finished.
        stack_.resize(c.height);
        stack_.insert(stack_.end(), c.if_params.begin(), c.if_params.end());
        c.saw_else = true;
        b_.SetInsertPoint(c.otherwise);
        return false;
      }
      case Opcode::End:
        return emit_end(dead);
      case Opcode::Br:
        branch_to(in.index, b_.GetInsertBlock());
        b_.CreateBr(branch_target(in.index));
        return enter_dead();
      case Opcode::BrIf: {
        // With the condition popped first, the top of the stack is exactly what the label takes.
        // Those values remain there for the path that does not branch.
        llvm::Value* cond = b_.CreateICmpNE(pop(), b_.getInt32(0));
        auto* cont = llvm::BasicBlock::Create(context_, "br_if_cont", function_);
        branch_to(in.index, b_.GetInsertBlock());
        b_.CreateCondBr(cond, branch_target(in.index), cont);
        b_.SetInsertPoint(cont);
        return false;
      }
      case Opcode::BrTable:
        emit_br_table(in, reader);
        return enter_dead();
      case Opcode::Return:
        emit_return();
        return enter_dead();
      case Opcode::Call:
        emit_call(in.index);
        return false;
      case Opcode::CallIndirect:
        emit_call_indirect(in.index);
        return false;
      case Opcode::Drop:
        pop();
        return false;
      case Opcode::Select: {
        // The condition is on top, then the second operand, then the first; a nonzero condition
        // picks the first.
        llvm::Value* cond = b_.CreateICmpNE(pop(), b_.getInt32(0));
        llvm::Value* second = pop();
        llvm::Value* first = pop();
        stack_.push_back(b_.CreateSelect(cond, first, second));
        return false;
      }
      case Opcode::LocalGet:
        // The load captures the local's value at this moment, so a later local.set does not change
        // what is already on the stack.
        stack_.push_back(b_.CreateLoad(llvm_type(local_types_[in.index]), locals_[in.index]));
        return false;
      case Opcode::LocalSet:
        b_.CreateStore(pop(), locals_[in.index]);
        return false;
      case Opcode::LocalTee:
        b_.CreateStore(stack_.back(), locals_[in.index]);
        return false;
      case Opcode::GlobalGet:
        stack_.push_back(b_.CreateLoad(llvm_type(m_.globals[in.index].type.type), global_cell(in.index)));
        return false;
      case Opcode::GlobalSet:
        b_.CreateStore(pop(), global_cell(in.index));
        return false;
      case Opcode::MemorySize: {
        llvm::Value* memory = context_field(ctx_, vm_offset::memory, ptr_);
        // The size can change through memory.grow, so it is a plain load. The shift by 16 converts
        // bytes to 64 KiB pages: 131072 bytes give 2.
        llvm::Value* size =
            b_.CreateLoad(i64_, b_.CreateConstInBoundsGEP1_64(i8_, memory, offsetof(VmMemory, size_bytes)));
        stack_.push_back(b_.CreateTrunc(b_.CreateLShr(size, 16), i32_));
        return false;
      }
      case Opcode::MemoryGrow: {
        llvm::Value* delta = pop();
        llvm::Value* helpers = context_field(ctx_, vm_offset::helpers, ptr_);
        // The grow helper is the first entry of the helper table. memory_base_ is not reloaded
        // after the call, so growing has to leave the memory at the same address.
        llvm::Value* grow = invariant_load(ptr_, helpers);
        auto* grow_type = llvm::FunctionType::get(i32_, {ptr_, i32_}, false);
        stack_.push_back(b_.CreateCall(grow_type, grow, {ctx_, delta}));
        return false;
      }
      default:
        return false;
    }
  }

  // After a branch away: the rest of the current construct is skipped up to
  // its else or end. A fresh block keeps the builder valid meanwhile.
  bool enter_dead() {
    // Leftover operands are dropped. The insertion point stays in a block that already has its
    // terminator, so nothing may be emitted until an else or end moves the builder.
    stack_.resize(controls_.back().height);
    return true;
  }

  bool emit_end(bool dead) {
    // The entry is moved out before the pop because its lists are still needed below, and
    // controls_.empty() then tells whether this was the function's own end.
    Control c = std::move(controls_.back());
    controls_.pop_back();
    if (!dead) {
      c.end_reached = true;
      c.incoming.emplace_back(top(c.signature.results.size()), b_.GetInsertBlock());
      b_.CreateBr(c.end);
    }
    // The results have been copied into the incoming list by now, so the stack can go back to its
    // height at entry.
    stack_.resize(c.height);
    if (c.op == Opcode::If && !c.saw_else) {
      // The missing else arm passes the parameters through as the results.
      llvm::IRBuilder<> eb(c.otherwise);
      // The otherwise block exists from the If on and needs a terminator even when no else was
      // written. Validation has made parameter and result types equal in that case.
      eb.CreateBr(c.end);
      c.incoming.emplace_back(c.if_params, c.otherwise);
      c.end_reached = true;
    }
    b_.SetInsertPoint(c.end);
    // Without an edge there are no values to merge, but the block must still end in some
    // terminator. The enclosing construct then stays in the dead state.
    if (!c.end_reached) {
      b_.CreateUnreachable();
      return true;
    }
    std::vector<llvm::Value*> values;
    for (std::size_t k = 0; k < c.signature.results.size(); ++k) {
      // Each recorded edge supplies one entry, as LLVM demands exactly one per incoming edge. A
      // block yielding an i32, left by one br_if and by falling through, gets a phi with 2
      // entries.
      llvm::PHINode* phi = b_.CreatePHI(llvm_type(c.signature.results[k]), c.incoming.size());
      for (auto& [incoming, from] : c.incoming) phi->addIncoming(incoming[k], from);
      values.push_back(phi);
    }
    // The outermost construct has ended: its merged values become the function's return, and the
    // empty control stack stops the loop in emit_function.
    if (controls_.empty()) {
      create_return(function_results_, values);
      return true;
    }
    stack_.insert(stack_.end(), values.begin(), values.end());
    return false;
  }

  void emit_return() {
    // Equivalent to a branch to the outermost label, so a return from deep nesting also goes
    // through the exit block and its phis.
    Control& outer = controls_.front();
    outer.end_reached = true;
    outer.incoming.emplace_back(top(outer.signature.results.size()), b_.GetInsertBlock());
    b_.CreateBr(outer.end);
  }

  void emit_br_table(const Instruction& in, const InstructionReader& reader) {
    llvm::Value* index = pop();
    // One edge block per distinct label, so each target block sees every
    // predecessor once.
    std::map<std::uint32_t, llvm::BasicBlock*> edges;
    // Finds or creates the edge block for a label. It is filled by a builder of its own, because
    // b_ must stay in the block that receives the switch.
    auto edge = [&](std::uint32_t depth) {
      auto it = edges.find(depth);
      if (it != edges.end()) return it->second;
      auto* block = llvm::BasicBlock::Create(context_, "br_table_edge", function_);
      llvm::IRBuilder<> eb(block);
      eb.CreateBr(branch_target(depth));
      branch_to(depth, block);
      edges.emplace(depth, block);
      return block;
    };
    auto targets = reader.br_table_targets();
    // The default label takes any index past the table. With targets [1, 0, 1] and default 0,
    // indices 0 and 2 share the edge for depth 1, while index 1 and an index such as 7 use the
    // edge for depth 0.
    llvm::SwitchInst* sw = b_.CreateSwitch(index, edge(in.index), targets.size());
    for (std::size_t k = 0; k < targets.size(); ++k) sw->addCase(b_.getInt32(k), edge(targets[k]));
  }

  std::vector<llvm::Value*> pop_arguments(const FuncType& type) {
    // The last argument is on top, so the vector fills from the back: a stack ending in x, y gives
    // {context, x, y}. An indirect call replaces element 0 later.
    std::vector<llvm::Value*> args(type.params.size() + 1);
    for (std::size_t k = type.params.size(); k > 0; --k) args[k] = pop();
    args[0] = ctx_;
    return args;
  }

  void emit_call(std::uint32_t index) {
    const FuncType& type = m_.types[m_.func_types[index]];
    auto args = pop_arguments(type);
    // The caller's own context is passed even to an import, as the stub needs it to find its slot
    // and swaps it there.
    llvm::CallInst* call = b_.CreateCall(functions_[index], args);
    for (llvm::Value* v : call_results(call, type.results)) stack_.push_back(v);
  }

  void emit_call_indirect(std::uint32_t type_index) {
    const FuncType& type = m_.types[type_index];
    // The table index was pushed after the arguments, so it has to be popped before them.
    llvm::Value* element = pop();
    auto args = pop_arguments(type);
    llvm::Value* table = context_field(ctx_, vm_offset::table, ptr_);
    llvm::Value* size =
        b_.CreateLoad(i32_, b_.CreateConstInBoundsGEP1_64(i8_, table, offsetof(VmTable, size)));
    // Both sides are treated as unsigned, so an index of -1 reads as 4294967295 and fails. The
    // check must come before the entry is read, and the null check before the signature check, as
    // that order decides which trap is reported.
    trap_if(b_.CreateICmpUGE(element, size), TrapCode::UndefinedElement);
    llvm::Value* entries = b_.CreateLoad(ptr_, table);
    // The index is widened before the multiplication, so the byte offset is computed in 64 bits
    // and cannot wrap at 32.
    llvm::Value* entry = b_.CreateInBoundsGEP(
        i8_, entries, b_.CreateMul(b_.CreateZExt(element, i64_), b_.getInt64(sizeof(TableEntry))));
    llvm::Value* code = b_.CreateLoad(ptr_, entry);
    trap_if(b_.CreateIsNull(code), TrapCode::UninitializedElement);
    llvm::Value* signature =
        b_.CreateLoad(i32_, b_.CreateConstInBoundsGEP1_64(i8_, entry, offsetof(TableEntry, signature)));
    // The entry's signature is compared with a value looked up through the context, not with
    // type_index itself, which merely numbers types within this module.
    llvm::Value* signatures = context_field(ctx_, vm_offset::signatures, ptr_);
    llvm::Value* expected = invariant_load(i32_, b_.CreateConstInBoundsGEP1_64(i32_, signatures, type_index));
    trap_if(b_.CreateICmpNE(signature, expected), TrapCode::IndirectCallTypeMismatch);
    // A table entry may belong to another instance, so the callee receives the context stored in
    // the entry.
    args[0] = b_.CreateLoad(ptr_, b_.CreateConstInBoundsGEP1_64(i8_, entry, offsetof(TableEntry, context)));
    llvm::CallInst* call = b_.CreateCall(function_type(type), code, args);
    for (llvm::Value* v : call_results(call, type.results)) stack_.push_back(v);
  }

  // Bulk memory instructions call their helper with the immediates first,
  // then the operands.
  void emit_bulk(const Instruction& in) {
    // For memory.init the helper receives the context, the segment index, and then the three
    // operands in the order they were pushed.
    std::vector<llvm::Value*> args = {ctx_};
    std::size_t helper = 0;
    switch (in.op) {
      case Opcode::MemoryCopy:
        helper = offsetof(HelperTable, memory_copy);
        break;
      case Opcode::MemoryFill:
        helper = offsetof(HelperTable, memory_fill);
        break;
      case Opcode::MemoryInit:
        helper = offsetof(HelperTable, memory_init);
        args.push_back(b_.getInt32(in.index));
        break;
      case Opcode::DataDrop:
        helper = offsetof(HelperTable, data_drop);
        args.push_back(b_.getInt32(in.index));
        break;
      case Opcode::TableInit:
        helper = offsetof(HelperTable, table_init);
        args.push_back(b_.getInt32(in.index));
        args.push_back(b_.getInt32(in.index2));
        break;
      case Opcode::ElemDrop:
        helper = offsetof(HelperTable, elem_drop);
        args.push_back(b_.getInt32(in.index));
        break;
      case Opcode::TableCopy:
        helper = offsetof(HelperTable, table_copy);
        args.push_back(b_.getInt32(in.index));
        args.push_back(b_.getInt32(in.index2));
        break;
      default:
        return;
    }
    const OpcodeInfo& info = opcode_info(in.op);
    std::size_t operands = 0;
    // OperandType::_ marks an unused position in the opcode table, so this counts the values to
    // pop.
    for (OperandType t : info.operands) operands += t != OperandType::_;
    std::vector<llvm::Value*> popped(operands);
    // Popping yields the last operand first; filling from the back restores the order in which
    // they were pushed.
    for (std::size_t k = operands; k > 0; --k) popped[k - 1] = pop();
    args.insert(args.end(), popped.begin(), popped.end());
    std::vector<llvm::Type*> types = {ptr_};
    // Everything after the context is 32 bits wide, immediates and operands alike, so the helper's
    // type follows from the argument count.
    for (std::size_t k = 1; k < args.size(); ++k) types.push_back(i32_);
    llvm::Value* helpers = context_field(ctx_, vm_offset::helpers, ptr_);
    llvm::Value* fn = invariant_load(ptr_, b_.CreateConstInBoundsGEP1_64(i8_, helpers, helper));
    b_.CreateCall(llvm::FunctionType::get(b_.getVoidTy(), types, false), fn, args);
  }

  llvm::Value* global_cell(std::uint32_t index) {
    // The context leads to an array of cell pointers. The array and the pointers are loaded as
    // invariant, while the value in a cell is read and written by ordinary accesses.
    llvm::Value* cells = context_field(ctx_, vm_offset::globals, ptr_);
    return invariant_load(ptr_, b_.CreateConstInBoundsGEP1_64(ptr_, cells, index));
  }

  // Every address lands in the memory's reservation (32-bit address plus
  // 32-bit offset); a fault there is the trap. Accesses are volatile so that
  // none is removed or moved past another: a dead load must still trap.
  llvm::Value* effective_address(llvm::Value* address, std::uint32_t offset) {
    // Both parts are extended without sign, so the largest sum is 0xFFFFFFFF + 0xFFFFFFFF =
    // 0x1FFFFFFFE, far from wrapping in 64 bits. That justifies the no-unsigned-wrap flag on the
    // addition.
    llvm::Value* wide = b_.CreateZExt(address, i64_);
    llvm::Value* sum = b_.CreateAdd(wide, b_.getInt64(offset), "", true, false);
    return b_.CreateInBoundsGEP(i8_, memory_base_, sum);
  }

  void emit_load(const Instruction& in) {
    const OpcodeInfo& info = opcode_info(in.op);
    llvm::Value* p = effective_address(pop(), in.offset);
    llvm::Type* result = llvm_type(static_cast<ValueType>(info.result));
    const bool is_float = in.op == Opcode::F32Load || in.op == Opcode::F64Load;
    // Integers are read at the width in memory and then extended: i64.load8_s reads an i8 and
    // widens it to i64. Floats are read in their own type.
    llvm::Type* access = is_float ? result : b_.getIntNTy(info.width * 8);
    // WebAssembly lets an access be misaligned, so LLVM may assume no more than 1-byte alignment.
    // The last argument makes the load volatile.
    llvm::LoadInst* load = b_.CreateAlignedLoad(access, p, llvm::MaybeAlign(1), true);
    llvm::Value* v = load;
    if (!is_float && access != result) {
      // Signedness comes from the instruction's name, as in "i32.load8_s", so the text in the
      // opcode table affects the generated code.
      const bool is_signed = std::string_view(info.text).ends_with("_s");
      v = is_signed ? b_.CreateSExt(v, result) : b_.CreateZExt(v, result);
    }
    stack_.push_back(v);
  }

  void emit_store(const Instruction& in) {
    const OpcodeInfo& info = opcode_info(in.op);
    // The value lies above the address and is popped first.
    llvm::Value* value = pop();
    llvm::Value* p = effective_address(pop(), in.offset);
    // i64.store8 keeps just the low 8 bits. Floats skip this step, as their type already has the
    // width of the access.
    if (value->getType()->isIntegerTy() && value->getType()->getIntegerBitWidth() != info.width * 8u)
      value = b_.CreateTrunc(value, b_.getIntNTy(info.width * 8));
    b_.CreateAlignedStore(value, p, llvm::MaybeAlign(1), true);
  }

  void emit_const(const Instruction& in) {
    switch (in.op) {
      case Opcode::I32Const:
        stack_.push_back(b_.getInt32(static_cast<std::uint32_t>(in.constant)));
        break;
      case Opcode::I64Const:
        stack_.push_back(b_.getInt64(in.constant));
        break;
      case Opcode::F32Const:
        // Float constants are built from their bit pattern, not from a host float, so the payload
        // of a NaN and the sign of a zero survive.
        stack_.push_back(llvm::ConstantFP::get(
            context_, llvm::APFloat(llvm::APFloat::IEEEsingle(), llvm::APInt(32, in.constant))));
        break;
      case Opcode::F64Const:
        stack_.push_back(llvm::ConstantFP::get(
            context_, llvm::APFloat(llvm::APFloat::IEEEdouble(), llvm::APInt(64, in.constant))));
        break;
      default:
        break;
    }
  }

  // A NaN result becomes the canonical NaN when so configured; otherwise it
  // is only made quiet. LLVM folds x - 0.0 and x * 1.0 to x, which would pass
  // a signalling NaN through where the hardware returns a quiet one; the
  // integer OR cannot be folded away.
  llvm::Value* canonical(llvm::Value* v) {
    llvm::Type* t = v->getType();
    const bool is32 = t->isFloatTy();
    // A value is unordered with itself exactly when it is a NaN.
    llvm::Value* is_nan = b_.CreateFCmpUNO(v, v);
    if (config_.nan_canonicalization) {
      llvm::Constant* nan =
          is32 ? llvm::ConstantFP::get(
                     context_, llvm::APFloat(llvm::APFloat::IEEEsingle(), llvm::APInt(32, 0x7FC00000u)))
               : llvm::ConstantFP::get(context_, llvm::APFloat(llvm::APFloat::IEEEdouble(),
                                                               llvm::APInt(64, 0x7FF8000000000000ull)));
      return b_.CreateSelect(is_nan, nan, v);
    }
    llvm::Type* it = is32 ? i32_ : i64_;
    // This is the top mantissa bit, which separates quiet from signalling NaNs: 0x7F800001 becomes
    // 0x7FC00001, with the payload kept.
    llvm::Value* quiet_bit = is32 ? b_.getInt32(0x00400000u) : b_.getInt64(0x0008000000000000ull);
    llvm::Value* quieted = b_.CreateBitCast(b_.CreateOr(b_.CreateBitCast(v, it), quiet_bit), t);
    // The select is essential, as the OR would change ordinary numbers: 1.0f, 0x3F800000, would
    // turn into 0x3FC00000, which is 1.5f.
    return b_.CreateSelect(is_nan, quieted, v);
  }

  llvm::Value* unary_intrinsic(llvm::Intrinsic::ID id, llvm::Value* v) {
    return b_.CreateIntrinsic(id, {v->getType()}, {v});
  }

  // LLVM comparisons give a single bit, whereas WebAssembly expects an i32 of 0 or 1.
  llvm::Value* bool_to_i32(llvm::Value* v) { return b_.CreateZExt(v, i32_); }

  llvm::Value* float_min_max(llvm::Value* a, llvm::Value* b, bool is_min) {
    llvm::Type* t = a->getType();
    llvm::Type* it = t->isFloatTy() ? i32_ : i64_;
    // The bits are combined as integers to settle the sign of zeros: for min, +0 OR -0 is
    // 0x80000000, hence -0; for max, AND gives +0. Other equal operands have identical bits, so
    // either operation leaves them unchanged.
    llvm::Value* ai = b_.CreateBitCast(a, it);
    llvm::Value* bi = b_.CreateBitCast(b, it);
    // Equal operands differ only for zeros: -0 is the minimum, +0 the maximum.
    llvm::Value* equal = b_.CreateBitCast(is_min ? b_.CreateOr(ai, bi) : b_.CreateAnd(ai, bi), t);
    // Both comparisons are false when an operand is a NaN, so `picked` then holds combined bits of
    // no meaning; the final select discards it.
    llvm::Value* lt = b_.CreateFCmpOLT(a, b);
    llvm::Value* gt = b_.CreateFCmpOGT(a, b);
    llvm::Value* picked = is_min ? b_.CreateSelect(lt, a, b_.CreateSelect(gt, b, equal))
                                 : b_.CreateSelect(gt, a, b_.CreateSelect(lt, b, equal));
    // Any NaN operand gives a NaN, made by the hardware from the operands.
    llvm::Value* nan = b_.CreateFAdd(a, b);
    return b_.CreateSelect(b_.CreateFCmpUNO(a, b), nan, picked);
  }

  llvm::Value* int_div(Opcode op, llvm::Value* a, llvm::Value* b) {
    llvm::Type* t = a->getType();
    const unsigned bits = t->getIntegerBitWidth();
    llvm::Value* zero = llvm::ConstantInt::get(t, 0);
    // The zero check comes first for all four operations, since LLVM leaves a division by zero
    // undefined.
    trap_if(b_.CreateICmpEQ(b, zero), TrapCode::IntegerDivideByZero);
    llvm::Value* minus_one = llvm::ConstantInt::getSigned(t, -1);
    switch (op) {
      case Opcode::I32DivS:
      case Opcode::I64DivS: {
        // For i32, -2147483648 / -1 would be 2147483648, one above the largest value. LLVM leaves
        // that undefined too, so the trap must come before the division.
        llvm::Value* min = llvm::ConstantInt::get(t, llvm::APInt::getSignedMinValue(bits));
        trap_if(b_.CreateAnd(b_.CreateICmpEQ(a, min), b_.CreateICmpEQ(b, minus_one)),
                TrapCode::IntegerOverflow);
        return b_.CreateSDiv(a, b);
      }
      case Opcode::I32DivU:
      case Opcode::I64DivU:
        return b_.CreateUDiv(a, b);
      case Opcode::I32RemS:
      case Opcode::I64RemS: {
        // x rem -1 is 0; the hardware would fault on MIN rem -1.
        llvm::Value* safe = b_.CreateSelect(b_.CreateICmpEQ(b, minus_one), llvm::ConstantInt::get(t, 1), b);
        // Dividing by 1 in place of -1 gives the same remainder, 0, so no operand pair overflows
        // and remainder needs no second trap.
        return b_.CreateSRem(a, safe);
      }
      default:
        return b_.CreateURem(a, b);
    }
  }

  // Float to integer with the two traps: NaN, and values whose truncation is
  // outside the target range (bounds are exclusive and exact in the source type).
  llvm::Value* truncate(llvm::Value* v, llvm::Type* target, bool is_signed, double low, double high) {
    // A NaN would fail the range comparisons as well and be reported as an overflow, so it is
    // tested first.
    trap_if(b_.CreateFCmpUNO(v, v), TrapCode::InvalidConversion);
    llvm::Value* lo = llvm::ConstantFP::get(v->getType(), low);
    llvm::Value* hi = llvm::ConstantFP::get(v->getType(), high);
    // The bounds are excluded because the fraction is dropped: with low = -2147483649.0, the f64
    // value -2147483648.9 passes and truncates to -2147483648. A conversion out of range has no
    // defined result in LLVM, so the trap must come before it.
    llvm::Value* in_range = b_.CreateAnd(b_.CreateFCmpOGT(v, lo), b_.CreateFCmpOLT(v, hi));
    trap_if(b_.CreateNot(in_range), TrapCode::IntegerOverflow);
    return is_signed ? b_.CreateFPToSI(v, target) : b_.CreateFPToUI(v, target);
  }

  void emit_numeric(Opcode op) {
    const OpcodeInfo& info = opcode_info(op);
    // A second operand in the opcode table marks a binary operation. Its right operand is on top
    // of the stack and is popped first.
    const bool binary = info.operands[1] != OperandType::_;
    llvm::Value* b = binary ? pop() : nullptr;
    llvm::Value* a = pop();
    stack_.push_back(numeric(op, a, b));
  }

  llvm::Value* numeric(Opcode op, llvm::Value* a, llvm::Value* b) {
    using O = Opcode;
    // LLVM gives no defined result for a shift by the full width or more, while WebAssembly takes
    // the count modulo the width. The mask does that: an i32 shift by 33 becomes 33 & 31 = 1.
    auto shift_count = [&](llvm::Value* count) {
      return b_.CreateAnd(
          count, llvm::ConstantInt::get(count->getType(), count->getType()->getIntegerBitWidth() - 1));
    };
    switch (op) {
      case O::I32Eqz:
      case O::I64Eqz:
        return bool_to_i32(b_.CreateICmpEQ(a, llvm::ConstantInt::get(a->getType(), 0)));
      case O::I32Eq:
      case O::I64Eq:
        return bool_to_i32(b_.CreateICmpEQ(a, b));
      case O::I32Ne:
      case O::I64Ne:
        return bool_to_i32(b_.CreateICmpNE(a, b));
      case O::I32LtS:
      case O::I64LtS:
        return bool_to_i32(b_.CreateICmpSLT(a, b));
      case O::I32LtU:
      case O::I64LtU:
        return bool_to_i32(b_.CreateICmpULT(a, b));
      case O::I32GtS:
      case O::I64GtS:
        return bool_to_i32(b_.CreateICmpSGT(a, b));
      case O::I32GtU:
      case O::I64GtU:
        return bool_to_i32(b_.CreateICmpUGT(a, b));
      case O::I32LeS:
      case O::I64LeS:
        return bool_to_i32(b_.CreateICmpSLE(a, b));
      case O::I32LeU:
      case O::I64LeU:
        return bool_to_i32(b_.CreateICmpULE(a, b));
      case O::I32GeS:
      case O::I64GeS:
        return bool_to_i32(b_.CreateICmpSGE(a, b));
      case O::I32GeU:
      case O::I64GeU:
        return bool_to_i32(b_.CreateICmpUGE(a, b));
      case O::F32Eq:
      case O::F64Eq:
        return bool_to_i32(b_.CreateFCmpOEQ(a, b));
      case O::F32Ne:
      case O::F64Ne:
        // Inequality is the unordered comparison, so it is true when an operand is a NaN; the
        // other float comparisons are ordered and give 0 then.
        return bool_to_i32(b_.CreateFCmpUNE(a, b));
      case O::F32Lt:
      case O::F64Lt:
        return bool_to_i32(b_.CreateFCmpOLT(a, b));
      case O::F32Gt:
      case O::F64Gt:
        return bool_to_i32(b_.CreateFCmpOGT(a, b));
      case O::F32Le:
      case O::F64Le:
        return bool_to_i32(b_.CreateFCmpOLE(a, b));
      case O::F32Ge:
      case O::F64Ge:
        return bool_to_i32(b_.CreateFCmpOGE(a, b));
      case O::I32Clz:
      case O::I64Clz:
        // The false flag makes a zero input well defined: the result is the bit width, so i32.clz
        // of 0 is 32. Counting trailing zeros below works the same way.
        return b_.CreateIntrinsic(llvm::Intrinsic::ctlz, {a->getType()}, {a, b_.getFalse()});
      case O::I32Ctz:
      case O::I64Ctz:
        return b_.CreateIntrinsic(llvm::Intrinsic::cttz, {a->getType()}, {a, b_.getFalse()});
      case O::I32Popcnt:
      case O::I64Popcnt:
        return unary_intrinsic(llvm::Intrinsic::ctpop, a);
      case O::I32Add:
      case O::I64Add:
        return b_.CreateAdd(a, b);
      case O::I32Sub:
      case O::I64Sub:
        return b_.CreateSub(a, b);
      case O::I32Mul:
      case O::I64Mul:
        return b_.CreateMul(a, b);
      case O::I32DivS:
      case O::I64DivS:
      case O::I32DivU:
      case O::I64DivU:
      case O::I32RemS:
      case O::I64RemS:
      case O::I32RemU:
      case O::I64RemU:
        return int_div(op, a, b);
      case O::I32And:
      case O::I64And:
        return b_.CreateAnd(a, b);
      case O::I32Or:
      case O::I64Or:
        return b_.CreateOr(a, b);
      case O::I32Xor:
      case O::I64Xor:
        return b_.CreateXor(a, b);
      case O::I32Shl:
      case O::I64Shl:
        return b_.CreateShl(a, shift_count(b));
      case O::I32ShrS:
      case O::I64ShrS:
        return b_.CreateAShr(a, shift_count(b));
      case O::I32ShrU:
      case O::I64ShrU:
        return b_.CreateLShr(a, shift_count(b));
      case O::I32Rotl:
      case O::I64Rotl:
        // A funnel shift with the same value in both halves is a rotation. The intrinsic takes the
        // count modulo the width, so no mask is needed.
        return b_.CreateIntrinsic(llvm::Intrinsic::fshl, {a->getType()}, {a, a, b});
      case O::I32Rotr:
      case O::I64Rotr:
        return b_.CreateIntrinsic(llvm::Intrinsic::fshr, {a->getType()}, {a, a, b});
      case O::F32Abs:
      case O::F64Abs:
        // abs, neg and copysign affect the sign bit alone and must keep a NaN's payload, so their
        // results do not go through canonical().
        return unary_intrinsic(llvm::Intrinsic::fabs, a);
      case O::F32Neg:
      case O::F64Neg:
        return b_.CreateFNeg(a);
      case O::F32Ceil:
      case O::F64Ceil:
        return canonical(unary_intrinsic(llvm::Intrinsic::ceil, a));
      case O::F32Floor:
      case O::F64Floor:
        return canonical(unary_intrinsic(llvm::Intrinsic::floor, a));
      case O::F32Trunc:
      case O::F64Trunc:
        return canonical(unary_intrinsic(llvm::Intrinsic::trunc, a));
      case O::F32Nearest:
      case O::F64Nearest:
        // Halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
        return canonical(unary_intrinsic(llvm::Intrinsic::roundeven, a));
      case O::F32Sqrt:
      case O::F64Sqrt:
        return canonical(unary_intrinsic(llvm::Intrinsic::sqrt, a));
      case O::F32Add:
      case O::F64Add:
        return canonical(b_.CreateFAdd(a, b));
      case O::F32Sub:
      case O::F64Sub:
        return canonical(b_.CreateFSub(a, b));
      case O::F32Mul:
      case O::F64Mul:
        return canonical(b_.CreateFMul(a, b));
      case O::F32Div:
      case O::F64Div:
        return canonical(b_.CreateFDiv(a, b));
      case O::F32Min:
      case O::F64Min:
        return canonical(float_min_max(a, b, true));
      case O::F32Max:
      case O::F64Max:
        return canonical(float_min_max(a, b, false));
      case O::F32Copysign:
      case O::F64Copysign:
        return b_.CreateIntrinsic(llvm::Intrinsic::copysign, {a->getType()}, {a, b});
      case O::I32WrapI64:
        return b_.CreateTrunc(a, i32_);
      case O::I32TruncF32S:
        // -2147483649 does not exist as an f32, so the exclusive bound is the next f32 below
        // -2147483648, which is 256 lower. The f64 case below can use -2147483649 itself.
        return truncate(a, i32_, true, -2147483904.0, 2147483648.0);
      case O::I32TruncF32U:
        // With -1.0 excluded, -0.5 is accepted and truncates to 0.
        return truncate(a, i32_, false, -1.0, 4294967296.0);
      case O::I32TruncF64S:
        return truncate(a, i32_, true, -2147483649.0, 2147483648.0);
      case O::I32TruncF64U:
        return truncate(a, i32_, false, -1.0, 4294967296.0);
      case O::I64ExtendI32S:
        return b_.CreateSExt(a, i64_);
      case O::I64ExtendI32U:
        return b_.CreateZExt(a, i64_);
      case O::I64TruncF32S:
        // The next f32 below -2^63 is 2^40 lower, which gives this bound; for f64 the step there
        // is 2048, hence the different constant in the case below.
        return truncate(a, i64_, true, -9223373136366403584.0, 9223372036854775808.0);
      case O::I64TruncF32U:
        return truncate(a, i64_, false, -1.0, 18446744073709551616.0);
      case O::I64TruncF64S:
        return truncate(a, i64_, true, -9223372036854777856.0, 9223372036854775808.0);
      case O::I64TruncF64U:
        return truncate(a, i64_, false, -1.0, 18446744073709551616.0);
      case O::F32ConvertI32S:
      case O::F32ConvertI64S:
        return b_.CreateSIToFP(a, f32_);
      case O::F32ConvertI32U:
      case O::F32ConvertI64U:
        return b_.CreateUIToFP(a, f32_);
      case O::F64ConvertI32S:
      case O::F64ConvertI64S:
        return b_.CreateSIToFP(a, f64_);
      case O::F64ConvertI32U:
      case O::F64ConvertI64U:
        return b_.CreateUIToFP(a, f64_);
      case O::F32DemoteF64:
        return canonical(b_.CreateFPTrunc(a, f32_));
      case O::F64PromoteF32:
        return canonical(b_.CreateFPExt(a, f64_));
      case O::I32ReinterpretF32:
        // Reinterpretation is a plain bit copy, so NaN patterns pass through unchanged in both
        // directions.
        return b_.CreateBitCast(a, i32_);
      case O::I64ReinterpretF64:
        return b_.CreateBitCast(a, i64_);
      case O::F32ReinterpretI32:
        return b_.CreateBitCast(a, f32_);
      case O::F64ReinterpretI64:
        return b_.CreateBitCast(a, f64_);
      case O::I32Extend8S:
        // Only the low byte counts and its top bit is the sign: 0x80 becomes 0xFFFFFF80, that is
        // -128, whatever the upper 24 bits were.
        return b_.CreateSExt(b_.CreateTrunc(a, i8_), i32_);
      case O::I32Extend16S:
        return b_.CreateSExt(b_.CreateTrunc(a, b_.getInt16Ty()), i32_);
      case O::I64Extend8S:
        return b_.CreateSExt(b_.CreateTrunc(a, i8_), i64_);
      case O::I64Extend16S:
        return b_.CreateSExt(b_.CreateTrunc(a, b_.getInt16Ty()), i64_);
      case O::I64Extend32S:
        return b_.CreateSExt(b_.CreateTrunc(a, i32_), i64_);
      // The saturating intrinsics have exactly these semantics: NaN is 0,
      // out-of-range values clamp.
      case O::I32TruncSatF32S:
      case O::I32TruncSatF64S:
        return b_.CreateIntrinsic(llvm::Intrinsic::fptosi_sat, {i32_, a->getType()}, {a});
      case O::I32TruncSatF32U:
      case O::I32TruncSatF64U:
        return b_.CreateIntrinsic(llvm::Intrinsic::fptoui_sat, {i32_, a->getType()}, {a});
      case O::I64TruncSatF32S:
      case O::I64TruncSatF64S:
        return b_.CreateIntrinsic(llvm::Intrinsic::fptosi_sat, {i64_, a->getType()}, {a});
      case O::I64TruncSatF32U:
      case O::I64TruncSatF64U:
        return b_.CreateIntrinsic(llvm::Intrinsic::fptoui_sat, {i64_, a->getType()}, {a});
      default:
        return a;
    }
  }

  // Functions so large that LLVM's optimisers and scheduler, superlinear in
  // block length and in locals times uses, would take minutes: they are
  // compiled without optimisation (optnone gives them the fast instruction
  // selector and no scheduler), locals left in memory. Real code stays far
  // below both bounds.
  static bool is_huge(std::uint64_t body_bytes, std::uint64_t locals) {
    // Either limit is enough, and both are strict: a body of exactly 262144 bytes with 4096
    // locals, parameters included, is still optimised.
    return body_bytes > kHugeBodyBytes || locals > kHugeLocals;
  }
  static constexpr std::uint64_t kHugeBodyBytes = 256 * 1024;
  static constexpr std::uint64_t kHugeLocals = 4096;

  // --- pipeline ----------------------------------------------------------

  void optimise() {
    // The managers hold references to one another, so they are declared from the loop level
    // outwards and destroyed in the reverse order.
    llvm::LoopAnalysisManager lam;
    llvm::FunctionAnalysisManager fam;
    llvm::CGSCCAnalysisManager cgam;
    llvm::ModuleAnalysisManager mam;
    llvm::PassBuilder pb(machine_.get());
    pb.registerModuleAnalyses(mam);
    pb.registerCGSCCAnalyses(cgam);
    pb.registerFunctionAnalyses(fam);
    pb.registerLoopAnalyses(lam);
    // Links the managers so that a function pass can ask for loop or module analyses; it has to
    // happen before the first pass runs.
    pb.crossRegisterProxies(lam, fam, cgam, mam);
    llvm::FunctionPassManager fpm;
    if (config_.opt_level == OptLevel::None) {
      fpm.addPass(llvm::PromotePass());
    } else {
      // The locals' stack slots are turned into values first, as the later passes find little to
      // simplify while the data goes through memory. The final dead-code and control-flow passes
      // clear up what the value numbering leaves behind.
      fpm.addPass(llvm::SROAPass(llvm::SROAOptions::ModifyCFG));
      fpm.addPass(llvm::EarlyCSEPass());
      fpm.addPass(llvm::InstCombinePass());
      fpm.addPass(llvm::SimplifyCFGPass());
      fpm.addPass(llvm::GVNPass());
      fpm.addPass(llvm::DCEPass());
      fpm.addPass(llvm::SimplifyCFGPass());
    }
    for (llvm::Function& f : *module_) {
      // Passes run on one function at a time, with no inlining between functions. Huge functions
      // must be skipped here explicitly, since the pass manager is called directly on each
      // function.
      if (f.isDeclaration() || huge_functions_.contains(&f)) continue;
      fpm.run(f, fam);
    }
  }

  Result<std::vector<std::uint8_t>, Error> emit_object() {
    llvm::SmallVector<char, 0> buffer;
    llvm::raw_svector_ostream stream(buffer);
    llvm::legacy::PassManager pm;
    // A true result means that the target cannot produce this kind of file. The call merely sets
    // up the passes; run() below writes the object into the buffer.
    if (machine_->addPassesToEmitFile(pm, stream, nullptr, llvm::CodeGenFileType::ObjectFile))
      return Err(Error::text("the target cannot emit object files"));
    pm.run(*module_);
    return std::vector<std::uint8_t>(buffer.begin(), buffer.end());
  }

  const Module& m_;
  const Config& config_;
  // Declared before the module and the builder, which both refer to it: members are constructed in
  // this order and destroyed in reverse, so the context outlives them.
  llvm::LLVMContext context_;
  std::unique_ptr<llvm::Module> module_;
  llvm::IRBuilder<> b_;
  std::unique_ptr<llvm::TargetMachine> machine_;
  llvm::Type *i8_, *i32_, *i64_, *f32_, *f64_, *ptr_;
  std::vector<llvm::Function*> functions_;
  // Filled by emit_function and read afterwards by optimise() and run().
  std::set<const llvm::Function*> huge_functions_;
  llvm::MDNode* unlikely_ = nullptr;

  // Per function.
  llvm::Function* function_ = nullptr;
  llvm::Value* ctx_ = nullptr;
  llvm::Value* memory_base_ = nullptr;
  // Stack slots of the locals, parameters first, then the declared ones; local_types_ runs
  // parallel to it.
  std::vector<llvm::Value*> locals_;
  std::vector<ValueType> local_types_;
  // The operand stack exists during compilation only: an entry is the LLVM value an operand will
  // have at run time, so pushing and popping emit no code.
  std::vector<llvm::Value*> stack_;
  // Open constructs from the function body at the front to the innermost at the back; a branch
  // depth counts from the back.
  std::vector<Control> controls_;
  std::span<const ValueType> function_results_;
  std::map<TrapCode, llvm::BasicBlock*> traps_;
};

}  // namespace

Result<CompiledCode, Error> generate_code(const Module& module, const Config& config) {
  // Without optimisation, every function goes through the single-pass tier.
  if (config.opt_level == OptLevel::None) return baseline::compile_module(module, config);
  // The compiler object and its LLVM state are destroyed once this returns; the result keeps just
  // the linked image and its tables.
  return ModuleCompiler(module, config).run();
}

}  // namespace kex::engine::internal
