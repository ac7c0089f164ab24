/*
 * Tests section placement, counting, lookup and the builder round trip on small modules assembled
 * by hand. The modules are often deliberately out of order or hold repeated sections, and the
 * expected section lists are mostly compared as order numbers.
 */
#include "wasm/module_editing.h"

#include <gtest/gtest.h>

namespace corvex_wasm {
namespace {

// Reduces a list to its section_order numbers, so one comparison checks both which kinds are
// present and where they stand.
std::vector<std::uint32_t> orders(const std::vector<Section>& sections) {
  std::vector<std::uint32_t> out;
  for (const Section& s : sections) out.push_back(section_order(s));
  return out;
}

// The module and field names are fixed because the tests depend only on the descriptor's kind.
Import import_of(ImportDescriptor descriptor) { return Import{"env", "x", std::move(descriptor)}; }

FunctionType type_of(std::vector<ValueType> params, std::vector<ValueType> results) {
  return FunctionType{kFunctionForm, std::move(params), std::move(results)};
}

TEST(PlaceSection, InsertsAtTheCanonicalPlace) {
  std::vector<Section> sections = {CustomSection{"c", {}}, TypeSection{},   ImportSection{},
                                   FunctionSection{},      ExportSection{}, CodeSection{}};
  // Memory has order 5, so it lands between function (3) and export (7), and the leading custom
  // section stays in front.
  ASSERT_TRUE(place_section(sections, MemorySection{{MemoryType{{1, 2}}}}).has_value());
  EXPECT_EQ(orders(sections), (std::vector<std::uint32_t>{0, 1, 2, 3, 5, 7, 11}));

  // An empty section is refused too, since the check looks at the kind and not the contents. The
  // single entry still found at position 4 shows the first memory section was not replaced.
  auto refused = place_section(sections, MemorySection{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Duplicated sections (5)");
  EXPECT_EQ(orders(sections), (std::vector<std::uint32_t>{0, 1, 2, 3, 5, 7, 11}));
  EXPECT_EQ(std::get<MemorySection>(sections[4]).entries.size(), 1u);

  // Data count goes between element (9) and code (11) by its order number 10, although its wire id
  // 12 is higher than both of theirs.
  std::vector<Section> counted = {ElementSection{}, CodeSection{}};
  ASSERT_TRUE(place_section(counted, DataCountSection{1}).has_value());
  EXPECT_EQ(orders(counted), (std::vector<std::uint32_t>{9, 10, 11}));

  // Type moves in front of the export section already there, while the custom section is simply
  // appended.
  std::vector<Section> empty;
  ASSERT_TRUE(place_section(empty, ExportSection{}).has_value());
  ASSERT_TRUE(place_section(empty, TypeSection{}).has_value());
  ASSERT_TRUE(place_section(empty, CustomSection{"end", {}}).has_value());
  EXPECT_EQ(orders(empty), (std::vector<std::uint32_t>{1, 7, 0}));
}

TEST(ModuleCounts, CountImportsByKindAndFunctionIndices) {
  Module m;
  EXPECT_EQ(import_count(m, ExternalKind::Global), 0u);
  EXPECT_EQ(functions_space(m), 0u);
  // The global and memory imports must not add to the function space: 2 function imports plus 3
  // defined functions give 5.
  m.sections = {ImportSection{{import_of(FunctionImport{0}), import_of(GlobalType{}),
                               import_of(FunctionImport{1}), import_of(MemoryType{})}},
                FunctionSection{{0, 0, 0}}};
  EXPECT_EQ(import_count(m, ExternalKind::Global), 1u);
  EXPECT_EQ(import_count(m, ExternalKind::Function), 2u);
  EXPECT_EQ(import_count(m, ExternalKind::Memory), 1u);
  EXPECT_EQ(import_count(m, ExternalKind::Table), 0u);
  EXPECT_EQ(functions_space(m), 5u);
}

TEST(ModuleBuilder, RebuildsInCanonicalOrderWithCustomSectionsLast) {
  Module m;
  // Non-standard values, so the checks at the end can tell that the rebuilt module gets the
  // standard ones instead of copying these.
  m.magic = 1;
  m.version = 9;
  // The orders going in are 0 1 3 11 6 0 7. Global moves ahead of code, the empty export section
  // disappears, and the two custom sections keep their relative order at the end.
  m.sections = {CustomSection{"first", {1}},
                TypeSection{{type_of({}, {})}},
                FunctionSection{{0}},
                CodeSection{{FunctionBody{{}, {Instruction::simple(InstructionKind::End)}}}},
                GlobalSection{{Global{}}},
                CustomSection{"second", {2}},
                ExportSection{}};
  Module rebuilt = build_module(builder_from_module(m));
  EXPECT_EQ(orders(rebuilt.sections), (std::vector<std::uint32_t>{1, 3, 6, 11, 0, 0}));
  EXPECT_EQ(std::get<CustomSection>(rebuilt.sections[4]).name, "first");
  EXPECT_EQ(std::get<CustomSection>(rebuilt.sections[5]).name, "second");
  EXPECT_EQ(rebuilt.magic, kWasmMagic);
  EXPECT_EQ(rebuilt.version, kWasmVersion);
}

TEST(ModuleBuilder, KeepsStartDataCountAndTheFirstOfTwoSections) {
  Module m;
  // The second type section has two entries and the first has one, so a size of 1 proves which was
  // kept. The empty global section is dropped.
  m.sections = {TypeSection{{type_of({ValueType::I32}, {})}}, StartSection{4}, DataCountSection{2},
                TypeSection{{type_of({}, {}), type_of({}, {})}}, GlobalSection{}};
  Module rebuilt = build_module(builder_from_module(m));
  EXPECT_EQ(orders(rebuilt.sections), (std::vector<std::uint32_t>{1, 8, 10}));
  EXPECT_EQ(type_section(rebuilt)->size(), 1u);
  EXPECT_EQ(start_section(rebuilt), 4u);
}

TEST(ModuleBuilder, PushFunctionReusesAnEqualTypeOrAppendsOne) {
  ModuleBuilder builder;
  builder.types = {type_of({}, {}), type_of({ValueType::I32}, {}),
                   type_of({ValueType::I32}, {ValueType::I64})};
  builder.imports = {import_of(FunctionImport{0})};
  FunctionBody body{{}, {Instruction::simple(InstructionKind::End)}};

  // The signature equals the third type, so index 2 is reused and the list stays at 3 entries.
  builder = push_function(std::move(builder), {type_of({ValueType::I32}, {ValueType::I64}), body});
  EXPECT_EQ(builder.functions.back(), 2u);
  EXPECT_EQ(builder.types.size(), 3u);

  FunctionType other_form = type_of({ValueType::I32}, {ValueType::I64});
  other_form.form = 0x61;
  // The first two are new and become types 3 and 4; the last equals types[1] and is reused. The
  // first differs from types[2] only in its form byte.
  const FunctionType differing[] = {other_form, type_of({ValueType::I64}, {ValueType::I64}),
                                    type_of({ValueType::I32}, {})};
  for (const FunctionType& type : differing) {
    std::size_t before = builder.types.size();
    builder = push_function(std::move(builder), {type, body});
    if (type == builder.types[1]) {
      EXPECT_EQ(builder.functions.back(), 1u);
    } else {
      EXPECT_EQ(builder.types.size(), before + 1);
      EXPECT_EQ(builder.functions.back(), before);
    }
  }
  // Index 77 is stored as given although only 5 types exist. The 5 bodies are 1 reused signature,
  // 3 from the loop and this one.
  builder = push_function(std::move(builder), {std::uint32_t{77}, body});
  EXPECT_EQ(builder.functions.back(), 77u);
  EXPECT_EQ(builder.code.size(), 5u);
}

TEST(ModuleAccessors, GiveTheFirstSectionOfAKind) {
  Module m;
  EXPECT_EQ(code_section(m), nullptr);
  EXPECT_EQ(start_section(m), std::nullopt);
  // Only the first memory section has an entry, so a size of 1 shows which one was found.
  m.sections = {MemorySection{{MemoryType{{1, std::nullopt}}}}, MemorySection{{}}};
  ASSERT_NE(memory_section(m), nullptr);
  EXPECT_EQ(memory_section(m)->size(), 1u);
  // The write goes through the non-const overload and must show up in the module itself, not in a
  // copy.
  memory_section(m)->at(0).limits.initial = 9;
  EXPECT_EQ(std::get<MemorySection>(m.sections[0]).entries[0].limits.initial, 9u);
}

}  // namespace
}  // namespace corvex_wasm
