/*
 * Checks the argument and result conversions against a fake guest memory, mostly of one 64 KiB
 * page. Inputs are written into that memory and passed as packed slices, and the tests then
 * compare the decoded value or the error text. Ordinary errors come back in the result, while
 * lists that do not decode must throw a panic, which panic_text catches. The UTF-8 checker is also
 * tested directly, without guest memory.
 */
#include "primitives/runtime-interface/marshal.h"

#include <gtest/gtest.h>

#include "codec/tarno.h"
#include "primitives/runtime-interface/testing/fake_host_call_context.h"
#include "support/panic.h"

namespace kp_runtime_interface {
namespace {

using testing::FakeHostCallContext;

// This text comes from the fake context, not from the conversions, and has to match its
// out-of-bounds read error exactly.
constexpr const char* kRead = "Other: memory read is out of bounds";

TEST(Marshal, PointerAndLengthPacking) {
  constexpr std::uint64_t packed = pack_pointer_and_length(0x11223344, 0xAABBCCDD);
  // All eight bytes differ, so swapped halves would show. Both halves of the packed number must
  // survive unpacking, including the length's set top bit.
  EXPECT_EQ(packed, 0xAABBCCDD11223344ull);
  EXPECT_EQ(unpack_pointer_and_length(packed).pointer, 0x11223344u);
  EXPECT_EQ(unpack_pointer_and_length(packed).length, 0xAABBCCDDu);
}

TEST(Marshal, MarshalErrorText) {
  EXPECT_EQ(marshal_error(kRead, "data", "twox_64", "Hashing"),
            "Other: memory read is out of bounds: could not marshal the 'data' argument through the WASM FFI "
            "boundary while executing 'twox_64' from interface 'Hashing'");
}

TEST(Marshal, SliceBounds) {
  FakeHostCallContext ctx(1);
  const std::uint32_t size = 65536;
  // A slice may start exactly at the end of memory if it is empty. One byte further is an error
  // even though nothing would be read.
  EXPECT_EQ(*read_slice(ctx, pack_pointer_and_length(size, 0)), Bytes{});
  EXPECT_EQ(read_slice(ctx, pack_pointer_and_length(size + 1, 0)).error(), kRead);
  // 65532 + 4 is exactly 65536 and fits; starting one byte later ends at 65537 and fails.
  EXPECT_EQ(read_slice(ctx, pack_pointer_and_length(size - 4, 4))->size(), 4u);
  EXPECT_EQ(read_slice(ctx, pack_pointer_and_length(size - 3, 4)).error(), kRead);
  // A length near 4 GiB fails on the bounds check; nothing that large is made.
  EXPECT_EQ(read_slice(ctx, pack_pointer_and_length(0, 0xFFFFFFFF)).error(), kRead);
  EXPECT_EQ(read_slice(ctx, pack_pointer_and_length(0xFFFFFFFF, 0xFFFFFFFF)).error(), kRead);
}

TEST(Marshal, ArraysReadExactlyN) {
  FakeHostCallContext ctx(1);
  // The fifth byte is there so that reading more than N bytes would be noticed.
  ctx.put(100, Bytes{1, 2, 3, 4, 5});
  EXPECT_EQ(*read_array<4>(ctx, 100), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_TRUE(read_array<4>(ctx, 65532).has_value());
  EXPECT_EQ(read_array<4>(ctx, 65533).error(), kRead);
}

TEST(Marshal, EnumByte) {
  // An empty `value` marks a case that must fail, and only then is `error` compared.
  struct Case {
    std::uint32_t raw;
    std::uint8_t count;
    std::optional<std::uint8_t> value;
    const char* error;
  };
  const Case cases[] = {
      {0, 2, 0, ""},
      {1, 2, 1, ""},
      {0x100, 2, 0, ""},
      {0x101, 2, 1, ""},
      {2, 2, std::nullopt, "Invalid enum discriminant: 2"},
      {0x102, 2, std::nullopt, "Invalid enum discriminant: 258"},
      {0xFFFFFFFF, 5, std::nullopt, "Invalid enum discriminant: 4294967295"},
      {4, 5, 4, ""},
      {5, 5, std::nullopt, "Invalid enum discriminant: 5"},
  };
  for (const Case& c : cases) {
    auto r = enum_byte(c.raw, c.count);
    if (c.value) {
      // This has to stop the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(r.has_value()) << c.raw;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value()) << c.raw;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Marshal, Utf8Text) {
  FakeHostCallContext ctx(1);
  EXPECT_EQ(*decode_guest_utf8(ctx, ctx.put(0, Bytes{'h', 0xC3, 0xA9})), "h\xC3\xA9");
  // 0xC3 opens a two-byte character, but 0x28 is not a continuation byte. Writing over address 0
  // again is harmless, as the packed slice carries the new length.
  EXPECT_EQ(decode_guest_utf8(ctx, ctx.put(0, Bytes{0xC3, 0x28})).error(), "Invalid utf8 data provided");
}

TEST(Marshal, Utf8ErrorPositions) {
  struct Case {
    Bytes bytes;
    // The first number is how many leading bytes are valid. The second is the length of the bad
    // sequence, or nothing when the input ends in the middle of a character.
    std::optional<Utf8Error> error;
  };
  // The length covers only bytes that could still have begun a character: E2 82 before 'x' counts
  // two. ED A0 counts one, because A0 is already out of range after ED. F4 90 would lie above
  // U+10FFFF, so it also stops at one.
  const Case cases[] = {
      {{}, std::nullopt},
      {{'a', 0xF0, 0x9F, 0x98, 0x80}, std::nullopt},
      {{0xFF}, Utf8Error{0, 1}},
      {{'a', 'b', 0xC3, 0x28}, Utf8Error{2, 1}},
      {{'a', 0xC3}, Utf8Error{1, std::nullopt}},
      {{0xE2, 0x82}, Utf8Error{0, std::nullopt}},
      {{0xE2, 0x82, 'x'}, Utf8Error{0, 2}},
      {{0xF0, 0x9F, 0x98, 'x'}, Utf8Error{0, 3}},
      {{0xED, 0xA0, 0x80}, Utf8Error{0, 1}},  // a surrogate
      {{0xC0, 0x80}, Utf8Error{0, 1}},        // overlong
      {{0xF4, 0x90, 0x80, 0x80}, Utf8Error{0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(check_utf8(c.bytes), c.error);
  EXPECT_EQ((Utf8Error{0, 1}).debug(), "Utf8Error { valid_up_to: 0, error_len: Some(1) }");
  EXPECT_EQ((Utf8Error{3, std::nullopt}).debug(), "Utf8Error { valid_up_to: 3, error_len: None }");
}

TEST(Marshal, OptionalBytes) {
  FakeHostCallContext ctx(1);
  EXPECT_EQ(*read_optional_bytes(ctx, ctx.put(0, Bytes{0x00})), std::nullopt);
  // 0x01 marks a present value and 0x08 its length of two; 0xEE lies past the end of the value.
  EXPECT_EQ(*read_optional_bytes(ctx, ctx.put(0, Bytes{0x01, 0x08, 'a', 'b', 0xEE})), (Bytes{'a', 'b'}));
  // Trailing bytes after a complete value are ignored.
  EXPECT_EQ(*read_optional_bytes(ctx, ctx.put(0, Bytes{0x00, 0x77})), std::nullopt);

  // Runs the same decoder directly to get the expected text, so the loop below checks the prefix
  // and that the decoder's message is passed on whole.
  auto decode_error = [](Bytes encoded) {
    tarno::SliceInput in(encoded);
    auto r = tarno::decode_option<Bytes>(in, [](auto& i) { return tarno::decode_byte_vec(i); });
    return "Could not decode value from wasm: " + r.error().display();
  };
  // In order: no variant byte at all, a variant byte that is neither 0 nor 1, and a value that
  // promises two bytes but holds one.
  const Bytes failing[] = {{}, {0x02}, {0x01, 0x08, 'a'}};
  for (const Bytes& bytes : failing) {
    auto r = read_optional_bytes(ctx, ctx.put(0, bytes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), decode_error(bytes));
  }
  EXPECT_NE(read_optional_bytes(ctx, ctx.put(0, Bytes{}))
                .error()
                .find("Could not decode variant byte for `Option`"),
            std::string::npos);
  EXPECT_NE(
      read_optional_bytes(ctx, ctx.put(0, Bytes{2})).error().find("unexpected first byte decoding Option"),
      std::string::npos);
}

// Catches only kex::Panic; another exception would pass through and fail the test. The marker for
// a normal return matches none of the expected prefixes.
std::string panic_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const kex::Panic& p) {
    return p.text();
  }
  return "<no panic>";
}

TEST(Marshal, Lists) {
  FakeHostCallContext ctx(1);
  EXPECT_EQ(*read_bytes_list(ctx, ctx.put(0, Bytes{0x00})), std::vector<Bytes>{});
  // 0x08 announces two elements: 0x04 and "a" form the first, 0x00 is the empty second. 0x99 is
  // left over and ignored.
  EXPECT_EQ(*read_bytes_list(ctx, ctx.put(0, Bytes{0x08, 0x04, 'a', 0x00, 0x99})),
            (std::vector<Bytes>{{'a'}, {}}));
  // The count 0x04 means one pair, although two byte strings follow it.
  auto pairs = *read_pairs_list(ctx, ctx.put(0, Bytes{0x04, 0x04, 'k', 0x08, 'v', 'w'}));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, Bytes{'k'});
  EXPECT_EQ(pairs[0].second, (Bytes{'v', 'w'}));

  // A count promising more than the bytes hold, or a huge count, panics.
  for (const Bytes& bad : {Bytes{0x08, 0x04, 'a'}, Bytes{0x03, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes{}}) {
    const std::uint64_t raw = ctx.put(0, bad);
    const std::string text = panic_text([&] { (void)read_bytes_list(ctx, raw); });
    EXPECT_EQ(text.rfind("Wasm to host values are encoded correctly; qed: Error { ", 0), 0u) << text;
    EXPECT_EQ(panic_text([&] { (void)read_pairs_list(ctx, raw); }).rfind("Wasm to host values", 0), 0u);
  }
  // A failed read is an ordinary error, not a panic.
  EXPECT_EQ(read_bytes_list(ctx, pack_pointer_and_length(65536, 1)).error(), kRead);
}

TEST(Marshal, Results) {
  FakeHostCallContext ctx(1);
  const Bytes value{1, 2, 3};
  const std::uint32_t pointer = *write_array_result(ctx, value);
  // Block addresses are multiples of 8.
  EXPECT_EQ(pointer % 8, 0u);
  EXPECT_EQ(ctx.peek(pointer, 3), value);
  const std::uint64_t packed = *write_tarno_result(ctx, value);
  EXPECT_EQ(packed >> 32, 3u);
  EXPECT_EQ(ctx.peek_slice(packed), value);
  // An allocation failure comes back unchanged and poisons the allocator.
  Bytes huge(33554433);
  EXPECT_EQ(write_tarno_result(ctx, huge).error(), "Requested allocation size is too large");
  // Even a three-byte request fails now, so these checks must stay at the end of the test.
  EXPECT_EQ(write_array_result(ctx, value).error(), "Other: the allocator has been poisoned");
}

}  // namespace
}  // namespace kp_runtime_interface
