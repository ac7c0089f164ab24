#include "branchvault/proof/verify.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "primitives/trie/testing/hex.h"
#include "primitives/trie/testing/reference_trie.h"
#include "primitives/trie/trie_root.h"
#include "support/testing/run_with_stack.h"

namespace branchvault {
namespace {

using kp_trie::Blake2TrieHasher;
using kp_trie::Hash;
using kp_trie::HashedValueLayout;
using kp_trie::InlineLayout;
using kp_trie::KeccakTrieHasher;
using kp_trie::testing::cat;
using kp_trie::testing::hex;
using kp_trie::testing::ProofForm;
using kp_trie::testing::ReferenceTrie;

std::string name_of(const kex::Result<void, ProofError>& r) {
  if (r) return "ok";
  constexpr const char* kNames[] = {"NodeDecode",        "ExtraProofNode", "ValueNotOmitted",  "HashChild",
                                    "BadChildReference", "ValueMissing",   "MissingProofNode", "RootDiffers"};
  return kNames[r.error().kind.index()];
}

template <class Layout = InlineLayout, class Hasher = Blake2TrieHasher>
std::string verdict(const Hash& root, const std::vector<Bytes>& proof, const Bytes& key, const Bytes& value) {
  return name_of(verify_proof<Layout, Hasher>(root, proof, key, value));
}

Hash blake2(const Bytes& bytes) { return Blake2TrieHasher::hash(bytes); }

TEST(VerifyProof, WorkedProofs) {
  const Bytes v1(40, 0x01), v2(40, 0x02);
  const Bytes h1 = cat({blake2(cat({hex("40 A0"), v1}))});
  const Bytes h2 = cat({blake2(cat({hex("40 A0"), v2}))});
  const Hash single = blake2(hex("42 AB 08 01 02"));
  const Hash shared = blake2(hex("82 12 28 00 10 41 04 04 AA 10 41 06 04 BB"));
  const Hash hashed = blake2(cat({hex("81 00 06 00 80"), h1, hex("80"), h2}));
  const Bytes hashed_root = cat({hex("81 00 06 00 00 80"), h2});
  struct Case {
    const char* name;
    Hash root;
    std::vector<Bytes> proof;
    Bytes key;
    Bytes value;
    const char* expected;
  };
  const Case cases[] = {
      {"empty proof", single, {}, hex("AB"), hex("01 02"), "MissingProofNode"},
      {"leaf, value left out", single, {hex("42 AB 00")}, hex("AB"), hex("01 02"), "ok"},
      {"leaf, other value", single, {hex("42 AB 00")}, hex("AB"), hex("01 03"), "RootDiffers"},
      {"leaf, value left in", single, {hex("42 AB 08 01 02")}, hex("AB"), hex("01 02"), "ValueNotOmitted"},
      {"leaf, other key", single, {hex("42 AB 00")}, hex("AC"), hex("01 02"), "ValueMissing"},
      {"key past the leaf", single, {hex("42 AB 00")}, hex("AB 00"), hex("01 02"), "ValueMissing"},
      {"trailing bytes ignored", single, {hex("42 AB 00 FF FF")}, hex("AB"), hex("01 02"), "ok"},
      {"root is the empty node", single, {hex("00")}, hex("AB"), hex("01 02"), "ValueMissing"},
      {"undecodable root", single, {hex("05")}, hex("AB"), hex("01 02"), "NodeDecode"},
      {"inline child decoded in place",
       shared,
       {hex("82 12 28 00 0C 41 04 00 10 41 06 04 BB")},
       hex("12 34"),
       hex("AA"),
       "ok"},
      {"inline child with trailing bytes",
       shared,
       {hex("82 12 28 00 10 41 04 00 99 10 41 06 04 BB")},
       hex("12 34"),
       hex("AA"),
       "ok"},
      {"inline child on the path, 33 bytes with its trailing ones",
       shared,
       {cat({hex("82 12 28 00 84 41 04 00"), Bytes(30, 0x99), hex("10 41 06 04 BB")})},
       hex("12 34"),
       hex("AA"),
       "ok"},
      {"inline child that fails to decode",
       shared,
       {hex("82 12 28 00 04 05 10 41 06 04 BB")},
       hex("12 34"),
       hex("AA"),
       "NodeDecode"},
      {"absent slot",
       shared,
       {hex("82 12 28 00 0C 41 04 00 10 41 06 04 BB")},
       hex("12 44"),
       hex("AA"),
       "ValueMissing"},
      {"omitted child supplied", hashed, {hashed_root, hex("40 00")}, hex("01"), v1, "ok"},
      {"omitted child missing", hashed, {hashed_root}, hex("01"), v1, "MissingProofNode"},
      {"hash on the path",
       hashed,
       {cat({hex("81 00 06 00 80"), h1, hex("80"), h2})},
       hex("01"),
       v1,
       "HashChild"},
      {"extra node", hashed, {hashed_root, hex("40 00"), hex("00")}, hex("01"), v1, "ExtraProofNode"},
      {"extra node even when the root matches",
       single,
       {hex("42 AB 00"), hex("42 AB 00")},
       hex("AB"),
       hex("01 02"),
       "ExtraProofNode"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.root, c.proof, c.key, c.value), c.expected) << c.name;
}

TEST(VerifyProof, EmptyKeyEndsAtTheRoot) {
  const Hash leaf_root = blake2(hex("40 04 AA"));
  EXPECT_EQ(verdict(leaf_root, {hex("40 00")}, {}, hex("AA")), "ok");
  EXPECT_EQ(verdict(leaf_root, {hex("40 04 AA")}, {}, hex("AA")), "ValueNotOmitted");
  EXPECT_EQ(verdict(leaf_root, {hex("42 AB 00")}, {}, hex("AA")), "ValueMissing");
  // The empty key holds AA beside key 12: its value sits in the root branch.
  const Hash branch_root = blake2(hex("C0 02 00 04 AA 10 41 02 04 BB"));
  EXPECT_EQ(verdict(branch_root, {hex("80 02 00 10 41 02 04 BB")}, {}, hex("AA")), "ok");
  EXPECT_EQ(verdict(branch_root, {hex("C0 02 00 04 AA 10 41 02 04 BB")}, {}, hex("AA")), "ValueNotOmitted");
  // An empty inline value on a branch still counts as a value.
  EXPECT_EQ(verdict(branch_root, {hex("C0 02 00 00 10 41 02 04 BB")}, {}, hex("AA")), "ValueNotOmitted");
}

TEST(VerifyProof, HashedValueLayoutPutsLongValuesBackByHash) {
  const Bytes v32(32, 0x32), v33(33, 0x33);
  const Hash root33 = blake2(cat({hex("22 00"), blake2(v33)}));
  const Hash root32 = blake2(cat({hex("42 00 80"), v32}));
  const std::vector<Bytes> proof = {hex("42 00 00")};
  EXPECT_EQ((verdict<HashedValueLayout>(root33, proof, hex("00"), v33)), "ok");
  EXPECT_EQ((verdict<InlineLayout>(root33, proof, hex("00"), v33)), "RootDiffers");
  EXPECT_EQ((verdict<HashedValueLayout>(root32, proof, hex("00"), v32)), "ok");
  EXPECT_EQ((verdict<InlineLayout>(root32, proof, hex("00"), v32)), "ok");
  const Hash inline33 = blake2(cat({hex("42 00 84"), v33}));
  EXPECT_EQ((verdict<InlineLayout>(inline33, proof, hex("00"), v33)), "ok");
  EXPECT_EQ((verdict<HashedValueLayout, KeccakTrieHasher>(root33, proof, hex("00"), v33)), "RootDiffers");
}

TEST(VerifyProof, ChildReferencesThatCannotBe) {
  const Bytes inline33 = cat({hex("40 7C"), Bytes(31, 0x77)});  // a 33-byte node inline
  ASSERT_EQ(inline33.size(), 33u);
  const Bytes sibling = cat({hex("84"), inline33});
  // Root branch, empty partial: a bad sibling at slot 0 or 2 around the path
  // through slot 1, where the child 41 0B 00 is inline with its value left out.
  const Bytes below = cat({hex("80 03 00"), sibling, hex("0C 41 0B 00")});
  const Bytes above = cat({hex("80 06 00 0C 41 0B 00"), sibling});
  const Hash any{};
  EXPECT_EQ(verdict(any, {below}, hex("1B"), hex("AA")), "BadChildReference");
  EXPECT_EQ(verdict(any, {above}, hex("1B"), hex("AA")), "BadChildReference");
  // Met on the way down, it comes before the missing proof node.
  const Bytes below_omitted = cat({hex("80 03 00"), sibling, hex("00")});
  EXPECT_EQ(verdict(any, {below_omitted}, hex("1B"), hex("AA")), "BadChildReference");
  const Bytes above_omitted = cat({hex("80 06 00 00"), sibling});
  EXPECT_EQ(verdict(any, {above_omitted}, hex("1B"), hex("AA")), "MissingProofNode");

  // The inline child on the path, rebuilt with its value: 31 bytes stay
  // inline; 32 or more are refused.
  const Bytes path = hex("80 02 00 0C 41 0B 00");
  const Bytes v28(28, 0x28);
  const Hash root28 = blake2(cat({hex("80 02 00 7C 41 0B 70"), v28}));
  EXPECT_EQ(verdict(root28, {path}, hex("1B"), v28), "ok");
  EXPECT_EQ(verdict(any, {path}, hex("1B"), Bytes(29, 0x29)), "BadChildReference");
  EXPECT_EQ(verdict(any, {path}, hex("1B"), Bytes(30, 0x30)), "BadChildReference");
  auto refused =
      verify_proof<InlineLayout, Blake2TrieHasher>(any, std::vector<Bytes>{path}, hex("1B"), Bytes(29, 0x29));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(std::get<ProofError::BadChildReference>(refused.error().kind).bytes,
            cat({hex("41 0B 74"), Bytes(29, 0x29)}));
}

// The genuine trie holds two 40-byte values under 10 and 11, so its root
// references both leaves by hash. Search for one whose first hash H happens to
// read as a 32-byte leaf with an inline value V: then a proof that embeds
// that leaf inline, with V left out, rebuilds 80 H byte for byte. Accepting a
// rebuilt inline child of 32 bytes would "prove" a key and value the trie
// does not hold.
TEST(VerifyProof, RefusesAForgedThirtyTwoByteInlineChild) {
  for (std::uint32_t seed = 0; seed < 200000; ++seed) {
    Bytes v0(40, 0x00), v1(40, 0x11);
    std::memcpy(v0.data(), &seed, sizeof seed);
    ReferenceTrie<Blake2TrieHasher> trie(std::nullopt);
    trie.insert(hex("10"), v0);
    trie.insert(hex("11"), v1);
    const Bytes root_node = trie.root_node();  // 81 01 03 00 80 H0 80 H1
    ASSERT_EQ(root_node.size(), 4 + 2 * 33u);
    const std::span<const std::uint8_t> h0 = std::span(root_node).subspan(5, 32);
    auto decoded = kp_trie::TrieNodeCodec::decode_ranges(h0);
    if (!decoded) continue;
    const auto* leaf = std::get_if<kp_trie::NodeRanges::Leaf>(&decoded->node);
    if (leaf == nullptr || leaf->value.kind != kp_trie::ValueRange::Kind::Inline) continue;
    if (leaf->value.range.end != 32 || leaf->value.range.start == leaf->value.range.end) continue;
    if (leaf->partial.odd) continue;  // the path so far is two nibbles; keys are whole bytes
    const auto partial =
        h0.subspan(leaf->partial.range.start, leaf->partial.range.end - leaf->partial.range.start);
    const kp_trie::PartialKey partial_key{partial, 2 * partial.size()};
    // The forged key: 1 0, then the leaf's partial key; the forged value: V.
    const Bytes forged_key = cat({hex("10"), partial});
    const Bytes forged_value(h0.begin() + static_cast<std::ptrdiff_t>(leaf->value.range.start), h0.end());
    const Bytes omitted =
        kp_trie::TrieNodeCodec::encode_leaf(partial_key, kp_trie::ValueView::inline_value({}));
    Bytes proof_root = hex("81 01 03 00");
    tarno::encode_bytes(proof_root, omitted);
    proof_root.insert(proof_root.end(), root_node.begin() + 37, root_node.end());

    // What the literal rule would rebuild: the leaf is H itself, and the root
    // node is the genuine one.
    const Bytes rebuilt_leaf =
        kp_trie::TrieNodeCodec::encode_leaf(partial_key, kp_trie::ValueView::inline_value(forged_value));
    ASSERT_EQ(rebuilt_leaf, Bytes(h0.begin(), h0.end()));
    std::array<std::optional<kp_trie::ChildRef>, 16> children;
    children[0] = kp_trie::ChildRef::inline_node(rebuilt_leaf);
    kp_trie::Hash h1;
    std::copy(root_node.begin() + 38, root_node.end(), h1.begin());
    children[1] = kp_trie::ChildRef::hash(h1);
    ASSERT_EQ(kp_trie::TrieNodeCodec::encode_branch({hex("01"), 1}, children, std::nullopt), root_node);

    auto r = verify_proof<InlineLayout, Blake2TrieHasher>(trie.root(), std::vector<Bytes>{proof_root},
                                                          forged_key, forged_value);
    ASSERT_FALSE(r.has_value()) << "forged proof accepted";
    EXPECT_EQ(name_of(r), "BadChildReference");
    EXPECT_EQ(std::get<ProofError::BadChildReference>(r.error().kind).bytes, rebuilt_leaf);
    // The genuine keys still verify.
    EXPECT_EQ(verdict(trie.root(), trie.prove(hex("10")), hex("10"), v0), "ok");
    RecordProperty("forgery_seed", static_cast<int>(seed));
    return;
  }
  FAIL() << "no suitable hash found";
}

kp_trie::KeyValuePairs random_pairs(std::mt19937& rng, std::size_t count) {
  static constexpr std::uint8_t kBytes[] = {0x00, 0x01, 0x10, 0x11, 0x12, 0xF0, 0xFF};
  static constexpr std::size_t kValueLengths[] = {0, 1, 31, 32, 33, 40};
  kp_trie::KeyValuePairs pairs;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes key(rng() % 5);
    for (auto& b : key)
      b = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : kBytes[rng() % std::size(kBytes)];
    Bytes value(kValueLengths[rng() % std::size(kValueLengths)]);
    for (auto& b : value) b = static_cast<std::uint8_t>(rng());
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

// Honest proofs of every key verify; each fault fails with its own error.
template <class Layout, class Hasher, class OtherLayout, class OtherHasher>
void check_generated_proofs(std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int round = 0; round < 150; ++round) {
    const kp_trie::KeyValuePairs pairs = random_pairs(rng, 1 + rng() % 40);
    ReferenceTrie<Hasher> trie(Layout::kValueThreshold);
    std::map<Bytes, Bytes> content;
    for (const auto& [key, value] : pairs) {
      trie.insert(key, value);
      content[key] = value;
    }
    const Hash root = trie.root();
    for (const auto& [key, value] : content) {
      const std::vector<Bytes> proof = trie.prove(key);
      ASSERT_EQ((verdict<Layout, Hasher>(root, proof, key, value)), "ok") << "round " << round;

      Bytes wrong = value;
      wrong.push_back(0x01);
      EXPECT_EQ((verdict<Layout, Hasher>(root, proof, key, wrong)), "RootDiffers");
      auto appended = proof;
      appended.push_back(proof.back());
      EXPECT_EQ((verdict<Layout, Hasher>(root, appended, key, value)), "ExtraProofNode");
      if (proof.size() >= 2) {
        auto dropped = proof;
        dropped.pop_back();
        EXPECT_EQ((verdict<Layout, Hasher>(root, dropped, key, value)), "MissingProofNode");
        EXPECT_EQ((verdict<Layout, Hasher>(root, trie.prove(key, ProofForm::HashedChildOnPath), key, value)),
                  "HashChild");
      }
      // An empty value left in a leaf reads the same as one left out.
      if (!value.empty()) {
        EXPECT_EQ((verdict<Layout, Hasher>(root, trie.prove(key, ProofForm::ValueLeftIn), key, value)),
                  "ValueNotOmitted");
      }
      EXPECT_EQ((verdict<Layout, OtherHasher>(root, proof, key, value)), "RootDiffers");
      // The layout only matters for the proven value itself.
      const bool layouts_differ = kp_trie::is_hashed_value(Layout::kValueThreshold, value.size()) !=
                                  kp_trie::is_hashed_value(OtherLayout::kValueThreshold, value.size());
      EXPECT_EQ((verdict<OtherLayout, Hasher>(root, proof, key, value)),
                layouts_differ ? "RootDiffers" : "ok");
    }
    // The roots the verifier checks against are the roots the fold computes.
    if (round % 10 == 0) {
      const Hash folded = std::is_same_v<Hasher, Blake2TrieHasher>
                              ? kp_trie::blake2_pairs_root(pairs, Layout::kValueThreshold)
                              : kp_trie::keccak_pairs_root(pairs, Layout::kValueThreshold);
      EXPECT_EQ(folded, root);
    }
  }
}

TEST(VerifyProof, GeneratedProofsBlake2Inline) {
  check_generated_proofs<InlineLayout, Blake2TrieHasher, HashedValueLayout, KeccakTrieHasher>(1);
}
TEST(VerifyProof, GeneratedProofsBlake2Hashed) {
  check_generated_proofs<HashedValueLayout, Blake2TrieHasher, InlineLayout, KeccakTrieHasher>(2);
}
TEST(VerifyProof, GeneratedProofsKeccakInline) {
  check_generated_proofs<InlineLayout, KeccakTrieHasher, HashedValueLayout, Blake2TrieHasher>(3);
}
TEST(VerifyProof, GeneratedProofsKeccakHashed) {
  check_generated_proofs<HashedValueLayout, KeccakTrieHasher, InlineLayout, Blake2TrieHasher>(4);
}

// Keys of 1 to n bytes, each a prefix of the next: one branch per key, each
// holding its value and the next by hash. The proof of the longest key has
// one node per level, and the walk holds them all on its own stack.
TEST(VerifyProof, DeepProofOnASmallStack) {
  constexpr std::size_t kKeys = 5000;
  Bytes key(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const Bytes nibbles = kp_trie::testing::nibbles_of(key);
  const Bytes value{0x42};
  // Genuine nodes bottom-up, and the proof's form of each: values and the
  // child on the path left out.
  std::vector<Bytes> proof(kKeys);
  const Bytes last{nibbles[2 * kKeys - 1]};
  Bytes below = kp_trie::TrieNodeCodec::encode_leaf({last, 1}, kp_trie::ValueView::inline_value(value));
  proof[kKeys - 1] = kp_trie::TrieNodeCodec::encode_leaf({last, 1}, kp_trie::ValueView::inline_value({}));
  for (std::size_t i = kKeys - 1; i >= 1; --i) {
    const Bytes partial = i == 1 ? Bytes{key[0]} : Bytes{nibbles[2 * i - 1]};
    const kp_trie::PartialKey partial_key{partial, i == 1 ? 2u : 1u};
    std::array<std::optional<kp_trie::ChildRef>, 16> children;
    children[nibbles[2 * i]] = kp_trie::ChildRef::hash(blake2(below));
    below =
        kp_trie::TrieNodeCodec::encode_branch(partial_key, children, kp_trie::ValueView::inline_value(value));
    children[nibbles[2 * i]] = kp_trie::ChildRef::inline_node({});
    proof[i - 1] =
        kp_trie::TrieNodeCodec::encode_branch(partial_key, children, kp_trie::ValueView::inline_value(value));
  }
  const Hash root = blake2(below);
  std::string result;
  ASSERT_TRUE(kex::testing::run_with_stack(256 * 1024, [&] { result = verdict(root, proof, key, value); }));
  EXPECT_EQ(result, "ok");
  proof.pop_back();
  ASSERT_TRUE(kex::testing::run_with_stack(256 * 1024, [&] { result = verdict(root, proof, key, value); }));
  EXPECT_EQ(result, "MissingProofNode");
}

TEST(ProofError, Texts) {
  auto r = verify_proof<InlineLayout, Blake2TrieHasher>(Hash{}, std::vector<Bytes>{hex("42 AB 00")},
                                                        hex("AC"), {});
  EXPECT_EQ(r.error().debug(), "ValueMissing([172])");
  EXPECT_EQ(r.error().display(), "trie holds no value at the key");
  auto bad =
      verify_proof<InlineLayout, Blake2TrieHasher>(Hash{}, std::vector<Bytes>{hex("41 10")}, hex("AC"), {});
  EXPECT_EQ(bad.error().debug(), "NodeDecode(BadFormat)");
  EXPECT_EQ(ProofError{ProofError::MissingProofNode{}}.debug(), "MissingProofNode");
}

}  // namespace
}  // namespace branchvault
