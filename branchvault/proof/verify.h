// Proof verification: whether a compact Merkle proof shows that the base-16
// trie with a given root holds a given value under a given key. The proof is
// the list of encoded nodes on the key's path, root first, from which the
// prover left out the value and every child reference to a node the proof
// itself supplies. The verifier walks the key down, puts the value back,
// re-encodes each node on the way up with the rebuilt references and compares
// the hash of the re-encoded root with the expected one. Proof nodes are
// taken strictly in order; nothing is looked up by hash.
//
// One instance per layout and hasher pair; the trie host functions answer
// true exactly when it succeeds:
//   verify_proof<InlineLayout, Blake2TrieHasher>       blake2, version 0
//   verify_proof<HashedValueLayout, Blake2TrieHasher>  blake2, version 1
//   verify_proof<InlineLayout, KeccakTrieHasher>       keccak, version 0
//   verify_proof<HashedValueLayout, KeccakTrieHasher>  keccak, version 1
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "primitives/trie/layout.h"
#include "primitives/trie/node_codec.h"
#include "support/result.h"

namespace branchvault {

using Bytes = std::vector<std::uint8_t>;

struct ProofError {
  // A proof node, or an inline child entered in place, failed to decode.
  struct NodeDecode {
    kp_trie::TrieCodecError error;
  };
  // Proof nodes remain after the root was rebuilt.
  struct ExtraProofNode {};
  // The key ends at a node that still carries a value.
  struct ValueNotOmitted {
    Bytes key;
  };
  // The walk must enter a child the proof gives only by its hash.
  struct HashChild {
    kp_trie::Hash hash;
  };
  // A child reference that cannot be one: an inline child of more than 32
  // bytes, a hash of another length, or a rebuilt inline node of 32 bytes or
  // more (which would be written exactly like a hash reference).
  struct BadChildReference {
    Bytes bytes;
  };
  // The proof shows that the trie holds no value at the key.
  struct ValueMissing {
    Bytes key;
  };
  // The proof is empty, or ends where the walk needs another node.
  struct MissingProofNode {};
  // The rebuilt root's hash is not the expected root.
  struct RootDiffers {
    kp_trie::Hash rebuilt;
  };
  std::variant<NodeDecode, ExtraProofNode, ValueNotOmitted, HashChild, BadChildReference, ValueMissing,
               MissingProofNode, RootDiffers>
      kind;

  std::string display() const;
  std::string debug() const;
};

// Succeeds when `proof` shows that the trie with `root` holds exactly `value`
// under `key`; otherwise the first error met, down the path and then up it.
// Borrows its arguments for the call and keeps nothing.
template <class Layout, class Hasher>
[[nodiscard]] kex::Result<void, ProofError> verify_proof(const kp_trie::Hash& root,
                                                         std::span<const Bytes> proof,
                                                         std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> value);

extern template kex::Result<void, ProofError> verify_proof<kp_trie::InlineLayout, kp_trie::Blake2TrieHasher>(
    const kp_trie::Hash&, std::span<const Bytes>, std::span<const std::uint8_t>,
    std::span<const std::uint8_t>);
extern template kex::Result<void, ProofError>
verify_proof<kp_trie::HashedValueLayout, kp_trie::Blake2TrieHasher>(const kp_trie::Hash&,
                                                                    std::span<const Bytes>,
                                                                    std::span<const std::uint8_t>,
                                                                    std::span<const std::uint8_t>);
extern template kex::Result<void, ProofError> verify_proof<kp_trie::InlineLayout, kp_trie::KeccakTrieHasher>(
    const kp_trie::Hash&, std::span<const Bytes>, std::span<const std::uint8_t>,
    std::span<const std::uint8_t>);
extern template kex::Result<void, ProofError>
verify_proof<kp_trie::HashedValueLayout, kp_trie::KeccakTrieHasher>(const kp_trie::Hash&,
                                                                    std::span<const Bytes>,
                                                                    std::span<const std::uint8_t>,
                                                                    std::span<const std::uint8_t>);

}  // namespace branchvault
