/*
 * Turns value types, function types and extern kinds into text for messages; value_type_name also
 * supplies the prefix that the command-line tool expects on arguments.
 */
#include "platform/engine/types.h"

namespace kex::engine {

const char* value_type_name(ValueType type) {
  switch (type) {
    case ValueType::I32:
      return "i32";
    case ValueType::I64:
      return "i64";
    case ValueType::F32:
      return "f32";
    case ValueType::F64:
      return "f64";
  }
  // Reached only by a value outside the enumeration, which a cast from a byte can produce.
  return "?";
}

std::string func_type_debug(const FuncType& type) {
  // An empty list gives "()", so a function without parameters or results reads "() -> ()".
  auto list = [](const std::vector<ValueType>& types) {
    std::string out = "(";
    for (std::size_t i = 0; i < types.size(); ++i)
      out += std::string(i ? ", " : "") + value_type_name(types[i]);
    return out + ")";
  };
  return list(type.params) + " -> " + list(type.results);
}

const char* extern_kind_name(ExternKind kind) {
  switch (kind) {
    case ExternKind::Func:
      return "function";
    case ExternKind::Table:
      return "table";
    case ExternKind::Memory:
      return "memory";
    case ExternKind::Global:
      return "global";
  }
  return "?";
}

}  // namespace kex::engine
