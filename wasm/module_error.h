// The errors of the module reader and writer, with their display and debug
// forms. These texts reach the node (a refused module is reported with the
// debug form), so they are fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace corvex_wasm {

// The error kinds of the byte reader.
enum class StreamError : std::uint8_t {
  UnexpectedEof,  // a read needs more bytes than remain
  InvalidData,    // a section or function body was not consumed to its declared end
};

std::string_view stream_error_name(StreamError error);

namespace module_error {

// Each variant states its name and its display text; a payload, when there is
// one, is printed after `kText` and followed by `kSuffix`.
#define KEX_WASM_UNIT_ERROR(Name, text)              \
  struct Name {                                      \
    static constexpr std::string_view kName = #Name; \
    static constexpr std::string_view kText = text;  \
    bool operator==(const Name&) const = default;    \
  };
#define KEX_WASM_VALUE_ERROR(Name, Type, text, suffix)  \
  struct Name {                                         \
    static constexpr std::string_view kName = #Name;    \
    static constexpr std::string_view kText = text;     \
    static constexpr std::string_view kSuffix = suffix; \
    Type value;                                         \
    bool operator==(const Name&) const = default;       \
  };

KEX_WASM_UNIT_ERROR(UnexpectedEof, "Unexpected end of input")
KEX_WASM_UNIT_ERROR(InvalidMagic, "Invalid magic number at start of file")
KEX_WASM_VALUE_ERROR(UnsupportedVersion, std::uint32_t, "Unsupported wasm version ", "")
KEX_WASM_VALUE_ERROR(Other, std::string_view, "", "")  // a static text
KEX_WASM_VALUE_ERROR(HeapOther, std::string, "", "")   // an owned text
KEX_WASM_VALUE_ERROR(UnknownValueType, std::int8_t, "Invalid or unknown value type ", "")
KEX_WASM_VALUE_ERROR(UnknownBlockType, std::int32_t, "Invalid or unknown block type ", "")
KEX_WASM_VALUE_ERROR(UnknownTableElementType, std::int8_t, "Unknown table element type ", "")
KEX_WASM_UNIT_ERROR(NonUtf8String, "Non-UTF-8 string")
KEX_WASM_VALUE_ERROR(UnknownExternalKind, std::uint8_t, "Unknown external kind ", "")
KEX_WASM_VALUE_ERROR(UnknownInternalKind, std::uint8_t, "Unknown internal kind ", "")
KEX_WASM_VALUE_ERROR(UnknownOpcode, std::uint8_t, "Unknown opcode ", "")
KEX_WASM_VALUE_ERROR(InvalidVarUint1, std::uint8_t, "Not an unsigned 1-bit integer: ", "")
KEX_WASM_UNIT_ERROR(InvalidVarInt32, "Not a signed 32-bit integer")
KEX_WASM_UNIT_ERROR(InvalidVarInt64, "Not a signed 64-bit integer")
KEX_WASM_UNIT_ERROR(InvalidVarUint32, "Not an unsigned 32-bit integer")
KEX_WASM_VALUE_ERROR(InvalidSectionId, std::uint8_t, "Invalid section id: ", "")
KEX_WASM_UNIT_ERROR(SectionsOutOfOrder, "Sections out of order")
KEX_WASM_VALUE_ERROR(DuplicatedSections, std::uint8_t, "Duplicated sections (", ")")
KEX_WASM_VALUE_ERROR(InvalidMemoryReference, std::uint8_t, "Invalid memory reference (", ")")
KEX_WASM_VALUE_ERROR(InvalidTableReference, std::uint8_t, "Invalid table reference (", ")")
KEX_WASM_VALUE_ERROR(InvalidLimitsFlags, std::uint8_t, "Invalid limits flags (", ")")
KEX_WASM_VALUE_ERROR(UnknownFunctionForm, std::uint8_t, "Unknown function form (", ")")
KEX_WASM_VALUE_ERROR(InvalidVarInt7, std::uint8_t, "Not a signed 7-bit integer: ", "")
KEX_WASM_UNIT_ERROR(InconsistentCode, "Number of function body entries and signatures does not match")
KEX_WASM_UNIT_ERROR(TooManyLocals, "Too many locals")

#undef KEX_WASM_UNIT_ERROR
#undef KEX_WASM_VALUE_ERROR

}  // namespace module_error

// The variants in declaration order.
using ModuleErrorKind = std::variant<
    module_error::UnexpectedEof, module_error::InvalidMagic, module_error::UnsupportedVersion,
    module_error::Other, module_error::HeapOther, module_error::UnknownValueType,
    module_error::UnknownBlockType, module_error::UnknownTableElementType, module_error::NonUtf8String,
    module_error::UnknownExternalKind, module_error::UnknownInternalKind, module_error::UnknownOpcode,
    module_error::InvalidVarUint1, module_error::InvalidVarInt32, module_error::InvalidVarInt64,
    module_error::InvalidVarUint32, module_error::InvalidSectionId, module_error::SectionsOutOfOrder,
    module_error::DuplicatedSections, module_error::InvalidMemoryReference,
    module_error::InvalidTableReference, module_error::InvalidLimitsFlags, module_error::UnknownFunctionForm,
    module_error::InvalidVarInt7, module_error::InconsistentCode, module_error::TooManyLocals>;

struct ModuleError {
  ModuleErrorKind kind;

  // "Unsupported wasm version 2", "Duplicated sections (5)", or the text of
  // Other and HeapOther alone.
  std::string display() const;
  // `UnsupportedVersion(2)`, `HeapOther("I/O Error: UnexpectedEof")`,
  // `InvalidMagic`.
  std::string debug() const;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind);
  }
  bool operator==(const ModuleError&) const = default;
};

// HeapOther with "I/O Error: " and the kind's debug form.
ModuleError stream_error_to_module_error(StreamError error);

}  // namespace corvex_wasm
