/*
 * Checks the limiter in two ways: on modules built in code, whose instrumented sections and
 * instructions are compared exactly, and on wasm fixtures, whose output is handed to wabt's
 * command-line tools. The in-memory tests mostly pass a Module through instrument_ok and compare
 * the result with sequences from guard(). The wabt tests go from bytes to bytes through
 * instrumented_bytes, write a temporary file, run the tool on it and look at its status or output.
 * They are skipped when no tool path is configured.
 */
#include "stackguard/stack_limiter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "stackguard/test_modules.h"
#include "stackguard/thunk.h"
#include "wasm/module_editing.h"
#include "wasm/module_io.h"
#include "wasm/test_support.h"

namespace stackguard {
namespace {

using corvex_wasm::ExternalKind;
using corvex_wasm::FunctionType;
using corvex_wasm::Instruction;
using corvex_wasm::InstructionKind;
using corvex_wasm::Module;
using corvex_wasm::ValueType;
using testing::end;
using testing::op;
using testing::single_function;

// ADD_FAILURE marks the test as failed without leaving it, because the fatal ASSERT macros need a
// function that returns void. After a failure the caller goes on with an empty Module.
Module instrument_ok(Module m, std::uint32_t limit) {
  auto result = instrument_stack_limit(std::move(m), limit);
  if (!result) ADD_FAILURE() << result.error().text;
  return result ? std::move(*result) : Module{};
}

// Section ids in the order the sections stand in the module, with 0 for a custom section, so a
// test can compare the whole layout at once.
std::vector<std::uint32_t> orders(const Module& m) {
  std::vector<std::uint32_t> out;
  for (const auto& s : m.sections) out.push_back(corvex_wasm::section_order(s));
  return out;
}

// type is an index into the type section. Nothing here checks that it exists, which the refusal
// test uses to build a broken import.
corvex_wasm::Import function_import(std::uint32_t type) {
  return {"env", "f", corvex_wasm::FunctionImport{type}};
}
corvex_wasm::Import global_import() { return {"env", "g", corvex_wasm::GlobalType{ValueType::I32, false}}; }

// The expected sequence comes from append_call_guard itself, so a comparison with it proves where
// a guard goes and with which numbers, not that its instructions are right. The cost is passed
// directly, so the context's costs stay empty.
std::vector<Instruction> guard(std::uint32_t global, std::uint32_t cost, std::uint32_t limit,
                               std::uint32_t callee) {
  std::vector<Instruction> out;
  append_call_guard(out, callee, cost, LimiterContext{global, {}, limit});
  return out;
}

TEST(StackLimiter, AddsTheStackDepthGlobalAfterTheOthers) {
  struct Case {
    std::size_t imported;
    std::size_t defined;  // 0: no global section at all
    std::uint32_t expected_index;
  };
  // The new global must come last, because one inserted earlier would shift the indices that
  // existing code refers to. Imported globals take the first indices: with 2 imported and 3
  // defined, the defined ones are 2 to 4 and the depth global is 5.
  for (Case c : {Case{0, 0, 0}, Case{0, 3, 3}, Case{2, 3, 5}}) {
    Module m;
    if (c.imported)
      m.sections.push_back(corvex_wasm::ImportSection{std::vector(c.imported, global_import())});
    // With no defined globals the section is left out, so the limiter has to create it.
    if (c.defined)
      m.sections.push_back(corvex_wasm::GlobalSection{std::vector(c.defined, corvex_wasm::Global{})});
    Module out = instrument_ok(std::move(m), 100);
    const auto* globals = corvex_wasm::global_section(out);
    ASSERT_NE(globals, nullptr);
    ASSERT_EQ(globals->size(), c.defined + 1);
    EXPECT_EQ(globals->back(), stack_depth_global());
    // The last defined global has index imported + size - 1, in the third case 2 + 4 - 1 = 5.
    EXPECT_EQ(c.imported + globals->size() - 1, c.expected_index);
  }
  EXPECT_EQ(stack_depth_global().init.code,
            (std::vector<Instruction>{Instruction::i32_const(0), op(InstructionKind::End)}));
  // Guards write the depth back, which an immutable global would not allow.
  EXPECT_TRUE(stack_depth_global().type.is_mutable);
}

TEST(StackLimiter, CostIsLocalsPlusMaxHeight) {
  // A bare end counts as a height of 2 and the parameter adds nothing, so the cost is 0 + 2. The 3
  // + 2 locals of the next module bring it to 7.
  EXPECT_EQ(*function_stack_cost(0, single_function({ValueType::I64}, {}, {}, {end()})), 2u);
  Module locals = single_function({}, {}, {{3, ValueType::I32}, {2, ValueType::I32}}, {end()});
  EXPECT_EQ(*function_stack_cost(0, locals), 7u);
  // The group counts are summed in 32 bits, and 0xFFFFFFFF + 1 no longer fits.
  Module too_many = single_function({}, {}, {{0xFFFFFFFF, ValueType::I32}, {1, ValueType::I32}}, {end()});
  EXPECT_EQ(function_stack_cost(0, too_many).error().text, "Overflow in local count");
  // 0xFFFFFFFE locals fit on their own, but the height of 2 takes the sum to 2^32, one past the
  // largest value.
  Module sum = single_function({}, {}, {{0xFFFFFFFE, ValueType::I32}}, {end()});
  EXPECT_EQ(function_stack_cost(0, sum).error().text, "Overflow in adding locals_count and max_stack_height");
}

// Type 0: () -> (); imports one function; defines $a (calls the import and
// $b) and $b.
Module calling_module() {
  // Function indices are 0 for the import, 1 for $a and 2 for $b. The sections stand at positions
  // 0 (type), 1 (import), 2 (function) and 3 (code). Other tests insert at these positions or edit
  // them, so a section added here would break those tests.
  Module m;
  m.sections.push_back(corvex_wasm::TypeSection{{FunctionType{}}});
  m.sections.push_back(corvex_wasm::ImportSection{{function_import(0)}});
  m.sections.push_back(corvex_wasm::FunctionSection{{0, 0}});
  m.sections.push_back(corvex_wasm::CodeSection{{
      corvex_wasm::FunctionBody{{}, {Instruction::call(0), Instruction::call(2), end()}},
      corvex_wasm::FunctionBody{{{4, ValueType::I64}}, {end()}},
  }});
  return m;
}

TEST(StackLimiter, GuardsDirectCallsOfDefinedFunctionsOnly) {
  Module out = instrument_ok(calling_module(), 1000);
  const auto& code = corvex_wasm::code_section(out)->at(0).code;
  std::vector<Instruction> expected = {Instruction::call(0)};
  // The module has no globals of its own, so the depth global gets index 0. The cost of 6 is $b's
  // 4 locals plus a height of 2.
  for (Instruction& i : guard(0, 6, 1000, 2)) expected.push_back(std::move(i));
  expected.push_back(end());
  EXPECT_EQ(code, expected);
  // One bare call of the import, a guard of 15 instructions and the end.
  ASSERT_EQ(code.size(), 17u);
  // The guard as a table: i32.const operands carry the same 32 bits.
  std::vector<Instruction> wide = guard(7, 0xFFFFFFFF, 0x80000000, 3);
  // Inside a guard the cost sits at position 1, the limit at 5, the if at 7 and the call at 10. A
  // cost or limit above INT32_MAX reads back as negative.
  EXPECT_EQ(wide[1].i32_value(), -1);
  EXPECT_EQ(wide[5].i32_value(), INT32_MIN);
  EXPECT_EQ(wide[7].kind(), InstructionKind::If);
  EXPECT_EQ(wide[10], Instruction::call(3));
}

TEST(StackLimiter, OneThunkPerFunctionEnteredFromOutside) {
  Module m = calling_module();
  // Each position counts the sections inserted before it, so the order of these inserts matters.
  // The result is table, export, start, element, code, which is canonical order, and $b can now be
  // entered through two exports, an element member and the start function.
  m.sections.insert(m.sections.begin() + 3,
                    corvex_wasm::TableSection{{corvex_wasm::TableType{{1, std::nullopt}}}});
  m.sections.insert(m.sections.begin() + 4,
                    corvex_wasm::ExportSection{{{"one", {ExternalKind::Function, 2}},
                                                {"table", {ExternalKind::Table, 0}},
                                                {"two", {ExternalKind::Function, 2}},
                                                {"import", {ExternalKind::Function, 0}}}});
  m.sections.insert(m.sections.begin() + 5, corvex_wasm::StartSection{2});
  m.sections.insert(m.sections.begin() + 6,
                    corvex_wasm::ElementSection{
                        {{0, corvex_wasm::InitExpression{{Instruction::i32_const(0), end()}}, {2}}}});
  Module out = instrument_ok(std::move(m), 50);

  // Functions: import 0, $a 1, $b 2, thunk of $b 3.
  EXPECT_EQ(corvex_wasm::functions_space(out), 4u);
  const auto& exports = *corvex_wasm::export_section(out);
  // Both exports of $b lead to the same thunk, which is 3 because functions 0 to 2 existed before
  // it.
  EXPECT_EQ(exports[0].descriptor.index, 3u);
  EXPECT_EQ(exports[1].descriptor.index, 0u);  // a table export is left alone
  EXPECT_EQ(exports[2].descriptor.index, 3u);
  EXPECT_EQ(exports[3].descriptor.index, 0u);  // imports cost 0: no thunk
  EXPECT_EQ(corvex_wasm::elements_section(out)->at(0).members, std::vector<std::uint32_t>{3});
  EXPECT_EQ(corvex_wasm::start_section(out), 3u);
  // The thunk shares $b's type and guards a direct call of $b; $a still
  // calls $b directly.
  EXPECT_EQ(corvex_wasm::type_section(out)->size(), 1u);
  // The code section holds defined functions only, so function 3 has its body at 3 - 1 import = 2.
  const auto& thunk = corvex_wasm::code_section(out)->at(2);
  std::vector<Instruction> expected = guard(0, 6, 50, 2);
  expected.push_back(end());
  EXPECT_EQ(thunk.code, expected);
  // In $a the import's call is at 0 and the guard starts at 1, which puts the guarded call at 1 +
  // 10 = 11.
  EXPECT_EQ(corvex_wasm::code_section(out)->at(0).code[11], Instruction::call(2));
}

TEST(StackLimiter, ThunksPassEveryParameter) {
  Module m = single_function({ValueType::I32, ValueType::F64}, {ValueType::I64}, {},
                             {Instruction::i64_const(0), end()});
  // Appended behind the code section, so the limiter must find exports wherever the section
  // stands.
  m.sections.push_back(corvex_wasm::ExportSection{{{"f", {ExternalKind::Function, 0}}}});
  Module out = instrument_ok(std::move(m), 9);
  const auto& thunk = corvex_wasm::code_section(out)->at(1).code;
  // Two parameter reads, 15 guard instructions and the end.
  ASSERT_EQ(thunk.size(), 18u);
  EXPECT_EQ(thunk[0], Instruction::local_get(0));
  EXPECT_EQ(thunk[1], Instruction::local_get(1));
  // The thunk is the second defined function and reuses type 0 instead of adding an equal type.
  EXPECT_EQ(corvex_wasm::function_section(out)->at(1), 0u);
}

TEST(StackLimiter, ModuleOfImportsOnlyIsRebuiltCanonically) {
  Module m;
  // Placed in front to show the reordering: it comes out last.
  m.sections.push_back(corvex_wasm::CustomSection{"first", {}});
  m.sections.push_back(corvex_wasm::TypeSection{{FunctionType{}}});
  m.sections.push_back(corvex_wasm::ImportSection{{function_import(0), function_import(0)}});
  m.sections.push_back(corvex_wasm::ExportSection{{{"f", {ExternalKind::Function, 1}}}});
  Module out = instrument_ok(std::move(m), 10);
  // Type, import, global and export, then 0 for the custom section. The global section is added
  // although nothing is metered, and no function or code section appears.
  EXPECT_EQ(orders(out), (std::vector<std::uint32_t>{1, 2, 6, 7, 0}));
  // An exported import costs 0, so it gets no thunk and keeps its index.
  EXPECT_EQ(corvex_wasm::export_section(out)->at(0).descriptor.index, 1u);
  EXPECT_EQ(corvex_wasm::functions_space(out), 2u);
}

TEST(StackLimiter, RefusesModulesItCannotMeter) {
  struct Case {
    const char* name;
    Module module;
    std::string_view expected;
  };
  Module export_beyond = single_function({}, {}, {}, {end()});
  // The only function is 0, so 1 is the smallest index that build_thunks rejects.
  export_beyond.sections.push_back(corvex_wasm::ExportSection{{{"f", {ExternalKind::Function, 1}}}});
  Module no_code = single_function({}, {}, {}, {end()});
  // Drops the code section, which single_function adds last, while the function section still
  // declares a function.
  no_code.sections.pop_back();
  Module short_code = calling_module();
  // Two functions stay declared, but only the body of $a is left.
  std::get<corvex_wasm::CodeSection>(short_code.sections[3]).entries.pop_back();
  Module bad_signature = calling_module();
  // The type section holds type 0 alone.
  std::get<corvex_wasm::ImportSection>(bad_signature.sections[1]).entries[0] = function_import(5);
  Module deep_br = single_function({}, {}, {}, {Instruction::with_index(InstructionKind::Br, 3), end()});

  std::vector<Case> cases;
  cases.push_back({"export beyond the functions", std::move(export_beyond), "function index isn't found"});
  cases.push_back({"no code section", std::move(no_code), "Due to validation code section should exists"});
  cases.push_back({"fewer bodies than functions", std::move(short_code), "Function body is out of bounds"});
  cases.push_back({"import of an unknown type", std::move(bad_signature),
                   "The signature as specified by a function isn't defined"});
  cases.push_back({"branch too deep", std::move(deep_br), "control stack out-of-bounds"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = instrument_stack_limit(std::move(c.module), 10);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text, c.expected);
  }
  // Index 0 is the import, which has no body to measure.
  EXPECT_EQ(function_stack_cost(0, calling_module()).error().text,
            "This should be a index of a defined function");
}

// ---- checked from outside with wabt ----------------------------------------

using Bytes = std::vector<std::uint8_t>;

// status is what pclose returns, a wait status and not a plain exit code, so tests compare it with
// 0 only. A failed popen gives -1 and no output.
struct CommandResult {
  int status;
  std::string output;
};

CommandResult run(const std::string& command) {
  CommandResult result{-1, ""};
  // A pipe opened for reading carries standard output alone. Standard error is joined to it so
  // that a tool's diagnostics show up in the failure messages.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // Comes after the output is read to its end, since closing the pipe earlier could kill a tool
  // that is still writing.
  result.status = pclose(pipe);
  return result;
}

// Starts and ends with a space because callers join it directly between program and path. Turning
// off mutable globals concerns only imported and exported ones, so the limiter's own mutable
// global still validates.
std::string mvp_flags() {
  return " --disable-mutable-globals --disable-saturating-float-to-int --disable-sign-extension "
         "--disable-simd "
         "--disable-multi-value --disable-bulk-memory --disable-reference-types ";
}

// The process id keeps test processes that run at the same time from overwriting each other's
// files. The stream closes on return, so the bytes are written out before a tool opens the path.
// The caller removes the file.
std::string write_temp(const Bytes& bytes, const std::string& name) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("kex_stackguard_" + std::to_string(getpid()) + "_" + name + ".wasm"))
                         .string();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A file that can't be opened gives an empty vector.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A failure to parse, instrument or write comes back as empty bytes, without the error text.
Bytes instrumented_bytes(const Bytes& input, std::uint32_t limit) {
  auto parsed = corvex_wasm::parse_module(input);
  if (!parsed) return {};
  auto out = instrument_stack_limit(std::move(*parsed), limit);
  if (!out) return {};
  auto bytes = corvex_wasm::write_module(std::move(*out));
  return bytes ? *bytes : Bytes{};
}

std::vector<std::pair<std::string, Bytes>> all_fixtures() {
  std::vector<std::pair<std::string, Bytes>> out;
  for (const std::string& name : corvex_wasm::testing::fixture_names()) {
    out.emplace_back(name, corvex_wasm::testing::read_fixture(name));
  }
  for (const auto& entry : std::filesystem::directory_iterator(KEX_STACKGUARD_FIXTURE_DIR)) {
    out.emplace_back(entry.path().stem().string(), read_file(entry.path().string()));
  }
  return out;
}

TEST(StackLimiterWithWabt, InstrumentedFixturesValidateAndAreDeterministic) {
  if (std::string(KEX_WASM_VALIDATE).empty()) GTEST_SKIP() << "wasm-validate not found";
  for (const auto& [name, input] : all_fixtures()) {
    // wasm-ld's relocatable object carries a data count section, which the
    // validator refuses with bulk memory off, before and after instrumenting.
    if (name.find("_object") != std::string::npos) continue;
    // The limit only changes a constant in the guards, so the output must validate at both ends of
    // the range as well as between them.
    for (std::uint32_t limit : {0u, 1u, 65536u, 4294967295u}) {
      SCOPED_TRACE(name + " at " + std::to_string(limit));
      Bytes once = instrumented_bytes(input, limit);
      // Needed before the comparison below: two failed runs would both be empty and count as
      // equal.
      ASSERT_FALSE(once.empty());
      EXPECT_EQ(instrumented_bytes(input, limit), once);
      std::string path = write_temp(once, name);
      CommandResult validated = run(std::string(KEX_WASM_VALIDATE) + mvp_flags() + path);
      EXPECT_EQ(validated.status, 0) << validated.output;
      std::filesystem::remove(path);
    }
  }
}

// wabt's interpreter as the oracle: each recursion fixture enters function 1,
// which starts eleven nested frames of function 0, so the deepest guarded call
// needs a limit of cost(1) + 11 * cost(0). One less traps.
TEST(StackLimiterWithWabt, RecursionTrapsJustBelowItsNeed) {
  if (std::string(KEX_WASM_INTERP).empty()) GTEST_SKIP() << "wasm-interp not found";
  for (std::string name : {"recursion_direct", "recursion_indirect", "recursion_start"}) {
    SCOPED_TRACE(name);
    Bytes input = read_file(std::string(KEX_STACKGUARD_FIXTURE_DIR) + "/" + name + ".wasm");
    auto parsed = corvex_wasm::parse_module(input);
    ASSERT_TRUE(parsed.has_value());
    auto costs = stack_costs(*parsed);
    ASSERT_TRUE(costs.has_value());
    // Costs are looked up by function index. If function 1 cost 5 and function 0 cost 4, need
    // would be 5 + 11 * 4 = 49, and a limit of 48 would have to trap.
    std::uint32_t need = (*costs)[1] + 11 * (*costs)[0];
    // The pair pins down the comparison: a depth equal to the limit passes, one more traps.
    for (std::uint32_t limit : {need - 1, need}) {
      std::string path = write_temp(instrumented_bytes(input, limit), name);
      CommandResult ran = run(std::string(KEX_WASM_INTERP) + mvp_flags() + path + " --run-all-exports");
      std::filesystem::remove(path);
      bool trapped = ran.output.find("unreachable executed") != std::string::npos;
      EXPECT_EQ(trapped, limit < need) << "limit " << limit << ": " << ran.output;
      // With just enough room the instrumented code must still compute its result. recursion_start
      // is judged by the trap alone.
      if (limit == need && name != "recursion_start") {
        EXPECT_NE(ran.output.find("run() => i32:10"), std::string::npos) << ran.output;
      }
    }
  }
}

}  // namespace
}  // namespace stackguard
