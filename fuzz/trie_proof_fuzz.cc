// Proof verification over arbitrary input, in all four instances. Input: 32
// bytes of root, a length byte and the key, a length byte and the value, then
// proof nodes, each a two-byte little-endian length and its bytes. Every
// input must end in a verdict; and a proof rejected only because its rebuilt
// root differs must verify against that rebuilt root.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "branchvault/proof/verify.h"
#include "support/panic.h"

namespace {

using branchvault::Bytes;
using branchvault::ProofError;

struct Reader {
  std::span<const std::uint8_t> rest;
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
  std::size_t byte() { return rest.empty() ? 0 : take(1)[0]; }
};

template <class Layout, class Hasher>
void check(const kp_trie::Hash& root, const std::vector<Bytes>& proof, std::span<const std::uint8_t> key,
           std::span<const std::uint8_t> value) {
  auto r = branchvault::verify_proof<Layout, Hasher>(root, proof, key, value);
  if (r) return;
  if (const auto* differs = std::get_if<ProofError::RootDiffers>(&r.error().kind)) {
    if (!branchvault::verify_proof<Layout, Hasher>(differs->rebuilt, proof, key, value))
      kex::panic("proof fails against its own rebuilt root");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{{data, size}};
  kp_trie::Hash root{};
  const auto root_bytes = in.take(32);
  std::memcpy(root.data(), root_bytes.data(), root_bytes.size());
  const auto key = in.take(in.byte());
  const auto value = in.take(in.byte());
  std::vector<Bytes> proof;
  while (!in.rest.empty()) {
    const std::size_t low = in.byte();
    const std::size_t length = low | in.byte() << 8;
    const auto node = in.take(length);
    proof.emplace_back(node.begin(), node.end());
  }
  check<kp_trie::InlineLayout, kp_trie::Blake2TrieHasher>(root, proof, key, value);
  check<kp_trie::HashedValueLayout, kp_trie::Blake2TrieHasher>(root, proof, key, value);
  check<kp_trie::InlineLayout, kp_trie::KeccakTrieHasher>(root, proof, key, value);
  check<kp_trie::HashedValueLayout, kp_trie::KeccakTrieHasher>(root, proof, key, value);
  return 0;
}
