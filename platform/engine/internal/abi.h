// The contract between generated code and the runtime: the layout of the
// context every guest function receives as its first argument, of table
// entries and import slots, and the trap codes of trap instructions. The
// code generator hard-codes these offsets; the static_asserts below keep the
// two sides in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kex::engine::internal {

struct VmContext;

// A function as generated code calls it: its code and the context it runs in.
struct TableEntry {
  void* code = nullptr;  // null: uninitialised element
  VmContext* context = nullptr;
  std::uint32_t signature = 0;  // canonical signature id (engine-wide)
  std::uint32_t padding = 0;
};
static_assert(sizeof(TableEntry) == 24);

struct VmTable {
  TableEntry* entries = nullptr;
  std::uint32_t size = 0;
};

struct VmMemory {
  std::uint8_t* base = nullptr;
  std::uint64_t size_bytes = 0;
};

// An imported function: another instance's code and context, or, with null
// code, a host function reached through HelperTable::call_host.
struct ImportSlot {
  void* code = nullptr;
  VmContext* context = nullptr;
};

struct HelperTable {
  // Returns the old size in pages, or -1 (as u32) when the memory cannot grow.
  std::uint32_t (*memory_grow)(VmContext* context, std::uint32_t delta_pages);
  // Calls host import `import_index` with its arguments in `values` and
  // writes its results there. A host error does not return: it leaves the
  // guest call by the trap path.
  void (*call_host)(VmContext* context, std::uint32_t import_index, std::uint64_t* values);
  // The bulk memory instructions; a failed bounds check leaves by the trap
  // path.
  void (*memory_copy)(VmContext* context, std::uint32_t dst, std::uint32_t src, std::uint32_t count);
  void (*memory_fill)(VmContext* context, std::uint32_t dst, std::uint32_t value, std::uint32_t count);
  void (*memory_init)(VmContext* context, std::uint32_t segment, std::uint32_t dst, std::uint32_t src,
                      std::uint32_t count);
  void (*data_drop)(VmContext* context, std::uint32_t segment);
  void (*table_init)(VmContext* context, std::uint32_t segment, std::uint32_t table, std::uint32_t dst,
                     std::uint32_t src, std::uint32_t count);
  void (*elem_drop)(VmContext* context, std::uint32_t segment);
  void (*table_copy)(VmContext* context, std::uint32_t dst_table, std::uint32_t src_table, std::uint32_t dst,
                     std::uint32_t src, std::uint32_t count);
};

struct VmContext {
  std::uint8_t* memory_base = nullptr;          // 0: fixed for the memory's life
  VmMemory* memory = nullptr;                   // 8
  const std::uintptr_t* stack_limit = nullptr;  // 16: lowest stack pointer guest code may use
  std::uint64_t** globals = nullptr;            // 24: one 8-byte cell per global
  VmTable* table = nullptr;                     // 32
  ImportSlot* imports = nullptr;                // 40
  const std::uint32_t* signatures = nullptr;    // 48: canonical id per type index
  const HelperTable* helpers = nullptr;         // 56
  void* instance = nullptr;                     // 64: the runtime's instance
};

namespace vm_offset {
inline constexpr unsigned memory_base = 0, memory = 8, stack_limit = 16, globals = 24, table = 32,
                          imports = 40, signatures = 48, helpers = 56;
}
static_assert(offsetof(VmContext, memory_base) == vm_offset::memory_base);
static_assert(offsetof(VmContext, memory) == vm_offset::memory);
static_assert(offsetof(VmContext, stack_limit) == vm_offset::stack_limit);
static_assert(offsetof(VmContext, globals) == vm_offset::globals);
static_assert(offsetof(VmContext, table) == vm_offset::table);
static_assert(offsetof(VmContext, imports) == vm_offset::imports);
static_assert(offsetof(VmContext, signatures) == vm_offset::signatures);
static_assert(offsetof(VmContext, helpers) == vm_offset::helpers);
static_assert(offsetof(VmMemory, size_bytes) == 8);
static_assert(offsetof(VmTable, size) == 8);
static_assert(offsetof(HelperTable, call_host) == 8);

// Trap codes: the immediate of the `ud1` a trap instruction compiles to, read
// back by the signal handler; the rows of traps.def.
enum class TrapCode : std::uint8_t {
#define KEX_TRAP(Code, Kind, value, text) Code = value,
#include "platform/engine/traps.def"
};

// "unreachable instruction executed", "out of bounds memory access", ...
const char* trap_code_text(TrapCode code);

// The trap code of a trap instruction's byte, if it has one.
std::optional<TrapCode> decode_trap_code(std::uint8_t byte);

// The signature of the entry trampoline generated for every type: calls
// `code` with `context` and the arguments in `values`, writes the results
// back to `values`.
using EntryTrampoline = void (*)(VmContext* context, void* code, std::uint64_t* values);

}  // namespace kex::engine::internal
