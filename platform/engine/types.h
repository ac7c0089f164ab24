// The WebAssembly types a caller of the engine meets: value types, function
// types, limits, and the kinds of imports and exports. Plain data.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kex::engine {

// Encoded as in the binary format.
enum class ValueType : std::uint8_t { I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, F64 = 0x7C };

// "i32", "i64", "f32", "f64".
[[nodiscard]] const char* value_type_name(ValueType type);

struct FuncType {
  std::vector<ValueType> params;
  std::vector<ValueType> results;
  friend bool operator==(const FuncType&, const FuncType&) = default;
};

// "(i32, i64) -> (f32)".
[[nodiscard]] std::string func_type_debug(const FuncType& type);

// Sizes in pages (memories) or elements (tables).
struct Limits {
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
  friend bool operator==(const Limits&, const Limits&) = default;
};

struct GlobalType {
  ValueType type = ValueType::I32;
  bool is_mutable = false;
  friend bool operator==(const GlobalType&, const GlobalType&) = default;
};

enum class ExternKind : std::uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3 };

// "function", "table", "memory", "global".
[[nodiscard]] const char* extern_kind_name(ExternKind kind);

// One import as the module declares it. `func_type` is set for functions,
// `limits` for tables and memories, `global_type` for globals.
struct ImportInfo {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::Func;
  FuncType func_type;
  Limits limits;
  GlobalType global_type;
};

struct ExportInfo {
  std::string name;
  ExternKind kind = ExternKind::Func;
};

// A WebAssembly value as the raw bits of its type: i32 in the low 32 bits,
// f32 and f64 as their IEEE bit patterns. The caller knows the type.
struct RawValue {
  std::uint64_t bits = 0;

  static RawValue from_i32(std::int32_t v) { return {static_cast<std::uint32_t>(v)}; }
  static RawValue from_i64(std::int64_t v) { return {static_cast<std::uint64_t>(v)}; }
  static RawValue from_f32_bits(std::uint32_t v) { return {v}; }
  static RawValue from_f64_bits(std::uint64_t v) { return {v}; }
  static RawValue from_f32(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return {b};
  }
  static RawValue from_f64(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    return {b};
  }
  std::int32_t i32() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)); }
  std::int64_t i64() const { return static_cast<std::int64_t>(bits); }
  std::uint32_t f32_bits() const { return static_cast<std::uint32_t>(bits); }
  std::uint64_t f64_bits() const { return bits; }
};

}  // namespace kex::engine
