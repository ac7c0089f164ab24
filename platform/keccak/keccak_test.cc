#include "platform/keccak/keccak.h"

#include <gtest/gtest.h>

#include <vector>

namespace kex::keccak {
namespace {

// The Keccak team's intermediate values: the permutation of the all-zero
// state, and of that result again.
TEST(Keccak, PermutationOfZeroState) {
  State state{};
  keccak_f1600(state);
  EXPECT_EQ(state[0], 0xF1258F7940E1DDE7ULL);
  EXPECT_EQ(state[1], 0x84D5CCF933C0478AULL);
  EXPECT_EQ(state[2], 0xD598261EA65AA9EEULL);
  EXPECT_EQ(state[3], 0xBD1547306F80494DULL);
  keccak_f1600(state);
  EXPECT_EQ(state[0], 0x2D5C954DF96ECB3CULL);
  EXPECT_EQ(state[1], 0x6A332CD07057B56DULL);
}

TEST(Keccak, StateBytesAreLittleEndianLanes) {
  State state{};
  state[0] = 0x0807060504030201ULL;
  state[24] = 0xff;
  std::array<std::uint8_t, 200> bytes{};
  state_to_bytes(state, bytes);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[7], 8);
  EXPECT_EQ(bytes[192], 0xff);
  State back{};
  state_from_bytes(bytes, back);
  EXPECT_EQ(back, state);
}

// Squeezing past one rate block permutes again: the first block of a long
// output equals the short output.
TEST(Keccak, LongOutputExtendsShortOutput) {
  std::vector<std::uint8_t> data(200, 0x5a);
  std::array<std::uint8_t, 32> short_out{};
  std::array<std::uint8_t, 300> long_out{};
  keccak_sponge(136, data, short_out);
  keccak_sponge(136, data, long_out);
  EXPECT_TRUE(std::equal(short_out.begin(), short_out.end(), long_out.begin()));
  EXPECT_FALSE(std::equal(long_out.begin(), long_out.begin() + 32, long_out.begin() + 136));
}

}  // namespace
}  // namespace kex::keccak
