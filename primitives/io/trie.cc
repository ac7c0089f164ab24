// The trie interface: ordered and pair roots and proof checks, version 1 with
// state version 0, version 2 with the state version given.
#include "branchvault/proof/verify.h"
#include "primitives/io/internal/bodies.h"
#include "primitives/trie/trie_root.h"

namespace kp_io::trie {
namespace {

using kp_trie::TrieVersion;

// The layout is a template argument while the version is known only at run time, so this branch
// joins the two. V1 selects the layout with hashed values, and any other version takes the inline
// one. Callers get a plain bool, without the reason a proof was rejected. Key and value have the
// same type, so swapping them would compile unnoticed.
template <class Hasher>
bool verify(TrieVersion version, const std::array<std::uint8_t, 32>& root, const std::vector<Bytes>& proof,
            std::span<const std::uint8_t> key, std::span<const std::uint8_t> value) {
  if (version == TrieVersion::V1) {
    return branchvault::verify_proof<kp_trie::HashedValueLayout, Hasher>(root, proof, key, value).has_value();
  }
  return branchvault::verify_proof<kp_trie::InlineLayout, Hasher>(root, proof, key, value).has_value();
}

}  // namespace

// The state version reaches the root computation only as a value threshold. Version 1 of the call
// has no such parameter and fixes it to V0, so its roots do not depend on a choice by the guest.
std::array<std::uint8_t, 32> blake2_256_ordered_root_version_1(std::vector<Bytes> input) {
  return kp_trie::blake2_list_root(std::move(input), kp_trie::value_threshold(TrieVersion::V0));
}
std::array<std::uint8_t, 32> blake2_256_ordered_root_version_2(std::vector<Bytes> input,
                                                               TrieVersion version) {
  // Given V0, this makes the same call as version 1 and so returns the same root.
  return kp_trie::blake2_list_root(std::move(input), kp_trie::value_threshold(version));
}
// Unlike the ordered root, which takes a list of single byte strings, this one takes pairs. The
// input is received by value and moved on, so the entries are not copied again here.
std::array<std::uint8_t, 32> blake2_256_root_version_1(std::vector<std::pair<Bytes, Bytes>> input) {
  return kp_trie::blake2_pairs_root(std::move(input), kp_trie::value_threshold(TrieVersion::V0));
}
std::array<std::uint8_t, 32> blake2_256_root_version_2(std::vector<std::pair<Bytes, Bytes>> input,
                                                       TrieVersion version) {
  return kp_trie::blake2_pairs_root(std::move(input), kp_trie::value_threshold(version));
}
bool blake2_256_verify_proof_version_1(const std::array<std::uint8_t, 32>& root, std::vector<Bytes> proof,
                                       std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> value) {
  // Proofs checked through version 1 always use the inline layout, matching the V0 threshold of
  // the version 1 roots.
  return verify<kp_trie::Blake2TrieHasher>(TrieVersion::V0, root, proof, key, value);
}
bool blake2_256_verify_proof_version_2(const std::array<std::uint8_t, 32>& root, std::vector<Bytes> proof,
                                       std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                       TrieVersion version) {
  // The version comes last in the host function's parameters but first in verify. It should be the
  // one the root was built with, because it decides how the proof's nodes are read.
  return verify<kp_trie::Blake2TrieHasher>(version, root, proof, key, value);
}

// The Keccak functions mirror the Blake2 ones above and differ only in the hasher, so a change to
// how versions are handled belongs in both groups.
std::array<std::uint8_t, 32> keccak_256_ordered_root_version_1(std::vector<Bytes> input) {
  return kp_trie::keccak_list_root(std::move(input), kp_trie::value_threshold(TrieVersion::V0));
}
std::array<std::uint8_t, 32> keccak_256_ordered_root_version_2(std::vector<Bytes> input,
                                                               TrieVersion version) {
  return kp_trie::keccak_list_root(std::move(input), kp_trie::value_threshold(version));
}
std::array<std::uint8_t, 32> keccak_256_root_version_1(std::vector<std::pair<Bytes, Bytes>> input) {
  return kp_trie::keccak_pairs_root(std::move(input), kp_trie::value_threshold(TrieVersion::V0));
}
std::array<std::uint8_t, 32> keccak_256_root_version_2(std::vector<std::pair<Bytes, Bytes>> input,
                                                       TrieVersion version) {
  // The threshold is derived from the guest's version on each call, and nothing is kept between
  // calls.
  return kp_trie::keccak_pairs_root(std::move(input), kp_trie::value_threshold(version));
}
bool keccak_256_verify_proof_version_1(const std::array<std::uint8_t, 32>& root, std::vector<Bytes> proof,
                                       std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> value) {
  // The hasher is fixed by the template argument, so a root made by a Blake2 function has to be
  // checked by the Blake2 counterpart.
  return verify<kp_trie::KeccakTrieHasher>(TrieVersion::V0, root, proof, key, value);
}
bool keccak_256_verify_proof_version_2(const std::array<std::uint8_t, 32>& root, std::vector<Bytes> proof,
                                       std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                                       TrieVersion version) {
  return verify<kp_trie::KeccakTrieHasher>(version, root, proof, key, value);
}

}  // namespace kp_io::trie
