/*
 * Pins down the codec's wire bytes and its exact error texts. Decoding cases lay a SliceInput
 * cursor over literal bytes, mostly through decode_all, let a decoder consume from the front, and
 * compare the result by value or by text. Expected bytes are mostly written out by hand rather
 * than taken from the encoder, so an encoder and decoder that drift together still fail. Rewording
 * an error in the codec breaks the matching case here.
 */
#include "codec/tarno.h"

#include <gtest/gtest.h>

#include "support/panic.h"

namespace tarno {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes that f leaves unread are not reported, so a case may carry a tail after its value. T
// appears only in the return type, so callers have to spell it out.
template <class T, class F>
DecodeResult<T> decode_all(const Bytes& bytes, F&& f) {
  SliceInput in(bytes);
  return f(in);
}

// The low two bits of the first byte select the width and the value sits above them,
// little-endian: 64 becomes 64 << 2 | 1 = 257, bytes 01 01. The cases stand on both sides of the
// width changes at 2^6, 2^14 and 2^30; from 2^30 on, a 03 byte is followed by the plain four-byte
// value.
TEST(Compact, EncodesTheShortestForm) {
  struct Case {
    std::uint32_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {63, {0xFC}},
      {64, {0x01, 0x01}},
      {16383, {0xFD, 0xFF}},
      {16384, {0x02, 0x00, 0x01, 0x00}},
      {1073741823, {0xFE, 0xFF, 0xFF, 0xFF}},
      {1073741824, {0x03, 0x00, 0x00, 0x00, 0x40}},
      {4294967295u, {0x03, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    Output out = encode_compact_u32(c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(out.capacity(), c.bytes.size()) << "exact-size buffer for " << c.value;
    EXPECT_EQ(compact_u32_size(c.value), c.bytes.size());
    SliceInput in(c.bytes);
    auto back = decode_compact_u32(in);
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(in.remaining_len(), 0u);
  }
}

// The first three cases spell a value wider than it needs: 03 FF FF FF 3F holds 2^30 - 1, which
// fits the four-byte form. A lone FF must give the range text and not the shortage text, so the
// prefix has to be judged before more bytes are requested.
TEST(Compact, RejectsNonCanonicalAndShortInput) {
  struct Case {
    Bytes bytes;
    std::string text;
  } cases[] = {
      {{0x01, 0x00}, "out of range decoding Compact<u32>"},
      {{0x02, 0x00, 0x00, 0x00}, "out of range decoding Compact<u32>"},
      {{0x03, 0xFF, 0xFF, 0xFF, 0x3F}, "out of range decoding Compact<u32>"},
      {{0x07, 0, 0, 0, 0, 0}, "out of range decoding Compact<u32>"},
      {{0xFF}, "out of range decoding Compact<u32>"},
      {{}, "Not enough data to fill buffer"},
      {{0x01}, "Not enough data to fill buffer"},
      {{0x02, 0x00}, "Not enough data to fill buffer"},
      {{0x03, 0x00, 0x00}, "Not enough data to fill buffer"},
  };
  for (const auto& c : cases) {
    auto r = decode_all<std::uint32_t>(c.bytes, [](auto& in) { return decode_compact_u32(in); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

// The compact decoder over an input with its own shortage text.
class OutOfDataInput {
 public:
  explicit OutOfDataInput(std::span<const std::uint8_t> b) : inner_(b) {}
  kex::Result<void, Error> read(std::span<std::uint8_t> into) {
    // Tested before delegating, so the inner input's own shortage text cannot surface.
    if (inner_.remaining_len() < into.size()) return kex::Err(Error("out of data"));
    return inner_.read(into);
  }
  std::size_t remaining_len() const { return inner_.remaining_len(); }

 private:
  SliceInput inner_;
};

// 01 promises a second byte that is absent. The decoder must hand on the input's error unwrapped,
// without putting its own text in place.
TEST(Compact, ShortageIsTheInputsOwnError) {
  Bytes b{0x01};
  OutOfDataInput in(b);
  auto r = decode_compact_u32(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "out of data");
}

TEST(Primitives, DecodeTexts) {
  auto bad_bool = decode_all<bool>({2}, [](auto& in) { return decode_bool(in); });
  EXPECT_EQ(bad_bool.error().display(), "Invalid boolean representation");
  auto short_u32 = decode_all<std::uint32_t>({1, 2, 3}, [](auto& in) { return decode_u32(in); });
  EXPECT_EQ(short_u32.error().display(), "Not enough data to fill buffer");

  // 0x14 is 5 << 2: five bytes announced, four present.
  auto vec = decode_all<Bytes>({0x14, 1, 2, 3, 4}, [](auto& in) { return decode_byte_vec(in); });
  EXPECT_EQ(vec.error().display(), "Not enough data to decode vector");
  // 0x0C announces three bytes, so the trailing 9 stays unread and is no error.
  auto ok = decode_all<Bytes>({0x0C, 1, 2, 3, 9}, [](auto& in) { return decode_byte_vec(in); });
  EXPECT_EQ(*ok, (Bytes{1, 2, 3}));

  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
  auto utf = decode_all<std::string>({0x08, 0xC3, 0x28}, [](auto& in) { return decode_string(in); });
  EXPECT_EQ(utf.error().display(), "Invalid utf8 sequence");
  auto str = decode_all<std::string>({0x08, 'h', 'i'}, [](auto& in) { return decode_string(in); });
  EXPECT_EQ(*str, "hi");
}

// Seconds take eight little-endian bytes, then nanoseconds four. 999,999,999 is 0x3B9AC9FF and
// still accepted; one more, 0x3B9ACA00, is refused.
TEST(Duration, RoundTripAndNanosecondLimit) {
  Output out;
  encode_duration(out, kex::Duration(5, 999'999'999));
  EXPECT_EQ(out, (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xC9, 0x9A, 0x3B}));
  auto back = decode_all<kex::Duration>(out, [](auto& in) { return decode_duration(in); });
  EXPECT_EQ(*back, kex::Duration(5, 999'999'999));

  Bytes too_many{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xCA, 0x9A, 0x3B};  // 10^9
  auto bad = decode_all<kex::Duration>(too_many, [](auto& in) { return decode_duration(in); });
  EXPECT_EQ(bad.error().display(),
            "Could not decode `Duration`: Number of nanoseconds should not be higher than 10^9.");
  auto short_d = decode_all<kex::Duration>({1, 2}, [](auto& in) { return decode_duration(in); });
  EXPECT_EQ(short_d.error().display(),
            "Could not decode `Duration(u64, u32)`:\n\tNot enough data to fill buffer\n");
}

// A wrong flag byte is an error without a cause, while a missing flag and a short value each wrap
// the shortage text under a line of their own.
TEST(OptionAndResult, FlagTexts) {
  auto decode_opt = [](auto& in) {
    return decode_option<std::uint32_t>(in, [](auto& i) { return decode_u32(i); });
  };
  EXPECT_EQ(decode_all<std::optional<std::uint32_t>>({2}, decode_opt).error().display(),
            "unexpected first byte decoding Option");
  EXPECT_EQ(decode_all<std::optional<std::uint32_t>>({}, decode_opt).error().display(),
            "Could not decode variant byte for `Option`:\n\tNot enough data to fill buffer\n");
  EXPECT_EQ(decode_all<std::optional<std::uint32_t>>({1, 0}, decode_opt).error().display(),
            "Could not decode `Option::Some(T)`:\n\tNot enough data to fill buffer\n");
  EXPECT_EQ(*decode_all<std::optional<std::uint32_t>>({0}, decode_opt), std::nullopt);
  EXPECT_EQ(*decode_all<std::optional<std::uint32_t>>({1, 7, 0, 0, 0}, decode_opt), 7u);

  auto flag = [](auto& in) { return decode_result_flag(in); };
  EXPECT_EQ(decode_all<bool>({2}, flag).error().display(), "unexpected first byte decoding Result");
  EXPECT_EQ(decode_all<bool>({}, flag).error().display(),
            "Could not result variant byte for `Result`:\n\tNot enough data to fill buffer\n");
}

TEST(Error, DisplayAndDebugOfChains) {
  Error leaf("C");
  EXPECT_EQ(leaf.display(), "C");
  EXPECT_EQ(leaf.debug(), "Error { cause: None, desc: \"C\" }");
  // Each level of cause is indented one tab deeper, and a chain ends in a newline where a lone
  // error does not.
  Error chain = Error::chain(Error::chain(Error("C"), "B"), "A");
  EXPECT_EQ(chain.display(), "A:\n\tB:\n\t\tC\n");
  EXPECT_EQ(chain.debug(),
            "Error { cause: Some(Error { cause: Some(Error { cause: None, desc: \"C\" }), desc: \"B\" }), "
            "desc: \"A\" }");
  Error owned(std::string("with \"quotes\""));
  EXPECT_EQ(owned.debug(), "Error { cause: None, desc: \"with \\\"quotes\\\"\" }");
}

TEST(Sequences, ReserveIsBoundedByTheInput) {
  // A count of 2^30 with two elements present: decoding fails at the third
  // element, and the reservation was bounded by the 8 bytes at hand.
  Bytes b{0x03, 0x00, 0x00, 0x00, 0x40, 1, 0, 0, 0, 2, 0, 0, 0};
  auto r = decode_all<std::vector<std::uint32_t>>(
      b, [](auto& in) { return decode_seq<std::uint32_t>(in, [](auto& i) { return decode_u32(i); }); });
  ASSERT_FALSE(r);
  // The element decoder's text comes through as it is, unlike decode_byte_vec, which has a vector
  // text of its own.
  EXPECT_EQ(r.error().display(), "Not enough data to fill buffer");
}

TEST(Sequences, LengthPrefixAndTooLongCollections) {
  Output out;
  encode_bytes(out, Bytes(64, 0xAA));
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 0x01);
  EXPECT_EQ(out.size(), 66u);
  Output o2;
  // 2^32 is one past the largest length a u32 can carry.
  EXPECT_THROW(encode_length(o2, std::size_t{1} << 32), kex::Panic);
}

}  // namespace
}  // namespace tarno
