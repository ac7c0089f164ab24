/*
 * Turns the bytes of a WebAssembly module into a Module in one forward pass, and finds custom
 * sections and function names in such bytes. decode_module checks the header, gives each section a
 * reader bounded to its content and passes it to the matching read function, which fills the
 * shared Module. Order matters: imports enter the index spaces before the module's own
 * definitions, and the code and data readers compare their counts with ones declared earlier. The
 * checks cover encoding, limits and agreement between sections, while many indices are stored as
 * read and need validation before use.
 */
#include "platform/engine/internal/decoder.h"

#include <algorithm>
#include <string>

#include "platform/engine/internal/byte_reader.h"
#include "platform/engine/internal/limits.h"

namespace kex::engine::internal {
namespace {

using L = ImplementationLimits;

// Bounds a vector's length twice, so that callers can reserve or loop on the result. A count equal
// to the limit passes, and so does zero. The remaining bytes are those of the section's reader,
// not of the whole module.
Result<std::uint32_t, Error> read_count(ByteReader& r, std::uint32_t limit, std::string_view what) {
  const std::uint32_t n = KEX_TRY(r.u32(what));
  if (n > limit)
    return Err(r.fail(std::string(what) + " exceeds the implementation limit of " + std::to_string(limit)));
  // Every item takes at least one byte, so a count beyond the remaining
  // bytes is malformed before anything is allocated for it.
  if (n > r.remaining())
    return Err(r.fail(std::string("unexpected end: ") + std::string(what) + " beyond the section"));
  return n;
}

// The cast takes the byte itself as the enumerator's value, so ValueType has to keep the binary
// codes: 0x7F for i32, 0x7E for i64, 0x7D for f32 and 0x7C for f64.
Result<ValueType, Error> read_value_type(ByteReader& r) {
  const std::uint8_t b = KEX_TRY(r.u8("value type"));
  switch (b) {
    case 0x7F:
    case 0x7E:
    case 0x7D:
    case 0x7C:
      return static_cast<ValueType>(b);
    default:
      return Err(r.fail("malformed value type"));
  }
}

// Flag 1 means that a maximum follows the minimum; with flag 0 limits.max stays as constructed.
// The two numbers are not compared with each other here.
Result<Limits, Error> read_limits(ByteReader& r, std::string_view what) {
  const std::uint8_t flag = KEX_TRY(r.u8("limits flag"));
  if (flag > 1) return Err(r.fail(std::string("malformed limits flags of ") + std::string(what)));
  Limits limits;
  limits.min = KEX_TRY(r.u32("limits minimum"));
  if (flag == 1) limits.max = KEX_TRY(r.u32("limits maximum"));
  return limits;
}

// Accepts exactly one instruction followed by the end opcode 0x0B. Whatever the kind, the operand
// lands in expr.bits, so a reader of the expression must look at kind before interpreting it.
Result<ConstExpr, Error> read_const_expr(ByteReader& r) {
  ConstExpr expr;
  const std::uint8_t op = KEX_TRY(r.u8("constant expression"));
  switch (op) {
    case 0x41:
      expr.kind = ConstExpr::Kind::I32;
      // Going through uint32_t keeps the upper half of bits zero: -1 is stored as
      // 0x00000000FFFFFFFF, not as 64 one bits.
      expr.bits = static_cast<std::uint32_t>(KEX_TRY(r.s32("i32 constant")));
      break;
    case 0x42:
      expr.kind = ConstExpr::Kind::I64;
      expr.bits = static_cast<std::uint64_t>(KEX_TRY(r.s64("i64 constant")));
      break;
    case 0x43:
      expr.kind = ConstExpr::Kind::F32;
      // Floats are kept as their raw bit pattern, so a NaN payload or a negative zero survives
      // unchanged.
      expr.bits = KEX_TRY(r.fixed32("f32 constant"));
      break;
    case 0x44:
      expr.kind = ConstExpr::Kind::F64;
      expr.bits = KEX_TRY(r.fixed64("f64 constant"));
      break;
    case 0x23:
      expr.kind = ConstExpr::Kind::GlobalGet;
      expr.bits = KEX_TRY(r.u32("global index"));
      break;
    case 0x0B:
      return Err(r.fail("type mismatch: constant expression is empty"));
    default:
      return Err(r.fail("constant expression required"));
  }
  // A second instruction in place of the end is refused here, so a sum of two constants does not
  // decode.
  const std::uint8_t end = KEX_TRY(r.u8("constant expression end"));
  if (end != 0x0B) return Err(r.fail("constant expression required"));
  return expr;
}

Result<GlobalType, Error> read_global_type(ByteReader& r) {
  GlobalType type;
  type.type = KEX_TRY(read_value_type(r));
  const std::uint8_t m = KEX_TRY(r.u8("global mutability"));
  if (m > 1) return Err(r.fail("malformed mutability"));
  type.is_mutable = m == 1;
  return type;
}

// Serves both imported and defined tables. The limits go to the end of m.tables, where
// read_imports picks them up again with back().
Result<void, Error> read_table_type(ByteReader& r, Module& m) {
  const std::uint8_t elem = KEX_TRY(r.u8("table element type"));
  if (elem != 0x70) return Err(r.fail("malformed element type"));
  m.tables.push_back(KEX_TRY(read_limits(r, "table")));
  return {};
}

Result<void, Error> read_types(ByteReader& r, Module& m, const Features& features) {
  const std::uint32_t n = KEX_TRY(read_count(r, L::types, "types"));
  m.types.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (KEX_TRY(r.u8("function type form")) != 0x60) return Err(r.fail("malformed function type"));
    FuncType type;
    const std::uint32_t np = KEX_TRY(read_count(r, L::params, "parameters"));
    for (std::uint32_t k = 0; k < np; ++k) type.params.push_back(KEX_TRY(read_value_type(r)));
    const std::uint32_t nr = KEX_TRY(read_count(r, L::results, "results"));
    // Checked before the result types are read. Zero or one result needs no feature.
    if (nr > 1 && !features.multi_value)
      return Err(r.fail("invalid result arity: multiple results need the multi-value feature"));
    for (std::uint32_t k = 0; k < nr; ++k) type.results.push_back(KEX_TRY(read_value_type(r)));
    m.types.push_back(std::move(type));
  }
  return {};
}

// Each import is recorded in m.imports and also takes the next slot in the index space of its
// kind. Because the import section ranks before the function, table, memory and global sections,
// imported items get the lowest indices; the imported_ counters tell where the module's own begin.
Result<void, Error> read_imports(ByteReader& r, Module& m) {
  const std::uint32_t n = KEX_TRY(read_count(r, L::imports, "imports"));
  for (std::uint32_t i = 0; i < n; ++i) {
    ImportInfo import;
    import.module = KEX_TRY(r.name("import module name"));
    import.name = KEX_TRY(r.name("import field name"));
    const std::uint8_t kind = KEX_TRY(r.u8("import kind"));
    std::uint32_t type_index = 0;
    switch (kind) {
      case 0:
        import.kind = ExternKind::Func;
        type_index = KEX_TRY(r.u32("import type index"));
        // Checked right here because the signature is copied out of m.types on the next line. The
        // type section ranks earlier, so m.types is already complete; without one, every index
        // fails.
        if (type_index >= m.types.size()) return Err(r.fail("unknown type " + std::to_string(type_index)));
        import.func_type = m.types[type_index];
        m.func_types.push_back(type_index);
        ++m.imported_funcs;
        break;
      case 1:
        import.kind = ExternKind::Table;
        KEX_TRY(read_table_type(r, m));
        import.limits = m.tables.back();
        ++m.imported_tables;
        break;
      case 2:
        import.kind = ExternKind::Memory;
        m.memories.push_back(KEX_TRY(read_limits(r, "memory")));
        import.limits = m.memories.back();
        ++m.imported_memories;
        break;
      case 3:
        import.kind = ExternKind::Global;
        import.global_type = KEX_TRY(read_global_type(r));
        // An imported global has no initializer, but it still needs an entry so that later global
        // indices line up.
        m.globals.push_back(Global{import.global_type, {}});
        ++m.imported_globals;
        break;
      default:
        return Err(r.fail("malformed import kind"));
    }
    // Pushed for every kind, with 0 for anything but a function, so that import_type_index stays
    // parallel to m.imports.
    m.import_type_index.push_back(type_index);
    m.imports.push_back(std::move(import));
  }
  return {};
}

Result<void, Error> read_functions(ByteReader& r, Module& m, std::uint32_t& declared) {
  const std::uint32_t n = KEX_TRY(read_count(r, L::functions, "functions"));
  // The limit applies to imported and defined functions together, and the 64-bit sum cannot wrap.
  // With 10 imported functions, at most the limit minus 10 may be declared.
  if (std::uint64_t{n} + m.func_types.size() > L::functions)
    return Err(r.fail("functions exceed the implementation limit of " + std::to_string(L::functions)));
  // These type indices are stored as read, unlike those of function imports, since nothing here
  // looks the types up.
  for (std::uint32_t i = 0; i < n; ++i) m.func_types.push_back(KEX_TRY(r.u32("function type index")));
  // Kept for read_code, which must find the same number of bodies.
  declared = n;
  return {};
}

Result<void, Error> read_tables(ByteReader& r, Module& m) {
  const std::uint32_t n = KEX_TRY(read_count(r, L::table_size, "tables"));
  // Defined tables follow the imported ones already in m.tables.
  for (std::uint32_t i = 0; i < n; ++i) KEX_TRY(read_table_type(r, m));
  return {};
}

Result<void, Error> read_memories(ByteReader& r, Module& m) {
  const std::uint32_t n = KEX_TRY(read_count(r, L::memory_pages, "memories"));
  for (std::uint32_t i = 0; i < n; ++i) m.memories.push_back(KEX_TRY(read_limits(r, "memory")));
  return {};
}

Result<void, Error> read_globals(ByteReader& r, Module& m) {
  const std::uint32_t n = KEX_TRY(read_count(r, L::globals, "globals"));
  for (std::uint32_t i = 0; i < n; ++i) {
    Global g;
    g.type = KEX_TRY(read_global_type(r));
    // A GlobalGet initializer keeps its index unchecked; only the form of the expression is
    // settled here.
    g.init = KEX_TRY(read_const_expr(r));
    m.globals.push_back(g);
  }
  return {};
}

Result<void, Error> read_exports(ByteReader& r, Module& m) {
  const std::uint32_t n = KEX_TRY(read_count(r, L::exports, "exports"));
  for (std::uint32_t i = 0; i < n; ++i) {
    Export e;
    e.name = KEX_TRY(r.name("export name"));
    const std::uint8_t kind = KEX_TRY(r.u8("export kind"));
    if (kind > 3) return Err(r.fail("malformed export kind"));
    // Relies on ExternKind numbering function, table, memory and global 0 to 3, the same codes
    // that read_imports switches on.
    e.kind = static_cast<ExternKind>(kind);
    e.index = KEX_TRY(r.u32("export index"));
    m.exports.push_back(std::move(e));
  }
  return {};
}

// Only the MVP form (flag 0: table 0, an offset, function indices): the other
// forms need reference types, and reading them otherwise would give the
// bytes a meaning the system's module reader does not give them.
Result<void, Error> read_elements(ByteReader& r, Module& m) {
  const std::uint32_t n = KEX_TRY(read_count(r, L::element_segments, "element segments"));
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t flag = KEX_TRY(r.u32("element segment flags"));
    if (flag != 0)
      return Err(
          r.fail("element segment form " + std::to_string(flag) + " needs the reference types feature"));
    ElementSegment seg;
    seg.offset = KEX_TRY(read_const_expr(r));
    const std::uint32_t count = KEX_TRY(read_count(r, L::elements_total, "element segment functions"));
    // Each count is within the limit by itself, but many segments could add up to far more. The
    // running total is checked before the reserve, so the allocations stay bounded across the
    // whole section.
    total += count;
    if (total > L::elements_total) return Err(r.fail("elements exceed the implementation limit"));
    seg.functions.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k)
      seg.functions.push_back(KEX_TRY(r.u32("element function index")));
    m.elements.push_back(std::move(seg));
  }
  return {};
}

Result<void, Error> read_data(ByteReader& r, Module& m, std::size_t section_offset) {
  const std::uint32_t n = KEX_TRY(read_count(r, L::data_segments, "data segments"));
  // The data count section ranks before this one, so a declared count is already known. It is
  // optional, and without it any number within the limit is accepted.
  if (m.data_count && *m.data_count != n)
    return Err(r.fail("data count and data section have inconsistent lengths"));
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t flag = KEX_TRY(r.u32("data segment flags"));
    if (flag != 0)
      return Err(r.fail("data segment form " + std::to_string(flag) +
                        " needs the bulk memory or reference types feature"));
    DataSegment seg;
    seg.offset = KEX_TRY(read_const_expr(r));
    const std::uint32_t size = KEX_TRY(r.u32("data segment size"));
    // Taken after the size field and before the contents are consumed, so it is the module offset
    // of the first data byte. With content starting at 100 and the reader at position 7, a segment
    // of 5 bytes begins at 107 and ends before 112.
    const std::size_t begin = section_offset + r.position();
    // Only moves the cursor and proves that the bytes exist; the segment keeps their position and
    // size.
    KEX_TRY(r.bytes(size, "data segment bytes"));
    seg.begin = static_cast<std::uint32_t>(begin);
    seg.size = size;
    m.data.push_back(seg);
  }
  return {};
}

// Records where each body lies without decoding its instructions. Body i belongs to the function
// with index m.imported_funcs + i, because func_types holds the imported functions first and the
// declared ones after them.
Result<void, Error> read_code(ByteReader& r, Module& m, std::size_t section_offset, std::uint32_t declared) {
  const std::uint32_t n = KEX_TRY(read_count(r, L::functions, "function bodies"));
  if (n != declared) return Err(r.fail("function and code section have inconsistent lengths"));
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t size = KEX_TRY(r.u32("function body size"));
    if (size > L::body_size)
      return Err(r.fail("function body exceeds the implementation limit of " + std::to_string(L::body_size) +
                        " bytes"));
    const std::size_t begin = section_offset + r.position();
    KEX_TRY(r.bytes(size, "function body"));
    // The second position is exclusive: it is the offset just past the body.
    m.bodies.push_back(
        FunctionBody{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(begin + size)});
  }
  return {};
}

// The position of each known section in the required order.
int section_rank(std::uint8_t id) {
  switch (id) {
    case 1:
      return 1;  // type
    case 2:
      return 2;  // import
    case 3:
      return 3;  // function
    case 4:
      return 4;  // table
    case 5:
      return 5;  // memory
    case 6:
      return 6;  // global
    case 7:
      return 7;  // export
    case 8:
      return 8;  // start
    case 9:
      return 9;  // element
    case 12:
      // Ranks differ from ids because data count comes before code, so that the number of segments
      // is known when bodies are read. The ids 9, 12, 10, 11 map to 9, 10, 11, 12 and pass;
      // comparing raw ids would refuse that order.
      return 10;  // data count
    case 10:
      return 11;  // code
    case 11:
      return 12;  // data
    default:
      return -1;
  }
}

// The declared count is passed by reference because it links two calls: the function section sets
// it and the code section reads it.
Result<void, Error> read_section(std::uint8_t id, ByteReader& r, Module& m, const Features& features,
                                 std::size_t section_offset, std::uint32_t& declared) {
  switch (id) {
    case 1:
      return read_types(r, m, features);
    case 2:
      return read_imports(r, m);
    case 3:
      return read_functions(r, m, declared);
    case 4:
      return read_tables(r, m);
    case 5:
      return read_memories(r, m);
    case 6:
      return read_globals(r, m);
    case 7:
      return read_exports(r, m);
    case 8:
      m.start = KEX_TRY(r.u32("start function index"));
      return {};
    case 9:
      return read_elements(r, m);
    case 12:
      m.data_count = KEX_TRY(r.u32("data count"));
      return {};
    case 10:
      return read_code(r, m, section_offset, declared);
    case 11:
      return read_data(r, m, section_offset);
    default:
      return {};
  }
}

}  // namespace

Result<Module, Error> decode_module(std::span<const std::uint8_t> bytes, const Features& features) {
  Module m;
  // The positions stored for bodies and data segments are offsets into these bytes, so they mean
  // nothing without them.
  m.bytes = bytes;
  ByteReader r(bytes, 0);
  static constexpr std::uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6D};
  static constexpr std::uint8_t kVersion[4] = {0x01, 0x00, 0x00, 0x00};
  auto magic = KEX_TRY(r.bytes(4, "magic header"));
  if (!std::equal(magic.begin(), magic.end(), kMagic)) return Err(Error::text("magic header not detected"));
  auto version = KEX_TRY(r.bytes(4, "version"));
  if (!std::equal(version.begin(), version.end(), kVersion))
    return Err(Error::text("unknown binary version"));

  int last_rank = 0;
  std::uint32_t declared_functions = 0;
  bool saw_code = false;
  while (!r.at_end()) {
    const std::uint8_t id = KEX_TRY(r.u8("section id"));
    const std::uint32_t size = KEX_TRY(r.u32("section size"));
    if (size > r.remaining()) return Err(r.fail("unexpected end: section size beyond the module"));
    // Read before the content is consumed, so it is the offset of the section's first content
    // byte. As the base of the section's reader, it makes errors report offsets in the whole
    // module.
    const std::size_t section_offset = r.offset();
    auto content = KEX_TRY(r.bytes(size, "section"));
    ByteReader section(content, section_offset);
    if (id == 0) {
      // Custom sections may stand anywhere and repeat, so they leave last_rank alone. Their name
      // must still be well formed; the rest of the content is ignored.
      KEX_TRY(section.name("custom section name"));
      continue;
    }
    const int rank = section_rank(id);
    if (rank < 0) return Err(r.fail("malformed section id " + std::to_string(id)));
    // Equality is refused too, which is what rules out a repeated section: a second type section
    // has rank 1 with last_rank already 1.
    if (rank <= last_rank)
      return Err(r.fail("unexpected section: junk or out of order section " + std::to_string(id)));
    last_rank = rank;
    if (id == 10) saw_code = true;
    KEX_TRY(read_section(id, section, m, features, section_offset, declared_functions));
    // A section must be used up exactly. The bounded reader stops a read from running into the
    // next section, and this catches bytes left over.
    if (!section.at_end()) return Err(section.fail("section size mismatch"));
  }
  // read_code makes this comparison only when a code section exists, so declared functions with no
  // code section at all have to be caught here.
  if (!saw_code && declared_functions != 0)
    return Err(Error::text("function and code section have inconsistent lengths"));
  // Likewise for a nonzero data count that no data section follows.
  if (m.data_count && *m.data_count != m.data.size())
    return Err(Error::text("data count and data section have inconsistent lengths"));
  return m;
}

// Returns the bytes after the name of the first matching custom section, as a view into the
// module. An empty result can mean no match, a section without contents or malformed framing.
std::span<const std::uint8_t> custom_section(std::span<const std::uint8_t> module, std::string_view name) {
  // Skips the 8 bytes of magic and version without checking them. The min keeps subspan within
  // bounds for shorter input, which then yields an empty reader and no match.
  ByteReader r(module.subspan(std::min<std::size_t>(8, module.size())), 8);
  while (!r.at_end()) {
    auto id = r.u8("section id");
    auto size = r.u32("section size");
    if (!id || !size) return {};
    auto content = r.bytes(*size, "section");
    if (!content) return {};
    if (*id != 0) continue;
    ByteReader custom(*content, 0);
    auto found = custom.name("custom section name");
    // A custom section whose name does not decode is passed over, and the search goes on.
    if (found && *found == name) return content->subspan(custom.position());
  }
  return {};
}

// Names are optional information, so malformed input is not an error: decoding stops at the first
// bad entry and the names read up to there are returned.
std::vector<std::pair<std::uint32_t, std::string>> decode_function_names(
    std::span<const std::uint8_t> name_section) {
  constexpr std::uint8_t kFunctionNames = 1;
  std::vector<std::pair<std::uint32_t, std::string>> names;
  ByteReader r(name_section, 0);
  while (!r.at_end()) {
    auto id = r.u8("name subsection id");
    auto size = r.u32("name subsection size");
    if (!id || !size) break;
    auto content = r.bytes(*size, "name subsection");
    if (!content) break;
    if (*id != kFunctionNames) continue;
    ByteReader map(*content, 0);
    auto count = map.u32("function names");
    // The count only limits the loop and nothing is reserved from it, so an exaggerated count ends
    // when the subsection runs out of entries.
    for (std::uint32_t k = 0; count && k < *count; ++k) {
      auto index = map.u32("function index");
      if (!index) break;
      auto text = map.name("function name");
      if (!text) break;
      names.emplace_back(*index, std::move(*text));
    }
    // Only the first function name subsection is used, even if its map was cut short.
    break;
  }
  // Sorted by function index for the caller. Stability keeps entries with the same index in their
  // order of appearance, and duplicates are not removed.
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return names;
}

}  // namespace kex::engine::internal
