// ExecutionSemantics: how validation code is readied, compiled and run (the
// deterministic stack limit, the guest memory limit, the WebAssembly features
// and how instances get their memory), derived from the node's executor
// parameters. Both workers derive it the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "node/core/kex/primitives/executor_params.h"
#include "support/result.h"

namespace kc_executor_common {

// The target of the copy-on-write probe's warnings.
inline constexpr std::string_view kExecutorUtilLogTarget = "kc_executor_jit::util";

struct StackLimit {
  std::uint32_t stack_logical_max = 65536;     // the budget the stack-depth metering injects
  std::uint32_t stack_native_max = 268435456;  // bytes of native stack for guest code
  bool operator==(const StackLimit&) const = default;
};

// Growable guest memory with a maximum of `max_pages` 64 KiB pages, the only
// heap policy the workers use.
struct HeapPolicy {
  std::uint32_t max_pages = 2080;  // 2048 + 32
  bool operator==(const HeapPolicy&) const = default;
};

// The copy-on-write policies initialise guest memory from copy-on-write
// images of the module's data; the pooled ones use a pooling allocator. The
// workers produce FreshCow, or Fresh after adjust_instance_policy.
enum class InstancePolicy { PooledCow, FreshCow, Pooled, Fresh };

struct ExecutionSemantics {
  std::optional<StackLimit> stack_limit;
  HeapPolicy heap_policy;
  bool nan_canonicalization = true;
  bool compile_in_parallel = false;
  bool multi_value = false;
  bool bulk_memory = false;
  bool reference_types = false;
  bool simd = false;
  InstancePolicy instance_policy = InstancePolicy::FreshCow;
  bool operator==(const ExecutionSemantics&) const = default;
};

// The defaults, then each parameter in list order (a later one of a kind
// overrides an earlier one): MaxMemoryPages n gives n + 32 pages (saturating),
// the stack limits and EnableBulkMemory are taken as given; the pre-checking
// memory limit and the timeouts do not affect the semantics.
ExecutionSemantics semantics_from_params(const kex_primitives::ExecutorParams& params);

// Turns a copy-on-write policy into its copying form when the kernel's
// madvise(MADV_DONTNEED) does not behave as copy-on-write needs.
void adjust_instance_policy(InstancePolicy& policy);

// Whether copy-on-write may be used: the first call in the process runs the
// probe (warning when it fails or says no), later calls from any thread get
// the same answer.
bool probe_madvise_once();

// Maps two private pages, writes to both, discards the first with
// MADV_DONTNEED and checks that it reads back as zero while the second keeps
// its byte. An error text when a system call fails.
kex::Result<bool, std::string> madvise_dontneed_works();

}  // namespace kc_executor_common
