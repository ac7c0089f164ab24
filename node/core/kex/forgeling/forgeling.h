// The preparation worker: its entry function and request loop.
#pragma once

#include <optional>
#include <string>

#include "node/core/kex/common/worker_info.h"
#include "support/io_error.h"
#include "support/unique_fd.h"

namespace kex_forgeling {

inline constexpr std::string_view kLogTarget = "veltrane::kex-forgeling";

// Runs the common driver with the Prepare kind and the preparation loop.
[[noreturn]] void forgeling_entry(const std::string& socket_path, const std::string& worker_dir,
                                  const std::optional<std::string>& node_version);

// Serves preparation requests until receiving one, or replying, fails.
kex::IoError serve_prepare_requests(const kex::UniqueFd& socket, const kex_common::WorkerInfo& info,
                                    const kex_common::SecurityStatus& status);

}  // namespace kex_forgeling
