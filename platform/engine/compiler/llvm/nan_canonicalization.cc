#include "platform/engine/compiler/llvm/nan_canonicalization.h"

#include <llvm/IR/Constants.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/InstIterator.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/IntrinsicInst.h>

#include <map>

#include "platform/engine/compiler/llvm/function_compiler.h"
#include "platform/engine/compiler/machine_code.h"

namespace kex::engine::internal::llvm_tier {
namespace {

NanClass join(NanClass a, NanClass b) {
  if (a == NanClass::Unknown || a == b) return b;
  if (b == NanClass::Unknown) return a;
  if (a == NanClass::Mixed || b == NanClass::Mixed) return NanClass::Mixed;
  if (a == NanClass::Safe) return b;
  if (b == NanClass::Safe) return a;
  return NanClass::Mixed;  // Raw and Opaque
}

bool is_join(const llvm::Value* v) {
  return v->getType()->isFloatingPointTy() && (llvm::isa<llvm::PHINode>(v) || llvm::isa<llvm::SelectInst>(v));
}

// The NaN canonicalisation gives: the canonical NaN, or the same NaN made
// quiet.
bool is_fixed_point(const llvm::APFloat& value, bool canonicalizing) {
  if (!value.isNaN()) return true;
  if (!canonicalizing) return !value.isSignaling();
  const llvm::APInt bits = value.bitcastToAPInt();
  return bits.getBitWidth() == 32 ? bits == kCanonicalNanF32 : bits == kCanonicalNanF64;
}

class Canonicalizer {
 public:
  Canonicalizer(Chunk& chunk, llvm::Function& function, const NanObservations& observations)
      : chunk_(chunk), function_(function), observations_(observations), b_(chunk.context()) {}

  void run() {
    classify_joins();
    for (auto [user, operand] : observations_.observed) {
      llvm::Value* v = user->getOperand(operand);
      switch (class_of(v)) {
        case NanClass::Raw:
          if (auto* store = llvm::dyn_cast<llvm::StoreInst>(user)) {
            store_canonical(store);
            break;
          }
          b_.SetInsertPoint(user);
          user->setOperand(operand, canonicalize(v));
          break;
        case NanClass::Mixed:
          fix(v);
          break;
        case NanClass::Unknown:
        case NanClass::Safe:
        case NanClass::Opaque:
          break;
      }
    }
  }

 private:
  NanClass leaf_class(const llvm::Value* v) const {
    if (auto it = observations_.tagged.find(v); it != observations_.tagged.end()) return it->second;
    if (auto* c = llvm::dyn_cast<llvm::ConstantFP>(v))
      return is_fixed_point(c->getValueAPF(), chunk_.config().nan_canonicalization) ? NanClass::Safe
                                                                                    : NanClass::Opaque;
    if (llvm::isa<llvm::UndefValue>(v)) return NanClass::Safe;
    const auto* i = llvm::dyn_cast<llvm::Instruction>(v);
    if (i == nullptr) return NanClass::Opaque;
    switch (i->getOpcode()) {
      case llvm::Instruction::FAdd:
      case llvm::Instruction::FSub:
      case llvm::Instruction::FMul:
      case llvm::Instruction::FDiv:
      case llvm::Instruction::FPExt:
      case llvm::Instruction::FPTrunc:
        return NanClass::Raw;
      case llvm::Instruction::SIToFP:
      case llvm::Instruction::UIToFP:
        return NanClass::Safe;
      default:
        break;
    }
    if (const auto* call = llvm::dyn_cast<llvm::IntrinsicInst>(i)) {
      switch (call->getIntrinsicID()) {
        case llvm::Intrinsic::sqrt:
        case llvm::Intrinsic::ceil:
        case llvm::Intrinsic::floor:
        case llvm::Intrinsic::trunc:
        case llvm::Intrinsic::roundeven:
          return NanClass::Raw;
        default:
          break;
      }
    }
    return NanClass::Opaque;
  }

  NanClass class_of(const llvm::Value* v) const {
    if (auto it = joins_.find(v); it != joins_.end()) return it->second;
    return leaf_class(v);
  }

  // The classes of the phis and selects, to their fixed point: each
  // changes at most three times, so the work is linear.
  void classify_joins() {
    std::vector<llvm::Instruction*> work;
    for (llvm::Instruction& i : llvm::instructions(function_)) {
      if (!is_join(&i) || observations_.tagged.contains(&i)) continue;
      joins_[&i] = NanClass::Unknown;
      work.push_back(&i);
    }
    while (!work.empty()) {
      llvm::Instruction* i = work.back();
      work.pop_back();
      NanClass c = NanClass::Unknown;
      if (auto* phi = llvm::dyn_cast<llvm::PHINode>(i)) {
        for (llvm::Value* in : phi->incoming_values()) c = join(c, class_of(in));
      } else {
        c = join(class_of(i->getOperand(1)), class_of(i->getOperand(2)));
      }
      NanClass& known = joins_[i];
      if (c == known) continue;
      known = c;
      for (llvm::User* u : i->users())
        if (joins_.contains(u)) work.push_back(llvm::cast<llvm::Instruction>(u));
    }
  }

  // A Mixed join: its Raw inputs are canonicalised on their own edges (a
  // phi's in the block the edge leaves, a select's before it), its Mixed
  // inputs fixed the same way; then it is as good as Opaque.
  void fix(llvm::Value* root) {
    std::vector<llvm::Instruction*> work = {llvm::cast<llvm::Instruction>(root)};
    while (!work.empty()) {
      llvm::Instruction* i = work.back();
      work.pop_back();
      NanClass& known = joins_[i];
      if (known != NanClass::Mixed) continue;
      known = NanClass::Opaque;
      auto visit = [&](llvm::Value* in, llvm::Instruction* before, auto set) {
        switch (class_of(in)) {
          case NanClass::Raw:
            set(canonicalize_before(in, before));
            break;
          case NanClass::Mixed:
            work.push_back(llvm::cast<llvm::Instruction>(in));
            break;
          case NanClass::Unknown:
          case NanClass::Safe:
          case NanClass::Opaque:
            break;
        }
      };
      if (auto* phi = llvm::dyn_cast<llvm::PHINode>(i)) {
        for (unsigned k = 0; k < phi->getNumIncomingValues(); ++k)
          visit(phi->getIncomingValue(k), phi->getIncomingBlock(k)->getTerminator(),
                [&](llvm::Value* v) { phi->setIncomingValue(k, v); });
      } else {
        for (unsigned k = 1; k <= 2; ++k)
          visit(i->getOperand(k), i, [&](llvm::Value* v) { i->setOperand(k, v); });
      }
    }
  }

  // One canonicalisation per value and place, so that a phi's entries for
  // the same block stay equal.
  llvm::Value* canonicalize_before(llvm::Value* v, llvm::Instruction* before) {
    auto [it, inserted] = edge_values_.try_emplace({v, before}, nullptr);
    if (inserted) {
      b_.SetInsertPoint(before);
      it->second = canonicalize(v);
    }
    return it->second;
  }

  // A store of a Raw value stores it, or on a cold path the canonical NaN:
  // the common path is a compare and a predicted branch, with no copy of the
  // value into a register the two paths share (a select, made a branch,
  // costs two more moves per store: a third of a store-bound loop's time).
  void store_canonical(llvm::StoreInst* store) {
    llvm::Value* v = store->getValueOperand();
    llvm::BasicBlock* before = store->getParent();
    llvm::BasicBlock* storing = before->splitBasicBlock(store, "store");
    llvm::BasicBlock* after = storing->splitBasicBlock(std::next(store->getIterator()), "stored");
    llvm::BasicBlock* cold = llvm::BasicBlock::Create(chunk_.context(), "store_nan", &function_, after);
    before->getTerminator()->eraseFromParent();
    b_.SetInsertPoint(before);
    b_.CreateCondBr(b_.CreateFCmpUNO(v, v), cold, storing, chunk_.unlikely);
    b_.SetInsertPoint(cold);
    llvm::Value* nan = replacement(v);
    llvm::StoreInst* clone = llvm::cast<llvm::StoreInst>(store->clone());
    clone->setOperand(0, nan);
    b_.Insert(clone);
    b_.CreateBr(after);
  }

  // A NaN becomes the canonical NaN (or, not canonicalising, the same NaN
  // made quiet). The select carries the weights of a NaN being rare: code
  // generation then branches around the replacement instead of blending it
  // in on the value's dependency chain, so the common path costs a compare
  // and a predicted branch.
  llvm::Value* canonicalize(llvm::Value* v) {
    llvm::Value* nan = replacement(v);
    llvm::Value* selected = b_.CreateSelect(b_.CreateFCmpUNO(v, v), nan, v);
    if (auto* select = llvm::dyn_cast<llvm::SelectInst>(selected))
      select->setMetadata(llvm::LLVMContext::MD_prof, chunk_.unlikely);
    return selected;
  }

  // What a NaN `v` becomes, at the builder's place.
  llvm::Value* replacement(llvm::Value* v) {
    llvm::Type* type = v->getType();
    const bool is32 = type->isFloatTy();
    if (chunk_.config().nan_canonicalization)
      return is32 ? llvm::ConstantFP::get(chunk_.context(), llvm::APFloat(llvm::APFloat::IEEEsingle(),
                                                                          llvm::APInt(32, kCanonicalNanF32)))
                  : llvm::ConstantFP::get(chunk_.context(), llvm::APFloat(llvm::APFloat::IEEEdouble(),
                                                                          llvm::APInt(64, kCanonicalNanF64)));
    // The integer OR is an operation LLVM cannot fold away, unlike x * 1.0.
    llvm::Type* it = is32 ? chunk_.i32 : chunk_.i64;
    llvm::Value* quiet_bit = is32 ? b_.getInt32(0x00400000u) : b_.getInt64(0x0008000000000000ull);
    return b_.CreateBitCast(b_.CreateOr(b_.CreateBitCast(v, it), quiet_bit), type);
  }

  Chunk& chunk_;
  llvm::Function& function_;
  const NanObservations& observations_;
  llvm::IRBuilder<> b_;
  llvm::DenseMap<const llvm::Value*, NanClass> joins_;
  std::map<std::pair<llvm::Value*, llvm::Instruction*>, llvm::Value*> edge_values_;
};

}  // namespace

void NanObservations::observe(llvm::Instruction* user, unsigned operand) {
  if (user->getOperand(operand)->getType()->isFloatingPointTy()) observed.emplace_back(user, operand);
}

void canonicalize_observed(Chunk& chunk, llvm::Function& function, const NanObservations& observations) {
  Canonicalizer(chunk, function, observations).run();
}

}  // namespace kex::engine::internal::llvm_tier
