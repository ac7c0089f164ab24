/*
 * Checks trie roots in several ways: against node bytes written out by hand, against
 * `ReferenceTrie`, by reading a whole trie back from recorded hash preimages, and by relations
 * between the roots of related inputs. Random inputs come from fixed seeds, so a failing round can
 * be repeated. Preimages reach the reader through a thread-local pointer, which must be set before
 * the root is computed and cleared before its recorder goes away. The last test folds long chains
 * of nested keys on a small stack.
 */
#include "primitives/trie/trie_root.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "primitives/trie/node_codec.h"
#include "primitives/trie/testing/hex.h"
#include "primitives/trie/testing/reference_trie.h"
#include "support/testing/run_with_stack.h"

namespace kp_trie {
namespace {

using testing::cat;
using testing::hex;
using testing::ReferenceTrie;
using testing::to_hex;

constexpr std::optional<std::uint32_t> kV0 = std::nullopt;
constexpr std::optional<std::uint32_t> kV1 = 33;

// The root node's bytes, before the final hash.
template <class H = Blake2TrieHasher>
Bytes root_node(KeyValuePairs pairs, std::optional<std::uint32_t> threshold) {
  // These steps mirror `pairs_root` up to the final hash, so a failing case shows the wrong bytes
  // and not merely a different hash. `keys` has to outlive the fold, since the entries refer to
  // its nibbles.
  rootfold::OrderedMap map = sorted_unique_pairs(std::move(pairs));
  const rootfold::KeyNibbles keys = rootfold::expand_key_nibbles(map);
  const auto entries = rootfold::collect_root_entries(std::move(map), keys);
  RootStream<H> stream;
  rootfold::fold_trie<H>(entries, 0, stream, threshold);
  // The stream ends with this call, so its bytes are copied out.
  return {stream.bytes().begin(), stream.bytes().end()};
}

std::string blake2_hex(std::span<const std::uint8_t> bytes) { return to_hex(Blake2TrieHasher::hash(bytes)); }

TEST(TrieHashers, EmptyTrieRootsAndPadding) {
  const auto zero = hex("00");
  EXPECT_EQ(to_hex(Blake2TrieHasher::hash(zero)),
            "03170a2e7597b7b7e3d84c05391d139a62b157e78786d8c082f29dcf4c111314");
  EXPECT_EQ(to_hex(KeccakTrieHasher::hash(zero)),
            "bc36789e7a1e281436464229828f817d6612f7b477d66591ff96a9e064bcc98a");
  // The hash of no bytes pins down the padding: SHA3-256 uses the same permutation as Keccak-256
  // but pads differently, and would give another result.
  EXPECT_EQ(to_hex(KeccakTrieHasher::hash({})),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(blake2_pairs_root({}, kV0), Blake2TrieHasher::hash(zero));
  EXPECT_EQ(keccak_pairs_root({}, kV1), KeccakTrieHasher::hash(zero));
  EXPECT_EQ(blake2_list_root({}, kV1), Blake2TrieHasher::hash(zero));
  EXPECT_EQ(keccak_list_root({}, kV0), KeccakTrieHasher::hash(zero));
  EXPECT_EQ(value_threshold(TrieVersion::V0), std::nullopt);
  EXPECT_EQ(value_threshold(TrieVersion::V1), 33u);
  // The threshold is inclusive: with 33, a value of 33 bytes is hashed and one of 32 is not.
  EXPECT_FALSE(is_hashed_value(33, 32));
  EXPECT_TRUE(is_hashed_value(33, 33));
  EXPECT_FALSE(is_hashed_value(std::nullopt, 1000));
}

TEST(PairsRoot, RootNodesOfSmallInputs) {
  const Bytes v40a(40, 0xA1), v40b(40, 0xB2), v32(32, 0x32), v33(33, 0x33);
  // A leaf with no partial nibbles and a 40-byte value: 40 is the head and A0 the compact length,
  // 40 * 4 = 160. Its 42 bytes exceed the 31 that may stand inline, so a parent holds its hash.
  const Bytes leaf_a = cat({hex("40 A0"), v40a}), leaf_b = cat({hex("40 A0"), v40b});
  struct Case {
    const char* name;
    KeyValuePairs pairs;
    std::optional<std::uint32_t> threshold;
    Bytes expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no pairs", {}, kV0, hex("00")});
  // 42 is 0x40 plus two nibbles, AB the partial key, and 08 the compact length of a two-byte
  // value, 2 * 4.
  cases.push_back({"one pair", {{hex("AB"), hex("01 02")}}, kV0, hex("42 AB 08 01 02")});
  cases.push_back({"empty key", {{{}, hex("AA")}}, kV0, hex("40 04 AA")});
  // 82 12 is a branch without a value and with the partial key 1, 2. The bitmap 28 00 is
  // little-endian with bits 3 and 5 set, the nibbles where the keys part. Each child follows as a
  // compact length, 10 for four bytes, and an inline leaf: 41 04 04 AA holds the remaining nibble
  // 4 and the value AA.
  cases.push_back({"shared prefix",
                   {{hex("12 34"), hex("AA")}, {hex("12 56"), hex("BB")}},
                   kV0,
                   hex("82 12 28 00 10 41 04 04 AA 10 41 06 04 BB")});
  // The shorter key ends at the branch, which turns 82 into C2 and puts its value, 04 AA, after
  // the bitmap and before the children.
  cases.push_back({"prefix key",
                   {{hex("12"), hex("AA")}, {hex("12 34"), hex("BB")}},
                   kV0,
                   hex("C2 12 08 00 04 AA 10 41 04 04 BB")});
  cases.push_back({"empty key and another",
                   {{{}, hex("AA")}, {hex("12"), hex("BB")}},
                   kV0,
                   hex("C0 02 00 04 AA 10 41 02 04 BB")});
  // Two branches follow each other with no nibbles between them. The inner one is the 11-byte
  // inline child in slot 1 (2C is 11 * 4), and its leaves have used up their keys, so their heads
  // are a bare 40.
  cases.push_back({"nested empty partials",
                   {{hex("10"), hex("AA")}, {hex("11"), hex("BB")}, {hex("20"), hex("CC")}},
                   kV0,
                   hex("80 06 00 2C 80 03 00 0C 40 04 AA 0C 40 04 BB 10 41 00 04 CC")});
  cases.push_back({"hashed children",
                   {{hex("01"), v40a}, {hex("02"), v40b}},
                   kV0,
                   cat({hex("81 00 06 00 80"), Blake2TrieHasher::hash(leaf_a), hex("80"),
                        Blake2TrieHasher::hash(leaf_b)})});
  cases.push_back({"32 bytes inline at v1", {{hex("00"), v32}}, kV1, cat({hex("42 00 80"), v32})});
  cases.push_back(
      {"33 bytes hashed at v1", {{hex("00"), v33}}, kV1, cat({hex("22 00"), Blake2TrieHasher::hash(v33)})});
  cases.push_back({"33 bytes inline at v0", {{hex("00"), v33}}, kV0, cat({hex("42 00 84"), v33})});
  // The first 12 is the head, 0x10 plus two nibbles, and the second is the partial key. A value's
  // hash is written without a length, unlike a child's hash, which follows an 80.
  cases.push_back({"hashed branch value",
                   {{hex("12"), v33}, {hex("12 34"), hex("BB")}},
                   kV1,
                   cat({hex("12 12 08 00"), Blake2TrieHasher::hash(v33), hex("10 41 04 04 BB")})});
  cases.push_back({"duplicates keep the last",
                   {{hex("01"), hex("AA")}, {hex("02"), hex("CC")}, {hex("01"), hex("BB")}},
                   kV0,
                   hex("81 00 06 00 0C 40 04 BB 0C 40 04 CC")});
  for (Case& c : cases) {
    // The pairs are copied here and moved away in the next check, so this one has to come first.
    EXPECT_EQ(to_hex(root_node(c.pairs, c.threshold)), to_hex(c.expected)) << c.name;
    EXPECT_EQ(to_hex(blake2_pairs_root(std::move(c.pairs), c.threshold)), blake2_hex(c.expected)) << c.name;
  }
  const Bytes key32(32, 0x5A);
  // A 32-byte key has 64 nibbles, one more than the leaf's field can hold, hence 7F and then 64 -
  // 63 = 01.
  const Bytes long_key_node = root_node({{key32, hex("01")}}, kV0);
  EXPECT_EQ(to_hex(std::span(long_key_node).first(2)), "7f01");
}

TEST(ListRoot, KeysArePositionEncodings) {
  // This many values just reach position 16384, the first with a four-byte key. Position 64 is the
  // first with two bytes: 64 * 4 + 1 = 257, written little-endian as 01 01.
  std::vector<Bytes> values(16385);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = {static_cast<std::uint8_t>(i)};
  const KeyValuePairs pairs = index_key_pairs(values);
  EXPECT_EQ(pairs[0].first, hex("00"));
  EXPECT_EQ(pairs[1].first, hex("04"));
  EXPECT_EQ(pairs[63].first, hex("FC"));
  EXPECT_EQ(pairs[64].first, hex("01 01"));
  EXPECT_EQ(pairs[16384].first, hex("02 00 01 00"));
  EXPECT_EQ(pairs[64].second, Bytes{64});

  struct Case {
    std::vector<Bytes> values;
    const char* stream;
  };
  // Keys 00 and 04 share their first nibble, so the root has the partial key 0 and the bitmap 11
  // 00, for slots 0 and 4.
  const Case cases[] = {
      {{hex("AA")}, "42 00 04 AA"},
      {{hex("AA"), hex("BB")}, "81 00 11 00 0C 40 04 AA 0C 40 04 BB"},
      {{Bytes{}}, "42 00 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(root_node(index_key_pairs(c.values), kV0)), to_hex(hex(c.stream)));
    EXPECT_EQ(to_hex(blake2_list_root(c.values, kV0)), blake2_hex(hex(c.stream)));
    // Values this short stay inline under both versions, so the stream expected at V0 serves V1 as
    // well.
    EXPECT_EQ(to_hex(keccak_list_root(c.values, kV1)), to_hex(KeccakTrieHasher::hash(hex(c.stream))));
  }
}

// Seeded random inputs built to hit the corners: shared prefixes, the empty
// key, keys that are prefixes of others, values around the 32/33 boundary,
// repeated keys.
KeyValuePairs random_pairs(std::mt19937& rng, std::size_t count) {
  // These bytes repeat a few nibbles in both halves, so that keys part in the middle of a byte as
  // well as between bytes.
  static constexpr std::uint8_t kBytes[] = {0x00, 0x01, 0x10, 0x11, 0x12, 0xF0, 0xFF};
  static constexpr std::size_t kValueLengths[] = {0, 1, 31, 32, 33, 40};
  KeyValuePairs pairs;
  for (std::size_t i = 0; i < count; ++i) {
    // Keys have 0 to 4 bytes; short ones make empty keys and prefixes of other keys frequent.
    Bytes key(rng() % 5);
    for (auto& b : key)
      b = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : kBytes[rng() % std::size(kBytes)];
    Bytes value(kValueLengths[rng() % std::size(kValueLengths)]);
    for (auto& b : value) b = static_cast<std::uint8_t>(rng());
    pairs.emplace_back(std::move(key), std::move(value));
    // The repeated key may come from any pair so far, the one just added included. It is copied
    // into the new pair before push_back can move the storage.
    if (rng() % 8 == 0 && !pairs.empty()) pairs.push_back({pairs[rng() % pairs.size()].first, Bytes{0x99}});
  }
  return pairs;
}

template <class H>
Hash reference_root(const KeyValuePairs& pairs, std::optional<std::uint32_t> threshold) {
  // Inserting in input order lets a later pair replace an earlier one, which matches the
  // last-occurrence rule of the roots under test.
  ReferenceTrie<H> trie(threshold);
  for (const auto& [key, value] : pairs) trie.insert(key, value);
  return trie.root();
}

TEST(PairsRoot, AgreesWithTheReferenceModel) {
  std::mt19937 rng(20261218);
  for (int round = 0; round < 400; ++round) {
    const KeyValuePairs pairs = random_pairs(rng, 1 + rng() % 40);
    for (auto threshold : {kV0, kV1}) {
      ASSERT_EQ(to_hex(blake2_pairs_root(pairs, threshold)),
                to_hex(reference_root<Blake2TrieHasher>(pairs, threshold)))
          << "round " << round;
      ASSERT_EQ(to_hex(keccak_pairs_root(pairs, threshold)),
                to_hex(reference_root<KeccakTrieHasher>(pairs, threshold)))
          << "round " << round;
    }
  }
}

// Records the preimage of every hash it makes, so that a test can read the
// whole trie back from its root.
struct HashRecorder {
  std::map<Hash, Bytes> preimages;
};
thread_local HashRecorder* current_recorder = nullptr;

// The hash function is static and takes no context, so it finds its recorder through the
// thread-local pointer. With none set it is plain BLAKE2b-256.
struct RecordingHasher {
  static Hash hash(std::span<const std::uint8_t> bytes) {
    const Hash h = Blake2TrieHasher::hash(bytes);
    if (current_recorder) current_recorder->preimages[h] = Bytes(bytes.begin(), bytes.end());
    return h;
  }
};

// Decodes the trie below `node` back into key/value pairs, checking that each
// node is in canonical form: it re-encodes to exactly its bytes, inline
// children are under 32 bytes and hashed ones not, values are hashed exactly
// when the threshold asks, and every branch has two children or a value and
// one child.
class TrieReader {
 public:
  TrieReader(const HashRecorder& recorder, std::optional<std::uint32_t> threshold)
      : recorder_(recorder), threshold_(threshold) {}

  std::map<Bytes, Bytes> read_root(const Hash& root) {
    const Bytes& node = preimage(root);
    if (node == Bytes{0}) return {};
    read(node, {});
    return content_;
  }

 private:
  // The result refers into the recorder's map, which does not change while reading, so spans over
  // a node stay valid through the recursion. A missing hash is reported as a failure and gives
  // empty bytes, so that reading can go on.
  const Bytes& preimage(std::span<const std::uint8_t> hash) {
    Hash h;
    std::copy(hash.begin(), hash.end(), h.begin());
    auto it = recorder_.preimages.find(h);
    if (it == recorder_.preimages.end()) {
      ADD_FAILURE() << "no preimage for " << to_hex(hash);
      static const Bytes none;
      return none;
    }
    return it->second;
  }

  // For a hashed value the range covers only the hash, so the length held against the threshold
  // must be that of the preimage. Under V1, 33 bytes found inline fail, and so do 32 bytes found
  // behind a hash.
  Bytes value_of(std::span<const std::uint8_t> node, const ValueRange& range) {
    const auto bytes = node.subspan(range.range.start, range.range.end - range.range.start);
    if (range.kind == ValueRange::Kind::Inline) {
      EXPECT_FALSE(is_hashed_value(threshold_, bytes.size())) << "inline value that should be hashed";
      return {bytes.begin(), bytes.end()};
    }
    const Bytes& value = preimage(bytes);
    EXPECT_TRUE(is_hashed_value(threshold_, value.size())) << "hashed value that should be inline";
    return value;
  }

  // Input keys are whole bytes, so an odd number of nibbles at a value means that a slot or part
  // of a partial key was lost or added on the way down.
  void record(const Bytes& key_nibbles, Bytes value) {
    EXPECT_EQ(key_nibbles.size() % 2, 0u);
    Bytes key;
    for (std::size_t i = 0; i + 1 < key_nibbles.size(); i += 2)
      key.push_back(static_cast<std::uint8_t>(key_nibbles[i] << 4 | key_nibbles[i + 1]));
    EXPECT_TRUE(content_.emplace(key, std::move(value)).second) << "key twice: " << to_hex(key);
  }

  // `prefix` holds the nibbles above this node and is a copy that the call can extend. A failed
  // ASSERT leaves only this call, so after a bad node its siblings are still read.
  void read(std::span<const std::uint8_t> node, Bytes prefix) {
    auto decoded = TrieNodeCodec::decode_ranges(node);
    ASSERT_TRUE(decoded.has_value()) << to_hex(node);
    auto bytes_in = [&](ByteRange r) { return node.subspan(r.start, r.end - r.start); };
    auto append_partial = [&](const PartialRange& p) {
      const auto bytes = bytes_in(p.range);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        // With an odd count the first byte carries a single nibble in its low half: 01 23 gives 1,
        // 2, 3, and the count below is 2 * 2 - 1 = 3.
        if (!(i == 0 && p.odd)) prefix.push_back(bytes[i] >> 4);
        prefix.push_back(bytes[i] & 0x0F);
      }
      return PartialKey{bytes, 2 * bytes.size() - (p.odd ? 1 : 0)};
    };
    auto value_view = [&](const ValueRange& r) {
      return ValueView{r.kind == ValueRange::Kind::Hashed ? ValueView::Kind::Hashed : ValueView::Kind::Inline,
                       bytes_in(r.range)};
    };
    if (const auto* leaf = std::get_if<NodeRanges::Leaf>(&decoded->node)) {
      // This call also extends `prefix`, so it has to come before `record`.
      const PartialKey partial = append_partial(leaf->partial);
      EXPECT_EQ(to_hex(TrieNodeCodec::encode_leaf(partial, value_view(leaf->value))), to_hex(node));
      record(prefix, value_of(node, leaf->value));
      return;
    }
    ASSERT_TRUE(std::holds_alternative<NodeRanges::Branch>(decoded->node)) << "empty node below the root";
    const auto& branch = std::get<NodeRanges::Branch>(decoded->node);
    const PartialKey partial = append_partial(branch.partial);
    std::array<std::optional<ChildRef>, 16> refs;
    std::size_t children = 0;
    for (std::size_t i = 0; i < 16; ++i) {
      if (!branch.children[i]) continue;
      ++children;
      const auto bytes = bytes_in(branch.children[i]->range);
      // The slot number is itself a nibble of the key. Adding it to a copy keeps one child's
      // nibble out of the next child's prefix.
      Bytes child_prefix = prefix;
      child_prefix.push_back(static_cast<std::uint8_t>(i));
      if (branch.children[i]->kind == ChildRange::Kind::Hash) {
        const Bytes& child = preimage(bytes);
        EXPECT_GE(child.size(), kHashLength) << "short child referenced by hash";
        Hash h;
        std::copy(bytes.begin(), bytes.end(), h.begin());
        refs[i] = ChildRef::hash(h);
        read(child, child_prefix);
      } else {
        EXPECT_LT(bytes.size(), kHashLength);
        // An empty inline child is how a compact proof marks one that it leaves out; a full trie
        // must not contain any.
        EXPECT_GT(bytes.size(), 0u);
        refs[i] = ChildRef::inline_node(bytes);
        read(bytes, child_prefix);
      }
    }
    // A value with no child belongs in a leaf, and a lone child with no value should have been
    // joined to this node in one longer partial key.
    EXPECT_GE(children + (branch.value ? 1 : 0), 2u) << "branch that should have been merged";
    std::optional<ValueView> value;
    if (branch.value) value = value_view(*branch.value);
    EXPECT_EQ(to_hex(TrieNodeCodec::encode_branch(partial, refs, value)), to_hex(node));
    if (branch.value) record(prefix, value_of(node, *branch.value));
  }

  const HashRecorder& recorder_;
  std::optional<std::uint32_t> threshold_;
  std::map<Bytes, Bytes> content_;
};

TEST(PairsRoot, DecodesBackToItsContentInCanonicalForm) {
  std::mt19937 rng(77);
  for (int round = 0; round < 300; ++round) {
    // The count may be 0, so some rounds can also cover the root of an empty trie.
    const KeyValuePairs pairs = random_pairs(rng, rng() % 60);
    std::map<Bytes, Bytes> expected;
    for (const auto& [key, value] : pairs) expected[key] = value;
    for (auto threshold : {kV0, kV1}) {
      HashRecorder recorder;
      current_recorder = &recorder;
      const Hash root = pairs_root<RecordingHasher>(pairs, threshold);
      // The recorder lives for one turn of the loop, so the pointer is cleared before it can
      // dangle.
      current_recorder = nullptr;
      TrieReader reader(recorder, threshold);
      ASSERT_EQ(reader.read_root(root), expected) << "round " << round;
    }
  }
}

TEST(PairsRoot, MetamorphicRelations) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    KeyValuePairs pairs = random_pairs(rng, 2 + rng() % 30);
    // Permuting pairs with distinct keys keeps the root.
    std::map<Bytes, Bytes> last;
    for (const auto& [key, value] : pairs) last[key] = value;
    // The map yields its keys in order, so `unique` is already sorted and `shuffled` puts the sort
    // to work.
    KeyValuePairs unique(last.begin(), last.end());
    KeyValuePairs shuffled = unique;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    EXPECT_EQ(blake2_pairs_root(unique, kV1), blake2_pairs_root(shuffled, kV1));
    // The last of repeated keys wins: the input with duplicates has the root of
    // its last-occurrence map.
    EXPECT_EQ(keccak_pairs_root(pairs, kV0), keccak_pairs_root(unique, kV0));
    // Short values: both versions agree; one 33-byte value: they differ.
    for (auto& [key, value] : unique) value.resize(std::min<std::size_t>(value.size(), 32));
    // No value is now longer than 32 bytes, so the threshold of 33 hashes none of them.
    EXPECT_EQ(blake2_pairs_root(unique, kV0), blake2_pairs_root(unique, kV1));
    // At least two pairs were made, so `unique` is not empty and the modulo is defined. The new
    // value is inline at V0 and hashed at V1, which changes its node and, through the references,
    // the root.
    unique[rng() % unique.size()].second.assign(33, 0x42);
    EXPECT_NE(blake2_pairs_root(unique, kV0), blake2_pairs_root(unique, kV1));
  }
}

TEST(ListRoot, EqualsThePairRootOverIndexKeys) {
  std::mt19937 rng(64);
  // 64 values end at position 63, the last with a one-byte key; the 65th brings in the first
  // two-byte key, which sorts among the earlier ones.
  for (std::size_t count : {1u, 2u, 64u, 65u, 200u, 1000u}) {
    std::vector<Bytes> values(count);
    for (auto& v : values) {
      // Lengths from 0 to 39 fall on both sides of the threshold.
      v.resize(rng() % 40);
      for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    }
    KeyValuePairs pairs;
    for (std::size_t i = 0; i < count; ++i)
      pairs.emplace_back(tarno::encode_compact_u32(static_cast<std::uint32_t>(i)), values[i]);
    for (auto threshold : {kV0, kV1}) {
      EXPECT_EQ(blake2_list_root(values, threshold), blake2_pairs_root(pairs, threshold)) << count;
      EXPECT_EQ(keccak_list_root(values, threshold), keccak_pairs_root(pairs, threshold)) << count;
      EXPECT_EQ(blake2_list_root(values, threshold), reference_root<Blake2TrieHasher>(pairs, threshold))
          << count;
    }
  }
}

// The root of keys P[0..1), P[0..2), ..., P[0..n), each holding the encoding
// of its length, built bottom-up straight from the node rules: the root holds
// the first key's two nibbles, every later branch one nibble, the last key is
// a one-nibble leaf.
Hash chain_root(const Bytes& pattern, std::size_t n) {
  // `n` must be at least 2: the last key is written as a one-nibble leaf, which holds only when a
  // branch above it has taken its other nibbles.
  const Bytes p = testing::nibbles_of(pattern);
  // These encodings take at most four bytes for the lengths used here, far below 33, so the result
  // serves as the expected root for either version.
  auto value_of = [](std::size_t i) { return tarno::encode_compact_u32(static_cast<std::uint32_t>(i)); };
  auto ref_of = [](const Bytes& encoding) {
    return encoding.size() >= kHashLength ? ChildRef::hash(Blake2TrieHasher::hash(encoding))
                                          : ChildRef::inline_node(encoding);
  };
  const Bytes last_nibble{p[2 * n - 1]};
  const Bytes last_value = value_of(n);
  Bytes below = TrieNodeCodec::encode_leaf({last_nibble, 1}, ValueView::inline_value(last_value));
  // Key i ends after nibble p[2i - 1]. Its branch sits in the slot named by p[2i - 2], keeps p[2i
  // - 1] as its partial key and puts the longer keys in slot p[2i]. For i = 2 these are p[2], p[3]
  // and p[4].
  for (std::size_t i = n - 1; i >= 1; --i) {
    std::array<std::optional<ChildRef>, 16> children;
    children[p[2 * i]] = ref_of(below);
    const Bytes value = value_of(i);
    // The root has no slot above it to take a nibble, so it keeps both nibbles of the first byte,
    // which packed are that byte itself.
    const Bytes partial = i == 1 ? Bytes{pattern[0]} : Bytes{p[2 * i - 1]};
    below =
        TrieNodeCodec::encode_branch({partial, i == 1 ? 2u : 1u}, children, ValueView::inline_value(value));
  }
  return Blake2TrieHasher::hash(below);
}

Bytes chain_pattern(std::size_t n) {
  Bytes pattern(n);
  // The bytes start 11, 48, 85; since 37 is odd, 256 in a row are all different, and the chain
  // does not keep to one slot.
  for (std::size_t i = 0; i < n; ++i) pattern[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return pattern;
}

TEST(PairsRoot, DeepChainOnASmallStack) {
  // 20,000 nested keys through the fold and the real stream; the entries share
  // one nibble buffer, which the fold allows, to keep the input small.
  constexpr std::size_t kKeys = 20000;
  const Bytes pattern = chain_pattern(kKeys);
  const Bytes nibbles = testing::nibbles_of(pattern);
  // The fold is given its entries in key order, and prefixes taken shortest first already are. A
  // buffer for each key would add up to about 400 million nibbles (2 + 4 + ... + 40,000).
  std::vector<rootfold::RootEntry> entries;
  for (std::size_t i = 1; i <= kKeys; ++i)
    entries.push_back(
        {std::span(nibbles).first(2 * i), tarno::encode_compact_u32(static_cast<std::uint32_t>(i))});
  Hash root{};
  // 256 KiB shared among 20,000 keys is about 13 bytes each, so a fold that recursed once per
  // nested key would overflow this stack.
  ASSERT_TRUE(kex::testing::run_with_stack(256 * 1024, [&] {
    RootStream<Blake2TrieHasher> stream;
    rootfold::fold_trie<Blake2TrieHasher>(entries, 0, stream, kV1);
    root = Blake2TrieHasher::hash(stream.bytes());
  }));
  EXPECT_EQ(to_hex(root), to_hex(chain_root(pattern, kKeys)));

  // The whole entry point, on a chain small enough to hand over as pairs.
  constexpr std::size_t kPairs = 1500;
  KeyValuePairs pairs;
  // The longest key goes in first, so the sort has to reverse the whole list.
  for (std::size_t i = kPairs; i >= 1; --i)
    pairs.emplace_back(Bytes(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(i)),
                       tarno::encode_compact_u32(static_cast<std::uint32_t>(i)));
  Hash pairs_result{};
  ASSERT_TRUE(kex::testing::run_with_stack(256 * 1024,
                                           [&] { pairs_result = blake2_pairs_root(std::move(pairs), kV0); }));
  EXPECT_EQ(to_hex(pairs_result), to_hex(chain_root(pattern, kPairs)));
}

}  // namespace
}  // namespace kp_trie
