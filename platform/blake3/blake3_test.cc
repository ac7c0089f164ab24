/*
 * Checks each hashing path the CPU can run against the published BLAKE3 digests and against the
 * other paths. The known-answer test reads its cases from a JSON file found relative to the
 * working directory; the rest take one-shot hash() or the portable backend as the reference.
 * Inputs are a repeating byte pattern or random bytes from fixed seeds, so a failure shows up
 * again on the next run. Backends the CPU lacks are filtered out before use, because building a
 * Hasher on one panics.
 */
#include "platform/blake3/blake3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/blake3/internal/compress.h"

namespace kex::blake3 {
namespace {

// Holds only the length of the message; its bytes are rebuilt with pattern_input().
struct Vector {
  std::size_t input_len;
  std::vector<std::uint8_t> hash;  // 131 bytes of extended output
};

// Takes two digits per byte, so "0aff" gives {0x0a, 0xff}. The bound i + 1 < size() skips an odd
// last digit and avoids the wraparound that size() - 1 would have on an empty string.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Pulls the "input_len" and "hash" fields of each case out of the published
// file; the keyed and derive-key columns are not used.
std::vector<Vector> load_vectors() {
  // A file that cannot be opened leaves `text` empty, so the result is an empty list rather than
  // an error; the caller has to check the count.
  std::ifstream file("testdata/blake3_test_vectors.json");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<Vector> vectors;
  for (std::size_t at = text.find("\"input_len\""); at != std::string::npos;
       at = text.find("\"input_len\"", at + 1)) {
    std::size_t colon = text.find(':', at);
    // stoul stops at the first character that is not a digit, so the rest of the file after the
    // number does no harm.
    std::size_t len = std::stoul(text.substr(colon + 1));
    // The quotes are part of the search: without the opening one, a key that merely ends in hash,
    // such as a keyed variant, would match too.
    std::size_t field = text.find("\"hash\"", colon);
    std::size_t open = text.find('"', text.find(':', field)) + 1;
    std::size_t close = text.find('"', open);
    vectors.push_back({len, from_hex(std::string_view(text).substr(open, close - open))});
  }
  return vectors;
}

// Byte i is i mod 251. As 251 is prime, the pattern does not line up with blocks or chunks: chunk
// 0 starts with 0 and chunk 1 with 1024 mod 251 = 20, so swapped chunks would change the hash.
std::vector<std::uint8_t> pattern_input(std::size_t len) {
  std::vector<std::uint8_t> input(len);
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

// The pointers refer to namespace-scope constants, so they stay valid after the local vector of
// them is gone.
std::vector<const internal::Backend*> supported_backends() {
  std::vector<const internal::Backend*> backends;
  for (const auto* backend : {&internal::kPortable, &internal::kSse41, &internal::kAvx2}) {
    if (internal::is_supported(*backend)) backends.push_back(backend);
  }
  return backends;
}

std::vector<std::uint8_t> xof(const internal::Backend& backend, std::span<const std::uint8_t> input,
                              std::size_t out_len) {
  Hasher hasher(backend);
  hasher.update(input);
  std::vector<std::uint8_t> out(out_len);
  hasher.finalize_xof(out);
  return out;
}

TEST(Blake3, OfficialVectorsOnEveryBackend) {
  std::vector<Vector> vectors = load_vectors();
  // Stops the test here, since an empty list would let the loop below pass without checking
  // anything.
  ASSERT_EQ(vectors.size(), 35u) << "testdata/blake3_test_vectors.json missing or changed";
  for (const Vector& vector : vectors) {
    // 131 = 2 * 64 + 3, so the output spans two whole 64-byte output blocks and part of a third.
    ASSERT_EQ(vector.hash.size(), 131u);
    std::vector<std::uint8_t> input = pattern_input(vector.input_len);
    for (const auto* backend : supported_backends()) {
      SCOPED_TRACE(testing::Message() << "input_len " << vector.input_len << ", " << backend->name);
      EXPECT_EQ(xof(*backend, input, 131), vector.hash);
      Hasher hasher(*backend);
      hasher.update(input);
      auto digest = hasher.finalize();
      // The digest has 32 bytes and the vector 131, so only the common prefix is compared.
      EXPECT_TRUE(std::equal(digest.begin(), digest.end(), vector.hash.begin()));
    }
    auto digest = hash(input);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), vector.hash.begin())) << vector.input_len;
  }
}

TEST(Blake3, StreamingInPiecesEqualsOneShot) {
  // Piece sizes that cross block, chunk and subtree boundaries at odd places.
  const std::size_t piece_sizes[] = {1, 7, 63, 64, 65, 1000, 1023, 1024, 1025, 4097, 65537};
  // 31744 is exactly 31 chunks, 102400 exactly 100, and 300001 is 292 chunks and 993 bytes.
  const std::size_t lengths[] = {0, 1, 64, 1024, 1025, 2049, 31744, 102400, 300001};
  for (std::size_t len : lengths) {
    std::vector<std::uint8_t> input = pattern_input(len);
    auto expected = hash(input);
    for (std::size_t piece : piece_sizes) {
      Hasher hasher;
      // Length 0 never enters this loop, which covers finalizing a Hasher that got no update at
      // all.
      for (std::size_t at = 0; at < len; at += piece) {
        hasher.update(std::span(input).subspan(at, std::min(piece, len - at)));
      }
      EXPECT_EQ(hasher.finalize(), expected) << "length " << len << ", pieces of " << piece;
    }
  }
}

TEST(Blake3, MixedPieceSizesEqualOneShot) {
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> input = pattern_input(700'000);
  auto expected = hash(input);
  for (int trial = 0; trial < 20; ++trial) {
    Hasher hasher;
    for (std::size_t at = 0; at < input.size();) {
      // A draw of 0 makes no progress but is still passed to update(); the next draw moves on, and
      // the min keeps the last piece inside the input.
      std::size_t piece = std::min<std::size_t>(rng() % 70'000, input.size() - at);
      hasher.update(std::span(input).subspan(at, piece));  // empty pieces included
      at += piece;
    }
    EXPECT_EQ(hasher.finalize(), expected) << "trial " << trial;
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  std::vector<std::uint8_t> input = pattern_input(5000);
  Hasher hasher;
  // 3000 bytes are two chunks and 952 bytes, so the later update has to continue a partly filled
  // chunk.
  hasher.update(std::span(input).first(3000));
  EXPECT_EQ(hasher.finalize(), hash(std::span(input).first(3000)));
  // The repeat catches a finalize() that alters the state it reads.
  EXPECT_EQ(hasher.finalize(), hash(std::span(input).first(3000)));
  hasher.update(std::span(input).subspan(3000));
  EXPECT_EQ(hasher.finalize(), hash(input));
}

TEST(Blake3, ExtendedOutputOfAnyLengthIsAPrefixOfLonger) {
  // Covers an empty message, the smallest two-chunk tree, and 68 chunks plus 368 bytes.
  for (std::size_t input_len : {0, 1025, 70'000}) {
    std::vector<std::uint8_t> input = pattern_input(input_len);
    std::vector<std::uint8_t> longest = xof(internal::best_backend(), input, 1000);
    auto digest = hash(input);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), longest.begin()));
    for (std::size_t out_len : {0, 1, 31, 32, 63, 64, 65, 128, 999}) {
      std::vector<std::uint8_t> out = xof(internal::best_backend(), input, out_len);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), longest.begin())) << input_len << " " << out_len;
    }
  }
}

TEST(Blake3, VectorPathsMatchPortableForManyLengths) {
  auto backends = supported_backends();
  if (backends.size() == 1) GTEST_SKIP() << "this CPU has neither SSE4.1 nor AVX2";
  std::vector<std::size_t> lengths;
  for (std::size_t chunks = 0; chunks <= 140; ++chunks) {
    // The remainders give an exact chunk multiple, one extra byte, one extra block, and a last
    // chunk one byte short of full.
    for (std::size_t delta : {0, 1, 64, 1023}) lengths.push_back(chunks * kChunkLen + delta);
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % (3 << 20));
  lengths.push_back(16 << 20);

  std::mt19937_64 fill(3);
  // One buffer as long as the longest case; each length hashes a prefix of it.
  std::vector<std::uint8_t> input(*std::max_element(lengths.begin(), lengths.end()));
  for (auto& byte : input) byte = static_cast<std::uint8_t>(fill());
  for (std::size_t len : lengths) {
    auto data = std::span(input).first(len);
    std::vector<std::uint8_t> expected = xof(internal::kPortable, data, 100);
    for (const auto* backend : backends) {
      EXPECT_EQ(xof(*backend, data, 100), expected) << "length " << len << ", " << backend->name;
    }
  }
}

// hash_many on its own, across a chunk counter that carries into the high
// word, with fewer inputs than a vector holds, and with parent-style inputs.
TEST(Blake3, HashManyMatchesPortableAcrossCounterCarry) {
  std::mt19937_64 fill(5);
  // 19 inputs leave a remainder at both widths: 8 + 8 + 3 with AVX2, 4 * 4 + 3 with SSE4.1.
  std::vector<std::uint8_t> data(19 * kChunkLen);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(fill());
  std::vector<const std::uint8_t*> inputs;
  for (std::size_t i = 0; i < 19; ++i) inputs.push_back(data.data() + i * kChunkLen);
  internal::ChainingValue key = internal::kIv;

  struct Case {
    std::size_t count;
    std::size_t blocks;
    std::uint64_t counter;
    bool increment;
    std::uint8_t flags, start, end;
  };
  // With 0xFFFFFFFB, input 5 is the first whose counter reaches 2^32, in the middle of a vector.
  // The second case carries at input 1 in a padded vector. 13 = 8 + 5 pads an eight-wide pass, and
  // 9 = 8 + 1 leaves a single input for the portable code.
  const Case cases[] = {
      {19, 16, 0xFFFF'FFFBull, true, 0, internal::kChunkStart, internal::kChunkEnd},
      {3, 16, 0x1'FFFF'FFFFull, true, 0, internal::kChunkStart, internal::kChunkEnd},
      {13, 1, 0, false, internal::kParent, 0, 0},
      {9, 5, 42, false, 0, internal::kChunkStart, 0},
  };
  for (const auto* backend : supported_backends()) {
    for (const Case& c : cases) {
      // Sized for exactly `count` results, so a path must not write the results of its spare lanes
      // here.
      std::vector<std::uint8_t> expected(c.count * 32), actual(c.count * 32);
      internal::hash_many_portable(inputs.data(), c.count, c.blocks, key, c.counter, c.increment, c.flags,
                                   c.start, c.end, expected.data());
      backend->hash_many(inputs.data(), c.count, c.blocks, key, c.counter, c.increment, c.flags, c.start,
                         c.end, actual.data());
      EXPECT_EQ(actual, expected) << backend->name << ", " << c.count << " inputs at counter " << c.counter;
    }
  }
}

}  // namespace
}  // namespace kex::blake3
