/*
 * Translates executor parameters into execution semantics and picks an instance policy the host
 * can support. The policy depends on a probe that checks whether madvise(MADV_DONTNEED) really
 * zeroes memory; its answer is computed once and shared by the whole process.
 */
#include "client/executor/common/execution_semantics.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "platform/log/log.h"
#include "support/io_error.h"

namespace kc_executor_common {
namespace {

constexpr std::uint32_t kExtraPages = 32;

std::uint32_t pages_with_headroom(std::uint32_t pages) {
  std::uint32_t total;
  // Saturates instead of wrapping: 0xFFFFFFF0 + 32 would become 16, turning a huge limit into a
  // tiny one.
  if (__builtin_add_overflow(pages, kExtraPages, &total)) return 0xFFFFFFFF;
  return total;
}

std::string os_error_text(int code) { return kex::IoError::from_os(code).display(); }

// A probe that fails to run counts as broken, so that case logs two warnings: the cause, then the
// general one.
bool run_madvise_probe() {
  auto works = madvise_dontneed_works();
  if (!works) {
    KEX_WARN(kExecutorUtilLogTarget,
             "Failed to check whether `madvise(MADV_DONTNEED)` works: " + works.error());
  }
  if (works && *works) return true;
  KEX_WARN(
      kExecutorUtilLogTarget,
      "You're running on a system with a broken `madvise(MADV_DONTNEED)` implementation. This will result in "
      "lower performance.");
  return false;
}

}  // namespace

ExecutionSemantics semantics_from_params(const kex_primitives::ExecutorParams& params) {
  ExecutionSemantics semantics;
  // Set even for an empty list, so a stack limit is present in each result. When a parameter kind
  // repeats, the later value replaces the earlier one.
  semantics.stack_limit = StackLimit{};
  for (const kex_primitives::ExecutorParam& param : params.params) {
    if (const auto* pages = std::get_if<kex_primitives::executor_param::MaxMemoryPages>(&param)) {
      semantics.heap_policy.max_pages = pages_with_headroom(pages->pages);
    } else if (const auto* logical = std::get_if<kex_primitives::executor_param::StackLogicalMax>(&param)) {
      semantics.stack_limit->stack_logical_max = logical->height;
    } else if (const auto* native = std::get_if<kex_primitives::executor_param::StackNativeMax>(&param)) {
      semantics.stack_limit->stack_native_max = native->bytes;
    } else if (std::holds_alternative<kex_primitives::executor_param::EnableBulkMemory>(param)) {
      semantics.bulk_memory = true;
    }
  }
  return semantics;
}

void adjust_instance_policy(InstancePolicy& policy) {
  // These two policies return before the probe, so they never trigger it or its warnings.
  if (policy == InstancePolicy::Pooled || policy == InstancePolicy::Fresh) return;
  if (probe_madvise_once()) return;
  // FreshCow falls back to Fresh, and the policy that remains falls back to Pooled.
  policy = policy == InstancePolicy::FreshCow ? InstancePolicy::Fresh : InstancePolicy::Pooled;
}

bool probe_madvise_once() {
  // Initialised once per process; concurrent first callers wait for it.
  static const bool answer = run_madvise_probe();
  return answer;
}

kex::Result<bool, std::string> madvise_dontneed_works() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return kex::Err("mmap failed: " + os_error_text(errno));
  // Volatile makes the reads below go to memory; otherwise the compiler could reuse the stored 'A'
  // and hide what madvise did.
  auto* bytes = static_cast<volatile std::uint8_t*>(mapping);
  bytes[0] = 'A';
  bytes[page] = 'B';
  std::optional<std::string> madvise_error;
  // Only the first page is dropped. The error text is built at once, because munmap may overwrite
  // errno.
  if (madvise(mapping, page, MADV_DONTNEED) != 0) madvise_error = "madvise failed: " + os_error_text(errno);
  std::uint8_t first = bytes[0];
  std::uint8_t second = bytes[page];
  std::optional<std::string> munmap_error;
  // Unmaps even after a failed madvise, so the pages don't leak; the madvise error is then
  // reported first.
  if (munmap(mapping, 2 * page) != 0) munmap_error = "munmap failed: " + os_error_text(errno);
  if (madvise_error) return kex::Err(*madvise_error);
  if (munmap_error) return kex::Err(*munmap_error);
  // Works means both that the dropped page reads as zero and that its neighbour kept its 'B'.
  return first == 0 && second == 'B';
}

}  // namespace kc_executor_common
