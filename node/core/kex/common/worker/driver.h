// The common life of a worker process: identity, version check, worker
// directory listing, connection to the node, handshake, confinement as far as
// the handshake allows, then the program's request loop. It never returns:
// every way out ends the process with exit status 1.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "node/core/kex/common/worker_info.h"
#include "support/io_error.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace kex_common {

// A program's request loop: runs until something fails and returns that
// failure; it never returns success.
using RequestLoop = std::function<kex::IoError(const kex::UniqueFd& socket, const WorkerInfo& info,
                                               const SecurityStatus& status)>;

[[noreturn]] void drive_worker(WorkerKind kind, const std::string& socket_path, const std::string& worker_dir,
                               const std::optional<std::string>& node_version,
                               const std::optional<std::string>& worker_version,
                               const RequestLoop& request_loop);

// Connects to the Unix stream socket at `socket_path`, then removes the path
// (a failure to remove it is ignored). The peer must run as our own user or
// as root.
kex::Result<kex::UniqueFd, kex::IoError> connect_and_unlink(const std::string& socket_path);

// Sends SIGTERM to the parent, if it is still the process that started this
// worker and its pid is greater than 1.
void kill_parent_process();

// Log "quitting kex worker (<kind>): <reason>" at WARN (or ERROR) and exit 1.
[[noreturn]] void quit_worker(const WorkerInfo& info, std::string_view reason);
[[noreturn]] void quit_worker_on_error(const WorkerInfo& info, std::string_view reason);

// The parent's pid as the worker found it at start-up; recorded once by
// worker_main before anything else runs.
void record_original_parent();

}  // namespace kex_common
