// Memory statistics of a preparation job: jemalloc's own statistics polled
// while the job runs, the job thread's maximum resident set size, and the
// tracker's peak. Gathering them never fails a job: a figure that cannot be
// had is logged and left out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "node/core/kex/common/prepare_messages.h"
#include "node/core/kex/common/worker/job.h"

namespace kex_forgeling {

// The memory tracker's result: the maxima seen, or the error that stopped it.
using TrackerResult = std::variant<kex_common::MemoryAllocationStats, std::string>;
// The job thread's ru_maxrss, or the operating system's error.
using MaxRssReading = std::variant<std::int64_t, kex::IoError>;

// The memory-tracker thread's body: a snapshot of "stats.allocated" and
// "stats.resident" about every 100 ms until the outcome is decided, then one
// final snapshot.
TrackerResult track_memory(const kex_common::SharedOutcome& outcome);

// Joins the tracker; a panic or an error is logged and gives no statistics.
std::optional<kex_common::MemoryAllocationStats> collect_tracker_stats(
    kex_common::JobThread<TrackerResult>& tracker, pid_t job_pid);

// The reading's value, or nothing after logging its error.
std::optional<std::int64_t> extract_max_rss(const MaxRssReading& reading, pid_t job_pid);

// getrusage for the calling thread.
MaxRssReading read_thread_max_rss();

}  // namespace kex_forgeling
