/*
 * Checks the text and byte forms of the worker's handshake and identity types. Handshakes are
 * decoded from hand-written bytes, encoded and decoded again, and received as one frame over a
 * socket pair, so both the bare decode error and its wrapped form are pinned. The display and
 * debug texts are compared in full.
 */
#include "node/core/kex/common/worker_info.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "node/core/kex/common/frame_io.h"

namespace kex_common {
namespace {

TEST(WorkerHandshake, DecodeTexts) {
  // The first body has 7 as its third byte, so the third field fails. The second stops after four
  // bytes, so the fifth field finds no data. The empty one fails at the first field.
  struct Case {
    std::vector<std::uint8_t> body;
    std::string display;
  } cases[] = {
      {{0x01, 0x00, 0x07, 0x00, 0x00},
       "Could not decode `WorkerHandshake::security_status`:\n\tCould not decode "
       "`SecurityStatus::can_enable_seccomp`:\n\t\tInvalid boolean representation\n"},
      {{0x01, 0x01, 0x01, 0x01},
       "Could not decode `WorkerHandshake::security_status`:\n\tCould not decode "
       "`SecurityStatus::can_do_secure_clone`:\n\t\tNot enough data to fill buffer\n"},
      {{},
       "Could not decode `WorkerHandshake::security_status`:\n\tCould not decode "
       "`SecurityStatus::secure_validator_mode`:\n\t\tNot enough data to fill buffer\n"},
  };
  for (const auto& c : cases) {
    auto r = decode_worker_handshake(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(WorkerHandshake, RoundTripIgnoresTrailingBytes) {
  // Alternating flags make a swap of two neighbouring fields show up in the bytes.
  WorkerHandshake h{{true, false, true, false, true}};
  tarno::Output out;
  encode_worker_handshake(out, h);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0, 1, 0, 1}));
  out.push_back(9);
  EXPECT_EQ(*decode_worker_handshake(out), h);
}

TEST(WorkerHandshake, RecvWrapsTheDecodeError) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  kex::UniqueFd a(sv[0]), b(sv[1]);
  std::vector<std::uint8_t> body{0x01, 0x00, 0x07, 0x00, 0x00};
  ASSERT_TRUE(framed_send(a, body));
  auto r = recv_worker_handshake(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kex::IoErrorKind::Other);
  EXPECT_EQ(
      r.error().display(),
      "recv_worker_handshake: failed to decode WorkerHandshake: Could not decode "
      "`WorkerHandshake::security_status`:\n\tCould not decode `SecurityStatus::can_enable_seccomp`:\n\t\t"
      "Invalid boolean representation\n");
  // Closing the sending end gives the next read an end of file before any frame header. That is a
  // read failure, so the text lacks the "recv_worker_handshake" prefix seen above.
  a.reset();
  auto eof = recv_worker_handshake(b);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().display(), "failed to fill whole buffer");
}

TEST(WorkerInfo, DisplayAndDebugForms) {
  EXPECT_EQ(display(WorkerKind::Prepare), "prepare");
  EXPECT_EQ(display(WorkerKind::Execute), "execute");
  EXPECT_EQ(display(WorkerKind::CheckPivotRoot), "check pivot root");
  EXPECT_EQ(debug(WorkerKind::CheckPivotRoot), "CheckPivotRoot");
  WorkerInfo info{42, WorkerKind::Execute, "1.7.0", "/tmp/w"};
  EXPECT_EQ(info.debug(),
            "WorkerInfo { pid: 42, kind: Execute, version: Some(\"1.7.0\"), worker_dir_path: \"/tmp/w\" }");
  // Mixed values show that each name is printed with a flag of its own state.
  SecurityStatus s{true, false, false, true, false};
  EXPECT_EQ(
      s.debug(),
      "SecurityStatus { secure_validator_mode: true, can_enable_landlock: false, can_enable_seccomp: false, "
      "can_unshare_user_namespace_and_change_root: true, can_do_secure_clone: false }");
}

}  // namespace
}  // namespace kex_common
