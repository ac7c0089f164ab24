/*
 * Walks the process environment and reports whether it holds only the logging filter variable. The
 * walk goes on after the first stray variable, so a single run logs each of them by name.
 */
#include "node/core/kex/common/worker/security/env.h"

#include <unistd.h>

#include "node/core/kex/common/worker/job.h"
#include "platform/log/log.h"

namespace kex_common {

bool check_env_vars_cleared(const WorkerInfo& info) {
  KEX_TRACE(kLogTarget, "clearing env vars in worker", {"worker_info", info.debug()});
  bool ok = true;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view var(*entry);
    // Without an '=', find gives npos and the whole entry becomes the key.
    std::string_view key = var.substr(0, var.find('='));
    if (key == kLogFilterVariable) continue;
    ok = false;
    KEX_ERROR(kLogTarget, "env var was present that should have been removed", {"worker_info", info.debug()},
              {"key", key});
  }
  return ok;
}

}  // namespace kex_common
