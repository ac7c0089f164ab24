/*
 * Checks how a list of executor parameters becomes execution semantics, and that the copy-on-write
 * probe and the policy adjustment agree. The derivation tests compare plain values and need
 * nothing from the machine. The probe test depends on the running kernel, so it takes the answer
 * of the raw probe as its expectation and does not fix one.
 */
#include "client/executor/common/execution_semantics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kc_executor_common {
namespace {

namespace param = kex_primitives::executor_param;

ExecutionSemantics from(std::vector<kex_primitives::ExecutorParam> params) {
  return semantics_from_params(kex_primitives::ExecutorParams{std::move(params)});
}

TEST(ExecutionSemantics, DefaultsWithoutParameters) {
  ExecutionSemantics semantics = from({});
  ASSERT_TRUE(semantics.stack_limit.has_value());
  EXPECT_EQ(semantics.stack_limit->stack_logical_max, 65536u);
  EXPECT_EQ(semantics.stack_limit->stack_native_max, 268435456u);
  EXPECT_EQ(semantics.heap_policy.max_pages, 2080u);
  EXPECT_TRUE(semantics.nan_canonicalization);
  EXPECT_FALSE(semantics.bulk_memory || semantics.multi_value || semantics.reference_types ||
               semantics.simd || semantics.compile_in_parallel);
  // FreshCow is expected whatever the kernel does, because the derivation leaves the policy alone
  // until adjust_instance_policy runs.
  EXPECT_EQ(semantics.instance_policy, InstancePolicy::FreshCow);
  // The parameters that concern others leave the semantics at the defaults.
  EXPECT_EQ(from({param::PrecheckingMaxMemory{1024},
                  param::KexPrepTimeout{kex_primitives::KexPrepKind::Prepare, 60000},
                  param::KexExecTimeout{kex_primitives::KexExecKind::Approval, 12000}}),
            semantics);
}

TEST(ExecutionSemantics, ParametersOverrideInListOrder) {
  struct Case {
    std::vector<kex_primitives::ExecutorParam> params;
    std::uint32_t max_pages;
  };
  // n + 32 must saturate: 4294967263 + 32 is exactly 4294967295, so 4294967264 is the first value
  // that would wrap to 0. In the last row 200 replaces 100, which gives 232 and not 332.
  const Case cases[] = {
      {{param::MaxMemoryPages{0}}, 32},
      {{param::MaxMemoryPages{4294967263u}}, 4294967295u},
      {{param::MaxMemoryPages{4294967264u}}, 4294967295u},
      {{param::MaxMemoryPages{4294967295u}}, 4294967295u},
      {{param::MaxMemoryPages{100}, param::MaxMemoryPages{200}}, 232},
  };
  for (const Case& c : cases) EXPECT_EQ(from(c.params).heap_policy.max_pages, c.max_pages);

  // The second StackLogicalMax turns 1 into 3, while the native limit 2 set between the two
  // survives.
  ExecutionSemantics semantics = from({param::StackLogicalMax{1}, param::StackNativeMax{2},
                                       param::StackLogicalMax{3}, param::EnableBulkMemory{}});
  EXPECT_EQ(semantics.stack_limit, (StackLimit{3, 2}));
  EXPECT_TRUE(semantics.bulk_memory);
}

TEST(ExecutionSemantics, MadviseProbeAgreesWithTheAdjustment) {
  auto works = madvise_dontneed_works();
  ASSERT_TRUE(works.has_value()) << works.error();
  // Every thread gets the one answer.
  std::vector<std::thread> threads;
  // Ints and not bools: std::vector<bool> packs its elements into shared words, so threads writing
  // neighbouring ones would race. A slot left at -1 would fail the comparison.
  std::vector<int> answers(8, -1);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&answers, i] { answers[i] = probe_madvise_once(); });
  for (std::thread& t : threads) t.join();
  for (int answer : answers) EXPECT_EQ(answer, probe_madvise_once());
  EXPECT_EQ(probe_madvise_once(), *works);

  const std::pair<InstancePolicy, InstancePolicy> cases[] = {
      {InstancePolicy::FreshCow, *works ? InstancePolicy::FreshCow : InstancePolicy::Fresh},
      {InstancePolicy::PooledCow, *works ? InstancePolicy::PooledCow : InstancePolicy::Pooled},
      {InstancePolicy::Fresh, InstancePolicy::Fresh},
      {InstancePolicy::Pooled, InstancePolicy::Pooled},
  };
  // The two policies without copy-on-write must come through unchanged whichever way the probe
  // went.
  for (auto [before, after] : cases) {
    InstancePolicy policy = before;
    adjust_instance_policy(policy);
    EXPECT_EQ(policy, after);
  }
}

}  // namespace
}  // namespace kc_executor_common
