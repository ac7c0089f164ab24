// BLAKE3 throughput on the fastest path this CPU has and on each fixed path,
// at sizes from one chunk to a large compiled artifact.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/blake3/blake3.h"
#include "platform/blake3/internal/compress.h"

namespace {

std::vector<std::uint8_t> make_input(std::size_t len) {
  std::vector<std::uint8_t> input(len);
  // The cast keeps the low 8 bits: indexes 0, 1 and 2 give 7, 138 and 13 (269 - 256). As 131 is
  // odd, the pattern repeats only after 256 bytes.
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return input;
}

void BM_Blake3Hash(benchmark::State& state) {
  std::vector<std::uint8_t> input = make_input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kex::blake3::hash(input));
  // Total bytes over all iterations, from which the library derives the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  // Records which backend was chosen on this machine, since results from different CPUs are
  // otherwise hard to compare.
  state.SetLabel(kex::blake3::internal::best_backend().name);
}
// Sizes of 1 KiB, 64 KiB and 16 MiB.
BENCHMARK(BM_Blake3Hash)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);

void hash_with(benchmark::State& state, const kex::blake3::internal::Backend& backend) {
  // Must come before any hashing, because running instructions the CPU lacks would kill the
  // process. Returning here skips the timing loop as well.
  if (!kex::blake3::internal::is_supported(backend)) {
    state.SkipWithError("not supported by this CPU");
    return;
  }
  std::vector<std::uint8_t> input = make_input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A new hasher each time, so no state carries over from the previous iteration; its
    // construction is part of the measured time.
    kex::blake3::Hasher hasher(backend);
    hasher.update(input);
    benchmark::DoNotOptimize(hasher.finalize());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Blake3Portable(benchmark::State& state) { hash_with(state, kex::blake3::internal::kPortable); }
void BM_Blake3Sse41(benchmark::State& state) { hash_with(state, kex::blake3::internal::kSse41); }
void BM_Blake3Avx2(benchmark::State& state) { hash_with(state, kex::blake3::internal::kAvx2); }
BENCHMARK(BM_Blake3Portable)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_Blake3Sse41)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_Blake3Avx2)->Arg(1 << 10)->Arg(64 << 10)->Arg(16 << 20);

}  // namespace
