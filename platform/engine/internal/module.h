// The decoded form of a module, shared by the validator, the code generator
// and the artifact writer. Function bodies and data segments stay as byte
// ranges of the bytes it was decoded from, which it refers to and does not
// copy: whoever decodes keeps them alive as long as the module. The
// instruction reader walks the bodies where they are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/engine/types.h"

namespace kex::engine::internal {

// A constant expression of the MVP: one constant or one global.get.
struct ConstExpr {
  enum class Kind : std::uint8_t { I32, I64, F32, F64, GlobalGet } kind = Kind::I32;
  std::uint64_t bits = 0;  // constant bits, or the global index
};

struct Global {
  GlobalType type;
  ConstExpr init;
};

struct Export {
  std::string name;
  ExternKind kind = ExternKind::Func;
  std::uint32_t index = 0;
};

struct ElementSegment {
  std::uint32_t table = 0;
  ConstExpr offset;
  std::vector<std::uint32_t> functions;
};

struct DataSegment {
  std::uint32_t memory = 0;
  ConstExpr offset;
  std::uint32_t begin = 0;  // byte range in Module::bytes
  std::uint32_t size = 0;
};

struct FunctionBody {
  std::uint32_t begin = 0;  // of the locals declarations, in Module::bytes
  std::uint32_t end = 0;    // one past the final `end`
};

struct Module {
  std::span<const std::uint8_t> bytes;
  std::vector<FuncType> types;
  std::vector<ImportInfo> imports;
  std::vector<std::uint32_t> import_type_index;  // per import; functions only
  // Index spaces: imported items come first.
  std::vector<std::uint32_t> func_types;  // type index of every function
  std::vector<Limits> tables;
  std::vector<Limits> memories;
  std::vector<Global> globals;
  std::uint32_t imported_funcs = 0, imported_tables = 0, imported_memories = 0, imported_globals = 0;
  std::vector<Export> exports;
  std::optional<std::uint32_t> start;
  std::vector<ElementSegment> elements;
  std::vector<DataSegment> data;
  std::optional<std::uint32_t> data_count;
  std::vector<FunctionBody> bodies;  // of the defined functions

  std::span<const std::uint8_t> body_bytes(const FunctionBody& body) const {
    return bytes.subspan(body.begin, body.end - body.begin);
  }
};

}  // namespace kex::engine::internal
