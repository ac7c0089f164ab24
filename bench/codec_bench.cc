// Encoding and decoding of a preparation request carrying 10 MB of code, the
// largest message a worker normally handles.
#include <benchmark/benchmark.h>

#include "node/core/kex/common/prepare_messages.h"

namespace {

kex_common::KexPrepData big_request() {
  kex_common::KexPrepData d;
  // Decimal megabytes: 10,000,000 bytes, not 10 MiB.
  d.code.resize(10 * 1000 * 1000);
  // Wraps modulo 256, so index 9 gives 279 - 256 = 23.
  for (std::size_t i = 0; i < d.code.size(); ++i) d.code[i] = static_cast<std::uint8_t>(i * 31);
  d.executor_params.params = {kex_primitives::executor_param::MaxMemoryPages{2048},
                              kex_primitives::executor_param::EnableBulkMemory{}};
  d.prep_timeout = kex::Duration::from_secs(60);
  return d;
}

void BM_KexPrepDataRoundTrip(benchmark::State& state) {
  // Built once outside the loop, so filling the code is not timed.
  auto request = big_request();
  for (auto _ : state) {
    auto bytes = kex_common::encode_kex_prep_data(request);
    auto back = kex_common::decode_kex_prep_data(bytes);
    benchmark::DoNotOptimize(back);
  }
  // The code size is counted once per iteration although it is both encoded and decoded, so the
  // rate is that of the full round trip.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(request.code.size()));
}
BENCHMARK(BM_KexPrepDataRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
