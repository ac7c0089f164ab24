/*
 * Turns the bytes of a module into a list of sections and back. On the way in, parse_module checks
 * the eight header bytes and loops over read_section, which cuts one payload out of the input and
 * lets read_payload choose the item reader by section id. On the way out, write_module runs
 * write_sections twice through the same templates, and the type of the output argument selects the
 * counting or the writing form of write_part. PartSizes carries the sizes from the first pass to
 * the second, so both must walk the module in the same order. KEX_TRY leaves the calling function
 * at the first error.
 */
#include "wasm/module_io.h"

#include <type_traits>

#include "wasm/instruction_codec.h"

namespace corvex_wasm {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <class V>
ModuleError error(V variant) {
  return ModuleError{std::move(variant)};
}

ModuleError invalid_data() { return stream_error_to_module_error(StreamError::InvalidData); }

// ---- reading -------------------------------------------------------------

// A list: a u32 count, then that many items appended as they are read.
template <class T, class ReadItem>
ModuleResult<std::vector<T>> read_list(ByteReader& reader, ReadItem read_item) {
  std::uint32_t count = KEX_TRY(reader.read_var_u32());
  std::vector<T> items;
  // A count larger than the input fails at the first item that cannot be read. The five bytes FF
  // FF FF FF 0F with nothing after them ask for 4294967295 items and stop at item 0, having stored
  // nothing. Reserving count items first would ask for all that memory before the error is seen.
  for (std::uint32_t i = 0; i < count; ++i) items.push_back(KEX_TRY(read_item(reader)));
  return items;
}

// This and read_value_type wrap member functions of the reader as free functions, because
// read_list calls its argument as read_item(reader).
ModuleResult<std::uint32_t> read_index(ByteReader& reader) { return reader.read_var_u32(); }

ModuleResult<ValueType> read_value_type(ByteReader& reader) { return reader.read_value_type(); }

// Flags 0 means that only the initial size follows, flags 1 that a maximum follows too. The bytes
// 01 01 02 give initial 1 and maximum 2, while 00 01 gives initial 1 and leaves maximum unset.
ModuleResult<Limits> read_limits(ByteReader& reader) {
  std::uint8_t flags = KEX_TRY(reader.read_u8());
  if (flags > 1) return kex::Err(error(module_error::InvalidLimitsFlags{flags}));
  Limits limits;
  limits.initial = KEX_TRY(reader.read_var_u32());
  if (flags == 1) limits.maximum = KEX_TRY(reader.read_var_u32());
  return limits;
}

ModuleResult<TableType> read_table_type(ByteReader& reader) {
  std::int8_t element_type = KEX_TRY(reader.read_var_i7());
  // -0x10 is the byte 0x70 read as a signed 7-bit number (112 - 128 = -16), the same byte that
  // write_table_type puts out. The byte 0x6F reads as -17 and is refused with that number in the
  // error.
  if (element_type != -0x10) return kex::Err(error(module_error::UnknownTableElementType{element_type}));
  return TableType{KEX_TRY(read_limits(reader))};
}

ModuleResult<MemoryType> read_memory_type(ByteReader& reader) {
  return MemoryType{KEX_TRY(read_limits(reader))};
}

ModuleResult<GlobalType> read_global_type(ByteReader& reader) {
  GlobalType type;
  type.value_type = KEX_TRY(reader.read_value_type());
  type.is_mutable = KEX_TRY(reader.read_var_u1());
  return type;
}

ModuleResult<FunctionType> read_function_type(ByteReader& reader) {
  FunctionType type;
  type.form = KEX_TRY(reader.read_u8());
  // Only one form gets past this check, yet it stays in the type because write_function_type
  // writes the stored form and no constant.
  if (type.form != kFunctionForm) return kex::Err(error(module_error::UnknownFunctionForm{type.form}));
  type.params = KEX_TRY(read_list<ValueType>(reader, read_value_type));
  // The result list is read whole before its length is checked.
  type.results = KEX_TRY(read_list<ValueType>(reader, read_value_type));
  if (type.results.size() > 1) {
    return kex::Err(error(
        module_error::Other{"Enable the multi_value feature to deserialize more than one function result"}));
  }
  return type;
}

ModuleResult<Import> read_import(ByteReader& reader) {
  Import import;
  import.module = KEX_TRY(reader.read_string());
  import.name = KEX_TRY(reader.read_string());
  std::uint8_t kind = KEX_TRY(reader.read_u8());
  // The kind decides both the layout of the bytes that follow and the alternative held by the
  // descriptor. It is not stored on its own: write_import gets it back from the descriptor through
  // import_kind.
  switch (kind) {
    case 0:
      import.descriptor = FunctionImport{KEX_TRY(reader.read_var_u32())};
      break;
    case 1:
      import.descriptor = KEX_TRY(read_table_type(reader));
      break;
    case 2:
      import.descriptor = KEX_TRY(read_memory_type(reader));
      break;
    case 3:
      import.descriptor = KEX_TRY(read_global_type(reader));
      break;
    default:
      return kex::Err(error(module_error::UnknownExternalKind{kind}));
  }
  return import;
}

ModuleResult<Global> read_global(ByteReader& reader) {
  Global global;
  global.type = KEX_TRY(read_global_type(reader));
  // The initialiser has no length in front of it. read_init_expression finds the end from the
  // instructions, and the next global starts at the byte after it.
  global.init = KEX_TRY(read_init_expression(reader));
  return global;
}

ModuleResult<Export> read_export(ByteReader& reader) {
  Export entry;
  entry.name = KEX_TRY(reader.read_string());
  std::uint8_t kind = KEX_TRY(reader.read_u8());
  // The check comes before the cast, so the descriptor holds a kind from 0 to 3, the same four
  // numbers that read_import accepts. Exports and imports report a bad kind with different errors.
  if (kind > 3) return kex::Err(error(module_error::UnknownInternalKind{kind}));
  entry.descriptor.kind = static_cast<ExternalKind>(kind);
  entry.descriptor.index = KEX_TRY(reader.read_var_u32());
  return entry;
}

ModuleResult<ElementSegment> read_element_segment(ByteReader& reader) {
  ElementSegment segment;
  segment.table_index = KEX_TRY(reader.read_var_u32());
  segment.offset = KEX_TRY(read_init_expression(reader));
  segment.members = KEX_TRY(read_list<std::uint32_t>(reader, read_index));
  return segment;
}

ModuleResult<DataSegment> read_data_segment(ByteReader& reader) {
  DataSegment segment;
  segment.memory_index = KEX_TRY(reader.read_var_u32());
  segment.offset = KEX_TRY(read_init_expression(reader));
  std::uint32_t length = KEX_TRY(reader.read_var_u32());
  // The length is held against the remaining bytes here, before the copy, so a segment that claims
  // more than its section holds fails without allocating. The assign then gives the segment its
  // own copy, which outlives the input slice.
  auto bytes = KEX_TRY(reader.read_bytes(length));
  segment.bytes.assign(bytes.begin(), bytes.end());
  return segment;
}

ModuleResult<LocalGroup> read_local_group(ByteReader& reader) {
  LocalGroup group;
  group.count = KEX_TRY(reader.read_var_u32());
  group.value_type = KEX_TRY(reader.read_value_type());
  return group;
}

// A reader cut to a declared size has to end exactly there. A type section with the payload 00 00
// has a count of 0 and one byte left over, which becomes InvalidData.
ModuleResult<void> require_consumed(const ByteReader& reader) {
  if (!reader.at_end()) return kex::Err(invalid_data());
  return {};
}

ModuleResult<FunctionBody> read_function_body(ByteReader& reader) {
  std::uint32_t size = KEX_TRY(reader.read_var_u32());
  // The body gets a reader over exactly size bytes, so its instructions cannot run on into the
  // next body. The outer reader is already past the body, whatever happens inside.
  ByteReader body_reader(KEX_TRY(reader.read_bytes(size)));
  FunctionBody body;
  // The local groups are read whole before their total is checked.
  body.locals = KEX_TRY(read_list<LocalGroup>(body_reader, read_local_group));
  std::uint32_t total = 0;
  for (const LocalGroup& group : body.locals) {
    // Groups of 4294967295 and 1 locals add up to 2^32, which does not fit, so they are refused; a
    // single group of 4294967295 passes. The groups stay as counts and are never expanded, so a
    // large total costs no memory here.
    if (__builtin_add_overflow(total, group.count, &total))
      return kex::Err(error(module_error::TooManyLocals{}));
  }
  // The code ends at the end instruction that closes the body itself, not at the declared size. In
  // the body 00 0B 01 the reader stops after 0B, and the check below refuses the spare 01.
  body.code = KEX_TRY(read_function_code(body_reader));
  KEX_TRY(require_consumed(body_reader));
  return body;
}

ModuleResult<Section> read_payload(std::uint8_t id, ByteReader& payload) {
  switch (id) {
    case 0: {
      CustomSection custom;
      custom.name = KEX_TRY(payload.read_string());
      // remaining() has to be asked after the name is read, since all that is left then is the
      // payload. A section of size 0 fails earlier, because even an empty name needs its length
      // byte.
      auto rest = KEX_TRY(payload.read_bytes(payload.remaining()));
      custom.payload.assign(rest.begin(), rest.end());
      return Section{std::move(custom)};
    }
    case 1:
      return Section{TypeSection{KEX_TRY(read_list<FunctionType>(payload, read_function_type))}};
    case 2:
      return Section{ImportSection{KEX_TRY(read_list<Import>(payload, read_import))}};
    case 3:
      return Section{FunctionSection{KEX_TRY(read_list<std::uint32_t>(payload, read_index))}};
    case 4:
      return Section{TableSection{KEX_TRY(read_list<TableType>(payload, read_table_type))}};
    case 5:
      return Section{MemorySection{KEX_TRY(read_list<MemoryType>(payload, read_memory_type))}};
    case 6:
      return Section{GlobalSection{KEX_TRY(read_list<Global>(payload, read_global))}};
    case 7:
      return Section{ExportSection{KEX_TRY(read_list<Export>(payload, read_export))}};
    case 8:
      return Section{StartSection{KEX_TRY(payload.read_var_u32())}};
    case 9:
      return Section{ElementSection{KEX_TRY(read_list<ElementSegment>(payload, read_element_segment))}};
    case 10:
      return Section{CodeSection{KEX_TRY(read_list<FunctionBody>(payload, read_function_body))}};
    case 11:
      return Section{DataSection{KEX_TRY(read_list<DataSegment>(payload, read_data_segment))}};
    case 12:
      return Section{DataCountSection{KEX_TRY(payload.read_var_u32())}};
    default:
      return kex::Err(error(module_error::InvalidSectionId{id}));
  }
}

// One section, or UnexpectedEof (the end-of-module signal) when no byte is
// left for its id.
ModuleResult<Section> read_section(ByteReader& reader) {
  // This test has to come before the read of the id. A read past the end gives the I/O form of the
  // error, which parse_module treats as a failure, so a module cut off after an id is not mistaken
  // for a finished one.
  if (reader.at_end()) return kex::Err(error(module_error::UnexpectedEof{}));
  std::uint8_t id = KEX_TRY(reader.read_u8());
  // Tested before the size is read, so an unknown id is reported as such even when its size is
  // missing or runs past the input.
  if (id >= 13) return kex::Err(error(module_error::InvalidSectionId{id}));
  std::uint32_t size = KEX_TRY(reader.read_var_u32());
  ByteReader payload(KEX_TRY(reader.read_bytes(size)));
  Section section = KEX_TRY(read_payload(id, payload));
  // A custom section takes all remaining bytes as its payload, so it has nothing left to check.
  if (id != 0) KEX_TRY(require_consumed(payload));
  return section;
}

// Gives 0 when the module has no section of type S, so an absent section counts the same as an
// empty one. Looking at the first one is enough for parse_module, which has refused duplicates by
// the time it calls this.
template <class S>
std::size_t first_section_size(const Module& module) {
  for (const Section& section : module.sections) {
    if (const S* found = std::get_if<S>(&section)) return found->entries.size();
  }
  return 0;
}

// ---- writing -------------------------------------------------------------
//
// Two passes over the module: a measuring one into a ByteCount, then the
// writing one into a buffer reserved at the measured size. Each part behind
// a size (a section's payload, a function body) is written once, straight
// into the output: the measuring pass records the parts' sizes in the order
// they begin, and the writing pass puts each size before its part from that
// record.

struct PartSizes {
  std::vector<std::uint32_t> sizes;
  // Index of the next size to put out. Only the writing pass moves it, so it is still 0 when that
  // pass begins.
  std::size_t next = 0;
};

template <class Write>
ModuleResult<void> write_part(ByteCount& out, PartSizes& parts, Write write) {
  // The slot is taken before write runs, because a part inside this one adds its own size and must
  // come later in the record. It is kept as an index since that push_back may move the vector's
  // storage.
  const std::size_t slot = parts.sizes.size();
  parts.sizes.push_back(0);
  const std::size_t start = out.size();
  KEX_TRY(write(out));
  parts.sizes[slot] = KEX_TRY(count_to_varuint32(out.size() - start));
  // The size is counted after its part, though it stands before it in the output; for a total the
  // order is irrelevant. An enclosing part needs it included: a code section with the single body
  // 00 0B records 4 for the section (count, body size, two body bytes) and 2 for the body, so
  // sizes is {4, 2}.
  write_var_u32(out, parts.sizes[slot]);
  return {};
}

template <class Write>
ModuleResult<void> write_part(Bytes& out, PartSizes& parts, Write write) {
  // next moves on before write runs, so a nested part picks up the entry after this one. With
  // sizes {4, 2} the section takes 4 and its body takes 2.
  write_var_u32(out, parts.sizes[parts.next++]);
  return write(out);
}

template <class Out>
ModuleResult<void> write_count(Out& out, std::size_t count) {
  write_var_u32(out, KEX_TRY(count_to_varuint32(count)));
  return {};
}

template <class Out>
ModuleResult<void> write_byte_string(Out& out, std::span<const std::uint8_t> bytes) {
  KEX_TRY(write_count(out, bytes.size()));
  write_bytes(out, bytes);
  return {};
}

template <class Out>
ModuleResult<void> write_string(Out& out, const std::string& text) {
  return write_byte_string(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

template <class Out, class T, class WriteItem>
ModuleResult<void> write_list(Out& out, const std::vector<T>& items, WriteItem write_item) {
  KEX_TRY(write_count(out, items.size()));
  for (const T& item : items) KEX_TRY(write_item(out, item));
  return {};
}

template <class Out>
ModuleResult<void> write_limits(Out& out, const Limits& limits) {
  // The flag follows from whether a maximum is present, not from its value, so a maximum of 0 is
  // written with flag 1 and comes back as 0.
  out.push_back(limits.maximum ? 1 : 0);
  write_var_u32(out, limits.initial);
  if (limits.maximum) write_var_u32(out, *limits.maximum);
  return {};
}

template <class Out>
ModuleResult<void> write_table_type(Out& out, const TableType& type) {
  out.push_back(0x70);
  return write_limits(out, type.limits);
}

template <class Out>
ModuleResult<void> write_global_type(Out& out, const GlobalType& type) {
  write_value_type(out, type.value_type);
  out.push_back(type.is_mutable ? 1 : 0);
  return {};
}

// Gives write_value_type the result type that write_list needs for each item.
template <class Out>
ModuleResult<void> write_value_type_item(Out& out, ValueType type) {
  write_value_type(out, type);
  return {};
}

template <class Out>
ModuleResult<void> write_index(Out& out, std::uint32_t index) {
  write_var_u32(out, index);
  return {};
}

template <class Out>
ModuleResult<void> write_code(Out& out, const std::vector<Instruction>& code) {
  // The closing end instructions are part of the list, for bodies and initialisers alike, so none
  // is added here.
  for (const Instruction& instruction : code) write_instruction(out, instruction);
  return {};
}

template <class Out>
ModuleResult<void> write_function_type(Out& out, const FunctionType& type) {
  out.push_back(type.form);
  KEX_TRY(write_list(out, type.params, write_value_type_item<Out>));
  return write_list(out, type.results, write_value_type_item<Out>);
}

template <class Out>
ModuleResult<void> write_import(Out& out, const Import& import) {
  KEX_TRY(write_string(out, import.module));
  KEX_TRY(write_string(out, import.name));
  out.push_back(static_cast<std::uint8_t>(import_kind(import.descriptor)));
  return std::visit(
      [&](const auto& descriptor) -> ModuleResult<void> {
        using D = std::remove_cvref_t<decltype(descriptor)>;
        if constexpr (std::is_same_v<D, FunctionImport>) return write_index(out, descriptor.type_index);
        if constexpr (std::is_same_v<D, TableType>) return write_table_type(out, descriptor);
        if constexpr (std::is_same_v<D, MemoryType>) return write_limits(out, descriptor.limits);
        if constexpr (std::is_same_v<D, GlobalType>) return write_global_type(out, descriptor);
      },
      import.descriptor);
}

template <class Out>
ModuleResult<void> write_optional_offset(Out& out, const std::optional<InitExpression>& offset) {
  // An absent offset writes nothing at all, not even an end. The reader fills the offset in for
  // every segment, so this matters for modules built or edited in memory.
  if (offset) KEX_TRY(write_code(out, offset->code));
  return {};
}

template <class Out>
ModuleResult<void> write_function_body(Out& out, PartSizes& parts, const FunctionBody& body) {
  // A body is a part inside the code section's part. Sizes are therefore recorded with the section
  // first and then its bodies in list order.
  return write_part(out, parts, [&](Out& o) -> ModuleResult<void> {
    KEX_TRY(write_list(o, body.locals, [](Out& oo, const LocalGroup& group) -> ModuleResult<void> {
      write_var_u32(oo, group.count);
      write_value_type(oo, group.value_type);
      return {};
    }));
    return write_code(o, body.code);
  });
}

template <class Out>
ModuleResult<void> write_payload(Out& out, PartSizes& parts, const Section& section) {
  return std::visit(
      [&](const auto& s) -> ModuleResult<void> {
        using S = std::remove_cvref_t<decltype(s)>;
        if constexpr (std::is_same_v<S, CustomSection>) {
          KEX_TRY(write_string(out, s.name));
          // The payload has no count or length of its own; the section's size alone marks where it
          // ends.
          write_bytes(out, s.payload);
          return {};
        } else if constexpr (std::is_same_v<S, TypeSection>) {
          return write_list(out, s.entries, write_function_type<Out>);
        } else if constexpr (std::is_same_v<S, ImportSection>) {
          return write_list(out, s.entries, write_import<Out>);
        } else if constexpr (std::is_same_v<S, FunctionSection>) {
          return write_list(out, s.entries, write_index<Out>);
        } else if constexpr (std::is_same_v<S, TableSection>) {
          return write_list(out, s.entries, write_table_type<Out>);
        } else if constexpr (std::is_same_v<S, MemorySection>) {
          return write_list(out, s.entries,
                            [](Out& o, const MemoryType& type) { return write_limits(o, type.limits); });
        } else if constexpr (std::is_same_v<S, GlobalSection>) {
          return write_list(out, s.entries, [](Out& o, const Global& global) -> ModuleResult<void> {
            KEX_TRY(write_global_type(o, global.type));
            return write_code(o, global.init.code);
          });
        } else if constexpr (std::is_same_v<S, ExportSection>) {
          return write_list(out, s.entries, [](Out& o, const Export& entry) -> ModuleResult<void> {
            KEX_TRY(write_string(o, entry.name));
            o.push_back(static_cast<std::uint8_t>(entry.descriptor.kind));
            return write_index(o, entry.descriptor.index);
          });
        } else if constexpr (std::is_same_v<S, StartSection>) {
          return write_index(out, s.function_index);
        } else if constexpr (std::is_same_v<S, ElementSection>) {
          return write_list(out, s.entries, [](Out& o, const ElementSegment& segment) -> ModuleResult<void> {
            write_var_u32(o, segment.table_index);
            KEX_TRY(write_optional_offset(o, segment.offset));
            return write_list(o, segment.members, write_index<Out>);
          });
        } else if constexpr (std::is_same_v<S, DataCountSection>) {
          return write_index(out, s.count);
        } else if constexpr (std::is_same_v<S, CodeSection>) {
          return write_list(out, s.entries, [&](Out& o, const FunctionBody& body) {
            return write_function_body(o, parts, body);
          });
        } else {
          // Closes the chain: a section type without a branch above stops the build here, where it
          // would otherwise be written as data segments.
          static_assert(std::is_same_v<S, DataSection>);
          return write_list(out, s.entries, [](Out& o, const DataSegment& segment) -> ModuleResult<void> {
            write_var_u32(o, segment.memory_index);
            KEX_TRY(write_optional_offset(o, segment.offset));
            return write_byte_string(o, segment.bytes);
          });
        }
      },
      section);
}

template <class Out>
ModuleResult<void> write_sections(Out& out, PartSizes& parts, const Module& module_) {
  write_u32_le(out, module_.magic);
  write_u32_le(out, module_.version);
  for (const Section& section : module_.sections) {
    // The id is written outside the part because a section's size covers its payload alone.
    out.push_back(section_wire_id(section));
    KEX_TRY(write_part(out, parts, [&](Out& o) { return write_payload(o, parts, section); }));
  }
  return {};
}

}  // namespace

ModuleResult<Module> parse_module(std::span<const std::uint8_t> bytes) {
  ByteReader reader(bytes);
  // Fewer than four bytes fail here as an early end of input, so InvalidMagic means that four
  // bytes were there and differed. The magic is only compared; the Module keeps its own default,
  // which write_sections later puts out.
  auto magic = KEX_TRY(reader.read_bytes(4));
  if (magic[0] != 0x00 || magic[1] != 0x61 || magic[2] != 0x73 || magic[3] != 0x6D) {
    return kex::Err(error(module_error::InvalidMagic{}));
  }
  Module module_;
  module_.version = KEX_TRY(reader.read_u32_le());
  if (module_.version != kWasmVersion)
    return kex::Err(error(module_error::UnsupportedVersion{module_.version}));

  std::uint32_t last_order = 0;
  while (true) {
    auto section = read_section(reader);
    if (!section) {
      if (section.error().is<module_error::UnexpectedEof>()) break;
      return kex::Err(std::move(section).error());
    }
    std::uint32_t order = section_order(*section);
    // Order 0 marks the sections that may stand anywhere and repeat, which are the custom ones.
    // They leave last_order alone, so one between two type sections does not hide the duplicate.
    if (order != 0) {
      if (order < last_order) return kex::Err(error(module_error::SectionsOutOfOrder{}));
      if (order == last_order) {
        // The number reported is the place in the order, not the section id. Data count (id 12)
        // stands before code (id 10), so two code sections are reported as 11.
        return kex::Err(error(module_error::DuplicatedSections{static_cast<std::uint8_t>(order)}));
      }
      last_order = order;
    }
    module_.sections.push_back(std::move(*section));
  }

  // Two absent sections match as 0 and 0, while a function section with two entries and no code
  // section gives 2 against 0 and fails. This has to wait for the end of the loop, when both
  // sections have been seen.
  if (first_section_size<CodeSection>(module_) != first_section_size<FunctionSection>(module_)) {
    return kex::Err(error(module_error::InconsistentCode{}));
  }
  return module_;
}

ModuleResult<std::vector<std::uint8_t>> write_module(Module module_) {
  ByteCount size;
  PartSizes parts;
  KEX_TRY(write_sections(size, parts, module_));
  Bytes out;
  // The measured size is exact, so the second pass fills the buffer without growing it. parts goes
  // into that pass as the first one left it, and the module must not change in between.
  out.reserve(size.size());
  KEX_TRY(write_sections(out, parts, module_));
  return out;
}

}  // namespace corvex_wasm
