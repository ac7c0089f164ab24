// The worker's identity and the node's first message.
//
// `WorkerHandshake` is the first frame on every worker connection: the node
// says whether secure validator mode is on and which sandbox features the
// machine supports. `WorkerInfo` accompanies the worker's log events in the
// field `worker_info`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/tarno.h"
#include "support/io_error.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace kex_common {

struct SecurityStatus {
  bool secure_validator_mode = false;
  bool can_enable_landlock = false;
  bool can_enable_seccomp = false;
  bool can_unshare_user_namespace_and_change_root = false;
  bool can_do_secure_clone = false;

  std::string debug() const;
  bool operator==(const SecurityStatus&) const = default;
};

struct WorkerHandshake {
  SecurityStatus security_status;
  bool operator==(const WorkerHandshake&) const = default;
};

enum class WorkerKind : std::uint8_t { Prepare = 0, Execute = 1, CheckPivotRoot = 2 };
// "prepare", "execute", "check pivot root".
std::string_view display(WorkerKind kind);
// The variant name.
std::string_view debug(WorkerKind kind);

struct WorkerInfo {
  std::uint32_t pid = 0;
  WorkerKind kind = WorkerKind::Prepare;
  std::optional<std::string> version;
  // Replaced by "/" once the change of root has succeeded.
  std::string worker_dir_path;

  std::string debug() const;
};

void encode_worker_handshake(tarno::Output& out, const WorkerHandshake& handshake);
// Five bytes, each 0 or 1; bytes after the fifth are ignored.
tarno::DecodeResult<WorkerHandshake> decode_worker_handshake(std::span<const std::uint8_t> body);

// Reads one frame and decodes a WorkerHandshake. A read failure is returned
// unchanged; a decode failure becomes an Other error "recv_worker_handshake:
// failed to decode WorkerHandshake: " and the decode error's display form.
[[nodiscard]] kex::Result<WorkerHandshake, kex::IoError> recv_worker_handshake(const kex::UniqueFd& socket);

}  // namespace kex_common
