// Reading and changing a parsed Module as a whole: the first section of a
// kind, import and function counts, placing a new section at its canonical
// position, and taking a module apart into a ModuleBuilder, adding functions
// and building it again.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "support/result.h"
#include "wasm/module.h"
#include "wasm/module_error.h"

namespace corvex_wasm {

// The entries of the first section of a kind, or nullptr when the module has
// none.
const std::vector<FunctionType>* type_section(const Module& module);
const std::vector<Import>* import_section(const Module& module);
const std::vector<std::uint32_t>* function_section(const Module& module);
const std::vector<MemoryType>* memory_section(const Module& module);
const std::vector<Global>* global_section(const Module& module);
const std::vector<Export>* export_section(const Module& module);
std::optional<std::uint32_t> start_section(const Module& module);
const std::vector<ElementSegment>* elements_section(const Module& module);
const std::vector<FunctionBody>* code_section(const Module& module);

std::vector<Import>* import_section(Module& module);
std::vector<MemoryType>* memory_section(Module& module);
std::vector<Global>* global_section(Module& module);
std::vector<Export>* export_section(Module& module);
std::vector<ElementSegment>* elements_section(Module& module);
std::vector<FunctionBody>* code_section(Module& module);
StartSection* start_section_mut(Module& module);

// The number of entries of the first import section with that kind; 0 with no
// import section.
std::uint32_t import_count(const Module& module, ExternalKind kind);

// Imported functions plus the entries of the first function section.
std::uint32_t functions_space(const Module& module);

// Custom sections go at the end. A known kind goes just before the first
// section with a greater order number (or at the end); a kind already in the
// list is refused with DuplicatedSections carrying its order number, and the
// list is left unchanged.
kex::Result<void, ModuleError> place_section(std::vector<Section>& sections, Section section);

// A module taken apart, one field per known kind.
struct ModuleBuilder {
  std::vector<FunctionType> types;
  std::vector<Import> imports;
  std::vector<std::uint32_t> functions;
  std::vector<TableType> tables;
  std::vector<MemoryType> memories;
  std::vector<Global> globals;
  std::vector<Export> exports;
  std::optional<std::uint32_t> start;
  std::vector<ElementSegment> elements;
  std::optional<DataCountSection> data_count;
  std::vector<FunctionBody> code;
  std::vector<DataSegment> data;
  std::vector<Section> other_sections;  // custom sections, in module order
};

// A function to add: the signature inline or as a type index, and its body.
struct FunctionDefinition {
  std::variant<FunctionType, std::uint32_t> signature;
  FunctionBody body;
};

// Of two sections of one kind the first in the module wins.
ModuleBuilder builder_from_module(Module module);

// An inline signature reuses the first equal entry of the types or is
// appended; a type index is used unchecked. The new function's index is the
// number of imported functions plus its position in `functions`.
ModuleBuilder push_function(ModuleBuilder builder, FunctionDefinition definition);

// Known sections in canonical order, empty lists left out, then the custom
// sections. Magic and version are the standard ones.
Module build_module(ModuleBuilder builder);

}  // namespace corvex_wasm
