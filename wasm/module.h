// The in-memory form of a WebAssembly module (version 1, the MVP feature set,
// plus the data count section), as the module reader produces it and the
// writer, the editing operations and the stack limiter consume it.
//
// Sections are one ordered list in file order; every entry is a plain value:
// indices are numbers and never resolved, nothing is type-checked, custom
// sections are opaque bytes. A Module is a tree of owned values: it can be
// moved, deep-copied and dropped as a whole, and refers to no input bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wasm/instruction.h"

namespace corvex_wasm {

struct Limits {
  std::uint32_t initial = 0;
  std::optional<std::uint32_t> maximum;
  bool operator==(const Limits&) const = default;
};

// The element type is always funcref and is not stored.
struct TableType {
  Limits limits;
  bool operator==(const TableType&) const = default;
};

struct MemoryType {
  Limits limits;
  bool operator==(const MemoryType&) const = default;
};

struct GlobalType {
  ValueType value_type = ValueType::I32;
  bool is_mutable = false;
  bool operator==(const GlobalType&) const = default;
};

inline constexpr std::uint8_t kFunctionForm = 0x60;

struct FunctionType {
  std::uint8_t form = kFunctionForm;
  std::vector<ValueType> params;
  std::vector<ValueType> results;
  bool operator==(const FunctionType&) const = default;
};

// The four kinds of imports and exports, in wire order (bytes 0 to 3).
enum class ExternalKind : std::uint8_t { Function, Table, Memory, Global };

struct FunctionImport {
  std::uint32_t type_index = 0;
  bool operator==(const FunctionImport&) const = default;
};

// Alternatives in ExternalKind order.
using ImportDescriptor = std::variant<FunctionImport, TableType, MemoryType, GlobalType>;

ExternalKind import_kind(const ImportDescriptor& descriptor);

struct Import {
  std::string module;
  std::string name;
  ImportDescriptor descriptor;
  bool operator==(const Import&) const = default;
};

struct ExportDescriptor {
  ExternalKind kind = ExternalKind::Function;
  std::uint32_t index = 0;
  bool operator==(const ExportDescriptor&) const = default;
};

struct Export {
  std::string name;
  ExportDescriptor descriptor;
  bool operator==(const Export&) const = default;
};

// Instructions up to and including the first end. Any instruction may stand
// in it; nothing restricts it to constant instructions.
struct InitExpression {
  std::vector<Instruction> code;
  bool operator==(const InitExpression&) const = default;
};

struct Global {
  GlobalType type;
  InitExpression init;
  bool operator==(const Global&) const = default;
};

struct ElementSegment {
  std::uint32_t table_index = 0;
  std::optional<InitExpression> offset;  // present in every segment read
  std::vector<std::uint32_t> members;
  bool operator==(const ElementSegment&) const = default;
};

struct DataSegment {
  std::uint32_t memory_index = 0;
  std::optional<InitExpression> offset;  // present in every segment read
  std::vector<std::uint8_t> bytes;
  bool operator==(const DataSegment&) const = default;
};

// A run of locals as written: runs are neither merged nor split.
struct LocalGroup {
  std::uint32_t count = 0;
  ValueType value_type = ValueType::I32;
  bool operator==(const LocalGroup&) const = default;
};

struct FunctionBody {
  std::vector<LocalGroup> locals;
  // From the first instruction after the locals up to and including the end
  // that closes the function.
  std::vector<Instruction> code;
  bool operator==(const FunctionBody&) const = default;
};

struct CustomSection {
  std::string name;
  std::vector<std::uint8_t> payload;  // the bytes after the name, unchanged
  bool operator==(const CustomSection&) const = default;
};
struct TypeSection {
  std::vector<FunctionType> entries;
  bool operator==(const TypeSection&) const = default;
};
struct ImportSection {
  std::vector<Import> entries;
  bool operator==(const ImportSection&) const = default;
};
struct FunctionSection {
  std::vector<std::uint32_t> entries;  // the type index of each defined function
  bool operator==(const FunctionSection&) const = default;
};
struct TableSection {
  std::vector<TableType> entries;
  bool operator==(const TableSection&) const = default;
};
struct MemorySection {
  std::vector<MemoryType> entries;
  bool operator==(const MemorySection&) const = default;
};
struct GlobalSection {
  std::vector<Global> entries;
  bool operator==(const GlobalSection&) const = default;
};
struct ExportSection {
  std::vector<Export> entries;
  bool operator==(const ExportSection&) const = default;
};
struct StartSection {
  std::uint32_t function_index = 0;
  bool operator==(const StartSection&) const = default;
};
struct ElementSection {
  std::vector<ElementSegment> entries;
  bool operator==(const ElementSection&) const = default;
};
struct DataCountSection {
  std::uint32_t count = 0;
  bool operator==(const DataCountSection&) const = default;
};
struct CodeSection {
  std::vector<FunctionBody> entries;
  bool operator==(const CodeSection&) const = default;
};
struct DataSection {
  std::vector<DataSegment> entries;
  bool operator==(const DataSection&) const = default;
};

// The alternatives stand in canonical order, so an alternative's index is
// its kind's `section_order` (0 for custom sections, which may stand anywhere).
using Section = std::variant<CustomSection, TypeSection, ImportSection, FunctionSection, TableSection,
                             MemorySection, GlobalSection, ExportSection, StartSection, ElementSection,
                             DataCountSection, CodeSection, DataSection>;

inline constexpr std::uint32_t kWasmMagic = 0x6D736100;  // 00 61 73 6D read little-endian
inline constexpr std::uint32_t kWasmVersion = 1;

struct Module {
  std::vector<Section> sections;
  std::uint32_t magic = kWasmMagic;
  std::uint32_t version = kWasmVersion;
  bool operator==(const Module&) const = default;
};

// The kind's place in the canonical order: 0 for custom sections, then 1 to 12
// (data count 10, code 11, data 12).
inline std::uint32_t section_order(const Section& section) {
  return static_cast<std::uint32_t>(section.index());
}

// The section id of the binary format.
std::uint8_t section_wire_id(const Section& section);

}  // namespace corvex_wasm
