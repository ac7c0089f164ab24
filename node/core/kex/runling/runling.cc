#include "node/core/kex/runling/runling.h"

#include "node/core/kex/common/frame_io.h"
#include "node/core/kex/common/worker/driver.h"
#include "node/core/kex/common/worker_main.h"

namespace kex_runling {

void runling_entry(const std::string& socket_path, const std::string& worker_dir,
                     const std::optional<std::string>& node_version) {
  kex_common::drive_worker(kex_common::WorkerKind::Execute, socket_path, worker_dir, node_version,
                           std::string(kex_common::kWorkerVersion), serve_execute_requests);
}

kex::IoError serve_execute_requests(const kex::UniqueFd& socket, const kex_common::WorkerInfo&,
                                    const kex_common::SecurityStatus&) {
  // TODO: the execution handshake and a job per request; until it lands the loop only
  // consumes frames, so the driver's life can be exercised end to end.
  for (;;) {
    auto frame = kex_common::framed_recv(socket);
    if (!frame) return std::move(frame).error();
  }
}

}  // namespace kex_runling
