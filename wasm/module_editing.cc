/*
 * Looks up, counts, places and rebuilds the sections of a Module. Lookups share one front-to-back
 * scan that stops at the first section of a type, so later sections of that kind stay invisible to
 * them, and the pointers they return lead into the module's own storage. builder_from_module and
 * build_module are the two ends of a round trip through a flat ModuleBuilder, with push_function
 * used in between. That trip restores canonical order and drops repeated known sections and empty
 * lists. Type, function and other indices are carried as plain numbers and not checked.
 */
#include "wasm/module_editing.h"

#include <type_traits>

namespace corvex_wasm {
namespace {

template <class S>
const S* first_section(const Module& module_) {
  for (const Section& section : module_.sections) {
    if (const S* found = std::get_if<S>(&section)) return found;
  }
  return nullptr;
}

// The pointer leads into an element of `sections`, so inserting, removing or reordering sections
// can invalidate it.
template <class S>
S* first_section(Module& module_) {
  for (Section& section : module_.sections) {
    if (S* found = std::get_if<S>(&section)) return found;
  }
  return nullptr;
}

// A section that is present but empty gives a pointer to an empty vector; nullptr means only that
// the kind is absent.
template <class S>
auto* entries_of(const Module& module_) {
  const S* section = first_section<S>(module_);
  return section ? &section->entries : nullptr;
}

template <class S>
auto* entries_of(Module& module_) {
  S* section = first_section<S>(module_);
  return section ? &section->entries : nullptr;
}

// The flag, not the emptiness of `field`, records that a kind was seen, so an empty first section
// still wins over a filled later one.
template <class S, class T>
void move_entries(std::vector<T>& field, bool& taken, S& section) {
  if (taken) return;
  taken = true;
  field = std::move(section.entries);
}

// Leaving out empty lists means an empty section and an absent one rebuild to the same module.
template <class S, class T>
void push_nonempty(std::vector<Section>& sections, std::vector<T>& entries) {
  if (entries.empty()) return;
  sections.push_back(S{std::move(entries)});
}

}  // namespace

const std::vector<FunctionType>* type_section(const Module& m) { return entries_of<TypeSection>(m); }
const std::vector<Import>* import_section(const Module& m) { return entries_of<ImportSection>(m); }
const std::vector<std::uint32_t>* function_section(const Module& m) { return entries_of<FunctionSection>(m); }
const std::vector<MemoryType>* memory_section(const Module& m) { return entries_of<MemorySection>(m); }
const std::vector<Global>* global_section(const Module& m) { return entries_of<GlobalSection>(m); }
const std::vector<Export>* export_section(const Module& m) { return entries_of<ExportSection>(m); }
const std::vector<ElementSegment>* elements_section(const Module& m) { return entries_of<ElementSection>(m); }
const std::vector<FunctionBody>* code_section(const Module& m) { return entries_of<CodeSection>(m); }

std::optional<std::uint32_t> start_section(const Module& m) {
  const StartSection* start = first_section<StartSection>(m);
  if (!start) return std::nullopt;
  return start->function_index;
}

std::vector<Import>* import_section(Module& m) { return entries_of<ImportSection>(m); }
std::vector<MemoryType>* memory_section(Module& m) { return entries_of<MemorySection>(m); }
std::vector<Global>* global_section(Module& m) { return entries_of<GlobalSection>(m); }
std::vector<Export>* export_section(Module& m) { return entries_of<ExportSection>(m); }
std::vector<ElementSegment>* elements_section(Module& m) { return entries_of<ElementSection>(m); }
std::vector<FunctionBody>* code_section(Module& m) { return entries_of<CodeSection>(m); }
StartSection* start_section_mut(Module& m) { return first_section<StartSection>(m); }

// The comparison relies on the alternatives of ImportDescriptor standing in ExternalKind order,
// because import_kind is a cast of the variant index.
std::uint32_t import_count(const Module& m, ExternalKind kind) {
  const std::vector<Import>* imports = import_section(m);
  if (!imports) return 0;
  std::uint32_t count = 0;
  for (const Import& import : *imports) {
    if (import_kind(import.descriptor) == kind) ++count;
  }
  return count;
}

// Imported functions take the lowest indices, so the sum is also the index the next appended
// function would get: 2 imported and 3 defined give 5.
std::uint32_t functions_space(const Module& m) {
  const std::vector<std::uint32_t>* functions = function_section(m);
  std::uint32_t defined = functions ? static_cast<std::uint32_t>(functions->size()) : 0;
  return import_count(m, ExternalKind::Function) + defined;
}

kex::Result<void, ModuleError> place_section(std::vector<Section>& sections, Section section) {
  std::uint32_t order = section_order(section);
  // Custom sections may repeat, so they skip the duplicate check below.
  if (order == 0) {
    sections.push_back(std::move(section));
    return {};
  }
  // The whole list is checked before anything is inserted, which keeps it unchanged on refusal.
  // The error carries the order number, not the wire id: a second data count section reports 10,
  // not 12.
  for (const Section& existing : sections) {
    if (section_order(existing) == order) {
      return kex::Err(ModuleError{module_error::DuplicatedSections{static_cast<std::uint8_t>(order)}});
    }
  }
  // Custom sections have order 0, so the loop steps over them as well. With orders 0 1 2 3 7 11,
  // placing order 5 stops at 7 and inserts at position 4.
  auto position = sections.begin();
  while (position != sections.end() && section_order(*position) <= order) ++position;
  sections.insert(position, std::move(section));
  return {};
}

ModuleBuilder builder_from_module(Module m) {
  ModuleBuilder builder;
  // One flag for each section_order value, 0 to 12; a new Section alternative needs a larger
  // array. Slot 0 stays false because custom sections are all kept.
  bool taken[13] = {};
  for (Section& section : m.sections) {
    std::visit(
        [&](auto& s) {
          using S = std::remove_cvref_t<decltype(s)>;
          bool& was_taken = taken[section_order(section)];
          if constexpr (std::is_same_v<S, CustomSection>) {
            builder.other_sections.push_back(std::move(s));
          } else if constexpr (std::is_same_v<S, TypeSection>) {
            move_entries(builder.types, was_taken, s);
          } else if constexpr (std::is_same_v<S, ImportSection>) {
            move_entries(builder.imports, was_taken, s);
          } else if constexpr (std::is_same_v<S, FunctionSection>) {
            move_entries(builder.functions, was_taken, s);
          } else if constexpr (std::is_same_v<S, TableSection>) {
            move_entries(builder.tables, was_taken, s);
          } else if constexpr (std::is_same_v<S, MemorySection>) {
            move_entries(builder.memories, was_taken, s);
          } else if constexpr (std::is_same_v<S, GlobalSection>) {
            move_entries(builder.globals, was_taken, s);
          } else if constexpr (std::is_same_v<S, ExportSection>) {
            move_entries(builder.exports, was_taken, s);
          } else if constexpr (std::is_same_v<S, StartSection>) {
            // A single value has no entry list to move, so the first-wins rule of move_entries is
            // repeated here and for the data count.
            if (!was_taken) builder.start = s.function_index;
            was_taken = true;
          } else if constexpr (std::is_same_v<S, ElementSection>) {
            move_entries(builder.elements, was_taken, s);
          } else if constexpr (std::is_same_v<S, DataCountSection>) {
            if (!was_taken) builder.data_count = s;
            was_taken = true;
          } else if constexpr (std::is_same_v<S, CodeSection>) {
            move_entries(builder.code, was_taken, s);
          } else {
            // Stops compilation if a new Section alternative has no branch of its own and would
            // fall through to the data case.
            static_assert(std::is_same_v<S, DataSection>);
            move_entries(builder.data, was_taken, s);
          }
        },
        section);
  }
  return builder;
}

ModuleBuilder push_function(ModuleBuilder builder, FunctionDefinition definition) {
  std::uint32_t type_index;
  if (const std::uint32_t* given = std::get_if<std::uint32_t>(&definition.signature)) {
    type_index = *given;
  } else {
    // Equality covers the form byte as well as params and results, so types differing only in form
    // stay separate entries.
    FunctionType& inline_type = std::get<FunctionType>(definition.signature);
    std::size_t found = 0;
    while (found < builder.types.size() && !(builder.types[found] == inline_type)) ++found;
    // `found` equals the old size here, which is exactly the index the appended type receives.
    if (found == builder.types.size()) builder.types.push_back(std::move(inline_type));
    type_index = static_cast<std::uint32_t>(found);
  }
  // Both lists grow by one together, so functions[i] keeps naming the type of code[i].
  builder.functions.push_back(type_index);
  builder.code.push_back(std::move(definition.body));
  return builder;
}

Module build_module(ModuleBuilder builder) {
  Module m;
  std::vector<Section>& sections = m.sections;
  // The order of these pushes is the canonical order of the result; nothing sorts the list
  // afterwards.
  push_nonempty<TypeSection>(sections, builder.types);
  push_nonempty<ImportSection>(sections, builder.imports);
  push_nonempty<FunctionSection>(sections, builder.functions);
  push_nonempty<TableSection>(sections, builder.tables);
  push_nonempty<MemorySection>(sections, builder.memories);
  push_nonempty<GlobalSection>(sections, builder.globals);
  push_nonempty<ExportSection>(sections, builder.exports);
  if (builder.start) sections.push_back(StartSection{*builder.start});
  push_nonempty<ElementSection>(sections, builder.elements);
  // Emitted whenever it is set, even with a count of 0, unlike the lists.
  if (builder.data_count) sections.push_back(*builder.data_count);
  push_nonempty<CodeSection>(sections, builder.code);
  push_nonempty<DataSection>(sections, builder.data);
  for (Section& other : builder.other_sections) sections.push_back(std::move(other));
  return m;
}

}  // namespace corvex_wasm
