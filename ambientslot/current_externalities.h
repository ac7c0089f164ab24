// The current externalities: per thread, a stack of the Externalities objects
// made current by `run_with_externalities`; the last one pushed is current.
// This is one of the process's few globals. Only the execution worker's
// validation scope pushes (around the call of the validation code), and only
// host functions running on that thread read it, through
// `with_current_externalities`. An object on the stack is borrowed, never
// owned: whoever pushed it owns it and outlives the push.
//
// The stack is created on a thread's first use and destroyed when the thread
// exits; using it after that is a panic ("cannot access a Thread Local Storage
// value during or after destruction"). Running `with_current_externalities`
// inside another one on the same current object is a panic too (the object is
// already borrowed); no host function does so.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "primitives/externalities/externalities.h"

namespace ambientslot {

namespace internal {

struct Entry;

// An exclusive borrow of the current entry; empty when the stack is empty.
// Holds a counted reference, so the work may push and pop meanwhile.
class BorrowedEntry {
 public:
  BorrowedEntry() = default;
  explicit BorrowedEntry(std::shared_ptr<Entry> entry);
  BorrowedEntry(const BorrowedEntry&) = delete;
  BorrowedEntry& operator=(const BorrowedEntry&) = delete;
  ~BorrowedEntry();

  explicit operator bool() const { return entry_ != nullptr; }
  kp_externalities::Externalities& object() const;

 private:
  std::shared_ptr<Entry> entry_;
};

BorrowedEntry borrow_current();

// Pushes on construction, pops the last entry on destruction (also while a
// panic unwinds).
class PushGuard {
 public:
  explicit PushGuard(kp_externalities::Externalities& externalities);
  PushGuard(const PushGuard&) = delete;
  PushGuard& operator=(const PushGuard&) = delete;
  ~PushGuard();
};

}  // namespace internal

// Runs `work()` with `externalities` current on this thread and returns its
// result. The entry is popped on every exit, a panic included.
template <class F>
decltype(auto) run_with_externalities(kp_externalities::Externalities& externalities, F&& work) {
  internal::PushGuard guard(externalities);
  return std::forward<F>(work)();
}

// Runs `work(current)` and returns its result (std::monostate for a work
// returning void), or nothing, without running it, when this thread has no
// current externalities.
template <class F>
auto with_current_externalities(F&& work) {
  using R = std::invoke_result_t<F, kp_externalities::Externalities&>;
  using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  internal::BorrowedEntry current = internal::borrow_current();
  if (!current) return std::optional<Out>();
  if constexpr (std::is_void_v<R>) {
    std::forward<F>(work)(current.object());
    return std::optional<Out>(std::monostate{});
  } else {
    return std::optional<Out>(std::forward<F>(work)(current.object()));
  }
}

// The number of entries on this thread's stack (for tests and assertions).
std::size_t current_externalities_depth();

}  // namespace ambientslot
