/*
 * Exercises the preparation steps one by one on small modules built in memory, then the whole road
 * on two fixtures. The built modules hold just the sections a step looks at and go round the
 * reader. Errors are compared as whole texts, so both the prefix of the step and the inner error's
 * wording are pinned. The fixture test alone chains parsing, adapting, writing and parsing again.
 */
#include "client/executor/common/runtime_blob.h"

#include <gtest/gtest.h>

#include "wasm/module_editing.h"
#include "wasm/module_io.h"
#include "wasm/test_support.h"

namespace kc_executor_common {
namespace {

using corvex_wasm::ExternalKind;
using corvex_wasm::Module;
using corvex_wasm::testing::Bytes;
using corvex_wasm::testing::module_of;
using corvex_wasm::testing::section;

// Wraps the module without parsing it, so a test can hold one that is incomplete, such as a
// function import of type 0 with no type section.
RuntimeBlob blob_of(Module m) { return RuntimeBlob::from_module(std::move(m)); }

corvex_wasm::Import memory_import(std::string name, corvex_wasm::Limits limits) {
  return {"env", std::move(name), corvex_wasm::MemoryType{limits}};
}

ExecutionSemantics default_semantics() { return semantics_from_params(kex_primitives::ExecutorParams{}); }

TEST(RuntimeBlob, PrevalidationReportsTheReadersError) {
  // The rows fail at different depths: wrong leading bytes, input that ends inside the header, a
  // bad variable-length integer in a section, and an instruction the reader does not know. The raw
  // string literal is there because the debug form carries quotes of its own.
  const std::pair<Bytes, std::string> cases[] = {
      {{'n', 'o', 't', ' ', 'w', 'a', 's', 'm'}, "cannot deserialize module: InvalidMagic"},
      {{0x00, 0x61, 0x73}, R"(cannot deserialize module: HeapOther("I/O Error: UnexpectedEof"))"},
      {module_of({section(3, {0x80, 0x80, 0x80, 0x80, 0x10})}), "cannot deserialize module: InvalidVarInt32"},
      // A sign-extension instruction is not MVP: refused even when the
      // parameters enable bulk memory for the engine.
      {module_of(
           {section(1, {1, 0x60, 0, 0}), section(3, {1, 0}), section(10, {1, 5, 0, 0x41, 0, 0xC0, 0x0B})}),
       "cannot deserialize module: UnknownOpcode(192)"},
  };
  for (const auto& [bytes, expected] : cases) {
    auto blob = prevalidate_code(bytes);
    ASSERT_FALSE(blob.has_value());
    EXPECT_EQ(blob.error(), RuntimeBuildError::other(expected));
  }
  // A header with no sections is already a complete module, so prevalidation does not ask for a
  // memory. That is left to apply_heap_policy.
  EXPECT_TRUE(prevalidate_code(corvex_wasm::testing::header()).has_value());
}

TEST(RuntimeBlob, TurnsTheMemoryImportIntoAnExport) {
  Module m;
  // The function import stands first, so taking the first import of whatever kind would be
  // noticed. Of three imports two remain, one of them a memory.
  m.sections = {corvex_wasm::ImportSection{{{"env", "f", corvex_wasm::FunctionImport{0}},
                                            memory_import("memory", {17, 100000}),
                                            memory_import("second", {1, std::nullopt})}},
                corvex_wasm::ExportSection{{{"validate_block", {ExternalKind::Function, 0}}}}};
  RuntimeBlob blob = blob_of(std::move(m));
  ASSERT_TRUE(export_imported_memory(blob).has_value());
  const Module& out = blob.module();
  EXPECT_EQ(corvex_wasm::import_count(out, ExternalKind::Memory), 1u);  // only the first is taken
  EXPECT_EQ(corvex_wasm::import_section(out)->size(), 2u);
  ASSERT_NE(corvex_wasm::memory_section(out), nullptr);
  EXPECT_EQ(*corvex_wasm::memory_section(out),
            (std::vector<corvex_wasm::MemoryType>{corvex_wasm::MemoryType{{17, 100000}}}));
  // The new export is appended, so validate_block keeps its place in front of it.
  EXPECT_EQ(corvex_wasm::export_section(out)->back(),
            (corvex_wasm::Export{"memory", {ExternalKind::Memory, 0}}));
  EXPECT_EQ(corvex_wasm::section_order(out.sections[1]), 5u);  // placed between imports and exports

  // The limits taken over from the import are capped only now: the initial 17 stays and the
  // maximum 100000 becomes 2080.
  ASSERT_TRUE(apply_heap_policy(blob, HeapPolicy{2080}).has_value());
  EXPECT_EQ(corvex_wasm::memory_section(blob.module())->at(0).limits, (corvex_wasm::Limits{17, 2080}));
}

TEST(RuntimeBlob, AddsAnExportSectionAndKeepsAnEmptiedImportSection) {
  Module m;
  m.sections = {corvex_wasm::ImportSection{{memory_import("mem", {1, std::nullopt})}}};
  RuntimeBlob blob = blob_of(std::move(m));
  ASSERT_TRUE(export_imported_memory(blob).has_value());
  // Three sections: the emptied import section, the new memory section and an export section made
  // because the module had none.
  EXPECT_EQ(blob.module().sections.size(), 3u);
  EXPECT_TRUE(corvex_wasm::import_section(blob.module())->empty());
  EXPECT_EQ(corvex_wasm::export_section(blob.module())->at(0).name, "mem");

  // With no memory import the step returns before it adds a section, so not even an empty export
  // section appears.
  RuntimeBlob untouched = blob_of(Module{});
  ASSERT_TRUE(export_imported_memory(untouched).has_value());
  EXPECT_TRUE(untouched.module().sections.empty());
}

TEST(RuntimeBlob, RefusesAnImportedAndADefinedMemory) {
  Module m;
  m.sections = {corvex_wasm::ImportSection{{memory_import("memory", {1, std::nullopt})}},
                corvex_wasm::MemorySection{{corvex_wasm::MemoryType{{1, std::nullopt}}}}};
  RuntimeBlob blob = blob_of(std::move(m));
  // The import is taken first, then the new memory section collides with the one already there.
  // The 5 in the text is the number of the memory section.
  auto result = export_imported_memory(blob);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            RuntimeBuildError::other("can't convert a memory import into an export: failed to "
                                     "insert a new memory section: Duplicated sections (5)"));
}

TEST(RuntimeBlob, AppliesTheHeapPolicy) {
  struct Case {
    corvex_wasm::Limits before;
    corvex_wasm::Limits after;
  };
  // The first row clamps the initial size as well, the second only lowers the maximum. The third
  // raises it from 1 to 2080, which shows that the declared maximum is replaced and not merely
  // capped.
  for (Case c :
       {Case{{3000, std::nullopt}, {2080, 2080}}, Case{{17, 100000}, {17, 2080}}, Case{{0, 1}, {0, 2080}}}) {
    Module m;
    m.sections = {corvex_wasm::MemorySection{{corvex_wasm::MemoryType{c.before}}}};
    RuntimeBlob blob = blob_of(std::move(m));
    ASSERT_TRUE(apply_heap_policy(blob, HeapPolicy{2080}).has_value());
    EXPECT_EQ(corvex_wasm::memory_section(blob.module())->at(0).limits, c.after);
  }
  // A missing memory section and one with an empty list give different texts. Both fail before the
  // policy's value is used.
  RuntimeBlob none = blob_of(Module{});
  EXPECT_EQ(apply_heap_policy(none, HeapPolicy{}).error(),
            RuntimeBuildError::other("no memory section found"));
  Module empty;
  empty.sections = {corvex_wasm::MemorySection{}};
  RuntimeBlob empty_blob = blob_of(std::move(empty));
  EXPECT_EQ(apply_heap_policy(empty_blob, HeapPolicy{}).error(),
            RuntimeBuildError::other("memory section is empty"));
}

TEST(RuntimeBlob, AdaptsFixturesEndToEnd) {
  // The default semantics carry a stack limit, so metering takes part in this run.
  ExecutionSemantics semantics = default_semantics();

  auto imported = prevalidate_code(corvex_wasm::testing::read_fixture("imported_memory"));
  ASSERT_TRUE(imported.has_value());
  auto adapted = adapt_blob(std::move(*imported), semantics);
  ASSERT_TRUE(adapted.has_value()) << adapted.error().debug();
  const Module& out = adapted->module();
  EXPECT_EQ(corvex_wasm::import_count(out, ExternalKind::Memory), 0u);
  EXPECT_EQ(corvex_wasm::memory_section(out)->at(0).limits, (corvex_wasm::Limits{17, 2080}));
  // The stack-depth global is there and the export goes through a thunk.
  EXPECT_EQ(corvex_wasm::global_section(out)->size(), 1u);
  // Reading the bytes back shows that the rewritten module still passes the reader that accepted
  // the original. `out` refers into the adapted blob, so it must not be used after this move.
  auto bytes = to_bytes(std::move(*adapted));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(corvex_wasm::parse_module(*bytes).has_value());

  // Prevalidation accepts a module without a memory, and the refusal comes from the last step of
  // adapt_blob.
  auto no_memory = prevalidate_code(corvex_wasm::testing::read_fixture("no_memory"));
  ASSERT_TRUE(no_memory.has_value());
  EXPECT_EQ(adapt_blob(std::move(*no_memory), semantics).error(),
            RuntimeBuildError::other("no memory section found"));
}

TEST(RuntimeBlob, ReportsTheLimitersError) {
  // The export names function 3 in a module that has no functions, so the limiter cannot resolve
  // it.
  Module m;
  m.sections = {corvex_wasm::TypeSection{{corvex_wasm::FunctionType{}}},
                corvex_wasm::ExportSection{{{"f", {ExternalKind::Function, 3}}}}};
  auto metered = meter_stack_depth(blob_of(std::move(m)), 10);
  ASSERT_FALSE(metered.has_value());
  EXPECT_EQ(metered.error(),
            RuntimeBuildError::other("cannot inject the stack limiter: function index isn't found"));
  // The debug form adds the error kind and quotes around the same text.
  EXPECT_EQ(metered.error().debug(),
            R"(Other("cannot inject the stack limiter: function index isn't found"))");
}

}  // namespace
}  // namespace kc_executor_common
