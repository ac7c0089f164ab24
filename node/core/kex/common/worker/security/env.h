#pragma once

#include <string_view>

#include "node/core/kex/common/worker_info.h"

namespace kex_common {

// The one variable a worker's environment may hold.
inline constexpr std::string_view kLogFilterVariable = "KEX_LOG";

// True when the environment holds nothing but the logging filter variable.
// Each other variable is logged at ERROR with its name; its value is never
// logged, since a secret passed by mistake must not reach the node's logs.
// Removes nothing.
bool check_env_vars_cleared(const WorkerInfo& info);

}  // namespace kex_common
