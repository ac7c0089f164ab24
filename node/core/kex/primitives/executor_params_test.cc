/*
 * Pins the wire bytes of executor parameters, the full nested text of decode failures, the lookup
 * of the first memory limit and the debug form. The tables hold literal bytes and strings, so a
 * change made alike in encoder and decoder still fails here, where a plain round trip would pass.
 */
#include "node/core/kex/primitives/executor_params.h"

#include <gtest/gtest.h>

namespace kex_primitives {
namespace {

using namespace executor_param;
using Bytes = std::vector<std::uint8_t>;

// The first byte is the length, four times the count for these short lists: 0x08 for two entries.
// Integers are little-endian, so 2048, or 0x800, appears as 00 08 00 00.
TEST(ExecutorParams, Encoding) {
  struct Case {
    ExecutorParams params;
    Bytes bytes;
  } cases[] = {
      {{}, {0x00}},
      {{{MaxMemoryPages{2048}, EnableBulkMemory{}}}, {0x08, 0x01, 0x00, 0x08, 0x00, 0x00, 0x07}},
      {{{KexPrepTimeout{KexPrepKind::Prepare, 5}, StackNativeMax{1}}},
       {0x08, 0x05, 0x01, 5, 0, 0, 0, 0, 0, 0, 0, 0x03, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    tarno::Output out;
    encode_executor_params(out, c.params);
    EXPECT_EQ(out, c.bytes);
    tarno::SliceInput in(c.bytes);
    auto back = decode_executor_params(in);
    // An assertion that stops the test, because the next line dereferences the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.params);
  }
}

// Each input but the last field's worth of bytes starts with 0x04, a list of one entry, and then
// goes wrong at a different depth: an unknown variant (0 and 8 lie on either side of the valid
// range), a missing variant byte, an unknown kind, or a payload cut short.
TEST(ExecutorParams, DecodeTexts) {
  const std::string outer = "Could not decode `ExecutorParams.0`:\n\t";
  struct Case {
    Bytes bytes;
    std::string display;
  } cases[] = {
      {{0x04, 0x00}, outer + "Could not decode `ExecutorParam`, variant doesn't exist\n"},
      {{0x04, 0x08}, outer + "Could not decode `ExecutorParam`, variant doesn't exist\n"},
      {{0x04},
       outer + "Could not decode `ExecutorParam`, failed to read variant byte:\n\t\t"
               "Not enough data to fill buffer\n"},
      {{0x04, 0x05, 0x02},
       outer + "Could not decode `ExecutorParam::KexPrepTimeout.0`:\n\t\t"
               "Could not decode `KexPrepKind`, variant doesn't exist\n"},
      {{0x04, 0x06, 0x00, 1},
       outer + "Could not decode `ExecutorParam::KexExecTimeout.1`:\n\t\t"
               "Not enough data to fill buffer\n"},
      {{0x04, 0x01, 1, 2},
       outer + "Could not decode `ExecutorParam::MaxMemoryPages.0`:\n\t\t"
               "Not enough data to fill buffer\n"},
      {{0x04, 0x04},
       outer + "Could not decode `ExecutorParam::PrecheckingMaxMemory.0`:\n\t\t"
               "Not enough data to fill buffer\n"},
  };
  for (const auto& c : cases) {
    tarno::SliceInput in(c.bytes);
    auto r = decode_executor_params(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// Two limits are present, 100 and 200, so a lookup that took the last or the largest would fail.
// The debug text still shows both.
TEST(ExecutorParams, FindPrecheckingMaxMemoryTakesTheFirst) {
  ExecutorParams p{{MaxMemoryPages{1}, PrecheckingMaxMemory{100}, PrecheckingMaxMemory{200}}};
  EXPECT_EQ(find_prechecking_max_memory(p), 100u);
  EXPECT_EQ(find_prechecking_max_memory(ExecutorParams{}), std::nullopt);
  EXPECT_EQ(p.debug(),
            "ExecutorParams([MaxMemoryPages(1), PrecheckingMaxMemory(100), PrecheckingMaxMemory(200)])");
}

}  // namespace
}  // namespace kex_primitives
