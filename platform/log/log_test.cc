/*
 * Checks the logger from its filter parser up to a worker-like process writing to a real standard
 * error. The filter and format tests feed fixed input to the internal functions; the subscriber
 * tests install a subscriber here and compare the lines it hands over, timestamps cut off; the
 * last test starts a probe program and reads its output through a pipe. A subscriber put in by
 * `install_test_subscriber` stays after its test ends, so tests that depend on a filter install
 * their own, and the test that needs none must run before them.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/capture.h"
#include "platform/log/internal/filter.h"
#include "platform/log/internal/format.h"

// Counts every allocation of this binary (allocation_counter.cc), so a test
// can show that a disabled event allocates nothing.
long allocation_count();

namespace kex::log {
namespace {

using namespace std::chrono_literals;

// Splits "<timestamp> <rest>" and checks the timestamp's shape.
std::string without_timestamp(const std::string& line) {
  // The match takes in the single space after the milliseconds but not the padding of the level,
  // so "Dec 18 23:04:05.123  INFO t: m" leaves " INFO t: m".
  static const std::regex kTimestamp(
      R"(^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-3]\d [0-2]\d:[0-5]\d:[0-6]\d\.\d{3} )");
  std::smatch match;
  // The marker makes a malformed line fail the caller's comparison with its whole text visible.
  if (!std::regex_search(line, match, kTimestamp)) return "<no timestamp> " + line;
  return match.suffix();
}

std::vector<std::string> without_timestamps(const std::vector<std::string>& lines) {
  std::vector<std::string> rest;
  for (const std::string& line : lines) rest.push_back(without_timestamp(line));
  return rest;
}

// Before any subscriber is installed. Kept first: later tests of this binary
// install subscribers, and CTest runs each test in a process of its own.
TEST(LogWithoutSubscriber, EverythingIsDisabled) {
  // Counts how often a message, field or span name is evaluated; the macros must leave it at zero.
  int evaluated = 0;
  const auto count = [&] {
    ++evaluated;
    return std::string("x");
  };
  for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_FALSE(enabled(level, "veltrane::kex-common"));
  }
  EXPECT_EQ(max_level(), std::nullopt);
  // Error has level number 1, the lowest there is, and still exceeds the initial maximum of 0, so
  // neither macro gets as far as its arguments.
  KEX_ERROR("veltrane::kex-common", count(), {"f", count()});
  const Span span = KEX_SPAN(Level::Error, "kp_io::hashing", count());
  EXPECT_FALSE(span.is_recording());
  EXPECT_EQ(evaluated, 0);
}

TEST(LogFilter, LevelForTarget) {
  struct Case {
    std::string_view directives;
    std::string_view target;
    int level;  // 0 off .. 5 trace
  };
  // Without a valid bare level the default is info, 3. So "kp_io=trace" gives 5 for
  // kp_io::hashing, which starts with it, but 3 for the shorter kp_i. The two orders of kp_io and
  // kp_io::hashing show that the longer target wins by length, not by position, while "warn,error"
  // and the repeated wasm-heap show that position decides between equals.
  const Case cases[] = {
      {"", "anything", 3},
      {"   ", "anything", 3},
      {"debug", "anything", 4},
      {"trace", "anything", 5},
      {"off", "anything", 0},
      {"warn,error", "anything", 1},
      {"kp_io=trace", "kp_io::hashing", 5},
      {"kp_io=trace", "kp_io", 5},
      {"kp_io=trace", "kp_i", 3},
      {"kp_io=trace", "wasm-heap", 3},
      {"kp_io=trace,kp_io::hashing=off", "kp_io::hashing", 0},
      {"kp_io::hashing=off,kp_io=trace", "kp_io::hashing", 0},
      {"kp_io::hashing=off,kp_io=trace", "kp_io::crypto", 5},
      {"veltrane::kex-common=trace,wasm-heap=debug", "veltrane::kex-common", 5},
      {"veltrane::kex-common=trace,wasm-heap=debug", "wasm-heap", 4},
      {"veltrane::kex-common=trace,wasm-heap=debug", "veltrane::kex-runling", 3},
      {"error,wasm-heap=debug", "runtime", 1},
      {"off,runtime=debug", "runtime", 4},
      {"off,runtime=debug", "runtime::io", 4},
      {"off,runtime=debug", "wasm-executor", 0},
      {"info,wasm-heap=debug,wasm-heap=warn", "wasm-heap", 2},
      {" wasm-heap = DEBUG , Trace ", "wasm-heap", 4},
      {" wasm-heap = DEBUG , Trace ", "runtime", 5},
      // Invalid directives are skipped, the valid ones around them kept.
      {"bogus,wasm-heap=loud,=debug,a=b=c,,debug", "wasm-heap", 4},
      {"bogus,wasm-heap=loud,=debug,a=b=c,,debug", "a", 4},
      {"verbose", "anything", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::Filter::parse(c.directives).level_for(c.target), c.level)
        << "directives \"" << c.directives << "\", target " << c.target;
  }
}

TEST(LogFilter, MaxLevelCoversEveryDirective) {
  // `enabled` compares with this maximum before it looks at the target, so it must not be below
  // any directive: for "off,runtime=debug" a maximum of 0 would drop runtime's debug events before
  // the lookup. A lower directive does not reduce it either, as "trace,a=off" shows.
  const std::map<std::string_view, int> cases = {
      {"", 3}, {"off", 0}, {"off,runtime=debug", 4}, {"trace,a=off", 5}, {"error,a=warn,b=info", 3}};
  for (const auto& [directives, level] : cases) {
    EXPECT_EQ(internal::Filter::parse(directives).max_level(), level) << directives;
  }
}

TEST(LogFilter, EnabledAndMaxLevelFollowTheInstalledSubscriber) {
  install_test_subscriber("warn,wasm-heap=trace", [](std::string_view) {});
  EXPECT_TRUE(enabled(Level::Warn, "veltrane::kex-common"));
  EXPECT_FALSE(enabled(Level::Info, "veltrane::kex-common"));
  EXPECT_TRUE(enabled(Level::Trace, "wasm-heap"));
  // The stored maximum is 5 because of wasm-heap alone; `max_level` subtracts one to get back to
  // the enum value.
  EXPECT_EQ(max_level(), Level::Trace);

  // Replacing the subscriber has to publish the new maximum too: it falls from 5 to 0, which
  // `max_level` reports as nullopt, not as a level.
  install_test_subscriber("off", [](std::string_view) {});
  EXPECT_FALSE(enabled(Level::Error, "wasm-heap"));
  EXPECT_EQ(max_level(), std::nullopt);

  install_test_subscriber("", [](std::string_view) {});
  EXPECT_TRUE(enabled(Level::Info, "x"));
  EXPECT_FALSE(enabled(Level::Debug, "x"));
  EXPECT_EQ(max_level(), Level::Info);
}

// Fixes the time zone to UTC before each test, so that the expected timestamps hold on a machine
// in any zone. The setting is process-wide and is not restored afterwards.
class LogFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // `sys_days` is midnight UTC of the day, so adding the time of day gives the instant that prints
  // as that clock time under the fixture's zone.
  static std::chrono::system_clock::time_point at(std::chrono::sys_days day, std::chrono::milliseconds time) {
    return std::chrono::system_clock::time_point(day) + time;
  }

  // The span over `fields` points into the caller's braced list, which lives until the full
  // expression ends; the returned string owns its text, so nothing refers to the list later.
  static std::string line(std::chrono::system_clock::time_point time, const internal::SpanRecord* spans,
                          Level level, std::string_view target, std::string_view message,
                          std::initializer_list<Field> fields, bool ansi = false) {
    std::string out;
    internal::format_line(out, time, spans, {level, target, message, {fields.begin(), fields.size()}}, ansi);
    return out;
  }
};

TEST_F(LogFormat, PlainLines) {
  using std::chrono::December;
  using std::chrono::January;
  const auto december = at(2026y / December / 18, 23h + 4min + 5s + 123ms);
  // Single-digit parts check the zero padding: day 5, 7h and 4ms must print as 05, 07 and .004.
  // The year is not printed.
  const auto january = at(2027y / January / 5, 7h + 8min + 9s + 4ms);
  struct Case {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string_view target;
    std::string_view message;
    std::vector<Field> fields;
    std::string_view expected;
  };
  // Levels are right-aligned to five characters, hence the two spaces before INFO and WARN. An
  // empty message adds no extra space before the fields ("t: a=1"), an empty value still prints
  // its "b=", and with neither message nor fields the space after the colon remains.
  const Case cases[] = {
      {december,
       Level::Info,
       "wasm-heap",
       "allocator dropped",
       {},
       "Dec 18 23:04:05.123  INFO wasm-heap: allocator dropped\n"},
      {january,
       Level::Error,
       "veltrane::kex-common",
       "quitting",
       {{"worker_info", "W { pid: 1 }"}},
       "Jan 05 07:08:09.004 ERROR veltrane::kex-common: quitting worker_info=W { pid: 1 }\n"},
      {january, Level::Warn, "t", "m", {{"a", "1"}, {"b", ""}}, "Jan 05 07:08:09.004  WARN t: m a=1 b=\n"},
      {january, Level::Debug, "t", "", {{"a", "1"}}, "Jan 05 07:08:09.004 DEBUG t: a=1\n"},
      {january, Level::Trace, "t", "", {}, "Jan 05 07:08:09.004 TRACE t: \n"},
  };
  for (const Case& c : cases) {
    std::string out;
    internal::format_line(out, c.time, nullptr, {c.level, c.target, c.message, c.fields}, false);
    EXPECT_EQ(out, c.expected);
  }
}

TEST_F(LogFormat, SpanContextOutermostFirst) {
  const auto time = at(std::chrono::sys_days{}, 1h);
  // The records are linked by hand as `Span` would link them, each pointing to the span around it.
  // The formatter gets the innermost one and must print the chain in reverse; a span with empty
  // fields gets no braces.
  internal::SpanRecord outer{"outer", "k=v n=2", nullptr};
  internal::SpanRecord inner{"blake2_256_version_1", "", &outer};
  EXPECT_EQ(line(time, &inner, Level::Trace, "kp_io::hashing", "m", {{"f", "x"}}),
            "Jan 01 01:00:00.000 TRACE outer{k=v n=2}:blake2_256_version_1: kp_io::hashing: m f=x\n");
  EXPECT_EQ(line(time, &outer, Level::Info, "t", "m", {}),
            "Jan 01 01:00:00.000  INFO outer{k=v n=2}: t: m\n");
}

TEST_F(LogFormat, ColourEscapes) {
  const auto time = at(std::chrono::sys_days{}, 1h);
  // The padding space of WARN and INFO comes after the colour escape, inside the coloured part.
  const std::map<Level, std::string_view> levels = {{Level::Error, "\x1b[31mERROR"},
                                                    {Level::Warn, "\x1b[33m WARN"},
                                                    {Level::Info, "\x1b[32m INFO"},
                                                    {Level::Debug, "\x1b[34mDEBUG"},
                                                    {Level::Trace, "\x1b[35mTRACE"}};
  for (const auto& [level, coloured] : levels) {
    // Timestamp, target and colon are each dimmed and reset separately, while message and fields
    // carry no escapes.
    EXPECT_EQ(line(time, nullptr, level, "wasm-heap", "m", {{"a", "1"}}, true),
              "\x1b[2mJan 01 01:00:00.000\x1b[0m " + std::string(coloured) +
                  "\x1b[0m \x1b[2mwasm-heap\x1b[0m\x1b[2m:\x1b[0m m a=1\n");
  }
}

TEST(LogSubscriber, EventsAndNestedSpans) {
  const LogCapture capture("trace");
  KEX_INFO("veltrane::kex-common", "starting", {"worker_info", "Info"}, {"n", std::to_string(3)});
  {
    const Span outer = KEX_SPAN(Level::Debug, "kp_io::trie", "outer", {"k", "v"});
    KEX_DEBUG("kp_io::trie", "in outer");
    {
      const Span inner = KEX_SPAN(Level::Trace, "kp_io::hashing", "blake2_256_version_1");
      EXPECT_TRUE(inner.is_recording());
      KEX_TRACE("kp_io::hashing", std::string("in inner"));
    }
    // Span context belongs to the thread, not to a target: this event on wasm-heap still shows the
    // kp_io::trie span. The inner span is gone because its destructor unlinked it at the brace
    // above.
    KEX_WARN("wasm-heap", "back in outer");
  }
  KEX_ERROR("wasm-heap", "after");
  EXPECT_EQ(without_timestamps(capture.lines()),
            (std::vector<std::string>{
                " INFO veltrane::kex-common: starting worker_info=Info n=3",
                "DEBUG outer{k=v}: kp_io::trie: in outer",
                "TRACE outer{k=v}:blake2_256_version_1: kp_io::hashing: in inner",
                " WARN outer{k=v}: wasm-heap: back in outer",
                "ERROR wasm-heap: after",
            }));
}

TEST(LogSubscriber, SpanContextFollowsOpenSpans) {
  const LogCapture capture("info,kp_io=trace");
  {
    // A disabled span adds nothing; an enabled one inside it still shows.
    const Span disabled = KEX_SPAN(Level::Trace, "wasm-heap", "hidden");
    EXPECT_FALSE(disabled.is_recording());
    // The disabled span never became the thread's current span, so this one has no parent and is
    // printed alone.
    const Span shown = KEX_SPAN(Level::Trace, "kp_io::misc", "shown");
    KEX_INFO("t", "one");
  }
  {
    // Closed out of order: the remaining span stays in the context.
    std::optional<Span> first(KEX_SPAN(Level::Info, "t", "first"));
    Span second = KEX_SPAN(Level::Info, "t", "second");
    // `second` is the innermost record and `first` its parent, so closing `first` has to unlink it
    // from the middle of the chain, leaving `second` without a parent.
    first.reset();
    KEX_INFO("t", "two");
    // A moved span keeps recording under its new owner.
    Span moved = std::move(second);
    // The move leaves `second` with a null record, so its destructor does nothing and the record
    // is closed once, by `moved`.
    EXPECT_FALSE(second.is_recording());
    KEX_INFO("t", "three");
  }
  KEX_INFO("t", "four");
  EXPECT_EQ(without_timestamps(capture.lines()), (std::vector<std::string>{
                                                     " INFO shown: t: one",
                                                     " INFO second: t: two",
                                                     " INFO second: t: three",
                                                     " INFO t: four",
                                                 }));
}

TEST(LogSubscriber, FilteredOutArgumentsAreNotEvaluated) {
  const LogCapture capture("info,wasm-heap=trace");
  int evaluated = 0;
  const auto count = [&] {
    ++evaluated;
    return std::string("x");
  };
  // The maximum is 5 because of wasm-heap=trace, so Debug, 4, passes the first check and is
  // rejected by the target lookup, where the default of 3 applies.
  KEX_DEBUG("veltrane::kex-common", count(), {"a", count()}, {"b", count()});
  KEX_TRACE("kp_io::hashing", count());
  const Span span = KEX_SPAN(Level::Trace, "kp_io::hashing", count(), {"a", count()});
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.lines().empty());

  // One evaluation for the message and one for the field: an enabled event evaluates each argument
  // exactly once.
  KEX_TRACE("wasm-heap", count(), {"a", count()});
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(LogSubscriber, DisabledEventsAndSpansDoNotAllocate) {
  // Fast path (level above every directive) and slow path (a target lookup).
  for (const std::string_view directives : {"info", "info,wasm-heap=trace"}) {
    // With "info" the maximum is 3 and Debug fails on the atomic load alone; with wasm-heap=trace
    // it is 5, so the lookup runs and must not allocate either.
    const LogCapture capture(directives);
    // Read after the capture is set up, so that installing the subscriber is not counted.
    const long before = allocation_count();
    // 64 characters do not fit a string's internal buffer, so evaluating such an argument would
    // show up as an allocation.
    KEX_DEBUG("veltrane::kex-common", std::string(64, 'm'), {"worker_info", std::string(64, 'w')});
    KEX_TRACE("kp_io::hashing", "m");
    const Span span =
        KEX_SPAN(Level::Trace, "kp_io::hashing", "blake2_256_version_1", {"a", std::string(64, 'a')});
    EXPECT_EQ(allocation_count() - before, 0) << directives;

    KEX_INFO("veltrane::kex-common", "shown");
    EXPECT_GT(allocation_count() - before, 0) << "the counter sees enabled events";
  }
}

TEST(LogSubscriber, ThreadsKeepTheirOwnSpans) {
  constexpr int kThreads = 4;
  constexpr int kEvents = 200;
  const LogCapture capture("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string n = std::to_string(t);
      // The fields are formatted into the record on construction. The current span is
      // thread-local, so each thread sees only its own job.
      const Span span = KEX_SPAN(Level::Info, "t", "job", {"n", n});
      for (int i = 0; i < kEvents; ++i) KEX_INFO("t", "event", {"n", n});
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::regex kLine(R"( INFO job\{n=(\d)\}: t: event n=(\d))");
  std::map<std::string, int> per_thread;
  for (const std::string& line : without_timestamps(capture.lines())) {
    std::smatch match;
    // The whole line has to match, so text of two events mixed together fails here.
    ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
    // The first digit comes from the span and the second from the event; a difference would mean
    // that a thread printed another thread's span.
    EXPECT_EQ(match[1], match[2]) << line;
    ++per_thread[match[1]];
  }
  EXPECT_EQ(per_thread,
            (std::map<std::string, int>{{"0", kEvents}, {"1", kEvents}, {"2", kEvents}, {"3", kEvents}}));
}

// Runs the probe with the given environment and returns its standard error.
std::string run_probe(std::vector<std::string> environment) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    // `execve` gets exactly these entries instead of the test's own environment, so an empty list
    // leaves KEX_LOG unset even where the test itself runs with it. The pointers refer to the
    // strings in `environment`, and the array must end with a null pointer.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(KEX_LOG_PROBE), nullptr};
    ::execve(KEX_LOG_PROBE, argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t got;
  // `read` returns 0 only once every write end is closed, which is why the parent closes its own
  // copy first. Draining the pipe before `waitpid` keeps the probe from blocking on a full pipe
  // while the parent waits for it.
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The marker has no line feed, so the caller's check of the last character fails; a failed
  // `execve` ends here too, through exit status 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "<probe failed>";
  return output;
}

std::vector<std::string> without_escapes(const std::vector<std::string>& lines) {
  // Matches an escape character, "[", any digits and "m", the form of the colour and dim sequences
  // the formatter writes.
  static const std::regex kEscape("\x1b\\[[0-9]*m");
  std::vector<std::string> plain;
  for (const std::string& line : lines) plain.push_back(std::regex_replace(line, kEscape, ""));
  return plain;
}

// Line feeds are dropped and a final one adds no empty entry: "a\n" gives one line, "a\n\nb" gives
// "a", "" and "b". Text after the last line feed is kept as a line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

TEST(LogWorkerSubscriber, WritesWholeLinesToStandardErrorFilteredByKexLog) {
  std::vector<std::string> with_debug = {" INFO probe: hello a=1", "DEBUG probe::inner: inner detail",
                                         " WARN outer{k=v}: probe: inside", "ERROR probe: from child"};
  std::vector<std::string> without_debug = {" INFO probe: hello a=1", " WARN outer{k=v}: probe: inside",
                                            "ERROR probe: from child"};
  struct Case {
    std::vector<std::string> environment;
    std::vector<std::string> first_lines;
    int thread_lines;
  };
  // The probe starts 4 threads of 100 lines, hence 400. An unset and an empty KEX_LOG both mean
  // the info default, which hides the probe::inner debug line.
  const Case cases[] = {
      {{"KEX_LOG=info,probe::inner=debug"}, with_debug, 400},
      {{}, without_debug, 400},
      {{"KEX_LOG="}, without_debug, 400},
      {{"KEX_LOG=off"}, {}, 0},
  };
  for (const Case& c : cases) {
    const std::string output = run_probe(c.environment);
    SCOPED_TRACE(c.environment.empty() ? "KEX_LOG unset" : c.environment[0]);
    ASSERT_TRUE(output.empty() || output.back() == '\n') << output;
    // Standard error is a pipe here, and the lines still carry their colours.
    const std::vector<std::string> coloured = split_lines(output);
    const std::regex kColouredStart("^\x1b\\[2m[^\x1b]+\x1b\\[0m \x1b\\[3[1-5]m[ A-Z]{5}\x1b\\[0m ");
    for (const std::string& line : coloured) EXPECT_TRUE(std::regex_search(line, kColouredStart)) << line;
    // Escapes go first: the timestamp pattern is anchored to the start of the line, where the dim
    // sequence stands.
    const std::vector<std::string> lines = without_timestamps(without_escapes(coloured));
    // Must stop the test on a mismatch, as the slice and the loop below rely on this count.
    ASSERT_EQ(lines.size(), c.first_lines.size() + static_cast<std::size_t>(c.thread_lines)) << output;
    // These lines have a fixed order because the probe waits for its forked child before it starts
    // any thread.
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(c.first_lines.size())),
        c.first_lines);
    const std::regex kThreadLine(R"( INFO probe: thread line t=[0-3])");
    // The threads' lines may come in any order, so each is only checked to be whole and of the
    // right form.
    for (std::size_t i = c.first_lines.size(); i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], kThreadLine)) << lines[i];
    }
  }
}

}  // namespace
}  // namespace kex::log
