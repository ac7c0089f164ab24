// Frames: an unsigned 64-bit little-endian length, then that many body bytes.
// Every message between the node and a worker, and a job's single reply to its
// worker process, travels as one frame.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "support/io_error.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace kex_common {

using Bytes = std::vector<std::uint8_t>;

// Writes the 8-byte length, then the body, each continued after partial writes
// and retried when interrupted. The body is not written when the length failed.
[[nodiscard]] kex::Result<void, kex::IoError> framed_send(const kex::UniqueFd& stream,
                                                          std::span<const std::uint8_t> body);
[[nodiscard]] kex::Result<void, kex::IoError> framed_send(int fd, std::span<const std::uint8_t> body);
// One frame whose body is the pieces one after the other, written from where
// they lie: the length of them all, then each piece.
[[nodiscard]] kex::Result<void, kex::IoError> framed_send(
    int fd, std::initializer_list<std::span<const std::uint8_t>> body_pieces);

// Reads one frame, and nothing after it, with a FrameReader. Short reads are
// continued and interrupted calls retried; an end of stream inside the frame
// is UnexpectedEof "failed to fill whole buffer".
[[nodiscard]] kex::Result<Bytes, kex::IoError> framed_recv(const kex::UniqueFd& stream);
[[nodiscard]] kex::Result<Bytes, kex::IoError> framed_recv(int fd);

// One frame read from a stream in steps, straight into the buffer that the
// body ends in. The buffer grows with what has arrived, never from the
// announced length alone: only once a first 64 KiB of the body are there is
// the whole announced length reserved, as address space that is filled as
// bytes arrive. So a large body is read without being copied again, and a
// corrupt length costs at most twice the bytes that came with it.
class FrameReader {
 public:
  enum class Progress { Partial, Complete, EndOfStream, WouldBlock };

  // One read(2) of at most what the frame still lacks (and at most `limit`
  // bytes), so nothing after the frame is consumed. Interrupted calls are
  // retried. Partial after some bytes, Complete once the last byte of the
  // frame is in, EndOfStream when the stream ended before, WouldBlock for a
  // non-blocking descriptor with nothing to read.
  [[nodiscard]] kex::Result<Progress, kex::IoError> read_some(int fd, std::size_t limit = SIZE_MAX);

  bool complete() const { return header_got_ == kHeaderSize && got_ == length_; }
  // The bytes of the frame read so far, the length included.
  std::size_t bytes_read() const { return header_got_ + got_; }

  // The body of a complete frame, else "failed to fill whole buffer". Call once.
  [[nodiscard]] kex::Result<Bytes, kex::IoError> take_body();

 private:
  static constexpr std::size_t kHeaderSize = 8;
  void make_room();

  std::uint8_t header_[kHeaderSize] = {};
  std::size_t header_got_ = 0;
  std::uint64_t length_ = 0;
  Bytes body_;
  std::size_t got_ = 0;
};

// Reads one frame from bytes already read to the end of a pipe: a length that
// announces more than is there gives "failed to fill whole buffer".
[[nodiscard]] kex::Result<Bytes, kex::IoError> framed_recv_from_bytes(std::span<const std::uint8_t> bytes);

// The frame of `body`: its length, then the body.
Bytes frame_bytes(std::span<const std::uint8_t> body);

}  // namespace kex_common
