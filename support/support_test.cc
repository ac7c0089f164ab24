/*
 * Unit tests for the support library: results, debug text, durations, I/O errors, panics and
 * descriptors. They mostly compare exact strings, so a change in wording or escaping shows up
 * here. The descriptor test uses a real pipe, and the result tests go through two small helpers
 * that chain KEX_TRY.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "support/debug.h"
#include "support/duration.h"
#include "support/io_error.h"
#include "support/panic.h"
#include "support/result.h"
#include "support/unique_fd.h"

namespace kex {
namespace {

Result<int, std::string> half(int v) {
  if (v % 2) return Err(std::string("odd"));
  return v / 2;
}

// Either step can fail: 8 gives 4 and then 2, while 6 gives 3, so the second half() returns "odd"
// and KEX_TRY passes it on.
Result<int, std::string> quarter(int v) {
  int h = KEX_TRY(half(v));
  return KEX_TRY(half(h));
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "odd");
  Result<void, std::string> ok;
  EXPECT_TRUE(ok.has_value());
  Result<void, std::string> bad = Err(std::string("x"));
  EXPECT_EQ(bad.error(), "x");
  // Reading the wrong side panics, in release builds too.
  EXPECT_THROW((void)quarter(6).value(), Panic);
  EXPECT_THROW((void)quarter(8).error(), Panic);
  EXPECT_THROW(bad.value(), Panic);
}

// The NUL case gives an explicit length of 4, since a string built from the bare literal would
// stop before the NUL. The 0xff case is not valid UTF-8 and must come out as a hex escape, while
// the two-byte é passes through unchanged.
TEST(Debug, QuotesAndEscapesLikeTheWireForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9 'q'", "\"caf\xc3\xa9 'q'\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
  EXPECT_EQ(debug_record("MemoryStats", {{"a", "1"}, {"b", "None"}}), "MemoryStats { a: 1, b: None }");
  EXPECT_EQ(debug_record("Unit", {}), "Unit");
  EXPECT_EQ(debug_tuple("Some", {"\"x\""}), "Some(\"x\")");
  EXPECT_EQ(debug_value(std::optional<std::int64_t>(-3)), "Some(-3)");
  EXPECT_EQ(debug_value(std::optional<std::string>()), "None");
}

TEST(Duration, CheckedArithmeticAndDebugForm) {
  Duration a{1, 600'000'000}, b{0, 500'000'000};
  // The nanoseconds add up to 1,100,000,000, so one second is carried and 100,000,000 remain.
  EXPECT_EQ(*a.checked_add(b), (Duration{2, 100'000'000}));
  EXPECT_EQ(*a.checked_sub(b), (Duration{1, 100'000'000}));
  EXPECT_FALSE(b.checked_sub(a));
  EXPECT_FALSE(Duration::max().checked_add(Duration{0, 1}));
  EXPECT_EQ(*Duration::max().checked_sub(Duration::max()), Duration{});
  EXPECT_EQ(Duration::from_millis(1500).debug(), "1.5s");
  EXPECT_EQ(Duration::from_millis(250).debug(), "250ms");
  EXPECT_EQ(Duration::from_nanos(12'000'001).debug(), "12.000001ms");
  EXPECT_EQ(Duration::from_micros(7).debug(), "7µs");
  EXPECT_EQ(Duration{}.debug(), "0ns");
  EXPECT_EQ((Duration{3, 0}).debug(), "3s");
  // The largest Duration must convert to the largest chrono count, not wrap around.
  EXPECT_EQ(Duration::max().to_chrono().count(), INT64_MAX);
}

TEST(IoError, DisplayAndDebugForms) {
  auto os = IoError::from_os(ENOENT);
  EXPECT_EQ(os.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(os.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  auto eof = IoError::simple(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  EXPECT_EQ(eof.display(), "failed to fill whole buffer");
  EXPECT_EQ(eof.debug(), "Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" }");
  auto custom = IoError::custom(IoErrorKind::Other, "bad \"x\"");
  EXPECT_EQ(custom.display(), "bad \"x\"");
  EXPECT_EQ(custom.debug(), "Custom { kind: Other, error: \"bad \\\"x\\\"\" }");
  EXPECT_EQ(kernel_error_text("waitpid", ECHILD),
            "waitpid: ECHILD: No child processes: No child processes (os error 10)");
}

TEST(Panic, CarriesItsTextToTheBoundary) {
  try {
    panic("broken invariant");
  } catch (...) {
    auto p = current_panic_payload();
    EXPECT_TRUE(p.known);
    EXPECT_EQ(p.text, "broken invariant");
  }
  try {
    // An int is not a std::exception, so it reaches the catch-all branch and yields no text.
    throw 42;
  } catch (...) {
    EXPECT_FALSE(current_panic_payload().known);
  }
}

TEST(UniqueFd, PipeRoundTripAndEndOfStream) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(write_all(pipe->write.get(), "abc", 3));
  // The write end has to be closed before the one-byte read below; while it stays open, reading
  // the drained pipe would block instead of reporting the end of the stream.
  ASSERT_TRUE(pipe->write.close());
  char buf[3];
  ASSERT_TRUE(read_exact(pipe->read.get(), buf, 3));
  auto more = read_exact(pipe->read.get(), buf, 1);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().kind(), IoErrorKind::UnexpectedEof);
  // Works on a duplicate so that the pipe's own read descriptor stays valid. Closing the raw
  // number behind the owner's back leaves it holding a stale descriptor, and its close() must then
  // report EBADF.
  UniqueFd closed(dup(pipe->read.get()));
  int raw = closed.get();
  ::close(raw);  // a close that fails with EBADF is reported
  auto r = closed.close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().raw_os_error(), EBADF);
}

}  // namespace
}  // namespace kex
