// Trie roots and proof checks at the sizes validation code asks for: the pair
// root of 10,000 pairs, the proof of one key in a trie of 10,000 pairs, and
// the chained-key worst case (keys each a prefix of the next), whose cost
// must grow with the total key length, not faster.
#include <benchmark/benchmark.h>

#include <random>

#include "branchvault/proof/verify.h"
#include "primitives/trie/testing/reference_trie.h"
#include "primitives/trie/trie_root.h"

namespace {

using kp_trie::Bytes;
using kp_trie::KeyValuePairs;

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// 32-byte keys (hashed storage keys) with values of 1 to 64 bytes.
KeyValuePairs storage_pairs(std::size_t count) {
  std::mt19937 rng(10000);
  KeyValuePairs pairs;
  for (std::size_t i = 0; i < count; ++i)
    pairs.emplace_back(random_bytes(rng, 32), random_bytes(rng, 1 + rng() % 64));
  return pairs;
}

void BM_Blake2PairsRoot(benchmark::State& state) {
  const KeyValuePairs pairs = storage_pairs(10000);
  const auto threshold = kp_trie::value_threshold(static_cast<kp_trie::TrieVersion>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    KeyValuePairs copy = pairs;
    state.ResumeTiming();
    benchmark::DoNotOptimize(kp_trie::blake2_pairs_root(std::move(copy), threshold));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10000);
}
BENCHMARK(BM_Blake2PairsRoot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_KeccakPairsRoot(benchmark::State& state) {
  const KeyValuePairs pairs = storage_pairs(10000);
  for (auto _ : state) {
    state.PauseTiming();
    KeyValuePairs copy = pairs;
    state.ResumeTiming();
    benchmark::DoNotOptimize(kp_trie::keccak_pairs_root(std::move(copy), 33));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10000);
}
BENCHMARK(BM_KeccakPairsRoot)->Unit(benchmark::kMillisecond);

void BM_Blake2ListRoot(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<Bytes> values;
  for (int i = 0; i < 10000; ++i) values.push_back(random_bytes(rng, 1 + rng() % 64));
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = values;
    state.ResumeTiming();
    benchmark::DoNotOptimize(kp_trie::blake2_list_root(std::move(copy), 33));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10000);
}
BENCHMARK(BM_Blake2ListRoot)->Unit(benchmark::kMillisecond);

// The proofs of 64 keys of a 10,000-pair trie, verified in turn.
template <class Layout>
void BM_VerifyProof(benchmark::State& state) {
  const KeyValuePairs pairs = storage_pairs(10000);
  kp_trie::testing::ReferenceTrie<kp_trie::Blake2TrieHasher> trie(Layout::kValueThreshold);
  for (const auto& [key, value] : pairs) trie.insert(key, value);
  const kp_trie::Hash root = trie.root();
  std::vector<std::vector<Bytes>> proofs;
  for (std::size_t i = 0; i < 64; ++i) proofs.push_back(trie.prove(pairs[i * 150].first));
  std::size_t proof_bytes = 0;
  for (const auto& p : proofs)
    for (const auto& n : p) proof_bytes += n.size();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& pair = pairs[(i % 64) * 150];
    auto r = branchvault::verify_proof<Layout, kp_trie::Blake2TrieHasher>(root, proofs[i % 64], pair.first,
                                                                          pair.second);
    if (!r) state.SkipWithError("proof did not verify");
    ++i;
  }
  state.counters["proof_bytes"] = static_cast<double>(proof_bytes) / 64;
}
BENCHMARK(BM_VerifyProof<kp_trie::InlineLayout>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyProof<kp_trie::HashedValueLayout>)->Unit(benchmark::kMicrosecond);

// Keys of 1 to n bytes, each a prefix of the next, through the whole entry
// point. Complexity is against the total key length, n(n + 1) / 2 bytes.
void BM_ChainedKeysPairsRoot(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes pattern(n);
  for (std::size_t i = 0; i < n; ++i) pattern[i] = static_cast<std::uint8_t>(i * 37 + 11);
  KeyValuePairs pairs;
  for (std::size_t i = 1; i <= n; ++i)
    pairs.emplace_back(Bytes(pattern.begin(), pattern.begin() + i), Bytes{1});
  for (auto _ : state) {
    state.PauseTiming();
    KeyValuePairs copy = pairs;
    state.ResumeTiming();
    benchmark::DoNotOptimize(kp_trie::blake2_pairs_root(std::move(copy), std::nullopt));
  }
  state.SetComplexityN(static_cast<std::int64_t>(n * (n + 1) / 2));
}
BENCHMARK(BM_ChainedKeysPairsRoot)
    ->RangeMultiplier(2)
    ->Range(256, 4096)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// The fold alone over a chain whose entries share one nibble buffer: the cost
// per level must stay flat as the chain deepens.
void BM_ChainedKeysFold(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes nibbles(2 * n);
  for (std::size_t i = 0; i < nibbles.size(); ++i) nibbles[i] = static_cast<std::uint8_t>((i * 7) % 16);
  std::vector<rootfold::RootEntry> entries;
  for (std::size_t i = 1; i <= n; ++i) entries.push_back({std::span(nibbles).first(2 * i), Bytes{1}});
  for (auto _ : state) {
    kp_trie::RootStream<kp_trie::Blake2TrieHasher> stream;
    rootfold::fold_trie<kp_trie::Blake2TrieHasher>(entries, 0, stream, std::nullopt);
    benchmark::DoNotOptimize(stream.bytes().data());
  }
  state.SetComplexityN(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ChainedKeysFold)
    ->RangeMultiplier(4)
    ->Range(1000, 64000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
