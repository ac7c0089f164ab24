// Control flow, the operand stack's own instructions and locals.
#include <map>

#include "platform/engine/compiler/llvm/function_compiler.h"

namespace kex::engine::internal::llvm_tier {
namespace {

llvm::Value* is_true(Translation& t, llvm::Value* v) { return t.b.CreateICmpNE(v, t.b.getInt32(0)); }

// The edge leaving the current block for the end of the innermost
// construct, with the values on top of the stack as its results.
void fall_through(Translation& t) {
  // The edge is recorded while its values are still on the stack and the construct is still the
  // innermost, so callers must do this before they cut the stack or pop the control.
  t.add_end_edge(t.controls.back(), t.b.GetInsertBlock());
  t.b.CreateBr(t.controls.back().end);
}

}  // namespace

// The branch terminates the block, so nothing may be appended to it. Code that follows counts as
// dead until an else or end makes the position reachable again.
void emit_unreachable(Translation& t, const Instruction&, const OpcodeInfo&) {
  t.b.CreateBr(t.trap_block(TrapCode::Unreachable));
  t.enter_dead();
}

void emit_nop(Translation&, const Instruction&, const OpcodeInfo&) {}

void emit_block(Translation& t, const Instruction& in, const OpcodeInfo&) {
  const BlockSignature sig = t.signature_of(in.block);
  // The parameters stay on the stack but belong to the block, so the height excludes them: 5
  // values with 2 parameters give a height of 3, to which emit_end cuts the stack before it pushes
  // the results.
  t.push_control(
      Control{in.op, sig, t.stack.size() - sig.params.size(), t.new_block("block_end"), nullptr, nullptr});
}

void emit_loop(Translation& t, const Instruction& in, const OpcodeInfo&) {
  const BlockSignature sig = t.signature_of(in.block);
  llvm::BasicBlock* header = t.new_block("loop");
  // Taken before the builder moves to the header, since the phis must name the block the entry
  // values come from.
  llvm::BasicBlock* from = t.b.GetInsertBlock();
  t.b.CreateBr(header);
  t.b.SetInsertPoint(header);
  Control c{in.op, sig, t.stack.size() - sig.params.size(), t.new_block("loop_end"), header, nullptr};
  // The parameters become phis of the header, fed by the entry and by
  // every branch back.
  for (std::size_t k = 0; k < sig.params.size(); ++k) {
    llvm::PHINode* phi = t.b.CreatePHI(t.chunk.value_type(sig.params[k]), 2);
    // A reference into the stack: the entry value feeds the phi, then the phi takes its place, so
    // the body sees the value of the current iteration.
    llvm::Value*& slot = t.stack[c.height + k];
    phi->addIncoming(slot, from);
    slot = phi;
    c.header_phis.push_back(phi);
  }
  t.enter_loop_locals(c, from);
  t.push_control(std::move(c));
}

void emit_if(Translation& t, const Instruction& in, const OpcodeInfo&) {
  const BlockSignature sig = t.signature_of(in.block);
  // The condition lies above the parameters and must be popped before the height is computed.
  llvm::Value* cond = is_true(t, t.pop());
  llvm::BasicBlock* then = t.new_block("then");
  llvm::BasicBlock* otherwise = t.new_block("else");
  t.b.CreateCondBr(cond, then, otherwise);
  t.b.SetInsertPoint(then);
  Control c{in.op, sig, t.stack.size() - sig.params.size(), t.new_block("if_end"), nullptr, otherwise};
  // A copy, since the then arm may consume the parameters while the else arm has to start from the
  // same values.
  c.if_params = t.top(sig.params.size());
  t.push_control(std::move(c));
}

void emit_else(Translation& t, const Instruction&, const OpcodeInfo&) {
  Control& c = t.controls.back();
  // A live then arm leaves for the end with its results, which must happen before the stack is cut
  // and the locals are restored. A dead one has no edge to add.
  if (!t.dead) fall_through(t);
  t.restore_locals(c);
  t.stack.resize(c.height);
  t.stack.insert(t.stack.end(), c.if_params.begin(), c.if_params.end());
  c.saw_else = true;
  t.b.SetInsertPoint(c.otherwise);
  t.dead = false;
}

void emit_end(Translation& t, const Instruction&, const OpcodeInfo&) {
  // Comes before the control is popped, because fall_through works on the innermost one.
  if (!t.dead) fall_through(t);
  Control c = std::move(t.controls.back());
  t.controls.pop_back();
  t.stack.resize(c.height);
  if (c.op == Opcode::If && !c.saw_else) {
    // The missing else arm passes the parameters through as the results,
    // and the locals as they were.
    llvm::IRBuilder<> eb(c.otherwise);
    eb.CreateBr(c.end);
    c.edges.push_back(Edge{c.otherwise, c.if_params, {}});
  }
  t.b.SetInsertPoint(c.end);
  // Nothing reaches the end, for example after a block whose body ends in a branch further out.
  // The end block still needs a terminator, and the code after it stays dead.
  if (c.edges.empty()) {
    t.merge_locals(c);
    t.b.CreateUnreachable();
    t.dead = true;
    return;
  }
  std::vector<llvm::Value*> values;
  for (std::size_t k = 0; k < c.signature.results.size(); ++k) {
    // One phi per result with one entry for each recorded edge. LLVM wants phis at the head of a
    // block, so they are created before any ordinary instruction.
    llvm::PHINode* phi = t.b.CreatePHI(t.chunk.value_type(c.signature.results[k]), c.edges.size());
    for (const Edge& edge : c.edges) phi->addIncoming(edge.results[k], edge.from);
    values.push_back(phi);
  }
  t.merge_locals(c);
  // The popped control was the function body itself, so its results are what the function returns.
  // Return instructions arrive here too, as branches to the outermost label.
  if (t.controls.empty()) {
    t.create_return(values);
    t.dead = true;
    return;
  }
  t.stack.insert(t.stack.end(), values.begin(), values.end());
  t.dead = false;
}

void emit_br(Translation& t, const Instruction& in, const OpcodeInfo&) {
  t.branch_to(in.index, t.b.GetInsertBlock());
  t.b.CreateBr(t.branch_target(in.index));
  t.enter_dead();
}

void emit_br_if(Translation& t, const Instruction& in, const OpcodeInfo&) {
  // With the condition gone, the values on top are those the branch carries. They are not popped,
  // as the fall-through path goes on using them.
  llvm::Value* cond = is_true(t, t.pop());
  llvm::BasicBlock* cont = t.new_block("br_if_cont");
  t.branch_to(in.index, t.b.GetInsertBlock());
  t.b.CreateCondBr(cond, t.branch_target(in.index), cont);
  t.b.SetInsertPoint(cont);
}

void emit_br_table(Translation& t, const Instruction& in, const OpcodeInfo&) {
  llvm::Value* index = t.pop();
  // One edge block per distinct label, so each target block sees every
  // predecessor once.
  std::map<std::uint32_t, llvm::BasicBlock*> edges;
  // With targets 0, 1, 0 and default 1, two edge blocks serve all four ways out. Each is filled
  // through its own builder, so the main one stays in the block that the switch will end.
  auto edge = [&](std::uint32_t depth) {
    auto it = edges.find(depth);
    if (it != edges.end()) return it->second;
    llvm::BasicBlock* block = t.new_block("br_table_edge");
    llvm::IRBuilder<> eb(block);
    eb.CreateBr(t.branch_target(depth));
    t.branch_to(depth, block);
    edges.emplace(depth, block);
    return block;
  };
  auto targets = t.reader->br_table_targets();
  // in.index is the default label, taken for every index at or past the number of targets. An
  // index of -1 matches no case and goes there as well.
  llvm::SwitchInst* sw = t.b.CreateSwitch(index, edge(in.index), targets.size());
  for (std::size_t k = 0; k < targets.size(); ++k) sw->addCase(t.b.getInt32(k), edge(targets[k]));
  t.enter_dead();
}

void emit_return(Translation& t, const Instruction& in, const OpcodeInfo& info) {
  Instruction to_outermost = in;
  // Depths count from the innermost label at 0, so with three open constructs the function body is
  // depth 2.
  to_outermost.index = static_cast<std::uint32_t>(t.controls.size() - 1);
  emit_br(t, to_outermost, info);
}

void emit_drop(Translation& t, const Instruction&, const OpcodeInfo&) { t.pop(); }

void emit_select(Translation& t, const Instruction&, const OpcodeInfo&) {
  // Popped in reverse order: condition, second value, first value. A nonzero condition picks the
  // first.
  llvm::Value* cond = is_true(t, t.pop());
  llvm::Value* second = t.pop();
  llvm::Value* first = t.pop();
  t.push(t.b.CreateSelect(cond, first, second));
}

void emit_local_get(Translation& t, const Instruction& in, const OpcodeInfo&) {
  t.push(t.get_local(in.index));
}

void emit_local_set(Translation& t, const Instruction& in, const OpcodeInfo&) {
  t.set_local(in.index, t.pop());
}

void emit_local_tee(Translation& t, const Instruction& in, const OpcodeInfo&) {
  // Reads the top without popping it, so the value is both stored and left as the result.
  t.set_local(in.index, t.stack.back());
}

}  // namespace kex::engine::internal::llvm_tier
