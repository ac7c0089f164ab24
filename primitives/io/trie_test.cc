// The trie interface through its entries.
#include <gtest/gtest.h>

#include "codec/tarno.h"
#include "primitives/crypto/hashing/hashing.h"
#include "primitives/io/host_functions.h"
#include "primitives/io/testing/host_call.h"
#include "primitives/runtime-interface/testing/fake_host_call_context.h"
#include "primitives/trie/layout.h"
#include "primitives/trie/testing/reference_trie.h"

namespace kp_io {
namespace {

using kp_runtime_interface::testing::FakeHostCallContext;
using testing::call;
using Bytes = std::vector<std::uint8_t>;
using Pairs = std::vector<std::pair<Bytes, Bytes>>;
using Id = HostFunctionId;

// Builds the input that read_bytes_list decodes: a count, then each value with its own length
// prefix. An empty value still adds its prefix, so it counts as an element.
Bytes encode_values(const std::vector<Bytes>& values) {
  tarno::Output out;
  tarno::encode_length(out, values.size());
  for (const Bytes& v : values) tarno::encode_bytes(out, v);
  return out;
}

// The count is the number of pairs, not of byte strings, and keys and values alternate after it.
// Order and repeated keys are kept as given, which the duplicate-key test depends on.
Bytes encode_pairs(const Pairs& pairs) {
  tarno::Output out;
  tarno::encode_length(out, pairs.size());
  for (const auto& [k, v] : pairs) {
    tarno::encode_bytes(out, k);
    tarno::encode_bytes(out, v);
  }
  return out;
}

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// One row per hasher, so a test can loop and make the same assertions for both. `hash` is the bare
// hash function, giving an expected value that does not come from the trie entries.
struct Hash {
  Id ordered_v1, ordered_v2, root_v1, root_v2, proof_v1, proof_v2;
  Bytes (*hash)(const Bytes&);
};
// The initialisers are positional and the first six share one type, so a swapped pair would still
// compile. Keep them in the order the fields are declared.
const Hash kHashes[] = {
    {Id::trie_blake2_256_ordered_root_version_1, Id::trie_blake2_256_ordered_root_version_2,
     Id::trie_blake2_256_root_version_1, Id::trie_blake2_256_root_version_2,
     Id::trie_blake2_256_verify_proof_version_1, Id::trie_blake2_256_verify_proof_version_2,
     [](const Bytes& b) { return bytes_of(kp_hashing::blake2_256(b)); }},
    {Id::trie_keccak_256_ordered_root_version_1, Id::trie_keccak_256_ordered_root_version_2,
     Id::trie_keccak_256_root_version_1, Id::trie_keccak_256_root_version_2,
     Id::trie_keccak_256_verify_proof_version_1, Id::trie_keccak_256_verify_proof_version_2,
     [](const Bytes& b) { return bytes_of(kp_hashing::keccak_256(b)); }},
};

// The framework builds a new fixture for each test, so memory and `next_` start afresh there.
// Within one test, the inputs of both hashers pile up in the same memory.
class TrieCall : public ::testing::Test {
 protected:
  // The 32-byte root a root function writes, given its raw arguments.
  Bytes root(Id id, std::vector<std::uint64_t> args) {
    // The entry's result is a guest pointer, so the root has to be fetched from memory afterwards.
    // A failed call is reported together with its error or panic text.
    const testing::Outcome outcome = call(ctx_, id, std::move(args));
    EXPECT_TRUE(outcome.returned()) << outcome.error() << outcome.panic();
    return ctx_.peek(static_cast<std::uint32_t>(outcome.value()), 32);
  }
  // Places inputs one after another so that earlier packed arguments stay valid while later ones
  // are added. A one-byte input at 0 puts the next at 9: its size plus a gap of 8. Nothing is
  // reused, so a test's inputs must fit below the heap base.
  std::uint64_t put(const Bytes& bytes) {
    const std::uint64_t raw = ctx_.put(next_, bytes);
    next_ += static_cast<std::uint32_t>(bytes.size() + 8);
    return raw;
  }

  // Eight pages are 524288 bytes. The heap base of 262144 leaves the lower half to `put`, so
  // allocated results do not overwrite inputs.
  FakeHostCallContext ctx_{8, std::nullopt, 256 * 1024};
  std::uint32_t next_ = 0;
};

TEST_F(TrieCall, EmptyListsGiveTheHashOfTheEmptyNode) {
  for (const Hash& h : kHashes) {
    // The single zero byte has two roles. Hashed here, it is the encoding of the empty node;
    // written to the guest below, it is a list whose count is zero.
    const Bytes expected = h.hash(Bytes{0x00});
    // One input serves both kinds of root, because a list with no elements looks the same whether
    // it would hold values or pairs.
    const std::uint64_t empty = put(Bytes{0x00});
    EXPECT_EQ(root(h.ordered_v1, {empty}), expected);
    EXPECT_EQ(root(h.root_v1, {empty}), expected);
    for (std::uint64_t version : {0, 1}) {
      EXPECT_EQ(root(h.ordered_v2, {empty, version}), expected);
      EXPECT_EQ(root(h.root_v2, {empty, version}), expected);
    }
  }
}

TEST_F(TrieCall, VersionsAndTheirTwins) {
  // At 33 bytes this is the shortest value that state version 1 hashes; the longest one in
  // `short_pairs` stops at 32.
  const Bytes long_value(33, 0x5A);
  // Key "a" is a prefix of "ab", so the 32-byte value sits on an inner node of the trie and not on
  // a leaf.
  const Pairs short_pairs = {{{'a'}, Bytes(32, 1)}, {{'b'}, {2}}, {{'a', 'b'}, {3}}};
  const Pairs long_pairs = {{{'a'}, long_value}, {{'b'}, {2}}};
  for (const Hash& h : kHashes) {
    const std::uint64_t short_input = put(encode_pairs(short_pairs));
    const std::uint64_t long_input = put(encode_pairs(long_pairs));
    const std::uint64_t values = put(encode_values({long_value, {1}, {}}));
    // Version 0 is exactly version 1 of the function; 0x100 is read as 0.
    EXPECT_EQ(root(h.root_v2, {long_input, 0}), root(h.root_v1, {long_input}));
    // Only the low byte selects the version: 0x100 has low byte 0, and 0x101 below has low byte 1.
    EXPECT_EQ(root(h.root_v2, {long_input, 0x100}), root(h.root_v1, {long_input}));
    EXPECT_EQ(root(h.ordered_v2, {values, 0}), root(h.ordered_v1, {values}));
    // State version 1 hashes values of 33 bytes or more, and only those.
    EXPECT_NE(root(h.root_v2, {long_input, 1}), root(h.root_v2, {long_input, 0}));
    EXPECT_EQ(root(h.root_v2, {long_input, 0x101}), root(h.root_v2, {long_input, 1}));
    EXPECT_EQ(root(h.root_v2, {short_input, 1}), root(h.root_v2, {short_input, 0}));
    EXPECT_NE(root(h.ordered_v2, {values, 1}), root(h.ordered_v2, {values, 0}));
  }
}

TEST_F(TrieCall, DuplicateKeysKeepTheLastValueAndOrderDoesNotMatter) {
  for (const Hash& h : kHashes) {
    // The two values of 'k' are separated by another key, so the test also covers duplicates that
    // are not neighbours. The second list has 'z' before 'k', so it is not in key order either.
    const Bytes with_duplicate = encode_pairs({{{'k'}, {1}}, {{'z'}, {9}}, {{'k'}, {2}}});
    const Bytes without = encode_pairs({{{'z'}, {9}}, {{'k'}, {2}}});
    EXPECT_EQ(root(h.root_v1, {put(with_duplicate)}), root(h.root_v1, {put(without)}));
    // Rules out the opposite policy: if the first value won, the root would equal that of k=1,
    // z=9.
    EXPECT_NE(root(h.root_v1, {put(with_duplicate)}),
              root(h.root_v1, {put(encode_pairs({{{'k'}, {1}}, {{'z'}, {9}}}))}));
  }
}

TEST_F(TrieCall, AnOrderedRootIsThePairsRootOverCompactIndices) {
  std::vector<Bytes> values;
  Pairs indexed;
  for (std::uint32_t i = 0; i < 70; ++i) {  // indices past 63 take two-byte compact keys
    // Lengths run from 0 to 39 and start again at index 40. That gives empty values at 0 and 40,
    // and values of 33 to 39 bytes that state version 1 treats differently.
    values.push_back(Bytes(i % 40, static_cast<std::uint8_t>(i)));
    indexed.emplace_back(tarno::encode_compact_u32(i), values.back());
  }
  for (const Hash& h : kHashes) {
    for (std::uint64_t version : {0, 1}) {
      EXPECT_EQ(root(h.ordered_v2, {put(encode_values(values)), version}),
                root(h.root_v2, {put(encode_pairs(indexed)), version}));
    }
  }
}

TEST_F(TrieCall, TrailingBytesAfterAListAreIgnored) {
  Bytes list = encode_values({{1}, {2}});
  const Bytes expected = root(Id::trie_blake2_256_ordered_root_version_1, {put(list)});
  // The count still says two, so decoding stops before this byte although the slice passed to the
  // call is now one byte longer.
  list.push_back(0xEE);
  EXPECT_EQ(root(Id::trie_blake2_256_ordered_root_version_1, {put(list)}), expected);
}

TEST_F(TrieCall, UndecodableListsPanicBeforeTheVersionIsChecked) {
  // 0x08 announces two elements, but only the first, "a", follows. Read as pairs it fails too,
  // since the first key has no value.
  const std::uint64_t truncated = put(Bytes{0x08, 0x04, 'a'});
  for (const Hash& h : kHashes) {
    // Version 2 is invalid as well, so getting a panic and not the version error shows that the
    // list is decoded first.
    for (Id id : {h.ordered_v2, h.root_v2}) {
      const std::string text = call(ctx_, id, {truncated, 2}).panic();
      EXPECT_EQ(text.rfind("Wasm to host values are encoded correctly; qed: Error { ", 0), 0u) << text;
    }
    // A good list with a bad version: the version error, after the list was read.
    ctx_.clear_reads();
    const std::string error = call(ctx_, h.root_v2, {put(Bytes{0x00}), 2}).error();
    EXPECT_EQ(error.rfind("Invalid enum discriminant: 2: could not marshal the 'version' argument", 0), 0u)
        << error;
    // The one read is the list. The version travels as a plain number and needs no guest memory.
    EXPECT_EQ(ctx_.reads().size(), 1u);
  }
}

// The first two keys differ only in their last nibble, while 0x20 parts from them at the first. A
// proof for 0x0103 therefore has to pass through more than one branch. Its 40-byte value is long
// enough to be hashed under state version 1.
template <class Hasher>
kp_trie::testing::ReferenceTrie<Hasher> sample_trie(std::optional<std::uint32_t> threshold) {
  kp_trie::testing::ReferenceTrie<Hasher> trie(threshold);
  trie.insert(Bytes{0x01, 0x02}, Bytes{'o', 'n', 'e'});
  trie.insert(Bytes{0x01, 0x03}, Bytes(40, 'L'));
  trie.insert(Bytes{0x20}, Bytes{'t', 'w', 'o'});
  return trie;
}

template <class Hasher>
void check_proofs(FakeHostCallContext& ctx, Id v1, Id v2,
                  const std::function<std::uint64_t(const Bytes&)>& put) {
  for (std::uint64_t version : {0, 1}) {
    // The trie is built under the same version that is later passed to the verifier. They must
    // agree, because the long value is stored differently in each.
    const auto trie =
        sample_trie<Hasher>(kp_trie::value_threshold(static_cast<kp_trie::TrieVersion>(version)));
    const auto root_hash = trie.root();
    const Bytes root(root_hash.begin(), root_hash.end());
    const Bytes key{0x01, 0x03};
    // `put` returns a packed slice, but an array argument is a bare pointer, so the length half is
    // cut off: 0x2000000050 becomes 0x50.
    const std::uint64_t root_ptr = static_cast<std::uint32_t>(put(root));
    const std::uint64_t proof = put(encode_values(trie.prove(key)));
    const std::uint64_t key_arg = put(key);
    const std::uint64_t right = put(Bytes(40, 'L'));
    const std::uint64_t wrong = put(Bytes(40, 'M'));
    // A count of zero decodes well, so this proof is merely insufficient and gives 0, unlike the
    // truncated one at the end.
    const std::uint64_t empty_proof = put(Bytes{0x00});
    EXPECT_EQ(call(ctx, v2, {root_ptr, proof, key_arg, right, version}).value(), 1u) << version;
    EXPECT_EQ(call(ctx, v2, {root_ptr, proof, key_arg, right, version | 0x100}).value(), 1u);
    EXPECT_EQ(call(ctx, v2, {root_ptr, proof, key_arg, wrong, version}).value(), 0u);
    EXPECT_EQ(call(ctx, v2, {root_ptr, empty_proof, key_arg, right, version}).value(), 0u);
    // The first version of the function takes no version argument and can only be compared with
    // the version 0 trie.
    if (version == 0) {
      EXPECT_EQ(call(ctx, v1, {root_ptr, proof, key_arg, right}).value(), 1u);
    }
    // The bad version is seen only after everything before it was read.
    ctx.clear_reads();
    EXPECT_EQ(
        call(ctx, v2, {root_ptr, proof, key_arg, right, 2}).error().rfind("Invalid enum discriminant: 2", 0),
        0u);
    // The four reads are the root, the proof, the key and the value.
    EXPECT_EQ(ctx.reads().size(), 4u);
    // A truncated proof is a panic, not a 0.
    const std::uint64_t truncated = put(Bytes{0x0C, 0x04, 0x00});
    EXPECT_EQ(
        call(ctx, v2, {root_ptr, truncated, key_arg, right, version}).panic().rfind("Wasm to host values", 0),
        0u);
  }
}

TEST_F(TrieCall, Proofs) {
  // Going through the fixture's `put` keeps advancing `next_`, so the second hasher's inputs land
  // after those of the first.
  auto put_fn = [this](const Bytes& b) { return put(b); };
  check_proofs<kp_trie::Blake2TrieHasher>(ctx_, Id::trie_blake2_256_verify_proof_version_1,
                                          Id::trie_blake2_256_verify_proof_version_2, put_fn);
  check_proofs<kp_trie::KeccakTrieHasher>(ctx_, Id::trie_keccak_256_verify_proof_version_1,
                                          Id::trie_keccak_256_verify_proof_version_2, put_fn);
}

}  // namespace
}  // namespace kp_io
