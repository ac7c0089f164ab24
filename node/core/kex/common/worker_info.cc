/*
 * Gives worker descriptions their text forms and carries the security status between processes as
 * a handshake. The encoder writes the status as bare booleans with no names or tags, so the
 * decoder must read them in the very same order. The receiving side takes one frame from the
 * socket, decodes it and reports a bad body as an I/O error.
 */
#include "node/core/kex/common/worker_info.h"

#include "node/core/kex/common/frame_io.h"
#include "support/debug.h"

namespace kex_common {

std::string SecurityStatus::debug() const {
  using kex::debug_value;
  return kex::debug_record("SecurityStatus", {{"secure_validator_mode", debug_value(secure_validator_mode)},
                                              {"can_enable_landlock", debug_value(can_enable_landlock)},
                                              {"can_enable_seccomp", debug_value(can_enable_seccomp)},
                                              {"can_unshare_user_namespace_and_change_root",
                                               debug_value(can_unshare_user_namespace_and_change_root)},
                                              {"can_do_secure_clone", debug_value(can_do_secure_clone)}});
}

// The lower-case form for messages; debug below gives the enumerator's own spelling.
std::string_view display(WorkerKind kind) {
  switch (kind) {
    case WorkerKind::Prepare:
      return "prepare";
    case WorkerKind::Execute:
      return "execute";
    case WorkerKind::CheckPivotRoot:
      return "check pivot root";
  }
  // Only a value outside the enumerators gets here.
  return "prepare";
}

std::string_view debug(WorkerKind kind) {
  switch (kind) {
    case WorkerKind::Prepare:
      return "Prepare";
    case WorkerKind::Execute:
      return "Execute";
    case WorkerKind::CheckPivotRoot:
      return "CheckPivotRoot";
  }
  return "Prepare";
}

std::string WorkerInfo::debug() const {
  // The kind's debug is called with its namespace because this member of the same name would hide
  // it.
  return kex::debug_record("WorkerInfo", {{"pid", std::to_string(pid)},
                                          {"kind", std::string(kex_common::debug(kind))},
                                          {"version", kex::debug_value(version)},
                                          {"worker_dir_path", kex::debug_quote(worker_dir_path)}});
}

void encode_worker_handshake(tarno::Output& out, const WorkerHandshake& h) {
  const auto& s = h.security_status;
  // The order of this list is the wire format. Two fields swapped on one side only would still
  // decode, but with their meanings exchanged.
  for (bool b : {s.secure_validator_mode, s.can_enable_landlock, s.can_enable_seccomp,
                 s.can_unshare_user_namespace_and_change_root, s.can_do_secure_clone})
    tarno::encode_bool(out, b);
}

// Reads the flags in turn and stops at the first that fails. A body that ends after two booleans
// fails on can_enable_seccomp, and an empty one on secure_validator_mode.
tarno::DecodeResult<WorkerHandshake> decode_worker_handshake(std::span<const std::uint8_t> body) {
  tarno::SliceInput in(body);
  SecurityStatus s;
  // Pairs each destination in the local status with its error text. The rows must follow the
  // encoder's order.
  struct Field {
    bool* dest;
    const char* context;
  } fields[] = {
      {&s.secure_validator_mode, "Could not decode `SecurityStatus::secure_validator_mode`"},
      {&s.can_enable_landlock, "Could not decode `SecurityStatus::can_enable_landlock`"},
      {&s.can_enable_seccomp, "Could not decode `SecurityStatus::can_enable_seccomp`"},
      {&s.can_unshare_user_namespace_and_change_root,
       "Could not decode `SecurityStatus::can_unshare_user_namespace_and_change_root`"},
      {&s.can_do_secure_clone, "Could not decode `SecurityStatus::can_do_secure_clone`"},
  };
  for (const auto& f : fields) {
    auto b = tarno::decode_bool(in);
    if (!b) {
      // The cause is wrapped first with the field's text and then with the handshake's, so the
      // error tells where decoding stopped.
      return kex::Err(tarno::Error::chain(tarno::Error::chain(std::move(b).error(), f.context),
                                          "Could not decode `WorkerHandshake::security_status`"));
    }
    *f.dest = *b;
  }
  return WorkerHandshake{s};
}

kex::Result<WorkerHandshake, kex::IoError> recv_worker_handshake(const kex::UniqueFd& socket) {
  // A failed receive returns from here, so decoding only ever sees a body that framed_recv
  // delivered.
  auto body = KEX_TRY(framed_recv(socket));
  auto h = decode_worker_handshake(body);
  if (!h) {
    // Turning the decode error into an I/O error gives the caller one error type for both a broken
    // socket and a malformed body, and the prefix tells them apart.
    return kex::Err(tarno::to_io_error("recv_worker_handshake: failed to decode WorkerHandshake: " +
                                       h.error().display()));
  }
  return *h;
}

}  // namespace kex_common
