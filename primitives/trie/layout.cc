/*
 * Forwards each trie hasher's static hash call to the matching 32-byte function of kp_hashing,
 * keeping no state.
 */
#include "primitives/trie/layout.h"

#include "primitives/crypto/hashing/hashing.h"

namespace kp_trie {

Hash Blake2TrieHasher::hash(std::span<const std::uint8_t> bytes) { return kp_hashing::blake2_256(bytes); }

Hash KeccakTrieHasher::hash(std::span<const std::uint8_t> bytes) { return kp_hashing::keccak_256(bytes); }

}  // namespace kp_trie
