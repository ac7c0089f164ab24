// The execution worker: its entry function and request loop.
#pragma once

#include <optional>
#include <string>

#include "node/core/kex/common/worker_info.h"
#include "support/io_error.h"
#include "support/unique_fd.h"

namespace kex_runling {

inline constexpr std::string_view kLogTarget = "veltrane::kex-runling";

// Runs the common driver with the Execute kind and the execution loop.
[[noreturn]] void runling_entry(const std::string& socket_path, const std::string& worker_dir,
                                  const std::optional<std::string>& node_version);

// Serves execution requests until receiving one, or replying, fails.
kex::IoError serve_execute_requests(const kex::UniqueFd& socket, const kex_common::WorkerInfo& info,
                                    const kex_common::SecurityStatus& status);

}  // namespace kex_runling
