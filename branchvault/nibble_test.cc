/*
 * Checks the two ways of reading a byte buffer as half-byte digits. LeftNibbleSlice counts from
 * the first nibble and can be cut short at its end, while NibbleSlice skips a given number of
 * nibbles at its start. The tests end with the canonical bytes a slice gives back for encoding.
 */
#include "branchvault/nibble.h"

#include <gtest/gtest.h>

#include "primitives/trie/testing/hex.h"

namespace branchvault {
namespace {

using kp_trie::testing::hex;

TEST(LeftNibbleSlice, LengthsAndNibbles) {
  const LeftNibbleSlice empty(std::span<const std::uint8_t>{});
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_EQ(empty.nibble_at(0), std::nullopt);
  const auto bytes = hex("AB CD");
  const LeftNibbleSlice key(bytes);
  EXPECT_TRUE(key.starts_with(empty));
  EXPECT_EQ(key.length(), 4u);
  EXPECT_EQ(key.nibble_at(0), 0xA);
  EXPECT_EQ(key.nibble_at(3), 0xD);
  EXPECT_EQ(key.nibble_at(4), std::nullopt);
  const LeftNibbleSlice three = key.truncated(3);
  EXPECT_EQ(three.nibble_at(2), 0xC);  // the high half of the last byte
  EXPECT_EQ(three.nibble_at(3), std::nullopt);
  // Asking for more nibbles than there are keeps the slice as it is: 99 of 4 gives 4.
  EXPECT_EQ(key.truncated(99).length(), 4u);
}

TEST(LeftNibbleSlice, EqualityAndPrefixes) {
  const auto a = hex("AB CD"), b = hex("AB CE"), c = hex("AB");
  const LeftNibbleSlice ka(a), kb(b), kc(c);
  // Odd lengths: the low half of the last byte lies outside the slice.
  EXPECT_EQ(ka.truncated(3), kb.truncated(3));
  EXPECT_NE(ka, kb);
  // The nibbles A, B, C agree, but lengths 3 and 4 differ, so equality fails.
  EXPECT_NE(ka.truncated(3), kb.truncated(4));
  EXPECT_TRUE(ka.starts_with(kc));
  EXPECT_TRUE(ka.starts_with(kb.truncated(3)));
  EXPECT_FALSE(ka.starts_with(kb));
  // A prefix longer than the slice never matches, even when all nibbles agree.
  EXPECT_FALSE(kc.starts_with(ka));
  EXPECT_FALSE(ka.truncated(1).starts_with(kc));
}

TEST(LeftNibbleSlice, MatchesAtComparesInPlace) {
  const auto key_bytes = hex("12 34");
  const LeftNibbleSlice key(key_bytes);
  const auto partial_bytes = hex("02 34");
  const NibbleSlice partial(partial_bytes, 1);  // nibbles 2, 3, 4
  // From index 1 the key reads 2, 3, 4, which the partial fits exactly; from index 0 its 1 would
  // meet the partial's 2.
  EXPECT_TRUE(key.matches_at(partial, 1));
  EXPECT_FALSE(key.matches_at(partial, 0));
  const auto two = hex("34");
  const NibbleSlice pair(two, 0);
  EXPECT_TRUE(key.matches_at(pair, 2));
  EXPECT_FALSE(key.matches_at(pair, 3));  // one nibble before the end
  const NibbleSlice none;
  EXPECT_TRUE(key.matches_at(none, 4));
  // An empty partial matches even at 10 in a key of 4 nibbles, so a match alone does not show that
  // the offset lies within the key.
  EXPECT_TRUE(key.matches_at(none, 10));
}

TEST(NibbleSlice, RightBytesRestoreTheEncodedKey) {
  // The buffers differ just in the high half of the first byte, which offset 1 skips, so 1A must
  // come back as 0A.
  const auto clean = hex("0A BC"), dirty = hex("1A BC");
  for (const auto& bytes : {clean, dirty}) {
    const NibbleSlice slice(bytes, 1);
    EXPECT_EQ(slice.length(), 3u);
    EXPECT_EQ(slice.nibble_at(0), 0xA);
    EXPECT_EQ(slice.nibble_at(2), 0xC);
    const RightBytes right = slice.right_bytes();
    ASSERT_EQ(right.size(), 2u);
    EXPECT_EQ(right[0], 0x0A);
    EXPECT_EQ(right[1], 0xBC);
    EXPECT_EQ(right.nibble_count, 3u);
  }
  const NibbleSlice even(clean, 0);
  EXPECT_EQ(even.length(), 4u);
  EXPECT_EQ(even.right_bytes()[0], 0x0A);
  const NibbleSlice skip_two(clean, 2);
  EXPECT_EQ(skip_two.right_bytes().size(), 1u);
  EXPECT_EQ(skip_two.right_bytes()[0], 0xBC);
}

}  // namespace
}  // namespace branchvault
