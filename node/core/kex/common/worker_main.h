// The shared main of both worker programs: installs logging, reads the
// command line and either answers at once (help, versions, "test-sleep", the
// four sandbox probes) or starts the worker through the program's entry
// function. Misuse of the command line exits with status 101.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kex_common {

inline constexpr std::string_view kWorkerVersion = "1.7.0";
inline constexpr std::string_view kWorkerCommit = "4b9d2e0c7a1";
inline constexpr std::string_view kWorkerDescription = "KEX worker that is called by quorvane.";

// "1.7.0-4b9d2e0c7a1".
std::string full_version();

// Starts the worker proper and does not return.
using WorkerEntry = void (*)(const std::string& socket_path, const std::string& worker_dir,
                             const std::optional<std::string>& node_version);

// `program_word` is both the name in the help text and the subcommand that
// starts the worker ("forgeling" or "runling").
int worker_main(int argc, char** argv, std::string_view program_word, WorkerEntry entry);

}  // namespace kex_common
