/*
 * Pins the exact display and debug text of the executor's errors, including nested values and
 * escaping. Expected strings are written out in full, so a change in wording, spacing or quoting
 * fails a test.
 */
#include "client/executor/common/error.h"

#include <gtest/gtest.h>

namespace kc_executor_common {
namespace {

using namespace execution_error;

TEST(ExecutorErrors, RuntimeBuildErrorForms) {
  RuntimeBuildError other = RuntimeBuildError::other("no memory section found");
  EXPECT_EQ(other.display(), "Other error happened while constructing the runtime: no memory section found");
  EXPECT_EQ(other.debug(), R"(Other("no memory section found"))");
  // Quotes and a newline show the difference between the forms: display returns them as they are,
  // debug escapes them. In the raw literal below, \n is a backslash and an n.
  RuntimeBuildError instantiation = RuntimeBuildError::instantiation("bad \"version\"\n");
  EXPECT_EQ(instantiation.display(), "bad \"version\"\n");
  EXPECT_EQ(instantiation.debug(), R"(Instantiation("bad \"version\"\n"))");
}

// Without a backtrace display is the bare message, with no heading or trailing newline. With one,
// its line breaks are kept in display but escaped in debug, which stays on one line.
TEST(ExecutorErrors, MessageWithBacktraceForms) {
  MessageWithBacktrace bare{"wasm trap: unreachable", std::nullopt};
  EXPECT_EQ(bare.display(), "wasm trap: unreachable");
  EXPECT_EQ(bare.debug(), R"(MessageWithBacktrace { message: "wasm trap: unreachable", backtrace: None })");
  MessageWithBacktrace traced{"trap", Backtrace{"0: f\n1: g"}};
  EXPECT_EQ(traced.display(), "trap\nWASM backtrace:\n0: f\n1: g");
  EXPECT_EQ(
      traced.debug(),
      R"(MessageWithBacktrace { message: "trap", backtrace: Some(Backtrace { backtrace_string: "0: f\n1: g" }) })");
}

// Has a case for each alternative of ExecutionError. Allocator appears twice, once with an inner
// error that carries text and once with one that doesn't, to show how the nested debug form
// changes.
TEST(ExecutorErrors, ExecutionErrorForms) {
  struct Case {
    ExecutionError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {{RuntimePanicked{"boom"}}, "Runtime panicked: boom", R"(RuntimePanicked("boom"))"},
      {{Other{"x"}}, "Other: x", R"(Other("x"))"},
      {{Allocator{kc_allocator::AllocatorError::other("invalid order")}},
       "Other: invalid order",
       R"(Allocator(Other("invalid order")))"},
      {{Allocator{kc_allocator::AllocatorError{kc_allocator::allocator_error::AllocatorOutOfSpace{}}}},
       "Allocator ran out of space",
       "Allocator(AllocatorOutOfSpace)"},
      {{RuntimeConstruction{RuntimeBuildError::other("y")}},
       "Other error happened while constructing the runtime: y",
       R"(RuntimeConstruction(Other("y")))"},
      {{AbortedDueToPanic{{"p", std::nullopt}}},
       "Execution aborted due to panic: p",
       R"(AbortedDueToPanic(MessageWithBacktrace { message: "p", backtrace: None }))"},
      {{AbortedDueToTrap{{"t", Backtrace{"bt"}}}},
       "Execution aborted due to trap: t\nWASM backtrace:\nbt",
       R"(AbortedDueToTrap(MessageWithBacktrace { message: "t", backtrace: Some(Backtrace { backtrace_string: "bt" }) }))"},
      {{OutputExceedsBounds{}}, "Output exceeds bounds of wasm memory", "OutputExceedsBounds"},
  };
  // Both forms are checked on the same value, so each row also documents how they correspond.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace kc_executor_common
