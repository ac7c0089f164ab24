// Cost of log events and spans: filtered out (the common case on hot paths
// such as the per-host-call TRACE span) and enabled into a sink that drops
// the line.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/log/log.h"

namespace {

constexpr std::string_view kTarget = "veltrane::kex-common";

void install(std::string_view directives) {
  kex::log::install_test_subscriber(directives,
                                    [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
}

// Rejected by the global maximum level alone.
void BM_FilteredOutEventWithFields(benchmark::State& state) {
  install("info");
  std::uint64_t n = 0;
  for (auto _ : state) {
    KEX_DEBUG(kTarget, "worker job: executing artifact", {"worker_info", std::to_string(n)},
              {"worker_job_pid", std::to_string(n + 1)});
    ++n;
  }
}
BENCHMARK(BM_FilteredOutEventWithFields);

// Passes the maximum level (another target enables trace), rejected by the
// per-target lookup.
void BM_FilteredOutByTargetLookup(benchmark::State& state) {
  install("info,wasm-heap=trace,kp_io::hashing=debug");
  std::uint64_t n = 0;
  for (auto _ : state) {
    KEX_DEBUG(kTarget, "worker job: executing artifact", {"worker_info", std::to_string(n)});
    ++n;
  }
}
BENCHMARK(BM_FilteredOutByTargetLookup);

void BM_DisabledTraceSpan(benchmark::State& state) {
  install("info");
  for (auto _ : state) {
    const kex::log::Span span = KEX_SPAN(kex::log::Level::Trace, "kp_io::hashing", "blake2_256_version_1");
    benchmark::DoNotOptimize(&span);
  }
}
BENCHMARK(BM_DisabledTraceSpan);

void BM_EnabledEventToNullSink(benchmark::State& state) {
  install("info");
  const std::string worker_info = "WorkerInfo { pid: 4242, kind: PrepareWorker }";
  for (auto _ : state) {
    KEX_INFO(kTarget, "worker job: executing artifact", {"worker_info", worker_info},
             {"worker_job_pid", "4243"});
  }
}
BENCHMARK(BM_EnabledEventToNullSink);

void BM_EnabledSpanWithEventToNullSink(benchmark::State& state) {
  install("trace");
  for (auto _ : state) {
    const kex::log::Span span = KEX_SPAN(kex::log::Level::Trace, "kp_io::hashing", "blake2_256_version_1");
    KEX_TRACE("kp_io::hashing", "inside");
  }
}
BENCHMARK(BM_EnabledSpanWithEventToNullSink);

}  // namespace
