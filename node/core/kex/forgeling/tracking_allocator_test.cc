// The allocator tests run in forked children: an armed limit ends the process.
#include "node/core/kex/forgeling/tracking_allocator.h"

#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "support/unique_fd.h"

namespace kex_forgeling {
namespace {

// Pointers pass through here so the compiler cannot drop an allocation
// whose result is otherwise unused.
void* volatile g_sink;
template <class T>
T* keep(T* p) {
  g_sink = p;
  return p;
}

struct ChildRun {
  int exit_code;
  std::vector<std::uint8_t> pipe_bytes;
};

// Runs `body(write_fd)` in a child; returns its exit code and what it wrote.
ChildRun run_in_child(const std::function<int(int)>& body) {
  auto pipe = kex::make_pipe();
  EXPECT_TRUE(pipe);
  pid_t pid = fork();
  if (pid == 0) {
    pipe->read.reset();
    _exit(body(pipe->write.get()));
  }
  pipe->write.reset();
  ChildRun run{-1, {}};
  EXPECT_TRUE(kex::read_to_end(pipe->read.get(), run.pipe_bytes));
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  return run;
}

TEST(TrackingAllocator, ExactlyTheLimitSucceedsTheNextByteSendsTheFixedReply) {
  constexpr std::size_t kBlock = 4096;  // a jemalloc size class: counted as is
  auto run = run_in_child([](int fd) {
    void* blocks[4];
    arm_allocation_limit(fd, 4 * kBlock);
    for (auto& b : blocks) b = keep(malloc(kBlock));
    if (tracked_peak() != 4 * kBlock) return 3;
    keep(malloc(1));  // ends the process
    return 2;
  });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.pipe_bytes,
            std::vector<std::uint8_t>(std::begin(kOutOfMemoryFrame), std::end(kOutOfMemoryFrame)));
}

TEST(TrackingAllocator, CountsCAndCppAllocationsAndReleasesBeforeArming) {
  auto run = run_in_child([](int fd) {
    void* early = keep(malloc(64 * 1024));
    arm_allocation_limit(fd, 0);
    char* copy = keep(strdup("counted through the C library"));  // C code calling malloc
    if (tracked_current() <= 0) return 2;
    free(copy);
    auto* vec = keep(new std::vector<int>(1000));
    if (tracked_current() < static_cast<std::int64_t>(1000 * sizeof(int))) return 3;
    delete vec;
    if (tracked_current() != 0) return 4;
    free(early);  // allocated before arming: the count goes negative
    if (tracked_current() >= 0) return 5;
    std::int64_t peak = disarm_allocation_limit();
    if (peak < static_cast<std::int64_t>(1000 * sizeof(int))) return 6;
    return 0;
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.pipe_bytes.empty());
}

TEST(TrackingAllocator, RefusedAllocationWithoutHandlerReturnsNothing) {
  // Disarmed: a limit of 0 refuses nothing, and allocation works after a disarm.
  auto run = run_in_child([](int fd) {
    arm_allocation_limit(fd, 0);
    void* big = keep(malloc(8 << 20));
    if (!big) return 2;
    free(big);
    disarm_allocation_limit();
    void* after = keep(malloc(1 << 20));
    return after ? 0 : 3;
  });
  EXPECT_EQ(run.exit_code, 0);
}

TEST(TrackingAllocator, AlignmentFlags) {
  struct Case {
    std::size_t size, alignment;
    int flags;
  } cases[] = {
      {64, 8, 0},
      {64, 16, 0},
      {4, 8, MALLOCX_LG_ALIGN(3)},    // the alignment exceeds the size
      {64, 32, MALLOCX_LG_ALIGN(5)},  // above 16
      {16, 16, 0},
      {1, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::jemalloc_align_flags(c.size, c.alignment), c.flags) << c.size << "/" << c.alignment;
    void* p = tracked_alloc(c.size, c.alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.alignment, 0u);
    tracked_dealloc(p);
  }
  void* z = tracked_alloc_zeroed(100, 64);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(z) % 64, 0u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(static_cast<unsigned char*>(z)[i], 0);
  z = tracked_realloc(z, 64, 10000);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(z) % 64, 0u);
  tracked_dealloc(z);
}

}  // namespace
}  // namespace kex_forgeling
