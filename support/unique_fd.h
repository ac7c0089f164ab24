// UniqueFd: the one owner of a file descriptor. The destructor closes it and
// ignores a failure; where a failed close matters (a file just written), call
// close() and look at its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/io_error.h"
#include "support/result.h"

namespace kex {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (ignoring errors) and takes `fd`.
  void reset(int fd = -1);
  // Closes the descriptor and reports the close's error. The descriptor is
  // released either way: a failed close must not be retried on Linux.
  Result<void, IoError> close();

 private:
  int fd_ = -1;
};

// A pipe's two ends, created close-on-exec.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
Result<PipeEnds, IoError> make_pipe();

// Write all of `data`, continuing after partial writes and retrying EINTR. A
// write that accepts nothing is WriteZero "failed to write whole buffer".
Result<void, IoError> write_all(int fd, const void* data, std::size_t len);
// Read exactly `len` bytes; an end of stream first is UnexpectedEof
// "failed to fill whole buffer".
Result<void, IoError> read_exact(int fd, void* data, std::size_t len);
// Read until the end of the stream, appending to `out`.
Result<void, IoError> read_to_end(int fd, std::vector<std::uint8_t>& out);

}  // namespace kex
