/*
 * Builds small WebAssembly binaries byte by byte, runs each through read_module and checks either
 * that the module is accepted or that the displayed error contains an expected fragment. For
 * instruction rules, module_with_function wraps a single body in otherwise valid sections; for the
 * module structure, with_sections writes whatever sections a case lists. Most tests are tables
 * walked by one loop, and the cases share no state, since each builds its own bytes and Features.
 * A wrong byte can make a module fail for another reason than the one meant, so the error fragment
 * is what ties a case to its rule.
 */
#include "platform/engine/internal/validator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/engine/internal/decoder.h"
#include "platform/engine/testing/module_bytes.h"

namespace kex::engine::internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

using kex::engine::testing::leb;
using kex::engine::testing::section;

// The magic is a zero byte followed by "asm"; the version is 1 as a little-endian 32-bit number.
Bytes header() { return {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00}; }

// A module with one memory of one page and one function of the given type
// (params, results as value type bytes), locals and body (without the
// body size, with its final end).
Bytes module_with_function(const Bytes& params, const Bytes& results, const Bytes& body, bool memory = true) {
  Bytes m = header();
  // One type entry: the count 1, then 0x60, which marks a function type. The parameter and result
  // vectors follow, each with its length in front.
  Bytes types = {1, 0x60};
  leb(types, params.size());
  types.insert(types.end(), params.begin(), params.end());
  leb(types, results.size());
  types.insert(types.end(), results.begin(), results.end());
  section(m, 1, types);
  // One function that uses type index 0, the type just written.
  section(m, 3, {1, 0});
  // The limits are flag 0, for no maximum, and a minimum of 1. The memory section has to come
  // before the code section, or the order check would refuse the module first.
  if (memory) section(m, 5, {1, 0, 1});
  Bytes code = {1};
  // The body size is computed here, so a case lists only local declarations and instructions. The
  // body {0, 0x0B} gives the section content 1, 2, 0, 0x0B.
  leb(code, body.size());
  code.insert(code.end(), body.begin(), body.end());
  section(m, 10, code);
  return m;
}

// A body starts with its number of local groups, so most begin with 0, while {1, 2, 0x7E, ...}
// declares one group of two i64 locals. Among the value type bytes, 0x7F is i32 and 0x7E is i64.
struct BodyCase {
  const char* name;
  Bytes params, results, body;
  const char* error;  // nullptr when valid
};

TEST(Validator, FunctionBodies) {
  // In the br_table case, label 0 is the inner block, which takes no value, and the default label
  // 1 is the outer one, which takes an i32, so the two disagree. Alignment is given as a power of
  // two: 3 means 8 bytes, more than the 4 that i32.load reads, and 2 means exactly 4. After
  // unreachable, i32.add may pop operands that were never pushed and still yields its i32. A
  // branch to a loop goes to its start, so it carries the loop's parameters and not its results.
  const std::vector<BodyCase> cases = {
      {"empty", {}, {}, {0, 0x0B}, nullptr},
      {"add", {0x7F, 0x7F}, {0x7F}, {0, 0x20, 0, 0x20, 1, 0x6A, 0x0B}, nullptr},
      {"add mixed types", {0x7F, 0x7E}, {0x7F}, {0, 0x20, 0, 0x20, 1, 0x6A, 0x0B}, "type mismatch"},
      {"missing result", {}, {0x7F}, {0, 0x0B}, "type mismatch"},
      {"extra value", {}, {}, {0, 0x41, 1, 0x0B}, "type mismatch"},
      {"unknown local", {}, {}, {0, 0x20, 0, 0x1A, 0x0B}, "unknown local"},
      {"declared locals", {}, {0x7E}, {1, 2, 0x7E, 0x20, 1, 0x0B}, nullptr},
      {"unreachable is polymorphic", {}, {0x7F}, {0, 0x00, 0x6A, 0x0B}, nullptr},
      {"br carries block result", {}, {0x7F}, {0, 0x02, 0x7F, 0x41, 1, 0x0C, 0, 0x0B, 0x0B}, nullptr},
      {"br to loop carries nothing", {}, {}, {0, 0x03, 0x40, 0x0C, 0, 0x0B, 0x0B}, nullptr},
      {"unknown label", {}, {}, {0, 0x0C, 1, 0x0B}, "unknown label"},
      {"if without else with result",
       {},
       {0x7F},
       {0, 0x41, 1, 0x04, 0x7F, 0x41, 1, 0x0B, 0x0B},
       "if without else"},
      {"if else", {}, {0x7F}, {0, 0x41, 1, 0x04, 0x7F, 0x41, 1, 0x05, 0x41, 2, 0x0B, 0x0B}, nullptr},
      {"else outside if", {}, {}, {0, 0x05, 0x0B}, "else"},
      {"br_table arity mismatch",
       {},
       {},
       {0, 0x02, 0x7F, 0x02, 0x40, 0x41, 0, 0x0E, 1, 0, 1, 0x0B, 0x41, 0, 0x0B, 0x1A, 0x0B},
       "br_table"},
      {"over-aligned load", {}, {0x7F}, {0, 0x41, 0, 0x28, 3, 0, 0x0B}, "alignment"},
      {"natural load", {}, {0x7F}, {0, 0x41, 0, 0x28, 2, 0, 0x0B}, nullptr},
      {"select operands differ", {}, {0x7F}, {0, 0x41, 0, 0x42, 0, 0x41, 0, 0x1B, 0x0B}, "type mismatch"},
      {"missing end", {}, {}, {0, 0x01}, "END opcode expected"},
      {"operators after end", {}, {}, {0, 0x0B, 0x01}, "after the final end"},
      {"illegal opcode", {}, {}, {0, 0x27, 0x0B}, "illegal opcode"},
      {"memory.size reserved byte", {}, {0x7F}, {0, 0x3F, 1, 0x0B}, "zero byte expected"},
      {"global.set of unknown", {}, {}, {0, 0x41, 0, 0x24, 0, 0x0B}, "unknown global"},
      {"call unknown", {}, {}, {0, 0x10, 5, 0x0B}, "unknown function"},
      {"call_indirect without table", {}, {}, {0, 0x41, 0, 0x11, 0, 0, 0x0B}, "unknown table"},
  };
  for (const BodyCase& c : cases) {
    auto result = read_module(module_with_function(c.params, c.results, c.body), Features{});
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is just when result
      // holds an error to display.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    } else {
      // An assertion, not an expectation, because the next statement reads the error, which a
      // successful result does not have. A failure here also ends the test before the remaining
      // cases.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_NE(result.error().display().find(c.error), std::string::npos)
          << c.name << ": " << result.error().display();
    }
  }
}

// Instructions of features that are off name the feature; bulk memory
// instructions validate once it is on.
TEST(Validator, FeatureGatedInstructions) {
  struct Case {
    const char* name;
    Bytes body;
    // The one feature that a case chooses; the others keep their defaults.
    bool bulk_memory;
    const char* error;
  };
  // Three i32.const operands, the prefix 0xFC with sub-opcode 0x0B, and a memory index. The first
  // 0x0B thus belongs to memory.fill, and only the last one ends the body.
  const Bytes fill = {0, 0x41, 0, 0x41, 0, 0x41, 0, 0xFC, 0x0B, 0, 0x0B};
  // The rows that fail with bulk memory on show that it enables nothing else: saturating
  // truncation shares the 0xFC prefix but needs a feature of its own. For memory.init the data
  // count section is required because code comes before the data section, so the number of
  // segments would otherwise be unknown while the body is checked.
  const std::vector<Case> cases = {
      {"memory.fill off", fill, false, "needs the bulk memory feature"},
      {"memory.fill on", fill, true, nullptr},
      {"memory.copy on", {0, 0x41, 0, 0x41, 0, 0x41, 0, 0xFC, 0x0A, 0, 0, 0x0B}, true, nullptr},
      {"memory.copy operand type",
       {0, 0x41, 0, 0x42, 0, 0x41, 0, 0xFC, 0x0A, 0, 0, 0x0B},
       true,
       "type mismatch"},
      {"memory.init without data count",
       {0, 0x41, 0, 0x41, 0, 0x41, 0, 0xFC, 0x08, 0, 0, 0x0B},
       true,
       "data count section required"},
      {"table.copy without table",
       {0, 0x41, 0, 0x41, 0, 0x41, 0, 0xFC, 0x0E, 0, 0, 0x0B},
       true,
       "unknown table"},
      {"saturating truncation off",
       {0, 0x43, 0, 0, 0, 0, 0xFC, 0x00, 0x1A, 0x0B},
       true,
       "saturating float-to-int"},
      {"sign extension off", {0, 0x41, 0, 0xC0, 0x1A, 0x0B}, true, "sign-extension"},
      {"simd", {0, 0xFD, 0x0C, 0x0B}, true, "SIMD"},
      {"typed select", {0, 0x41, 0, 0x41, 0, 0x41, 0, 0x1C, 1, 0x7F, 0x1A, 0x0B}, true, "reference types"},
  };
  for (const Case& c : cases) {
    Features features;
    features.bulk_memory = c.bulk_memory;
    auto result = read_module(module_with_function({}, {}, c.body), features);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_NE(result.error().display().find(c.error), std::string::npos)
          << c.name << ": " << result.error().display();
    }
  }
}

// Block types by type index (multi-value): parameters are taken from the
// stack and passed through branches to loops. The module's only type is the
// function's own, (i32, i32) -> (i32, i32).
TEST(Validator, MultiValueBlocks) {
  struct Case {
    const char* name;
    Bytes body;
    bool multi_value;
    const char* error;
  };
  // Block type 0x00 is type index 0. In the loop case the stack holds the two parameters,
  // local.get adds a condition and br_if pops it, which leaves two i32 values both for the branch
  // and for the loop's results. An if without else is valid here because the missing branch hands
  // its parameters on unchanged, and they have the same types as the results.
  const std::vector<Case> cases = {
      {"block with parameters", {0, 0x20, 0, 0x20, 1, 0x02, 0x00, 0x0B, 0x0B}, true, nullptr},
      {"block type index off", {0, 0x20, 0, 0x20, 1, 0x02, 0x00, 0x0B, 0x0B}, false, "multi-value"},
      {"block missing a parameter", {0, 0x20, 0, 0x02, 0x00, 0x0B, 0x0B}, true, "type mismatch"},
      {"unknown block type", {0, 0x20, 0, 0x20, 1, 0x02, 0x05, 0x0B, 0x0B}, true, "unknown type"},
      {"loop branch carries parameters",
       {0, 0x20, 0, 0x20, 1, 0x03, 0x00, 0x20, 0, 0x0D, 0, 0x0B, 0x0B},
       true,
       nullptr},
      {"if without else passes parameters",
       {0, 0x20, 0, 0x20, 1, 0x20, 0, 0x04, 0x00, 0x0B, 0x0B},
       true,
       nullptr},
      {"return of two values", {0, 0x20, 1, 0x20, 0, 0x0F, 0x0B}, true, nullptr},
  };
  for (const Case& c : cases) {
    Features features;
    features.multi_value = c.multi_value;
    auto result = read_module(module_with_function({0x7F, 0x7F}, {0x7F, 0x7F}, c.body), features);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_NE(result.error().display().find(c.error), std::string::npos)
          << c.name << ": " << result.error().display();
    }
  }
}

// The body is the one of the "natural load" case, which is valid with a memory, so the absent
// memory section is the only reason left to refuse it.
TEST(Validator, LoadWithoutMemoryIsInvalid) {
  auto result =
      read_module(module_with_function({}, {0x7F}, {0, 0x41, 0, 0x28, 2, 0, 0x0B}, false), Features{});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().display().find("unknown memory"), std::string::npos);
}

// Nesting far beyond any real code is refused by the limit, not by running
// out of native stack.
TEST(Validator, DeepNestingHitsTheLimitWithoutRecursion) {
  Bytes body = {0};
  const int depth = 1'000'000;
  // Opens a block without a result: opcode 0x02 with the empty block type 0x40.
  for (int i = 0; i < depth; ++i) body.insert(body.end(), {0x02, 0x40});
  for (int i = 0; i < depth; ++i) body.push_back(0x0B);
  // The function body needs an end of its own after those of the blocks. With it the nesting is
  // balanced, so depth is the only thing wrong with the module.
  body.push_back(0x0B);
  auto result = read_module(module_with_function({}, {}, body), Features{});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().display().find("nesting depth"), std::string::npos) << result.error().display();

  // The limit must not catch moderate nesting: 1000 blocks have to pass where 1,000,000 are
  // refused.
  Bytes ok = {0};
  for (int i = 0; i < 1000; ++i) ok.insert(ok.end(), {0x02, 0x40});
  for (int i = 0; i < 1000; ++i) ok.push_back(0x0B);
  ok.push_back(0x0B);
  EXPECT_TRUE(read_module(module_with_function({}, {}, ok), Features{}).has_value());
}

struct ModuleCase {
  const char* name;
  Bytes bytes;
  const char* error;
};

// Keeps the order given and adds or checks nothing, so a case can misplace, repeat or omit
// sections.
Bytes with_sections(std::initializer_list<std::pair<std::uint8_t, Bytes>> sections) {
  Bytes m = header();
  for (const auto& [id, content] : sections) section(m, id, content);
  return m;
}

TEST(Decoder, ModuleStructure) {
  // A u32 takes at most five LEB128 bytes, so a sixth is too long, and 0x10 in the fifth sets bit
  // 32, which is too large. The memory minimum 0x81 0x80 0x04 is 1 + 4 * 16384 = 65537 pages, one
  // over the bound. Section 12 stands before 11 in a valid module, so the order check cannot
  // simply compare ids. The content {0, 0} of the type section is a count of zero and one leftover
  // byte.
  const std::vector<ModuleCase> cases = {
      {"empty module", header(), nullptr},
      {"bad magic", {0x00, 0x61, 0x73, 0x6E, 1, 0, 0, 0}, "magic header"},
      {"bad version", {0x00, 0x61, 0x73, 0x6D, 2, 0, 0, 0}, "unknown binary version"},
      {"truncated", {0x00, 0x61, 0x73}, "unexpected end"},
      {"sections out of order", with_sections({{3, {0}}, {1, {0}}}), "out of order"},
      {"unknown section", with_sections({{13, {}}}), "malformed section id"},
      {"section size mismatch", with_sections({{1, {0, 0}}}), "section size mismatch"},
      {"functions without code", with_sections({{1, {1, 0x60, 0, 0}}, {3, {1, 0}}}), "inconsistent lengths"},
      {"custom section anywhere", with_sections({{0, {1, 'a'}}, {1, {0}}, {0, {0}}}), nullptr},
      {"custom name not UTF-8", with_sections({{0, {1, 0xFF}}}), "UTF-8"},
      {"overlong leb", with_sections({{1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}}), "too long"},
      {"u32 too large", with_sections({{1, {0x80, 0x80, 0x80, 0x80, 0x10}}}), "too large"},
      {"two memories", with_sections({{5, {2, 0, 1, 0, 1}}}), "multiple memories"},
      {"memory too large", with_sections({{5, {1, 0, 0x81, 0x80, 0x04}}}), "at most 65536"},
      {"memory min over max", with_sections({{5, {1, 1, 2, 1}}}), "minimum must not be greater"},
      {"element form needs reference types",
       with_sections({{4, {1, 0x70, 0, 1}}, {9, {1, 1, 0x41, 0, 0x0B, 0}}}), "reference types"},
      {"data form needs bulk memory", with_sections({{5, {1, 0, 1}}, {11, {1, 1, 0}}}), "bulk memory"},
      {"data count mismatch", with_sections({{5, {1, 0, 1}}, {12, {2}}, {11, {1, 0, 0x41, 0, 0x0B, 0}}}),
       "inconsistent lengths"},
      {"duplicate export", with_sections({{5, {1, 0, 1}}, {7, {2, 1, 'm', 2, 0, 1, 'm', 2, 0}}}),
       "duplicate export"},
      {"multi-value type", with_sections({{1, {1, 0x60, 0, 2, 0x7F, 0x7F}}}), "multi-value"},
      {"global init type", with_sections({{6, {1, 0x7F, 0, 0x42, 0, 0x0B}}}), "type mismatch"},
      {"global init reads defined global",
       with_sections({{6, {2, 0x7F, 0, 0x41, 0, 0x0B, 0x7F, 0, 0x23, 0, 0x0B}}}), "unknown global"},
      {"start with params",
       with_sections({{1, {1, 0x60, 1, 0x7F, 0}}, {3, {1, 0}}, {8, {0}}, {10, {1, 2, 0, 0x0B}}}),
       "start function"},
  };
  for (const ModuleCase& c : cases) {
    auto result = read_module(c.bytes, Features{});
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_NE(result.error().display().find(c.error), std::string::npos)
          << c.name << ": " << result.error().display();
    }
  }
}

// The first group's count, 0xFF 0xFF 0xFF 0xFF 0x0F, is 2^32 - 1 and the second's is 2. Summed in
// 32 bits they would wrap to 1 and look harmless, so the total has to be kept in a wider type or
// checked before adding.
TEST(Decoder, TooManyLocalsIsALimitError) {
  // Two groups whose counts overflow 32 bits together.
  auto result = read_module(
      module_with_function({}, {}, {2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x7F, 0x02, 0x7F, 0x0B}), Features{});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().display().find("too many locals"), std::string::npos);
}

}  // namespace
}  // namespace kex::engine::internal
