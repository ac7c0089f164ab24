// One WebAssembly instruction of the MVP instruction set: its kind and its
// immediates. Kinds are numbered 0 to 171 in opcode order (wasm/instructions.def
// holds the rows). Every instruction is a small fixed-size value; only
// br_table owns a separate allocation, its `BranchTable`, freed with it.
//
// Float constants are kept as their bit patterns, never as floating-point
// values, so every pattern (signalling NaNs included) survives a round trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace corvex_wasm {

enum class ValueType : std::uint8_t { I32, I64, F32, F64 };

enum class InstructionKind : std::uint8_t {
#define KEX_WASM_INSTRUCTION(name, opcode, text, immediate, effect, pops, pushes) name,
#include "wasm/instructions.def"
#undef KEX_WASM_INSTRUCTION
};

inline constexpr std::size_t kInstructionKindCount = 172;

// The immediates an instruction kind carries.
enum class InstructionImmediate : std::uint8_t {
  None,
  BlockType,       // block, loop, if
  Depth,           // br, br_if: a label depth
  BranchTable,     // br_table
  Function,        // call: a function index
  CallIndirect,    // a type index and a reserved byte
  Local,           // a local index
  Global,          // a global index
  MemArg,          // loads and stores
  MemoryReserved,  // memory.size, memory.grow: a reserved byte
  I32,
  I64,
  F32,
  F64,
};

// How the stack-height analysis treats a kind: Plain kinds pop `pops` operands
// then push `pushes`; Control kinds have an effect of their own.
enum class InstructionEffect : std::uint8_t { Plain, Control };

struct InstructionInfo {
  std::uint8_t opcode;
  std::string_view text;
  InstructionImmediate immediate;
  InstructionEffect effect;
  std::uint8_t pops;
  std::uint8_t pushes;
};

// The row of a kind.
const InstructionInfo& instruction_info(InstructionKind kind);

// The kind with this opcode, or nothing for a byte outside the MVP set.
std::optional<InstructionKind> kind_from_opcode(std::uint8_t opcode);

// `Empty` (no result) or `Value` with one value type.
struct BlockType {
  std::optional<ValueType> value;

  static BlockType empty() { return BlockType{}; }
  static BlockType of(ValueType type) { return BlockType{type}; }
  bool is_empty() const { return !value.has_value(); }
  bool operator==(const BlockType&) const = default;
};

struct MemArg {
  std::uint32_t flags = 0;  // the alignment exponent as written
  std::uint32_t offset = 0;
  bool operator==(const MemArg&) const = default;
};

struct BranchTable {
  std::vector<std::uint32_t> targets;
  std::uint32_t default_depth = 0;
  bool operator==(const BranchTable&) const = default;
};

class Instruction {
 public:
  // An instruction without immediates. Panics for a kind that has some.
  static Instruction simple(InstructionKind kind);
  static Instruction block(InstructionKind kind, BlockType type);
  // br, br_if, call, local.*, global.*: the kind's one u32 immediate.
  static Instruction with_index(InstructionKind kind, std::uint32_t index);
  // Panics for more targets than a u32 counts, so that every table can be written.
  static Instruction br_table(BranchTable table);
  static Instruction call_indirect(std::uint32_t type_index, std::uint8_t reserved);
  static Instruction memory(InstructionKind kind, MemArg arg);
  static Instruction memory_reserved(InstructionKind kind, std::uint8_t reserved);
  static Instruction i32_const(std::int32_t value);
  static Instruction i64_const(std::int64_t value);
  static Instruction f32_const(std::uint32_t bits);
  static Instruction f64_const(std::uint64_t bits);

  // Shorthands the stack limiter builds its guards from.
  static Instruction call(std::uint32_t function) { return with_index(InstructionKind::Call, function); }
  static Instruction global_get(std::uint32_t global) {
    return with_index(InstructionKind::GlobalGet, global);
  }
  static Instruction global_set(std::uint32_t global) {
    return with_index(InstructionKind::GlobalSet, global);
  }
  static Instruction local_get(std::uint32_t local) { return with_index(InstructionKind::LocalGet, local); }

  // Instructions sit in long lists: the special members are inline so that
  // growing a list costs a copy of 16 bytes per instruction.
  Instruction(const Instruction& other) : kind_(other.kind_), byte_(other.byte_), bits_(other.bits_) {
    if (other.owns_table()) table_ = new BranchTable(*other.table_);
  }
  Instruction(Instruction&& other) noexcept : kind_(other.kind_), byte_(other.byte_), bits_(other.bits_) {
    other.release_table();
  }
  Instruction& operator=(const Instruction& other) {
    if (this != &other) *this = Instruction(other);
    return *this;
  }
  Instruction& operator=(Instruction&& other) noexcept {
    if (this == &other) return *this;
    if (owns_table()) delete table_;
    kind_ = other.kind_;
    byte_ = other.byte_;
    bits_ = other.bits_;
    other.release_table();
    return *this;
  }
  ~Instruction() {
    if (owns_table()) delete table_;
  }

  InstructionKind kind() const { return kind_; }
  const InstructionInfo& info() const { return instruction_info(kind_); }

  // Accessors of the immediates; each is meant for the kinds that carry it.
  BlockType block_type() const;
  std::uint32_t index() const { return low(); }  // depth, function, local, global, type index
  const BranchTable& branch_table() const { return *table_; }
  MemArg mem_arg() const { return MemArg{low(), high()}; }
  std::uint8_t reserved() const { return byte_; }
  std::int32_t i32_value() const { return static_cast<std::int32_t>(low()); }
  std::int64_t i64_value() const { return static_cast<std::int64_t>(bits_); }
  std::uint32_t f32_bits() const { return low(); }
  std::uint64_t f64_bits() const { return bits_; }

  // Replaces the u32 immediate of a with_index kind (the limiter points
  // references at thunks this way).
  void set_index(std::uint32_t index) { bits_ = index; }

  bool operator==(const Instruction& other) const;

 private:
  explicit Instruction(InstructionKind kind) : kind_(kind), byte_(0), bits_(0) {}
  bool owns_table() const { return kind_ == InstructionKind::BrTable; }
  // A moved-from br_table becomes a nop, so that its destructor frees nothing.
  void release_table() {
    if (!owns_table()) return;
    kind_ = InstructionKind::Nop;
    bits_ = 0;
  }
  std::uint32_t low() const { return static_cast<std::uint32_t>(bits_); }
  std::uint32_t high() const { return static_cast<std::uint32_t>(bits_ >> 32); }

  InstructionKind kind_;
  std::uint8_t byte_;  // block type code (0 empty, 1 + ValueType) or reserved byte
  union {
    std::uint64_t bits_;  // one u32 in the low half, MemArg as flags | offset << 32, or 64 bits
    BranchTable* table_;  // br_table only
  };
};

static_assert(sizeof(Instruction) == 16, "instructions stay small and fixed in size");

}  // namespace corvex_wasm
