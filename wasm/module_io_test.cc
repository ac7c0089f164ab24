/*
 * Checks the module reader and writer on byte arrays built by hand and on fixture files. Most
 * tests assemble an input from header, section and LEB128 helpers, pass it through parse_ok and
 * write_ok, and compare the output with the input or with its shortest form. Refused inputs sit in
 * a table with the exact error texts. Other tests cover fixtures, a comparison by an outside
 * disassembler, sizes around the points where a LEB128 number grows, and very deep nesting on a
 * small stack.
 */
#include "wasm/module_io.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/testing/run_with_stack.h"
#include "wasm/module_editing.h"
#include "wasm/test_support.h"

namespace corvex_wasm {
namespace {

using testing::Bytes;
using testing::concat;
using testing::module_of;
using testing::section;

// A code section with one body (size-prefixed), locals and code given raw.
Bytes code_section_of(const Bytes& body) {
  // The leading 1 is the number of bodies. For the body 00 0B the payload becomes 01 02 00 0B.
  return section(10, concat({{1}, testing::leb(body.size()), body}));
}

// A module with one function of type () -> () whose body is `body`.
Bytes function_module(const Bytes& body) {
  // The function section's single entry is type index 0. It has to be there, or the parser would
  // refuse the module for having one body and no signature.
  return module_of({section(1, {1, 0x60, 0, 0}), section(3, {1, 0}), code_section_of(body)});
}

// A failed parse is recorded with its error text and an empty Module is returned, so the calling
// test goes on and may report further mismatches that follow from the first.
Module parse_ok(const Bytes& bytes) {
  auto parsed = parse_module(bytes);
  if (!parsed) ADD_FAILURE() << parsed.error().debug();
  return parsed ? std::move(*parsed) : Module{};
}

// Also checks that the output went into one buffer of the size its
// measuring pass found.
Bytes write_ok(Module module_) {
  auto written = write_module(std::move(module_));
  EXPECT_TRUE(written.has_value());
  if (!written) return Bytes{};
  // Catches a wrong measurement in either direction: a size found too small makes the vector grow
  // and usually leaves spare capacity, and one found too large leaves the rest of the reservation
  // unused.
  EXPECT_EQ(written->capacity(), written->size());
  return std::move(*written);
}

// One refused input with both renderings of its error: debug shows the error's variant and its
// value, display the sentence for a reader.
struct ErrorCase {
  const char* name;
  Bytes input;
  std::string debug;
  std::string display;
};

// An input that ends inside an item gives this I/O form. It is not the plain UnexpectedEof
// variant, which read_section returns between sections and parse_module takes as the normal end.
const std::string kEofDebug = R"(HeapOther("I/O Error: UnexpectedEof"))";
const std::string kEofDisplay = "I/O Error: UnexpectedEof";
const std::string kInvalidDataDebug = R"(HeapOther("I/O Error: InvalidData"))";

TEST(ModuleReader, RefusesMalformedModulesWithExactErrors) {
  const std::string multi_value =
      "Enable the multi_value feature to deserialize more than one function result";
  // Several rows sit on the limits of LEB128. The fifth byte of a u32 supplies bits 28 to 31, so a
  // value above 0x0F is refused; the continuation bit is looked at first, which is why 0x90 gives
  // a different error from 0x10. For an i32 the fifth byte must repeat the sign held in bit 31:
  // 0x08 sets that bit without the sign bits above it, 0x77 does the reverse, and both are
  // refused.
  const ErrorCase cases[] = {
      {"empty input", {}, kEofDebug, kEofDisplay},
      {"short magic", {0x00, 0x61, 0x73}, kEofDebug, kEofDisplay},
      {"bad magic",
       {0x00, 0x61, 0x73, 0x6E, 1, 0, 0, 0},
       "InvalidMagic",
       "Invalid magic number at start of file"},
      {"short version", {0x00, 0x61, 0x73, 0x6D, 1, 0, 0}, kEofDebug, kEofDisplay},
      {"version 2",
       {0x00, 0x61, 0x73, 0x6D, 2, 0, 0, 0},
       "UnsupportedVersion(2)",
       "Unsupported wasm version 2"},
      {"two type sections", module_of({section(1, {0}), section(1, {0})}), "DuplicatedSections(1)",
       "Duplicated sections (1)"},
      {"two code sections", module_of({section(10, {0}), section(10, {0})}), "DuplicatedSections(11)",
       "Duplicated sections (11)"},
      {"data count after code", module_of({section(10, {0}), section(12, {0})}), "SectionsOutOfOrder",
       "Sections out of order"},
      {"section id 13", module_of({section(13, {})}), "InvalidSectionId(13)", "Invalid section id: 13"},
      {"section beyond input", concat({testing::header(), {1, 5, 0}}), kEofDebug, kEofDisplay},
      {"id without size", concat({testing::header(), {1}}), kEofDebug, kEofDisplay},
      {"type section with a spare byte", module_of({section(1, {0, 0})}), kInvalidDataDebug,
       "I/O Error: InvalidData"},
      {"functions without code", module_of({section(3, {2, 0, 0})}), "InconsistentCode",
       "Number of function body entries and signatures does not match"},
      {"u32 fifth byte above 15", module_of({section(3, {0x80, 0x80, 0x80, 0x80, 0x10})}), "InvalidVarInt32",
       "Not a signed 32-bit integer"},
      {"u32 fifth byte continues", module_of({section(3, {0x80, 0x80, 0x80, 0x80, 0x80})}),
       "InvalidVarUint32", "Not an unsigned 32-bit integer"},
      {"u32 continuation checked first", module_of({section(3, {0x80, 0x80, 0x80, 0x80, 0x90})}),
       "InvalidVarUint32", "Not an unsigned 32-bit integer"},
      {"global of a vector type", module_of({section(6, {1, 0x7B, 0, 0x41, 0, 0x0B})}),
       "UnknownValueType(-5)", "Invalid or unknown value type -5"},
      {"value type with high bit", module_of({section(6, {1, 0x80, 0, 0x41, 0, 0x0B})}),
       "InvalidVarInt7(128)", "Not a signed 7-bit integer: 128"},
      {"mutability 2", module_of({section(6, {1, 0x7F, 2, 0x41, 0, 0x0B})}), "InvalidVarUint1(2)",
       "Not an unsigned 1-bit integer: 2"},
      {"shared memory limits", module_of({section(5, {1, 3, 1, 1})}), "InvalidLimitsFlags(3)",
       "Invalid limits flags (3)"},
      {"externref table", module_of({section(4, {1, 0x6F, 0, 0})}), "UnknownTableElementType(-17)",
       "Unknown table element type -17"},
      {"two results", module_of({section(1, {1, 0x60, 0, 2, 0x7F, 0x7F})}), "Other(\"" + multi_value + "\")",
       multi_value},
      // Result lists and local groups are read whole before their count is
      // checked, so a bad entry after the excess wins.
      {"two results, the second invalid", module_of({section(1, {1, 0x60, 0, 2, 0x7F, 0x7B})}),
       "UnknownValueType(-5)", "Invalid or unknown value type -5"},
      {"too many locals, then a bad type",
       module_of({code_section_of({3, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x7F, 1, 0x7F, 1, 0x7B, 0x0B})}),
       "UnknownValueType(-5)", "Invalid or unknown value type -5"},
      {"function form 0x61", module_of({section(1, {1, 0x61, 0, 0})}), "UnknownFunctionForm(97)",
       "Unknown function form (97)"},
      {"import kind 4", module_of({section(2, {1, 1, 'a', 1, 'b', 4, 0})}), "UnknownExternalKind(4)",
       "Unknown external kind 4"},
      {"export kind 4", module_of({section(7, {1, 1, 'a', 4, 0})}), "UnknownInternalKind(4)",
       "Unknown internal kind 4"},
      {"non-UTF-8 name", module_of({section(7, {1, 2, 0xC0, 0x80, 0, 0})}), "NonUtf8String",
       "Non-UTF-8 string"},
      {"surrogate in name", module_of({section(7, {1, 3, 0xED, 0xA0, 0x80, 0, 0})}), "NonUtf8String",
       "Non-UTF-8 string"},
      {"custom name longer than payload", module_of({section(0, {5, 'a'})}), kEofDebug, kEofDisplay},
      {"custom section of size 0", module_of({section(0, {})}), kEofDebug, kEofDisplay},
      {"locals adding up to 2^32",
       module_of({code_section_of({2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x7F, 1, 0x7F, 0x0B})}), "TooManyLocals",
       "Too many locals"},
      {"body beyond code section", module_of({section(10, {1, 9, 0, 0x0B})}), kEofDebug, kEofDisplay},
      {"sign extension opcode", function_module({0, 0x41, 0, 0xC0, 0x1A, 0x0B}), "UnknownOpcode(192)",
       "Unknown opcode 192"},
      {"prefixed opcode", function_module({0, 0xFC, 0, 0x0B}), "UnknownOpcode(252)", "Unknown opcode 252"},
      {"gap opcode", function_module({0, 0x06, 0x0B}), "UnknownOpcode(6)", "Unknown opcode 6"},
      {"vector block type", function_module({0, 0x02, 0x7B, 0x0B, 0x0B}), "UnknownBlockType(-5)",
       "Invalid or unknown block type -5"},
      {"type index block type", function_module({0, 0x02, 0x00, 0x0B, 0x0B}), "UnknownBlockType(0)",
       "Invalid or unknown block type 0"},
      {"call_indirect reserved 1", function_module({0, 0x41, 0, 0x11, 0, 1, 0x0B}),
       "InvalidTableReference(1)", "Invalid table reference (1)"},
      {"memory.grow reserved 1", function_module({0, 0x41, 0, 0x40, 1, 0x1A, 0x0B}),
       "InvalidMemoryReference(1)", "Invalid memory reference (1)"},
      {"bytes after the final end", function_module({0, 0x0B, 0x01}), kInvalidDataDebug,
       "I/O Error: InvalidData"},
      {"body without its end", function_module({0, 0x02, 0x40, 0x0B}), kEofDebug, kEofDisplay},
      {"i64 tenth byte 0x01",
       function_module({0, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x1A, 0x0B}),
       "InvalidVarInt64", "Not a signed 64-bit integer"},
      {"i64 tenth byte continues",
       function_module(
           {0, 0x42, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x1A, 0x0B}),
       "InvalidVarInt64", "Not a signed 64-bit integer"},
      {"i32 fifth byte 0x08", function_module({0, 0x41, 0x80, 0x80, 0x80, 0x80, 0x08, 0x1A, 0x0B}),
       "InvalidVarInt32", "Not a signed 32-bit integer"},
      {"i32 fifth byte 0x77", function_module({0, 0x41, 0x80, 0x80, 0x80, 0x80, 0x77, 0x1A, 0x0B}),
       "InvalidVarInt32", "Not a signed 32-bit integer"},
      {"i32 fifth byte continues", function_module({0, 0x41, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x1A, 0x0B}),
       "InvalidVarInt32", "Not a signed 32-bit integer"},
      {"global init without end", module_of({section(6, {1, 0x7F, 0, 0x41, 0})}), kEofDebug, kEofDisplay},
  };
  // The trace puts the row's name into each failure message. ASSERT_FALSE leaves the test at a row
  // that parses, because there is no error to look at then.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_module(c.input);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().debug(), c.debug);
    EXPECT_EQ(parsed.error().display(), c.display);
  }
}

TEST(ModuleReader, AcceptsTheEdgesOfTheContainer) {
  // Eight header bytes with nothing after them are a complete module, since the first look for a
  // section finds the end of the input.
  EXPECT_TRUE(parse_ok(testing::header()).sections.empty());

  // A custom section of size 1 holding the byte 0: empty name, empty payload.
  Module custom = parse_ok(module_of({section(0, {0})}));
  // The size is asserted before the element is used, so a short list ends the test and is not
  // indexed out of range.
  ASSERT_EQ(custom.sections.size(), 1u);
  EXPECT_EQ(std::get<CustomSection>(custom.sections[0]), (CustomSection{"", {}}));

  // A data count section between the element and code sections, and one
  // that disagrees with the data section, are kept as read.
  Module counted =
      parse_ok(module_of({section(9, {0}), section(12, {7}), section(10, {0}), section(11, {0})}));
  // The sections arrive with ids 9, 12, 10 and 11, which is the required order though the numbers
  // do not rise. The count of 7 stands beside a data section with no entries and is still
  // accepted.
  ASSERT_EQ(counted.sections.size(), 4u);
  EXPECT_EQ(std::get<DataCountSection>(counted.sections[1]).count, 7u);
}

TEST(ModuleReader, KeepsCustomSectionsInPlaceAndUnchanged) {
  // The name section's content is carried as plain bytes like that of other custom sections, so
  // its inner structure plays no part in the parse.
  Bytes name_payload = {4, 'n', 'a', 'm', 'e', 1, 3, 0, 1, 'f'};
  Bytes input =
      module_of({section(0, {1, 'a', 0xFF, 0x00}),  // before the type section, payload not UTF-8
                 section(1, {0}), section(9, {0}), section(0, {1, 'b'}),  // between element and data count
                 section(12, {0}), section(10, {0}), section(11, {0}),
                 section(0, name_payload)});  // after the data section
  Module parsed = parse_ok(input);
  ASSERT_EQ(parsed.sections.size(), 8u);
  // Positions 0, 3 and 7 of the eight sections are the custom ones. std::get throws for another
  // alternative, so these lines check the place as well as the content.
  EXPECT_EQ(std::get<CustomSection>(parsed.sections[0]), (CustomSection{"a", {0xFF, 0x00}}));
  EXPECT_EQ(std::get<CustomSection>(parsed.sections[3]).name, "b");
  EXPECT_EQ(std::get<CustomSection>(parsed.sections[7]).name, "name");
  // The input uses the shortest form for every number, so the output can be compared with it byte
  // for byte.
  EXPECT_EQ(write_ok(std::move(parsed)), input);
}

TEST(ModuleReader, ReadsLongLebFormsAndWritesThemShortest) {
  // canonical is the expected output; it equals input where the number is already as short as it
  // can be.
  struct Case {
    const char* name;
    Bytes input;
    Bytes canonical;
  };
  // The signed rows show why length depends on more than size. 64 needs C0 00, because the single
  // byte 40 has its sign bit set and means -64. -65 is BF 7F, which is 63 - 128, so the padded BF
  // FF FF 7F loses two bytes. The NaN row carries the bits 7FA00001, whose quiet bit is clear;
  // changing even that one bit on the way through would fail the comparison.
  const Case cases[] = {
      {"count 1 as 0x81 0x00", module_of({section(1, {0x81, 0x00, 0x60, 0, 0})}),
       module_of({section(1, {0x01, 0x60, 0, 0})})},
      {"section size padded", concat({testing::header(), {1, 0x84, 0x80, 0x80, 0x80, 0x00, 1, 0x60, 0, 0}}),
       module_of({section(1, {1, 0x60, 0, 0})})},
      {"u32 of five bytes", module_of({section(8, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F})}),
       module_of({section(8, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F})})},
      {"empty block type as 0xC0 0x7F", function_module({0, 0x02, 0xC0, 0x7F, 0x0B, 0x0B}),
       function_module({0, 0x02, 0x40, 0x0B, 0x0B})},
      {"i64 -1 in ten bytes",
       function_module({0, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x1A, 0x0B}),
       function_module({0, 0x42, 0x7F, 0x1A, 0x0B})},
      {"i32 minimum in five bytes", function_module({0, 0x41, 0x80, 0x80, 0x80, 0x80, 0x78, 0x1A, 0x0B}),
       function_module({0, 0x41, 0x80, 0x80, 0x80, 0x80, 0x78, 0x1A, 0x0B})},
      {"i32 64 needs two bytes", function_module({0, 0x41, 0xC0, 0x00, 0x1A, 0x0B}),
       function_module({0, 0x41, 0xC0, 0x00, 0x1A, 0x0B})},
      {"i32 -65 padded", function_module({0, 0x41, 0xBF, 0xFF, 0xFF, 0x7F, 0x1A, 0x0B}),
       function_module({0, 0x41, 0xBF, 0x7F, 0x1A, 0x0B})},
      {"signalling NaN kept", function_module({0, 0x43, 0x01, 0x00, 0xA0, 0x7F, 0x1A, 0x0B}),
       function_module({0, 0x43, 0x01, 0x00, 0xA0, 0x7F, 0x1A, 0x0B})},
      {"br_table without targets", function_module({0, 0x41, 0, 0x0E, 0x80, 0x00, 0x00, 0x0B}),
       function_module({0, 0x41, 0, 0x0E, 0x00, 0x00, 0x0B})},
      {"memarg padded", function_module({0, 0x41, 0, 0x28, 0x82, 0x00, 0x88, 0x80, 0x00, 0x1A, 0x0B}),
       function_module({0, 0x41, 0, 0x28, 0x02, 0x08, 0x1A, 0x0B})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_ok(parse_ok(c.input)), c.canonical);
  }
}

TEST(ModuleReader, EndsFunctionBodiesAtTheClosingEnd) {
  Module nested = parse_ok(function_module({0, 0x02, 0x40, 0x0B, 0x0B}));
  // The three instructions are the block, its end and the end of the body. The first end closes
  // only the block, so reading goes on to the second.
  EXPECT_EQ((*code_section(nested))[0].code.size(), 3u);
  Module empty = parse_ok(function_module({0, 0x0B}));
  // The closing end is kept as an instruction, so an empty body has length 1.
  EXPECT_EQ((*code_section(empty))[0].code.size(), 1u);
  // An init expression ends at its first end, whatever opened before it.
  Module global = parse_ok(module_of({section(6, {1, 0x7F, 0, 0x02, 0x40, 0x0B})}));
  // The list holds the block and the one end. Counted as in a function body, that end would close
  // only the block and the expression would still be open.
  EXPECT_EQ(global_section(global)->at(0).init.code.size(), 2u);
}

TEST(ModuleReader, RoundTripsEveryCanonicalFixtureByteForByte) {
  for (const std::string& name : testing::fixture_names()) {
    SCOPED_TRACE(name);
    Bytes input = testing::read_fixture(name);
    Module first = parse_ok(input);
    // The writer consumes first, so the copy for the later comparison has to be made before the
    // move.
    Module copy = first;
    Bytes output = write_ok(std::move(first));
    // rfind with start position 0 can match only at the front, so this tests for the prefix.
    if (name.rfind("wasmld_", 0) != 0) {
      EXPECT_EQ(output, input);
    } else {
      // wasm-ld pads LEB128 numbers (sizes, relocated indices): the round
      // trip shrinks its output once, then stays fixed.
      EXPECT_LT(output.size(), input.size());
      // The padding is not stored in a Module, so the shrunken output parses to a value equal to
      // the first one. The next line checks that a second trip changes nothing.
      EXPECT_EQ(parse_ok(output), copy);
      EXPECT_EQ(write_ok(parse_ok(output)), output);
    }
  }
}

// Returns what the disassembler prints. Its error messages are merged into the text by 2>&1, and a
// pipe that cannot be opened gives an empty string, so a caller has to check that the text really
// is a module.
std::string wasm2wat_of(const std::string& path) {
  std::string text;
  FILE* pipe = popen((std::string(KEX_WASM2WAT) + " " + path + " 2>&1").c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// For the padded wasm-ld output, wabt's disassembly of input and output agree.
TEST(ModuleReader, NonCanonicalFixturesDisassembleAlike) {
  // The macro holds the path of the tool; without one there is nothing to compare with, and the
  // test is skipped.
  if (std::string(KEX_WASM2WAT).empty()) GTEST_SKIP() << "wasm2wat not found";
  for (const std::string& name : testing::fixture_names()) {
    if (name.rfind("wasmld_", 0) != 0) continue;
    SCOPED_TRACE(name);
    std::string input_path = std::string(KEX_WASM_FIXTURE_DIR) + "/" + name + ".wasm";
    std::string output_path = ::testing::TempDir() + "roundtrip_" + name + ".wasm";
    Bytes output = write_ok(parse_ok(testing::read_fixture(name)));
    {
      // The inner scope closes the stream, which flushes the file to disk before another process
      // opens it.
      std::ofstream out(output_path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
    }
    std::string expected = wasm2wat_of(input_path);
    // Without this check, two empty texts or two identical error messages would pass as agreement.
    EXPECT_NE(expected.find("(module"), std::string::npos) << expected;
    EXPECT_EQ(wasm2wat_of(output_path), expected);
    std::remove(output_path.c_str());
  }
}

TEST(ModuleWriter, WritesStoredMagicVersionAndSectionsUnchecked) {
  Module module_;
  // Neither this magic nor this version would get through parse_module. The bytes 04 03 02 01 in
  // the expected output show the little-endian order.
  module_.magic = 0x01020304;
  module_.version = 7;
  // Code before type, and type twice, are the two section faults the parser refuses; the writer
  // keeps both. An empty list still has a payload of one byte, its count of 0.
  module_.sections.push_back(CodeSection{});
  module_.sections.push_back(TypeSection{});
  module_.sections.push_back(TypeSection{});
  EXPECT_EQ(
      write_ok(std::move(module_)),
      concat({{0x04, 0x03, 0x02, 0x01, 7, 0, 0, 0}, section(10, {0}), section(1, {0}), section(1, {0})}));
}

// Parts behind a size (section payloads, function bodies) and data segments
// whose sizes need one more LEB128 byte than their neighbours', in modules
// with many segments and custom sections between and after the others.
TEST(ModuleWriter, PutsEveryPartBehindItsShortestSize) {
  // A length up to 127 takes one LEB128 byte, up to 16383 two, and beyond that three. The values
  // lie on both sides of each step, with 70000 well inside the three-byte range.
  for (std::size_t size : {0u, 1u, 127u, 128u, 16383u, 16384u, 70000u}) {
    SCOPED_TRACE(size);
    // The shortest body is two bytes, the count of local groups and the closing end, so sizes 0
    // and 1 are raised to 2 for the body only.
    const std::size_t body_size = std::max<std::size_t>(size, 2);
    Bytes body(body_size, 0x01);  // no locals, nops, end
    body.front() = 0;
    body.back() = 0x0B;
    // The second body is always the two bytes 00 0B. It follows one of varying length, so a size
    // taken from the wrong entry of the record would show.
    Bytes code = concat({{2}, testing::leb(body.size()), body, {2, 0, 0x0B}});
    Bytes data = testing::leb(300);
    for (std::size_t k = 0; k < 300; ++k) {
      // Segment 150 has the length under test, and its neighbours run from 0 to 129, crossing the
      // step at 128 themselves.
      const std::size_t length = k == 150 ? size : k % 130;
      data = concat({data,
                     {0, 0x41},
                     testing::leb(k % 64),
                     {0x0B},
                     testing::leb(length),
                     Bytes(length, static_cast<std::uint8_t>(k))});
    }
    const Bytes custom = concat({{1, 'c'}, Bytes(size, 0xCC)});
    // The same custom section stands before the memory section and at the very end. Its payload is
    // size + 2 bytes, for the name's length and letter, so its own size field crosses the steps at
    // other values than the body's.
    const Bytes input = module_of({section(1, {1, 0x60, 0, 0}), section(3, {2, 0, 0}), section(0, custom),
                                   section(5, {1, 0, 1}), section(10, code), section(11, data),
                                   section(0, {4, 'n', 'a', 'm', 'e'}), section(0, custom)});
    EXPECT_EQ(write_ok(parse_ok(input)), input);
  }
}

TEST(ModuleWriter, RefusesCountsBeyond32Bits) {
  // The conversion is called directly, because a module that reached this limit would need more
  // than 4 GiB. The second half shows that the largest 32-bit value still passes.
  auto refused = count_to_varuint32(std::size_t{1} << 32);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<module_error::Other>());
  EXPECT_EQ(*count_to_varuint32(0xFFFFFFFFu), 0xFFFFFFFFu);
}

// A million nested blocks: read, written, compared and dropped on a thread
// with a 256 KiB stack.
void nested_round_trip(bool* result) {
  constexpr std::size_t kDepth = 1'000'000;
  Bytes body = {0};
  for (std::size_t i = 0; i < kDepth; ++i) body.insert(body.end(), {0x02, 0x40});
  // One end for each block and one more for the body. The body comes to 1 + 2000000 + 1000001 =
  // 3000002 bytes.
  body.insert(body.end(), kDepth + 1, 0x0B);
  Bytes code = concat({{1}, testing::leb(body.size()), body});
  Bytes input = module_of({section(1, {1, 0x60, 0, 0}), section(3, {1, 0}), section(10, code)});
  auto parsed = parse_module(input);
  bool ok = parsed.has_value();
  if (ok) {
    Module copy = *parsed;
    // Copying and comparing are part of what is tested, since a recursive version of either would
    // also use stack for each level. Both modules are dropped when this function returns, still on
    // the small stack.
    ok = copy == *parsed;
    auto written = write_module(std::move(*parsed));
    ok = ok && written.has_value() && *written == input;
  }
  *result = ok;
}

TEST(ModuleReader, DeepNestingNeedsNoStack) {
  // Starts as false, so the test cannot pass unless the function ran to its last statement. The
  // verdict comes back through the pointer and is checked on the main thread.
  bool ok = false;
  ASSERT_TRUE(kex::testing::run_with_stack(256 * 1024, [&] { nested_round_trip(&ok); }));
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace corvex_wasm
