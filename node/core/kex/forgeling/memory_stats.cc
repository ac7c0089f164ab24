/*
 * Samples jemalloc's statistics on a tracker thread and turns the thread's result into optional
 * figures for the reply. The statistic names are resolved once, then each round refreshes
 * jemalloc's cached numbers and raises two running maxima. The loop ends when the shared outcome
 * is decided, so collect_tracker_stats belongs after that point: its join waits for the tracker to
 * finish.
 */
#include "node/core/kex/forgeling/memory_stats.h"

#include <jemalloc/jemalloc.h>
#include <sys/resource.h>

#include <array>
#include <cstring>

#include "node/core/kex/forgeling/forgeling.h"
#include "platform/log/log.h"

namespace kex_forgeling {
namespace {

constexpr kex::Duration kPollInterval{0, 100'000'000};

// A statistics control translated once into its management handle.
struct Control {
  // Room for four name components. Length goes in as this capacity and comes back as the number
  // used: 1 for "epoch", 2 for "stats.allocated".
  std::array<std::size_t, 4> mib{};
  std::size_t length = 4;
};

kex::Result<Control, std::string> look_up(const char* name) {
  Control c;
  // jemalloc returns the error code instead of setting errno, hence strerror(rc).
  if (int rc = mallctlnametomib(name, c.mib.data(), &c.length); rc != 0)
    return kex::Err(std::string("failed to look up \"") + name + "\": " + std::strerror(rc));
  return c;
}

struct Snapshotter {
  Control epoch, allocated, resident;
  std::uint64_t max_allocated = 0, max_resident = 0;

  kex::Result<void, std::string> snapshot() {
    // Writing to the epoch makes jemalloc refresh its statistics; without it, the reads below
    // would keep giving old numbers.
    std::uint64_t e = 1;
    if (int rc = mallctlbymib(epoch.mib.data(), epoch.length, nullptr, nullptr, &e, sizeof e); rc != 0)
      return kex::Err(std::string("failed to refresh the statistics: ") + std::strerror(rc));
    KEX_TRY(read_max(allocated, max_allocated));
    KEX_TRY(read_max(resident, max_resident));
    return {};
  }

  // Each statistic keeps its own maximum, so the two reported peaks may come from different
  // snapshots.
  static kex::Result<void, std::string> read_max(const Control& c, std::uint64_t& maximum) {
    std::size_t value = 0, size = sizeof value;
    if (int rc = mallctlbymib(c.mib.data(), c.length, &value, &size, nullptr, 0); rc != 0)
      return kex::Err(std::string("failed to read a statistic: ") + std::strerror(rc));
    if (value > maximum) maximum = value;
    return {};
  }
};

}  // namespace

TrackerResult track_memory(const kex_common::SharedOutcome& outcome) {
  auto epoch = look_up("epoch");
  if (!epoch) return epoch.error();
  auto allocated = look_up("stats.allocated");
  if (!allocated) return allocated.error();
  auto resident = look_up("stats.resident");
  if (!resident) return resident.error();
  Snapshotter s{*epoch, *allocated, *resident};
  for (;;) {
    if (auto r = s.snapshot(); !r) return r.error();
    // The wait doubles as the polling pause and ends early once the outcome is decided.
    if (kex_common::wait_for_outcome_timeout(outcome, kPollInterval)) break;
  }
  // Catches growth since the last poll: a job ending 40 ms after a snapshot would otherwise have
  // those 40 ms unseen.
  if (auto r = s.snapshot(); !r) return r.error();
  return kex_common::MemoryAllocationStats{s.max_resident, s.max_allocated};
}

std::optional<kex_common::MemoryAllocationStats> collect_tracker_stats(
    kex_common::JobThread<TrackerResult>& tracker, pid_t job_pid) {
  auto joined = tracker.join();
  if (auto* p = std::get_if<kex_common::JobPanic>(&joined)) {
    KEX_WARN(kLogTarget, "worker: error joining on memory tracker thread: " + p->text,
             {"worker_pid", std::to_string(job_pid)});
    return std::nullopt;
  }
  auto& result = std::get<TrackerResult>(joined);
  if (auto* text = std::get_if<std::string>(&result)) {
    KEX_WARN(kLogTarget, "worker: error occurred in the memory tracker thread: " + *text,
             {"worker_pid", std::to_string(job_pid)});
    return std::nullopt;
  }
  return std::get<kex_common::MemoryAllocationStats>(result);
}

std::optional<std::int64_t> extract_max_rss(const MaxRssReading& reading, pid_t job_pid) {
  if (const auto* v = std::get_if<std::int64_t>(&reading)) return *v;
  KEX_WARN(kLogTarget,
           "error getting `ru_maxrss` in preparation thread: " + std::get<kex::IoError>(reading).display(),
           {"worker_pid", std::to_string(job_pid)});
  return std::nullopt;
}

MaxRssReading read_thread_max_rss() {
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return kex::IoError::last_os_error();
  // Linux gives ru_maxrss in kilobytes, while the jemalloc figures are in bytes.
  return static_cast<std::int64_t>(usage.ru_maxrss);
}

}  // namespace kex_forgeling
