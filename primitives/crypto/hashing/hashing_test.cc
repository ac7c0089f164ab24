/*
 * Checks the digest functions against tables of known answers loaded from JSON and against
 * properties that need no table. The table tests decode each hex message, hash it and compare hex
 * text, then hold the row total to a fixed number, so a table that loads short or empty fails
 * instead of passing without a comparison. The remaining tests pin empty input, the relation
 * between digests of different widths, and the message lengths around the two Keccak rates.
 */
#include "primitives/crypto/hashing/hashing.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "platform/crypto/testing/json_reader.h"

namespace kp_hashing {
namespace {

using kex::testing::from_hex;
using kex::testing::Json;
using kex::testing::to_hex;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(HashingVectors, Blake2bTable) {
  Json file = Json::load("testdata/blake2b.json");
  const Json& rows = file["vectors"];
  for (const Json& row : rows.items) {
    auto msg = from_hex(row["msg"].str());
    EXPECT_EQ(to_hex(blake2_256(msg)), row["blake2b_256"].str()) << "length " << msg.size();
    EXPECT_EQ(to_hex(blake2_128(msg)), row["blake2b_128_generated"].str()) << "length " << msg.size();
  }
  EXPECT_EQ(rows.size(), 256u);
  std::printf("blake2b.json: %zu rows\n", rows.size());
}

TEST(HashingVectors, KeccakTable) {
  Json file = Json::load("testdata/keccak_kat.json");
  std::size_t rows = 0;
  // Both tables share one row layout, so one loop serves them, and the table name goes into the
  // failure message to tell them apart.
  for (const char* table : {"keccak_256", "extra_keccak_256"}) {
    for (const Json& row : file[table].items) {
      auto msg = from_hex(row["msg"].str());
      EXPECT_EQ(to_hex(keccak_256(msg)), row["md"].str()) << table << " length " << msg.size();
      ++rows;
    }
  }
  for (const Json& row : file["keccak_512"].items) {
    auto msg = from_hex(row["msg"].str());
    EXPECT_EQ(to_hex(keccak_512(msg)), row["md"].str()) << "keccak_512 length " << msg.size();
    ++rows;
  }
  // The total spans all three tables, so a row lost from one of them shows up here.
  EXPECT_EQ(rows, 514u);
  std::printf("keccak_kat.json: %zu rows\n", rows);
}

TEST(HashingVectors, Sha256Table) {
  Json file = Json::load("testdata/sha256.json");
  std::size_t rows = 0;
  for (const Json& row : file["cavs_short_msg"].items) {
    EXPECT_EQ(to_hex(sha2_256(from_hex(row["msg"].str()))), row["md"].str());
    ++rows;
  }
  for (const Json& row : file["fips_examples"].items) {
    std::vector<std::uint8_t> msg;
    // A long message is stored as a character and a count instead of being written out: the pair
    // "a", 3 would give the bytes of "aaa".
    if (row.has("msg_repeat")) {
      const Json& repeat = row["msg_repeat"];
      msg.assign(static_cast<std::size_t>(repeat[1].as_int()), static_cast<std::uint8_t>(repeat[0].str()[0]));
    } else {
      msg = bytes_of(row["msg_utf8"].str());
    }
    EXPECT_EQ(to_hex(sha2_256(msg)), row["md"].str()) << row["ref"].str();
    ++rows;
  }
  EXPECT_EQ(rows, 140u);
  std::printf("sha256.json: %zu rows\n", rows);
}

TEST(HashingVectors, XxHash64Table) {
  Json file = Json::load("testdata/xxhash64.json");
  std::size_t rows = 0;
  for (const Json& row : file["sanity"].items) {
    auto input = from_hex(row["input"].str());
    ASSERT_EQ(input.size(), static_cast<std::size_t>(row["len"].as_int()));
    // Parsing the number's text with stoull covers the whole unsigned 64-bit range of seeds.
    std::uint64_t seed = std::stoull(row["seed"].text);
    std::uint64_t expected = std::stoull(row["xxh64"].str(), nullptr, 16);
    if (seed == 0) {
      // twox_64 stores the hash little-endian.
      auto digest = twox_64(input);
      std::uint64_t value = 0;
      // Going from byte 7 down to byte 0 makes the last byte the most significant: a digest
      // starting 01 02 with zeros after it reads as 0x0201.
      for (int i = 7; i >= 0; --i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
      EXPECT_EQ(value, expected) << "length " << input.size();
    } else {
      // The twox functions fix their seeds at 0 to 3, so a row with another seed can only check
      // the library call beneath them.
      EXPECT_EQ(XXH64(input.data(), input.size(), seed), expected) << "length " << input.size();
    }
    ++rows;
  }
  for (const Json& row : file["twox_generated"].items) {
    auto input = from_hex(row["input"].str());
    EXPECT_EQ(to_hex(twox_64(input)), row["twox_64"].str());
    EXPECT_EQ(to_hex(twox_128(input)), row["twox_128"].str());
    EXPECT_EQ(to_hex(twox_256(input)), row["twox_256"].str());
    ++rows;
  }
  EXPECT_EQ(rows, 31u);
  std::printf("xxhash64.json: %zu rows\n", rows);
}

TEST(Hashing, EmptyInputDigests) {
  // A default span has a null data pointer as well as size zero, so each hash here is also called
  // with null.
  std::span<const std::uint8_t> empty;
  EXPECT_EQ(to_hex(blake2_256(empty)), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  // Keccak-256, not SHA3-256 (a7ffc6f8...).
  EXPECT_EQ(to_hex(keccak_256(empty)), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  // Read as a number this is 0xef46db3751d8e999, with its low byte stored first.
  EXPECT_EQ(to_hex(twox_64(empty)), "99e9d85137db46ef");
}

TEST(Hashing, Blake2_128IsNotTruncatedBlake2_256) {
  for (std::string_view text : {"", "abc", "keelframe"}) {
    auto short_digest = blake2_128(bytes_of(text));
    auto long_digest = blake2_256(bytes_of(text));
    // The comparison runs over the 16 bytes of the short digest, so it looks at only the first
    // half of the long one.
    EXPECT_FALSE(std::equal(short_digest.begin(), short_digest.end(), long_digest.begin())) << text;
  }
}

TEST(Hashing, TwoxWiderDigestsExtendNarrowerOnes) {
  auto input = bytes_of("the quick brown fox");
  auto d64 = twox_64(input);
  auto d128 = twox_128(input);
  auto d256 = twox_256(input);
  EXPECT_TRUE(std::equal(d64.begin(), d64.end(), d128.begin()));
  EXPECT_TRUE(std::equal(d128.begin(), d128.end(), d256.begin()));
  std::uint64_t seed1 = XXH64(input.data(), input.size(), 1);
  // Bytes 8 to 15 must hold the seed 1 hash, low byte first.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(d128[8 + i], static_cast<std::uint8_t>(seed1 >> (8 * i)));
}

// Inputs that fill whole rate blocks take a separate padding block, and an
// input one byte short of the rate puts both pad marks in one byte.
TEST(Hashing, KeccakRateBoundaries) {
  Json file = Json::load("testdata/keccak_kat.json");
  for (std::size_t len : {135u, 136u, 137u}) {
    const Json& row = file["keccak_256"][len];
    // The row is picked by index, so this confirms that index and message length agree before the
    // boundary is tested.
    ASSERT_EQ(static_cast<std::size_t>(row["len_bytes"].as_int()), len);
    EXPECT_EQ(to_hex(keccak_256(from_hex(row["msg"].str()))), row["md"].str());
  }
  // 71 is one byte short of the 72-byte rate, 72 and 144 fill one and two blocks, and 73 spills
  // one byte into a second.
  for (std::size_t len : {71u, 72u, 73u, 144u}) {
    const Json& row = file["keccak_512"][len];
    ASSERT_EQ(static_cast<std::size_t>(row["len_bytes"].as_int()), len);
    EXPECT_EQ(to_hex(keccak_512(from_hex(row["msg"].str()))), row["md"].str());
  }
}

}  // namespace
}  // namespace kp_hashing
