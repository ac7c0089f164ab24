// The logging interface: records with the guest's own level and target.
#include "platform/log/log.h"
#include "primitives/io/internal/bodies.h"
#include "primitives/runtime-interface/marshal.h"

namespace kp_io::logging {

void log_version_1(GuestLogLevel level, std::string_view target, std::span<const std::uint8_t> message) {
  if (kp_runtime_interface::check_utf8(message)) return;
  // Guest levels 0 (error) .. 4 (trace) are the facility's levels in order.
  const auto facility_level = static_cast<kex::log::Level>(static_cast<std::uint8_t>(level));
  KEX_EVENT(facility_level, target,
            std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
}

std::uint32_t max_level_version_1() {
  const std::optional<kex::log::Level> level = kex::log::max_level();
  if (!level) return 0;
  return static_cast<std::uint32_t>(*level) + 1;
}

}  // namespace kp_io::logging
