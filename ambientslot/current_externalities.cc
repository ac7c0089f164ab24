/*
 * Keeps the per-thread stack and guards it with two levels of borrow checks. A push or pop holds
 * the whole stack exclusively for that one operation, while a read holds it shared just long
 * enough to copy the top entry's counted pointer. The entry's own flag then stays set while the
 * work runs, so nested pushes remain possible but the same entry cannot be borrowed twice.
 */
#include "ambientslot/current_externalities.h"

#include <cstdint>
#include <vector>

#include "support/panic.h"

namespace ambientslot {
namespace internal {

struct Entry {
  kp_externalities::Externalities* object;
  bool borrowed = false;
};

namespace {

enum class SlotState : std::uint8_t { Absent, Live, Destroyed };

// Trivially destructible, so it can still be read while the stack below is
// being destroyed at thread exit.
thread_local SlotState t_state = SlotState::Absent;

struct Stack {
  std::vector<std::shared_ptr<Entry>> entries;
  // 0 free, -1 borrowed exclusively, n > 0 borrowed shared n times.
  int borrows = 0;

  Stack() { t_state = SlotState::Live; }
  ~Stack() { t_state = SlotState::Destroyed; }
};

// The stack itself, made on the thread's first use of it.
thread_local Stack t_stack;

Stack& thread_stack() {
  // Tested before t_stack is used, since that would touch a destroyed object. In the Absent state
  // the return below constructs the stack, which sets Live.
  if (t_state == SlotState::Destroyed) {
    kex::panic("cannot access a Thread Local Storage value during or after destruction");
  }
  return t_stack;
}

class StackBorrow {
 public:
  StackBorrow(Stack& stack, bool exclusive) : stack_(stack), exclusive_(exclusive) {
    // A panic here comes before the count changes, and the destructor of a half-built object does
    // not run, so the borrow already held stays correctly counted.
    if (stack.borrows < 0 || (exclusive && stack.borrows > 0)) kex::panic("already borrowed");
    stack.borrows = exclusive ? -1 : stack.borrows + 1;
  }
  ~StackBorrow() { stack_.borrows = exclusive_ ? 0 : stack_.borrows - 1; }
  StackBorrow(const StackBorrow&) = delete;
  StackBorrow& operator=(const StackBorrow&) = delete;

 private:
  Stack& stack_;
  bool exclusive_;
};

}  // namespace

BorrowedEntry::BorrowedEntry(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {
  // The entry must not be null. When this throws, the destructor does not run, so the outer borrow
  // keeps its flag.
  if (entry_->borrowed) kex::panic("already borrowed");
  entry_->borrowed = true;
}

BorrowedEntry::~BorrowedEntry() {
  if (entry_) entry_->borrowed = false;
}

kp_externalities::Externalities& BorrowedEntry::object() const { return *entry_->object; }

BorrowedEntry borrow_current() {
  Stack& stack = thread_stack();
  std::shared_ptr<Entry> last;
  {
    StackBorrow shared(stack, false);
    if (stack.entries.empty()) return BorrowedEntry();
    last = stack.entries.back();
  }
  // The shared borrow ended with the block above, so the work can push.
  return BorrowedEntry(std::move(last));
}

PushGuard::PushGuard(kp_externalities::Externalities& externalities) {
  Stack& stack = thread_stack();
  StackBorrow exclusive(stack, true);
  stack.entries.push_back(std::make_shared<Entry>(Entry{&externalities}));
}

PushGuard::~PushGuard() {
  Stack& stack = thread_stack();
  StackBorrow exclusive(stack, true);
  if (!stack.entries.empty()) stack.entries.pop_back();
}

}  // namespace internal

std::size_t current_externalities_depth() { return internal::thread_stack().entries.size(); }

}  // namespace ambientslot
