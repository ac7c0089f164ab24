/*
 * Links small hand-written x86 blocks and checks both the layout and the patched displacements,
 * then feeds the builder faulty sets of blocks and compares the exact error text. The blocks are
 * only inspected as bytes and never run. Both tests share one tiny module, whose indices the
 * expected offsets and messages depend on.
 */
#include "platform/engine/compiler/image_builder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kex::engine::internal {
namespace {

using Kind = CodeSymbol::Kind;

// One import, two defined functions, one type.
Module small_module() {
  // Function 0 is the import, so it has stub 0, while functions 1 and 2 need code. The one type
  // needs trampoline 0.
  Module m;
  m.types.push_back(FuncType{});
  m.func_types = {0, 0, 0};
  m.imported_funcs = 1;
  return m;
}

std::int32_t rel32_at(const std::vector<std::uint8_t>& image, std::size_t place) {
  std::int32_t v;
  std::memcpy(&v, image.data() + place, 4);
  return v;
}

// call rel32 to `target`; the displacement is the relocation.
MachineCode call_to(CodeSymbol target) {
  MachineCode code;
  // Opcode at 0, the 4-byte displacement at 1 to 4, and a ret at 5. The processor counts from the
  // end of the displacement and the relocation from its start, hence the addend of -4.
  code.bytes = {0xE8, 0, 0, 0, 0, 0xC3};
  code.relocations.push_back(CodeRelocation{1, target, -4});
  return code;
}

// The blocks land at 0, 16 and 32: 6 bytes of code and 10 of padding, then 8 and 8, then the
// trampoline.
TEST(ImageBuilder, ResolvesReferencesForwardBackwardAndInsideBlocks) {
  Module m = small_module();
  ImageBuilder builder(m);
  builder.add(call_to({Kind::Function, 2}), CodeSymbol{Kind::Function, 1});  // forward
  // One block defining two routines (as an LLVM chunk does), the second
  // calling the first.
  MachineCode chunk;
  chunk.bytes = {0xC3, 0x90, 0xE8, 0, 0, 0, 0, 0xC3};
  chunk.relocations.push_back(CodeRelocation{3, {Kind::Stub, 0}, -4});
  const CodeDefinition defs[] = {{{Kind::Stub, 0}, 0}, {{Kind::Function, 2}, 2}};
  builder.add(chunk, defs);
  builder.add(call_to({Kind::Function, 1}), CodeSymbol{Kind::Trampoline, 0});  // backward
  auto linked = builder.finish();
  ASSERT_TRUE(linked) << linked.error().display();
  // Function 2 starts 2 bytes into the block at 16, hence 18.
  EXPECT_EQ(linked->function_offsets, (std::vector<std::uint32_t>{0, 18}));
  EXPECT_EQ(linked->stub_offsets, (std::vector<std::uint32_t>{16}));
  EXPECT_EQ(linked->trampoline_offsets, (std::vector<std::uint32_t>{32}));
  const auto& image = linked->image;
  EXPECT_EQ(0 + 5 + rel32_at(image, 1), 18);    // f1 calls f2
  EXPECT_EQ(18 + 5 + rel32_at(image, 19), 16);  // f2 calls s0
  // A call backward: 0 - 4 - 33 stores -37, and 32 + 5 - 37 is 0.
  EXPECT_EQ(32 + 5 + rel32_at(image, 33), 0);   // t0 calls f1
  EXPECT_EQ(image[6], 0xCC);                    // padding between blocks
}

TEST(ImageBuilder, RefusesIncompleteOrInconsistentCode) {
  struct Case {
    const char* name;
    std::vector<std::pair<MachineCode, CodeSymbol>> blocks;
    const char* error;
  };
  const MachineCode ret{{0xC3}, {}};
  // Some cases lack other routines too. Their expected error still comes first, because finish()
  // checks definitions, then references, and only then completeness.
  const Case cases[] = {
      {"missing routine",
       {{ret, {Kind::Function, 1}}, {ret, {Kind::Stub, 0}}, {ret, {Kind::Trampoline, 0}}},
       "generated code lacks the function 2"},
      {"undefined target",
       {{call_to({Kind::Trampoline, 0}), {Kind::Function, 1}}},
       "generated code refers to an undefined trampoline 0"},
      {"defined twice",
       {{ret, {Kind::Function, 1}}, {ret, {Kind::Function, 1}}},
       "generated code defines the function 1 twice"},
      {"unknown symbol", {{ret, {Kind::Function, 0}}}, "generated code defines an unknown function 0"},
  };
  for (const Case& c : cases) {
    Module m = small_module();
    ImageBuilder builder(m);
    for (const auto& [code, symbol] : c.blocks) builder.add(code, symbol);
    auto linked = builder.finish();
    ASSERT_FALSE(linked) << c.name;
    EXPECT_EQ(linked.error().display(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kex::engine::internal
