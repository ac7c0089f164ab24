/*
 * Checks framing over real socket pairs and on byte buffers, and bounds how much memory decoding
 * may request when a length is corrupt. The global allocation operators are replaced with counting
 * ones; a test reads the counter before and after a call and compares the difference with a limit.
 * The counter is shared by all threads and never goes down, so it measures bytes requested, not
 * bytes still held.
 */
#include "node/core/kex/common/frame_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "node/core/kex/common/prepare_messages.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation of this test binary is counted, so a test can check how
// much a decode asked for.
namespace {
std::atomic<std::size_t> g_allocated_bytes{0};
}
// The other replaced operators must match this one: memory comes from malloc, so both deletes
// below hand it to free. A request for 0 bytes becomes 1, because malloc(0) may return null and
// that would be taken for exhaustion.
void* operator new(std::size_t n) {
  g_allocated_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kex_common {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two connected stream sockets, each closed by its owner. Resetting one end early is how the tests
// produce an end of stream or a vanished peer.
struct SocketPair {
  kex::UniqueFd a, b;
  SocketPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    a.reset(sv[0]);
    b.reset(sv[1]);
  }
};

void write_raw(const kex::UniqueFd& fd, const Bytes& bytes) {
  ASSERT_TRUE(kex::write_all(fd.get(), bytes.data(), bytes.size()));
}

TEST(Frames, RoundTripIncludingEmptyAndLargeBodies) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70'000}, std::size_t{3'000'000}}) {
    SocketPair s;
    Bytes body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    // The send runs on its own thread because a 3,000,000-byte body can exceed what the socket
    // buffers: a blocking send with no reader on the same thread would never return.
    std::thread writer([&] { ASSERT_TRUE(framed_send(s.a, body)); });
    auto got = framed_recv(s.b);
    writer.join();
    ASSERT_TRUE(got) << size;
    EXPECT_EQ(*got, body);
  }
}

TEST(Frames, EndOfStreamInsideAFrame) {
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"3 of 8 length bytes", {1, 0, 0}},
      {"inside the body", {4, 0, 0, 0, 0, 0, 0, 0, 9, 9}},
      {"nothing at all", {}},
  };
  for (const auto& c : cases) {
    SocketPair s;
    write_raw(s.a, c.bytes);
    // Closing the sending end turns the missing bytes into an end of stream; otherwise framed_recv
    // would block waiting for them.
    s.a.reset();
    auto r = framed_recv(s.b);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), kex::IoErrorKind::UnexpectedEof) << c.what;
    EXPECT_EQ(r.error().display(), "failed to fill whole buffer") << c.what;

    auto from_bytes = framed_recv_from_bytes(c.bytes);
    ASSERT_FALSE(from_bytes) << c.what;
    EXPECT_EQ(from_bytes.error().display(), "failed to fill whole buffer") << c.what;
  }
}

TEST(Frames, FromBytesReadsOneFrameAndIgnoresTheRest) {
  Bytes bytes = frame_bytes(Bytes{1, 8});
  EXPECT_EQ(bytes, (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1, 8}));
  bytes.push_back(0xEE);
  EXPECT_EQ(*framed_recv_from_bytes(bytes), (Bytes{1, 8}));
  EXPECT_EQ(*framed_recv_from_bytes(frame_bytes({})), Bytes{});
}

TEST(Frames, WriteToAClosedPeerIsAnError) {
  SocketPair s;
  s.b.reset();
  Bytes body(16);
  // MSG_NOSIGNAL is not used by write(2): ignore SIGPIPE for this check.
  signal(SIGPIPE, SIG_IGN);
  auto r = framed_send(s.a, body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kex::IoErrorKind::BrokenPipe);
}

TEST(Frames, HugeAnnouncedLengthAllocatesAlmostNothing) {
  // A corrupt length of 2^62 followed by a few bytes and the end of stream.
  SocketPair s;
  // The length is little-endian, so 0x40 in the eighth byte is 0x40 * 2^56 = 2^62.
  write_raw(s.a, {0, 0, 0, 0, 0, 0, 0, 0x40, 1, 2, 3});
  s.a.reset();
  std::size_t before = g_allocated_bytes.load();
  auto r = framed_recv(s.b);
  std::size_t used = g_allocated_bytes.load() - before;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "failed to fill whole buffer");
  EXPECT_LE(used, 128u * 1024) << "the reader must not trust the announced length";
}

TEST(Frames, LargeBodyIsReadIntoTheBufferItEndsIn) {
  const Bytes body(3'000'000, 0x5A);
  SocketPair s;
  std::thread writer([&] { ASSERT_TRUE(framed_send(s.a, body)); });
  std::size_t before = g_allocated_bytes.load();
  auto got = framed_recv(s.b);
  std::size_t used = g_allocated_bytes.load() - before;
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, body);
  // The body itself accounts for 3,000,000 bytes; the extra 128 KiB leaves room for the small
  // buffers used before the whole length is reserved.
  EXPECT_LE(used, body.size() + 128u * 1024) << "no second copy of the body while it grows";
}

TEST(Messages, HugeAnnouncedCountsAllocateAlmostNothing) {
  // Compact lengths of 2^30 and more in every sequence a message holds.
  const Bytes huge_len{0x03, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
  std::size_t before = g_allocated_bytes.load();
  EXPECT_FALSE(decode_kex_prep_data(huge_len));
  Bytes job_reply{0x00};
  job_reply.insert(job_reply.end(), huge_len.begin(), huge_len.end());
  EXPECT_FALSE(decode_job_reply(job_reply));
  // One byte for the code's length and 32 for the hash, all zero, so decoding gets past both and
  // meets the huge length in the executor parameters.
  Bytes params_body(1 + 32, 0);
  params_body[0] = 0;  // empty code
  params_body.insert(params_body.end(), huge_len.begin(), huge_len.end());
  EXPECT_FALSE(decode_kex_prep_data(params_body));
  // The limit also has to cover the test's own two vectors and the error texts, which are
  // allocated inside the measured span.
  EXPECT_LE(g_allocated_bytes.load() - before, 4096u);
}

}  // namespace
}  // namespace kex_common
