// The misc, logging, hashing and allocator interfaces through their entries.
#include <gtest/gtest.h>

#include "ambientslot/current_externalities.h"
#include "platform/log/capture.h"
#include "platform/log/log.h"
#include "primitives/crypto/hashing/hashing.h"
#include "primitives/externalities/extensions.h"
#include "primitives/externalities/scratch_externalities.h"
#include "primitives/io/host_functions.h"
#include "primitives/io/print.h"
#include "primitives/io/testing/host_call.h"
#include "primitives/runtime-interface/marshal.h"
#include "primitives/runtime-interface/testing/fake_host_call_context.h"

namespace kp_io {
namespace {

using kp_runtime_interface::pack_pointer_and_length;
using kp_runtime_interface::testing::FakeHostCallContext;
using testing::call;
using Id = HostFunctionId;
using Bytes = std::vector<std::uint8_t>;

// A log line without its timestamp ("Dec 18 23:04:05.123 ").
std::string without_time(const std::string& line) {
  // Each pass moves just past the next space. For "Dec 18 23:04:05.123 " the position goes 4, 7,
  // 20, where the level begins. The level's own padding stays, which is why expected lines can
  // start with a space, as in " INFO". A line needs at least three spaces, since a failed find
  // wraps the position back to 0.
  std::size_t at = 0;
  for (int spaces = 0; spaces < 3; ++spaces) at = line.find(' ', at) + 1;
  return line.substr(at);
}

std::vector<std::string> lines_of(const kex::log::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines()) out.push_back(without_time(line));
  return out;
}

TEST(Misc, PrintHexShortensAbove1026Bytes) {
  // One input sits exactly on the full-display limit and the other one byte above it, so the pair
  // pins down which side of the comparison 1026 falls on.
  Bytes exact(1026, 0xAB);
  Bytes over(1027);
  // The cast wraps at 256, so neighbouring bytes differ and a head or tail cut at the wrong offset
  // shows up in the digits.
  for (std::size_t i = 0; i < over.size(); ++i) over[i] = static_cast<std::uint8_t>(i);
  const std::string exact_hex = hex_display(exact);
  EXPECT_EQ(exact_hex.size(), 2052u);
  EXPECT_EQ(exact_hex.substr(0, 4), "abab");
  const std::string over_hex = hex_display(over);
  ASSERT_EQ(over_hex.size(), 1024u + 3 + 1024u);
  EXPECT_EQ(over_hex.substr(0, 6), "000102");
  // The head takes 512 * 2 = 1024 characters, so the dots occupy 1024 to 1026 and the tail starts
  // at 1027.
  EXPECT_EQ(over_hex.substr(1024, 3), "...");
  // The last 512 bytes are 515 .. 1026, that is 0x03 .. 0x02 modulo 256.
  EXPECT_EQ(over_hex.substr(1027, 2), "03");
  EXPECT_EQ(over_hex.substr(over_hex.size() - 2), "02");
  EXPECT_EQ(hex_display({}), "");

  kex::log::LogCapture capture("debug");
  FakeHostCallContext ctx(1);
  // Each put writes to offset 0 again. That works because a call has finished with the bytes
  // before the next put replaces them. The empty input must still produce a line, with nothing
  // after the target.
  ASSERT_TRUE(call(ctx, Id::misc_print_hex_version_1, {ctx.put(0, over)}).returned());
  ASSERT_TRUE(call(ctx, Id::misc_print_hex_version_1, {ctx.put(0, exact)}).returned());
  ASSERT_TRUE(call(ctx, Id::misc_print_hex_version_1, {ctx.put(0, Bytes{})}).returned());
  EXPECT_EQ(lines_of(capture), (std::vector<std::string>{"DEBUG runtime: " + over_hex,
                                                         "DEBUG runtime: " + exact_hex, "DEBUG runtime: "}));
}

TEST(Misc, PrintNumAndUtf8) {
  kex::log::LogCapture capture("debug");
  FakeHostCallContext ctx(1);
  // All 64 bits set must print as the unsigned value 18446744073709551615, not as -1.
  ASSERT_TRUE(call(ctx, Id::misc_print_num_version_1, {~0ull}).returned());
  // 0xC3 opens a two-byte sequence and 0x28 cannot continue it, so this call returns but leaves no
  // line in the capture.
  ASSERT_TRUE(call(ctx, Id::misc_print_utf8_version_1, {ctx.put(0, Bytes{0xC3, 0x28})}).returned());
  ASSERT_TRUE(call(ctx, Id::misc_print_utf8_version_1, {ctx.put(0, Bytes{'h', 'i'})}).returned());
  EXPECT_EQ(lines_of(capture),
            (std::vector<std::string>{"DEBUG runtime: 18446744073709551615", "DEBUG runtime: hi"}));
}

TEST(Misc, PrintingNeedsDebug) {
  kex::log::LogCapture capture("info");
  FakeHostCallContext ctx(1);
  ASSERT_TRUE(call(ctx, Id::misc_print_num_version_1, {5}).returned());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(Misc, TheSpanCoversTheBody) {
  // Trace is enabled for kp_io::misc alone. The expected line then carries the prefix
  // "print_num_version_1:", which is absent in the tests that enable only debug.
  kex::log::LogCapture capture("debug,kp_io::misc=trace");
  FakeHostCallContext ctx(1);
  ASSERT_TRUE(call(ctx, Id::misc_print_num_version_1, {5}).returned());
  EXPECT_EQ(lines_of(capture), (std::vector<std::string>{"DEBUG print_num_version_1: runtime: 5"}));
}

// A reader that answers as told and records what it was given.
class ScriptedReader final : public kp_externalities::RuntimeVersionReader {
 public:
  // The second argument points to a variable of the test, which must outlive the reader because
  // read_version writes through it.
  explicit ScriptedReader(kex::Result<Bytes, std::string> answer,
                          kp_externalities::Externalities** scratch_seen)
      : answer_(std::move(answer)), scratch_seen_(scratch_seen) {}
  kex::Result<Bytes, std::string> read_version(std::span<const std::uint8_t> code,
                                               kp_externalities::Externalities& scratch) override {
    *scratch_seen_ = &scratch;
    code_ = Bytes(code.begin(), code.end());
    // The stored answer is copied out, not moved, so a further call would give the same result.
    return answer_;
  }
  Bytes code_;

 private:
  kex::Result<Bytes, std::string> answer_;
  kp_externalities::Externalities** scratch_seen_;
};

// Ownership nests: the reader belongs to the extension, the extension to the set, and the set to
// the returned externalities. The test therefore keeps no handle on the reader and learns of the
// scratch object only through scratch_seen.
kp_externalities::ScratchExternalities with_reader(kex::Result<Bytes, std::string> answer,
                                                   kp_externalities::Externalities** scratch_seen) {
  kp_externalities::ExtensionSet set;
  set.register_extension(std::make_unique<kp_externalities::ReadRuntimeVersionExt>(
      std::make_unique<ScriptedReader>(std::move(answer), scratch_seen)));
  return kp_externalities::ScratchExternalities(std::move(set));
}

TEST(Misc, RuntimeVersion) {
  FakeHostCallContext ctx(1);
  kp_externalities::Externalities* scratch = nullptr;
  const std::uint64_t code = ctx.put(0, Bytes{0, 'a', 's', 'm'});

  auto found = with_reader(Bytes{7, 8, 9}, &scratch);
  // The entry takes no externalities from its arguments, so the ones to use are made current for
  // the duration of the lambda.
  auto outcome = ambientslot::run_with_externalities(
      found, [&] { return call(ctx, Id::misc_runtime_version_version_1, {code}); });
  ASSERT_TRUE(outcome.returned()) << outcome.error() << outcome.panic();
  // The upper 32 bits of the result are the length. Here it is 5: one byte 0x01 for "present", one
  // length byte 0x0C, which is 3 << 2, and the three version bytes.
  EXPECT_EQ(outcome.value() >> 32, 5u);
  EXPECT_EQ(ctx.peek_slice(outcome.value()), (Bytes{0x01, 0x0C, 7, 8, 9}));
  EXPECT_NE(scratch, nullptr);
  // The reader must have been handed some externalities, but not the current ones.
  EXPECT_NE(scratch, &found);

  // The capture starts after the successful call, so the lines checked below come from the failing
  // reader alone.
  kex::log::LogCapture capture("debug");
  auto failing = with_reader(kex::Err(std::string("no version here")), &scratch);
  outcome = ambientslot::run_with_externalities(
      failing, [&] { return call(ctx, Id::misc_runtime_version_version_1, {code}); });
  ASSERT_TRUE(outcome.returned());
  // An absent version is a single zero byte, so the length is 1. The reader's error text goes to
  // the log and not to the guest.
  EXPECT_EQ(outcome.value() >> 32, 1u);
  EXPECT_EQ(ctx.peek_slice(outcome.value()), Bytes{0x00});
  EXPECT_EQ(lines_of(capture),
            (std::vector<std::string>{
                "DEBUG runtime::io: cannot read version from the given runtime: no version here"}));

  kp_externalities::ScratchExternalities bare;
  outcome = ambientslot::run_with_externalities(
      bare, [&] { return call(ctx, Id::misc_runtime_version_version_1, {code}); });
  EXPECT_EQ(outcome.panic(), "No `ReadRuntimeVersionExt` associated for the current context!");
}

TEST(Logging, LevelsAndTargets) {
  FakeHostCallContext ctx(1);
  // The slices lie 100 bytes apart and do not overlap, so one set of packed values serves all the
  // calls below.
  const std::uint64_t target = ctx.put(0, Bytes{'g', 'u', 'e', 's', 't'});
  const std::uint64_t message = ctx.put(100, Bytes{'h', 'e', 'l', 'l', 'o'});
  const std::uint64_t bad_message = ctx.put(200, Bytes{0xFF});

  kex::log::LogCapture capture("info");
  ASSERT_TRUE(call(ctx, Id::logging_log_version_1, {4, target, message}).returned());  // trace: filtered
  ASSERT_TRUE(call(ctx, Id::logging_log_version_1, {0, target, message}).returned());
  ASSERT_TRUE(call(ctx, Id::logging_log_version_1, {0x102, target, message}).returned());  // low byte 2: info
  // Level 0 would pass the filter, so only the invalid byte 0xFF can keep this record out of the
  // expected lines.
  ASSERT_TRUE(call(ctx, Id::logging_log_version_1, {0, target, bad_message}).returned());
  EXPECT_EQ(lines_of(capture), (std::vector<std::string>{"ERROR guest: hello", " INFO guest: hello"}));

  // A bad target is an error raised while the arguments are marshalled, before the body runs. A
  // bad message, as above, is dropped quietly by the body. 0xC3 alone is a sequence cut short.
  EXPECT_EQ(call(ctx, Id::logging_log_version_1, {0, ctx.put(300, Bytes{0xC3}), message}).error(),
            "Invalid utf8 data provided: could not marshal the 'target' argument through the WASM FFI "
            "boundary while "
            "executing 'log' from interface 'Logging'");
}

TEST(Logging, MaxLevelFollowsTheFilter) {
  struct Case {
    const char* directives;
    std::uint64_t level;
  };
  // "off" is 0 and the other levels are the guest's level plus one, so error is 1 and trace is 5.
  // In the last case a directive for a single target raises the maximum: debug is 3, giving 4,
  // although the default is warn.
  const Case cases[] = {{"off", 0},
                        {"error", 1},
                        {"warn", 2},
                        {"info", 3},
                        {"debug", 4},
                        {"trace", 5},
                        {"warn,some::target=debug", 4}};
  FakeHostCallContext ctx(1);
  for (const Case& c : cases) {
    // The capture lives for one iteration, so each case is measured under its own filter.
    kex::log::LogCapture capture(c.directives);
    EXPECT_EQ(call(ctx, Id::logging_max_level_version_1, {}).value(), c.level) << c.directives;
  }
}

TEST(Hashing, DigestsIntoFreshBlocks) {
  FakeHostCallContext ctx(1);
  const Bytes data{'a', 'b', 'c'};
  const std::uint64_t slice = ctx.put(0, data);
  struct Case {
    Id id;
    Bytes expected;
  };
  // The digests are arrays of different sizes, so a generic lambda brings them to one comparable
  // type.
  auto bytes = [](auto array) { return Bytes(array.begin(), array.end()); };
  const Case cases[] = {
      {Id::hashing_blake2_128_version_1, bytes(kp_hashing::blake2_128(data))},
      {Id::hashing_blake2_256_version_1, bytes(kp_hashing::blake2_256(data))},
      {Id::hashing_keccak_256_version_1, bytes(kp_hashing::keccak_256(data))},
      {Id::hashing_keccak_512_version_1, bytes(kp_hashing::keccak_512(data))},
      {Id::hashing_sha2_256_version_1, bytes(kp_hashing::sha2_256(data))},
      {Id::hashing_twox_128_version_1, bytes(kp_hashing::twox_128(data))},
      {Id::hashing_twox_256_version_1, bytes(kp_hashing::twox_256(data))},
      {Id::hashing_twox_64_version_1, bytes(kp_hashing::twox_64(data))},
  };
  for (const Case& c : cases) {
    // The result is a bare pointer without a length. The size to read back comes from the expected
    // digest.
    const std::uint64_t pointer = call(ctx, c.id, {slice}).value();
    EXPECT_EQ(ctx.peek(static_cast<std::uint32_t>(pointer), static_cast<std::uint32_t>(c.expected.size())),
              c.expected);
  }
  // Eight cases make eight allocations, one block per digest. The count is taken before the extra
  // call below adds another.
  EXPECT_EQ(ctx.allocations(), 8u);
  // An empty slice at the very end of memory is the empty input.
  const std::uint64_t empty_at_end =
      pack_pointer_and_length(static_cast<std::uint32_t>(ctx.memory_size()), 0);
  const std::uint64_t pointer = call(ctx, Id::hashing_blake2_256_version_1, {empty_at_end}).value();
  EXPECT_EQ(ctx.peek(static_cast<std::uint32_t>(pointer), 32), bytes(kp_hashing::blake2_256({})));
}

TEST(Allocator, MallocAndFree) {
  FakeHostCallContext ctx(1);
  // A request for zero bytes still has to give a real block, aligned to 8 and at or above 32768.
  const std::uint64_t zero = call(ctx, Id::allocator_malloc_version_1, {0}).value();
  EXPECT_EQ(zero % 8, 0u);
  EXPECT_GE(zero, 32768u);
  const std::uint64_t block = call(ctx, Id::allocator_malloc_version_1, {100}).value();
  EXPECT_TRUE(call(ctx, Id::allocator_free_version_1, {block}).returned());
  const std::string double_free = call(ctx, Id::allocator_free_version_1, {block}).panic();
  // Only the fixed opening and the closing quote are checked, which leaves the allocator's wording
  // between them free.
  EXPECT_EQ(double_free.rfind("Failed to deallocate memory: \"", 0), 0u) << double_free;
  EXPECT_EQ(double_free.back(), '"');
}

TEST(Allocator, FailuresPanicWithTheAllocatorText) {
  FakeHostCallContext ctx(1);
  EXPECT_EQ(call(ctx, Id::allocator_free_version_1, {0}).panic(),
            "Failed to deallocate memory: \"Other: Invalid pointer for deallocation\"");
  // A new context keeps the failed free above from influencing the next two checks.
  FakeHostCallContext fresh(1);
  // 33554433 is 32 MiB plus one byte.
  EXPECT_EQ(call(fresh, Id::allocator_malloc_version_1, {33554433}).panic(),
            "Failed to allocate memory: \"Requested allocation size is too large\"");
  // Eight bytes would normally fit. The request fails because the oversized one before it left
  // this allocator poisoned, so the order of these two calls matters.
  EXPECT_EQ(call(fresh, Id::allocator_malloc_version_1, {8}).panic(),
            "Failed to allocate memory: \"Other: the allocator has been poisoned\"");
}

}  // namespace
}  // namespace kp_io
