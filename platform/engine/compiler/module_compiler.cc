// The module compiler: decides which code generator compiles each function,
// compiles the functions of the LLVM tier chunk by chunk, and lays every
// routine out in one image through the image builder.
//
// A chunk is its own LLVMContext and llvm::Module, compiled to an object,
// converted to a block of the image and freed before the next one, so that
// memory stays bounded by a chunk, not by the module. Compilation stays on
// the calling thread.
#include <llvm/Config/llvm-config.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/LegacyPassManager.h>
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
#include <llvm/Transforms/Scalar/SimplifyCFG.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/compiler/baseline/baseline.h"
#include "platform/engine/compiler/codegen.h"
#include "platform/engine/compiler/image_builder.h"
#include "platform/engine/compiler/llvm/function_compiler.h"
#include "platform/engine/compiler/llvm/object_code.h"
#include "platform/engine/compiler/tier_rule.h"
#include "platform/engine/internal/abi.h"
#include "platform/engine/internal/instruction_reader.h"
#include "platform/engine/internal/target.h"
#include "support/panic.h"

namespace kex::engine::internal {
namespace {

static_assert(std::string_view(LLVM_VERSION_STRING) == std::string_view(KEX_LLVM_VERSION),
              "the LLVM headers are not the version the artifacts record");

std::once_flag g_targets_initialised;

void initialise_targets() {
  std::call_once(g_targets_initialised, [] {
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86Target();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86AsmPrinter();
    // The x86 cmov converter turns a cmov that reads memory into a branch
    // around the read. A wasm select evaluates both operands, and a read
    // out of bounds must fault whichever operand is chosen.
    const char* args[] = {"ember", "-x86-cmov-converter=false"};
    if (!llvm::cl::ParseCommandLineOptions(2, args, "", &llvm::nulls()))
      panic("LLVM does not know -x86-cmov-converter");
  });
}

// A chunk closes after this many functions or body bytes: large enough that
// LLVM's fixed cost per module is spread thin, and bounded so that the IR and
// machine code held at once are those of one chunk, not of the whole module.
constexpr std::size_t kChunkFunctions = 256;
constexpr std::uint64_t kChunkBodyBytes = 256 * 1024;

Result<std::unique_ptr<llvm::TargetMachine>, Error> create_machine() {
  initialise_targets();
  std::string error;
  const llvm::Target* target = llvm::TargetRegistry::lookupTarget(kTargetTriple, error);
  if (target == nullptr)
    return Err(Error::text("no code generator for " + std::string(kTargetTriple) + ": " + error));
  llvm::TargetOptions options;
  std::unique_ptr<llvm::TargetMachine> machine(
      target->createTargetMachine(kTargetTriple, kTargetCpu, "", options, llvm::Reloc::PIC_,
                                  llvm::CodeModel::Small, llvm::CodeGenOptLevel::Default));
  if (!machine) return Err(Error::text("cannot create the target machine"));
  return machine;
}

// The instruction selector's scheduler is superlinear in the length of a
// basic block (it searches its dependence graph again for each value that
// must stay live across a flags dependence): a loop body of thousands of
// if-diamonds made into selects spent most of its compile time there.
// Blocks are cut at this length so the selector stays linear. The cut is a
// branch on the context being null, never taken: code generation merges an
// unconditional edge back into one block, a conditional one it keeps.
constexpr std::size_t kMaxBlockInstructions = 1000;

void split_long_blocks(llvm::Function& f) {
  std::vector<llvm::BasicBlock*> blocks;
  for (llvm::BasicBlock& block : f) blocks.push_back(&block);
  llvm::BasicBlock* never = nullptr;
  for (llvm::BasicBlock* block : blocks) {
    while (block->size() > kMaxBlockInstructions) {
      auto cut = block->getFirstNonPHIIt();
      for (std::size_t k = 0; k < kMaxBlockInstructions && cut != block->end(); ++k) ++cut;
      if (cut == block->end() || cut->isTerminator()) break;
      llvm::BasicBlock* rest = block->splitBasicBlock(cut);
      if (never == nullptr) {
        never = llvm::BasicBlock::Create(f.getContext(), "never", &f);
        llvm::IRBuilder<> nb(never);
        nb.CreateIntrinsic(llvm::Intrinsic::ubsantrap, {},
                           {nb.getInt8(static_cast<std::uint8_t>(TrapCode::Unreachable))});
        nb.CreateUnreachable();
      }
      block->getTerminator()->eraseFromParent();
      llvm::IRBuilder<> b(block);
      b.CreateCondBr(b.CreateIsNull(f.getArg(0)), never, rest);
      block = rest;
    }
  }
}

void optimise(llvm::Module& module, llvm::TargetMachine& machine) {
  llvm::LoopAnalysisManager lam;
  llvm::FunctionAnalysisManager fam;
  llvm::CGSCCAnalysisManager cgam;
  llvm::ModuleAnalysisManager mam;
  llvm::PassBuilder pb(&machine);
  pb.registerModuleAnalyses(mam);
  pb.registerCGSCCAnalyses(cgam);
  pb.registerFunctionAnalyses(fam);
  pb.registerLoopAnalyses(lam);
  pb.crossRegisterProxies(lam, fam, cgam, mam);
  // Locals are SSA values already: no promotion of stack slots (SROA,
  // mem2reg), whose cost grew superlinearly on many locals and joins. The
  // slots that remain (results of calls, locals of a function beyond the
  // join budget) stay in memory on purpose.
  llvm::FunctionPassManager fpm;
  fpm.addPass(llvm::EarlyCSEPass());
  fpm.addPass(llvm::InstCombinePass());
  fpm.addPass(llvm::SimplifyCFGPass());
  fpm.addPass(llvm::GVNPass());
  fpm.addPass(llvm::DCEPass());
  fpm.addPass(llvm::SimplifyCFGPass());
  for (llvm::Function& f : module) {
    if (f.isDeclaration() || f.hasOptNone()) continue;
    fpm.run(f, fam);
    split_long_blocks(f);
  }
}

Result<std::vector<std::uint8_t>, Error> emit_object(llvm::Module& module, llvm::TargetMachine& machine) {
  llvm::SmallVector<char, 0> buffer;
  llvm::raw_svector_ostream stream(buffer);
  llvm::legacy::PassManager pm;
  if (machine.addPassesToEmitFile(pm, stream, nullptr, llvm::CodeGenFileType::ObjectFile))
    return Err(Error::text("the target cannot emit object files"));
  pm.run(module);
  return std::vector<std::uint8_t>(buffer.begin(), buffer.end());
}

// Verifies, optimises and compiles a chunk, and appends its code.
Result<void, Error> finish_chunk(llvm_tier::Chunk& chunk, llvm::TargetMachine& machine,
                                 ImageBuilder& builder) {
  std::string verify_text;
  llvm::raw_string_ostream verify_stream(verify_text);
  if (llvm::verifyModule(chunk.module(), &verify_stream))
    return Err(Error::text("internal error: generated code is malformed: " + verify_text));
  optimise(chunk.module(), machine);
  const auto object = KEX_TRY(emit_object(chunk.module(), machine));
  const auto block = KEX_TRY(llvm_tier::convert_object(object));
  builder.add(block.code, block.definitions);
  return {};
}

// The single-pass tier's functions go to the image one at a time; the
// optimising tier's wait for their chunk. The stubs and trampolines are the
// single-pass generator's: they are the same code whichever tier calls them.
class ModuleCompiler {
 public:
  ModuleCompiler(const Module& m, const Config& config) : m_(m), config_(config), builder_(m) {}

  Result<CompiledCode, Error> run(const std::vector<Tier>& tiers) {
    for (std::uint32_t i = 0; i < m_.imported_funcs; ++i)
      builder_.add(baseline::compile_stub(m_, i), CodeSymbol{CodeSymbol::Kind::Stub, i});
    for (std::uint32_t t = 0; t < m_.types.size(); ++t)
      builder_.add(baseline::compile_trampoline(m_, t), CodeSymbol{CodeSymbol::Kind::Trampoline, t});
    for (std::size_t k = 0; k < tiers.size(); ++k) {
      const std::uint32_t index = m_.imported_funcs + static_cast<std::uint32_t>(k);
      switch (tiers[k]) {
        case Tier::Baseline:
          KEX_TRY(compile_baseline(index));
          break;
        case Tier::Optimized:
          pending_.push_back(index);
          pending_bytes_ += m_.bodies[k].end - m_.bodies[k].begin;
          if (pending_.size() >= kChunkFunctions || pending_bytes_ >= kChunkBodyBytes)
            KEX_TRY(compile_chunk());
          break;
      }
    }
    if (!pending_.empty()) KEX_TRY(compile_chunk());

    CompiledCode code = KEX_TRY(builder_.finish());
    code.function_tiers = tiers;
    return code;
  }

 private:
  Result<void, Error> compile_baseline(std::uint32_t index) {
    auto code = baseline::compile_function(m_, index, config_);
    if (!code) return Err(std::move(code).error().context("function " + std::to_string(index)));
    builder_.add(*code, CodeSymbol{CodeSymbol::Kind::Function, index});
    return {};
  }

  // Each chunk is its own LLVM context and module, freed once its code is
  // in the image. The target machine is made for the first chunk: a module
  // without optimised functions never starts LLVM.
  Result<void, Error> compile_chunk() {
    if (!machine_) machine_ = KEX_TRY(create_machine());
    {
      llvm_tier::Chunk chunk(m_, config_, *machine_);
      for (std::uint32_t index : pending_) KEX_TRY(llvm_tier::compile_function(chunk, index));
      KEX_TRY(finish_chunk(chunk, *machine_, builder_));
    }
    pending_.clear();
    pending_bytes_ = 0;
    return {};
  }

  const Module& m_;
  const Config& config_;
  ImageBuilder builder_;
  std::unique_ptr<llvm::TargetMachine> machine_;
  std::vector<std::uint32_t> pending_;  // of the optimising tier, for the next chunk
  std::uint64_t pending_bytes_ = 0;
};

}  // namespace

Result<CompiledCode, Error> generate_code(const Module& module, const Config& config,
                                          const CodeOptions& options) {
  std::vector<Tier> tiers;
  for (std::uint32_t i = module.imported_funcs; i < module.func_types.size(); ++i) {
    const FunctionShape shape = KEX_TRY(function_shape(module, i, config.features));
    tiers.push_back(choose_tier(shape, config.opt_level, options.forced_tier));
  }
  return ModuleCompiler(module, config).run(tiers);
}

}  // namespace kex::engine::internal
