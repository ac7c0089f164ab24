/*
 * Checks a WebAssembly module against the type rules, so that read_module returns only modules
 * that both decode and validate. Declarations are checked first; then each defined function gets
 * its own BodyValidator, which steps through the instructions while tracking operand types instead
 * of values. That order matters, because the body pass indexes the type and function tables of its
 * own function without checking them again. Within a body, one operand stack is shared by nested
 * control frames, each frame owning the part above its recorded height. The first error stops
 * everything and is returned to the caller.
 */
#include "platform/engine/internal/validator.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/engine/internal/decoder.h"
#include "platform/engine/internal/instruction_reader.h"
#include "platform/engine/internal/limits.h"

namespace kex::engine::internal {
namespace {

using L = ImplementationLimits;

// Operand types on the validation stack; Unknown is the bottom type of
// unreachable code.
enum class StackType : std::uint8_t { Unknown = 0, I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, F64 = 0x7C };

// Both casts rely on ValueType and OperandType using the same numeric values as StackType. A value
// type added to one of them needs the same number in the others, or comparisons in pop would fail
// to match.
StackType of(ValueType t) { return static_cast<StackType>(t); }
StackType of(OperandType t) { return static_cast<StackType>(t); }

const char* type_name(StackType t) {
  switch (t) {
    case StackType::I32:
      return "i32";
    case StackType::I64:
      return "i64";
    case StackType::F32:
      return "f32";
    case StackType::F64:
      return "f64";
    default:
      return "unknown";
  }
}

// One open block, loop, if, or the function body itself. The innermost frame is at the back of
// frames_.
struct ControlFrame {
  Opcode op;
  BlockSignature signature;
  // Operand stack size below the block's own parameters. Pops inside the block stop here, so a
  // block cannot consume operands of the block around it.
  std::size_t height;
  // Set once the rest of the block cannot be reached. A nested block opened in dead code starts
  // with false again and is checked strictly, from its declared parameter types.
  bool unreachable = false;
  bool saw_else = false;
};

// Validates one function body. Locals, operands and frames accumulate in the object, so run is
// meant for a single call on a fresh instance.
class BodyValidator {
 public:
  BodyValidator(const Module& m, const Features& f, std::uint32_t func_index)
      : m_(m), features_(f), func_index_(func_index) {}

  Result<void, Error> run() {
    // Function indexes count imports first, but bodies exist only for defined functions. With 2
    // imports, function 5 has body 3.
    const FunctionBody& body = m_.bodies[func_index_ - m_.imported_funcs];
    const FuncType& type = m_.types[m_.func_types[func_index_]];
    InstructionReader reader(m_.body_bytes(body), body.begin, features_);
    // Parameters are the first locals, so they must go in before the declared ones for local
    // indexes to line up.
    for (ValueType p : type.params) locals_.push_back(p);
    auto decls = KEX_TRY(reader.read_locals());
    if (locals_.size() + 0ull > L::locals) return Err(reader.fail("too many locals"));
    for (const LocalDecl& d : decls) {
      // Tested before the insert, so a tiny body declaring billions of locals is rejected without
      // allocating them. The sum is 64 bits wide: 10 locals plus a count of 4294967295 gives
      // 4294967305 instead of wrapping to 9.
      if (locals_.size() + std::uint64_t{d.count} > L::locals) return Err(reader.fail("too many locals"));
      locals_.insert(locals_.end(), d.count, d.type);
    }
    return_types_ = type.results;
    // The body acts as a block without parameters whose results are the function's. Its final end
    // is then checked like any other, and a branch to the outermost label carries the return
    // values.
    frames_.push_back(ControlFrame{Opcode::Block, BlockSignature{{}, type.results}, 0});
    // The end that closes the function's own frame empties frames_ and stops the loop. Running out
    // of bytes earlier means an end is missing; bytes left over afterwards are an error too.
    while (!frames_.empty()) {
      if (reader.at_end()) return Err(reader.fail("unexpected end of function body: END opcode expected"));
      // Taken before the instruction is read, so the message points at its first byte and not past
      // its immediates.
      const std::size_t at = reader.offset();
      auto in = KEX_TRY(reader.next());
      auto step = instruction(in, reader);
      if (!step) return Err(Error::text(step.error().message + " at offset " + std::to_string(at)));
    }
    if (!reader.at_end()) return Err(reader.fail("section size mismatch: operators after the final end"));
    return {};
  }

 private:
  Error fail(std::string text) const { return Error::text(std::move(text)); }

  Result<void, Error> push(StackType t) {
    if (stack_.size() >= L::operand_stack) return Err(fail("operand stack exceeds the implementation limit"));
    stack_.push_back(t);
    return {};
  }

  // Takes the top operand whatever its type. At the frame's height there is nothing left to take:
  // in reachable code that is an underflow, in unreachable code it yields Unknown without
  // shrinking the stack, as often as asked. Comparing with == is enough because the size never
  // drops below the height.
  Result<StackType, Error> pop() {
    ControlFrame& f = frames_.back();
    if (stack_.size() == f.height) {
      if (f.unreachable) return StackType::Unknown;
      return Err(fail("type mismatch: operand stack underflow"));
    }
    StackType t = stack_.back();
    stack_.pop_back();
    return t;
  }

  // Unknown matches every type, and the result is the more precise of the two. A caller that
  // pushes the result back therefore turns an unknown operand into a known one.
  Result<StackType, Error> pop(StackType expected) {
    StackType actual = KEX_TRY(pop());
    if (actual == StackType::Unknown) return expected;
    if (expected == StackType::Unknown) return actual;
    if (actual != expected)
      return Err(fail(std::string("type mismatch: expected ") + type_name(expected) + ", found " +
                      type_name(actual)));
    return actual;
  }

  Result<void, Error> pop_types(std::span<const ValueType> types) {
    // The last type in the list is on top of the stack, so the list is walked backwards.
    // push_types goes forwards and restores the same order.
    for (std::size_t k = types.size(); k > 0; --k) KEX_TRY(pop(of(types[k - 1])));
    return {};
  }

  Result<void, Error> push_types(std::span<const ValueType> types) {
    for (ValueType t : types) KEX_TRY(push(of(t)));
    return {};
  }

  // Checks that the top of the stack holds `types` and leaves it as it was
  // (unknown operands of unreachable code take the expected types).
  Result<void, Error> peek_types(std::span<const ValueType> types) {
    KEX_TRY(pop_types(types));
    return push_types(types);
  }

  // Like peek_types, but unknown operands stay unknown, so that labels of
  // different types can all take the operands of unreachable code.
  Result<void, Error> peek_operands(std::span<const ValueType> types) {
    std::vector<StackType> popped;
    for (std::size_t k = types.size(); k > 0; --k) {
      // The untyped pop is deliberate: pop(expected) would return the expected type for an unknown
      // operand and pin it for the labels checked next.
      StackType operand = KEX_TRY(pop());
      if (operand != StackType::Unknown && operand != of(types[k - 1]))
        return Err(
            fail(std::string("type mismatch: br_table target expects ") + type_name(of(types[k - 1]))));
      popped.push_back(operand);
    }
    // The operands were collected top first, so they go back from the end. For a stack of i32, i64
    // the vector holds i64, i32, and i32 is pushed first again.
    for (std::size_t k = popped.size(); k > 0; --k) KEX_TRY(push(popped[k - 1]));
    return {};
  }

  Result<BlockSignature, Error> signature_of(const BlockType& type) {
    // The index has to be in range before block_signature looks it up in the type list.
    if (type.kind == BlockType::Kind::Index && type.index >= m_.types.size())
      return Err(fail("unknown type " + std::to_string(type.index)));
    return block_signature(m_.types, type);
  }

  // Opens a block. Its parameters are popped from the enclosing frame, the height is taken, and
  // they are pushed again as the new frame's operands. With 3 operands and one parameter, the
  // height is 2 and the stack is back at 3.
  Result<void, Error> push_frame(Opcode op, const BlockType& type) {
    if (frames_.size() >= L::nesting_depth)
      return Err(fail("nesting depth exceeds the implementation limit"));
    const BlockSignature signature = KEX_TRY(signature_of(type));
    KEX_TRY(pop_types(signature.params));
    frames_.push_back(ControlFrame{op, signature, stack_.size()});
    return push_types(signature.params);
  }

  // Checks that the frame leaves exactly its results, and removes them. With height 2, one result
  // and 4 operands, 3 remain after the pop and the block is rejected. In unreachable code missing
  // results are supplied as Unknown, but surplus operands are still an error.
  Result<void, Error> end_frame_types() {
    ControlFrame& f = frames_.back();
    KEX_TRY(pop_types(f.signature.results));
    if (stack_.size() != f.height)
      return Err(fail("type mismatch: values remaining on the stack at the end of a block"));
    return {};
  }

  // Drops the operands of the current frame and makes further pops succeed with Unknown. The state
  // lasts until the frame ends or its else begins.
  void set_unreachable() {
    ControlFrame& f = frames_.back();
    stack_.resize(f.height);
    f.unreachable = true;
  }

  // The types a branch to the label carries: a loop's parameters, any other
  // block's results.
  Result<std::span<const ValueType>, Error> label_types(std::uint32_t depth) {
    if (depth >= frames_.size()) return Err(fail("unknown label " + std::to_string(depth)));
    // Depth 0 is the innermost frame. With 3 frames open, depth 2 selects index 0, the function's
    // own block, so branching there amounts to a return.
    const ControlFrame& f = frames_[frames_.size() - 1 - depth];
    // A branch to a loop goes back to its start and so must supply what the loop takes in; a
    // branch to another block leaves at its end.
    if (f.op == Opcode::Loop) return f.signature.params;
    return f.signature.results;
  }

  Result<void, Error> memory_access(const Instruction& in, const OpcodeInfo& info) {
    if (m_.memories.empty()) return Err(fail("unknown memory 0"));
    // The alignment is an exponent. A 4-byte access allows up to 2, since 1 << 2 is 4, while 3
    // would mean 8 and is refused. The test against 32 comes first to keep the shift in range. A
    // width of 0 means the instruction has no alignment to check.
    if (info.width != 0 && (in.align >= 32 || (1ull << in.align) > info.width))
      return Err(fail("alignment must not be larger than natural"));
    return {};
  }

  // Checks one instruction. Those with a fixed signature take their types from the opcode table,
  // after any index or memory checks; those whose types depend on the module, the locals or the
  // open blocks go to special.
  Result<void, Error> instruction(const Instruction& in, const InstructionReader& reader) {
    const OpcodeInfo& info = opcode_info(in.op);
    switch (info.category) {
      case Category::Bulk:
        KEX_TRY(bulk_indices(in));
        return typed_by_columns(info);
      case Category::Load:
      case Category::Store:
      case Category::Memory:
        KEX_TRY(memory_access(in, info));
        return typed_by_columns(info);
      case Category::Const:
      case Category::Numeric:
        return typed_by_columns(info);
      default:
        return special(in, reader);
    }
  }

  Result<void, Error> typed_by_columns(const OpcodeInfo& info) {
    // Operands are listed from the bottom of the stack up, so the last column is popped first.
    // Columns marked _ are unused and must be skipped, since they do not stand for a type.
    for (int k = 2; k >= 0; --k)
      if (info.operands[k] != OperandType::_) KEX_TRY(pop(of(info.operands[k])));
    if (info.result != OperandType::_) KEX_TRY(push(of(info.result)));
    return {};
  }

  // Checks only the segment, table and memory indexes; the operand types follow in
  // typed_by_columns.
  Result<void, Error> bulk_indices(const Instruction& in) {
    switch (in.op) {
      case Opcode::MemoryInit:
      case Opcode::DataDrop:
        // In the binary format the data section follows the code, so the index is compared with
        // the count declared ahead of the code rather than with the segments themselves.
        if (!m_.data_count) return Err(fail("data count section required"));
        if (in.op == Opcode::MemoryInit && m_.memories.empty()) return Err(fail("unknown memory 0"));
        if (in.index >= *m_.data_count) return Err(fail("unknown data segment " + std::to_string(in.index)));
        return {};
      case Opcode::MemoryCopy:
      case Opcode::MemoryFill:
        if (m_.memories.empty()) return Err(fail("unknown memory 0"));
        return {};
      case Opcode::TableInit:
        // For table.init, index2 is the table and index the segment. The fall through then checks
        // the segment just as for elem.drop.
        if (in.index2 >= m_.tables.size()) return Err(fail("unknown table " + std::to_string(in.index2)));
        [[fallthrough]];
      case Opcode::ElemDrop:
        if (in.index >= m_.elements.size())
          return Err(fail("unknown elem segment " + std::to_string(in.index)));
        return {};
      case Opcode::TableCopy:
        // If either index is out of range the larger one is, so the message names that one. With
        // one table and indexes 0 and 3 it reports table 3.
        if (in.index >= m_.tables.size() || in.index2 >= m_.tables.size())
          return Err(fail("unknown table " + std::to_string(std::max(in.index, in.index2))));
        return {};
      default:
        return {};
    }
  }

  Result<void, Error> special(const Instruction& in, const InstructionReader& reader) {
    switch (in.op) {
      case Opcode::Unreachable:
        set_unreachable();
        return {};
      case Opcode::Nop:
        return {};
      case Opcode::Block:
      case Opcode::Loop:
        return push_frame(in.op, in.block);
      case Opcode::If:
        // The condition lies above the block's parameters and must be popped before push_frame
        // takes them.
        KEX_TRY(pop(StackType::I32));
        return push_frame(in.op, in.block);
      case Opcode::Else: {
        if (frames_.back().op != Opcode::If || frames_.back().saw_else)
          return Err(fail("else without a matching if"));
        // Checks the first arm against the results and brings the stack down to the frame's
        // height. The same frame then serves the else arm, which starts with the parameters again.
        KEX_TRY(end_frame_types());
        ControlFrame& f = frames_.back();
        f.saw_else = true;
        // The else arm is entered from the condition, so it is reachable even if the first arm
        // ended in a branch.
        f.unreachable = false;
        return push_types(f.signature.params);
      }
      case Opcode::End: {
        KEX_TRY(end_frame_types());
        // Copied, because the results are still needed after pop_frame's counterpart,
        // frames_.pop_back, has destroyed the original. They are then pushed as operands of the
        // enclosing frame.
        ControlFrame f = frames_.back();
        // Without else, the parameters pass through as the results.
        if (f.op == Opcode::If && !f.saw_else &&
            !std::equal(f.signature.params.begin(), f.signature.params.end(), f.signature.results.begin(),
                        f.signature.results.end()))
          return Err(fail("type mismatch: if without else must produce its parameters"));
        frames_.pop_back();
        if (!frames_.empty()) KEX_TRY(push_types(f.signature.results));
        return {};
      }
      case Opcode::Br: {
        auto types = KEX_TRY(label_types(in.index));
        KEX_TRY(pop_types(types));
        set_unreachable();
        return {};
      }
      case Opcode::BrIf: {
        KEX_TRY(pop(StackType::I32));
        auto types = KEX_TRY(label_types(in.index));
        // When the branch is not taken the operands stay for the next instruction, so they are
        // checked without being consumed. Unknown ones take the label's types here.
        return peek_types(types);
      }
      case Opcode::BrTable: {
        KEX_TRY(pop(StackType::I32));
        // The default label is in the instruction itself and the other targets come from the
        // reader. The default sets the arity that the rest must match, and its types are popped
        // last because the checks before it put the operands back.
        auto default_types = KEX_TRY(label_types(in.index));
        // Every label takes the operands on its own terms: the same arity,
        // and types that the operands (maybe of unreachable code) match.
        for (std::uint32_t target : reader.br_table_targets()) {
          auto types = KEX_TRY(label_types(target));
          if (types.size() != default_types.size())
            return Err(fail("type mismatch: br_table targets of different arity"));
          KEX_TRY(peek_operands(types));
        }
        KEX_TRY(pop_types(default_types));
        set_unreachable();
        return {};
      }
      case Opcode::Return:
        KEX_TRY(pop_types(return_types_));
        set_unreachable();
        return {};
      case Opcode::Call: {
        if (in.index >= m_.func_types.size())
          return Err(fail("unknown function " + std::to_string(in.index)));
        return call(m_.types[m_.func_types[in.index]]);
      }
      case Opcode::CallIndirect: {
        if (m_.tables.empty()) return Err(fail("unknown table 0"));
        if (in.index >= m_.types.size()) return Err(fail("unknown type " + std::to_string(in.index)));
        // The table index lies above the call's arguments, so it goes first.
        KEX_TRY(pop(StackType::I32));
        return call(m_.types[in.index]);
      }
      case Opcode::Drop:
        KEX_TRY(pop());
        return {};
      case Opcode::Select: {
        KEX_TRY(pop(StackType::I32));
        StackType a = KEX_TRY(pop());
        StackType b = KEX_TRY(pop());
        // The operands need only agree with each other. One unknown operand takes the type of the
        // other: Unknown and i64 give i64, and two unknowns leave Unknown on the stack.
        if (a != StackType::Unknown && b != StackType::Unknown && a != b)
          return Err(fail("type mismatch: select operands differ"));
        return push(a == StackType::Unknown ? b : a);
      }
      case Opcode::LocalGet:
        if (in.index >= locals_.size()) return Err(fail("unknown local " + std::to_string(in.index)));
        return push(of(locals_[in.index]));
      case Opcode::LocalSet:
        if (in.index >= locals_.size()) return Err(fail("unknown local " + std::to_string(in.index)));
        KEX_TRY(pop(of(locals_[in.index])));
        return {};
      case Opcode::LocalTee:
        if (in.index >= locals_.size()) return Err(fail("unknown local " + std::to_string(in.index)));
        KEX_TRY(pop(of(locals_[in.index])));
        // Pushes the local's declared type, so an unknown operand becomes known from here on.
        return push(of(locals_[in.index]));
      case Opcode::GlobalGet:
        if (in.index >= m_.globals.size()) return Err(fail("unknown global " + std::to_string(in.index)));
        return push(of(m_.globals[in.index].type.type));
      case Opcode::GlobalSet:
        if (in.index >= m_.globals.size()) return Err(fail("unknown global " + std::to_string(in.index)));
        if (!m_.globals[in.index].type.is_mutable) return Err(fail("global is immutable"));
        KEX_TRY(pop(of(m_.globals[in.index].type.type)));
        return {};
      default:
        // An opcode whose category leads to special needs a case above; without one, every module
        // using it is rejected.
        return Err(fail("unhandled instruction"));
    }
  }

  // Shared by direct and indirect calls. The callee gets no frame, as its effect on the caller is
  // just arguments out and results in.
  Result<void, Error> call(const FuncType& type) {
    for (std::size_t i = type.params.size(); i-- > 0;) KEX_TRY(pop(of(type.params[i])));
    for (ValueType r : type.results) KEX_TRY(push(of(r)));
    return {};
  }

  // Held by reference, as is the feature set, so both must outlive the validator.
  const Module& m_;
  const Features& features_;
  std::uint32_t func_index_;
  std::vector<ValueType> locals_;
  std::vector<StackType> stack_;
  std::vector<ControlFrame> frames_;
  std::span<const ValueType> return_types_;
};

// Reads the global list without a bounds check, as e.bits is the global's index for GlobalGet.
// check_const_expr tests the index before calling this.
ValueType const_expr_type(const Module& m, const ConstExpr& e) {
  switch (e.kind) {
    case ConstExpr::Kind::I32:
      return ValueType::I32;
    case ConstExpr::Kind::I64:
      return ValueType::I64;
    case ConstExpr::Kind::F32:
      return ValueType::F32;
    case ConstExpr::Kind::F64:
      return ValueType::F64;
    case ConstExpr::Kind::GlobalGet:
      return m.globals[e.bits].type.type;
  }
  return ValueType::I32;
}

Result<void, Error> check_const_expr(const Module& m, const ConstExpr& e, ValueType expected,
                                     std::string_view what) {
  if (e.kind == ConstExpr::Kind::GlobalGet) {
    // Imported globals occupy the first indexes. An index beyond them is an error either way, and
    // the inner test only picks the message: no such global, or one defined in this module.
    if (e.bits >= m.imported_globals) {
      if (e.bits >= m.globals.size())
        return Err(Error::text("unknown global " + std::to_string(e.bits) + " in " + std::string(what)));
      return Err(Error::text("unknown global " + std::to_string(e.bits) + " in " + std::string(what) +
                             ": constant expressions may only read imported globals"));
    }
    if (m.globals[e.bits].type.is_mutable)
      return Err(Error::text(std::string("constant expression required: ") + std::string(what) +
                             " reads a mutable global"));
  }
  if (const_expr_type(m, e) != expected)
    return Err(Error::text(std::string("type mismatch in ") + std::string(what)));
  return {};
}

// The bound is inclusive and applies to the minimum and to the maximum if there is one. A memory
// of minimum 2 and maximum 1 passes the bound of 65536 but fails the second test.
Result<void, Error> check_limits(const Limits& l, std::uint64_t bound, std::string_view what,
                                 std::string_view bound_text) {
  if (l.min > bound || (l.max && *l.max > bound))
    return Err(Error::text(std::string(what) + " size must be at most " + std::string(bound_text)));
  if (l.max && l.min > *l.max) return Err(Error::text("size minimum must not be greater than maximum"));
  return {};
}

// Checks everything outside the function bodies. Types of defined functions come first, because
// the start function check and the body validator look them up.
Result<void, Error> validate_header(const Module& m) {
  for (std::size_t i = m.imported_funcs; i < m.func_types.size(); ++i)
    if (m.func_types[i] >= m.types.size())
      return Err(Error::text("unknown type " + std::to_string(m.func_types[i])));
  if (m.tables.size() > 1) return Err(Error::text("multiple tables"));
  if (m.memories.size() > 1) return Err(Error::text("multiple memories"));
  for (const Limits& t : m.tables) {
    KEX_TRY(check_limits(t, 0xFFFFFFFFull, "table", "2^32-1 elements"));
    // Only the minimum has to fit the implementation limit. A larger maximum is accepted as long
    // as it stays within 2^32-1.
    if (t.min > L::table_size)
      return Err(
          Error::text("table minimum exceeds the implementation limit of " + std::to_string(L::table_size)));
  }
  for (const Limits& mem : m.memories) KEX_TRY(check_limits(mem, 65536, "memory", "65536 pages (4GiB)"));
  for (std::size_t i = m.imported_globals; i < m.globals.size(); ++i)
    KEX_TRY(check_const_expr(m, m.globals[i].init, m.globals[i].type.type, "global initializer"));
  std::set<std::string_view> names;
  for (const Export& e : m.exports) {
    // Names must be unique across all kinds, so a function and a memory cannot share one. The set
    // holds views into the module's exports, which outlive it.
    if (!names.insert(e.name).second) return Err(Error::text("duplicate export name " + e.name));
    // Starting at 0 means that a kind matching no case rejects every index.
    std::size_t bound = 0;
    switch (e.kind) {
      case ExternKind::Func:
        bound = m.func_types.size();
        break;
      case ExternKind::Table:
        bound = m.tables.size();
        break;
      case ExternKind::Memory:
        bound = m.memories.size();
        break;
      case ExternKind::Global:
        bound = m.globals.size();
        break;
    }
    if (e.index >= bound)
      return Err(Error::text(std::string("unknown ") + extern_kind_name(e.kind) + " " +
                             std::to_string(e.index) + " in export"));
  }
  if (m.start) {
    if (*m.start >= m.func_types.size())
      return Err(Error::text("unknown function " + std::to_string(*m.start) + " as start"));
    const FuncType& t = m.types[m.func_types[*m.start]];
    if (!t.params.empty() || !t.results.empty())
      return Err(Error::text("start function must have type [] -> []"));
  }
  for (const ElementSegment& seg : m.elements) {
    if (seg.table >= m.tables.size()) return Err(Error::text("unknown table " + std::to_string(seg.table)));
    KEX_TRY(check_const_expr(m, seg.offset, ValueType::I32, "element segment offset"));
    for (std::uint32_t f : seg.functions)
      if (f >= m.func_types.size())
        return Err(Error::text("unknown function " + std::to_string(f) + " in element segment"));
  }
  for (const DataSegment& seg : m.data) {
    if (seg.memory >= m.memories.size())
      return Err(Error::text("unknown memory " + std::to_string(seg.memory)));
    KEX_TRY(check_const_expr(m, seg.offset, ValueType::I32, "data segment offset"));
  }
  return {};
}

}  // namespace

// Runs the declaration checks alone; function bodies stay unchecked.
Result<void, Error> validate_declarations(const Module& module) { return validate_header(module); }

Result<void, Error> validate_module(const Module& module, const Features& features) {
  KEX_TRY(validate_header(module));
  // Counts in the function index space, where defined functions start after the imports, so the
  // number in the error message is the one calls in the module use.
  for (std::uint32_t i = module.imported_funcs; i < module.func_types.size(); ++i) {
    auto r = BodyValidator(module, features, i).run();
    if (!r) return Err(std::move(r).error().context("invalid function " + std::to_string(i)));
  }
  return {};
}

Result<Module, Error> read_module(std::span<const std::uint8_t> bytes, const Features& features) {
  Module m = KEX_TRY(decode_module(bytes, features));
  KEX_TRY(validate_module(m, features));
  return m;
}

}  // namespace kex::engine::internal
