// A stand-in worker for the node simulator's own test. It takes the workers'
// command line, reports on standard error what it was given (arguments,
// environment, open descriptors, the handshake), connects to --socket-path,
// removes the path, reads the handshake frame and then answers frames until
// the end of the stream, when it exits with status 1.
//
// KEX_FAKE_MODE selects the answer: "echo" (the default) sends each frame
// back; "prepare" answers each KexPrepData with a HostReply; "hang" connects
// and then never reads; "sigterm-parent" sends its parent SIGTERM after
// connecting; "no-connect" writes a line to each output and exits with 3.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "node/core/kex/common/frame_io.h"
#include "node/core/kex/common/prepare_messages.h"
#include "node/core/kex/common/worker_info.h"

extern char** environ;

namespace {

using namespace kex_common;

void report(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void report_start(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) report("arg: " + std::string(argv[i]));
  for (char** e = environ; *e; ++e) report("env: " + std::string(*e));
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  for (dirent* d; (d = readdir(dir));) {
    int fd = std::atoi(d->d_name);
    if (d->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) report("fd: " + std::to_string(fd));
  }
  closedir(dir);
}

int connect_and_unlink(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    report("connect failed");
    std::exit(2);
  }
  unlink(path.c_str());
  report("connected");
  return fd;
}

Bytes answer_prepare(const Bytes& request) {
  auto data = decode_kex_prep_data(request);
  if (!data) return encode_host_reply(PrepareError{prepare_error::JobError{data.error().display()}});
  if (data->prep_kind == PrepareJobKind::Prechecking) {
    return encode_host_reply(PrepareError{
        prepare_error::Prevalidation{"prechecking " + std::to_string(data->code.size()) + " bytes"}});
  }
  ForgelingSuccess ok;
  ok.checksum.assign(64, 'a');
  ok.stats.cpu_time_elapsed = data->prep_timeout;
  ok.stats.memory_stats.peak_tracked_alloc = data->code.size();
  return encode_host_reply(ok);
}

}  // namespace

int main(int argc, char** argv) {
  report_start(argc, argv);
  const char* mode_env = std::getenv("KEX_FAKE_MODE");
  const std::string_view mode = mode_env ? mode_env : "echo";
  if (mode == "no-connect") {
    std::printf("leaving early\n");
    report("leaving early");
    return 3;
  }
  std::string socket_path;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--socket-path") socket_path = argv[i + 1];
  }
  const int socket = connect_and_unlink(socket_path);
  if (mode == "sigterm-parent") {
    kill(getppid(), SIGTERM);
    return 1;
  }
  if (mode == "hang") {
    for (;;) pause();
  }
  auto first = framed_recv(socket);
  if (!first) return 1;
  auto handshake = decode_worker_handshake(*first);
  report("handshake: " + (handshake ? handshake->security_status.debug() : handshake.error().display()));
  for (;;) {
    auto frame = framed_recv(socket);
    if (!frame) {
      report("recv: " + frame.error().display());
      return 1;
    }
    const Bytes reply = mode == "prepare" ? answer_prepare(*frame) : *frame;
    if (!framed_send(socket, reply)) return 1;
  }
}
