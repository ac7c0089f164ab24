/*
 * Checks the stack through its public functions: what is current before, inside and after pushes,
 * how panics unwind, and what other threads see. Most checks compare addresses obtained from a
 * small helper that itself borrows the current entry for a moment. That helper therefore panics
 * when called while the same entry is already borrowed, which one test relies on.
 */
#include "ambientslot/current_externalities.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "primitives/externalities/scratch_externalities.h"
#include "support/panic.h"

namespace ambientslot {
namespace {

using kp_externalities::Externalities;
using kp_externalities::ScratchExternalities;

Externalities* current() {
  // The borrow ends before this returns, so only the address escapes; an empty stack gives
  // nullptr.
  return with_current_externalities([](Externalities& e) { return &e; }).value_or(nullptr);
}

TEST(CurrentExternalities, NoneOutsideAnyPush) {
  bool ran = false;
  EXPECT_FALSE(with_current_externalities([&](Externalities&) { ran = true; }).has_value());
  EXPECT_FALSE(ran);
  EXPECT_EQ(current_externalities_depth(), 0u);
}

TEST(CurrentExternalities, NestedPushesRestoreTheOuterObject) {
  ScratchExternalities outer, inner;
  run_with_externalities(outer, [&] {
    EXPECT_EQ(current(), &outer);
    const int r = run_with_externalities(inner, [&] {
      EXPECT_EQ(current(), &inner);
      EXPECT_EQ(current_externalities_depth(), 2u);
      return 7;
    });
    EXPECT_EQ(r, 7);
    EXPECT_EQ(current(), &outer);
  });
  EXPECT_EQ(current(), nullptr);
}

TEST(CurrentExternalities, APanicInsideTheWorkStillPops) {
  ScratchExternalities ext;
  // The panic unwinds through both the borrow and the push, so each destructor has to undo its
  // part.
  EXPECT_THROW(run_with_externalities(
                   ext, [&] { with_current_externalities([](Externalities&) { kex::panic("boom"); }); }),
               kex::Panic);
  EXPECT_EQ(current_externalities_depth(), 0u);
  // The entry's borrow was released too: the next push works normally.
  run_with_externalities(ext, [&] { EXPECT_EQ(current(), &ext); });
}

TEST(CurrentExternalities, TheWorkMayPushAndPop) {
  ScratchExternalities outer, inner;
  run_with_externalities(outer, [&] {
    with_current_externalities([&](Externalities& e) {
      EXPECT_EQ(&e, &outer);
      // The outer entry is still borrowed here, but the helper borrows the new top entry, whose
      // flag is clear.
      run_with_externalities(inner, [&] { EXPECT_EQ(current(), &inner); });
    });
  });
}

TEST(CurrentExternalities, NestedAccessToOneEntryPanics) {
  ScratchExternalities ext;
  run_with_externalities(ext, [&] {
    try {
      // Both accesses reach the same entry, so the inner one finds the flag set.
      with_current_externalities([](Externalities&) { (void)current(); });
      ADD_FAILURE() << "no panic";
    } catch (const kex::Panic& p) {
      EXPECT_EQ(p.text(), "already borrowed");
    }
  });
}

TEST(CurrentExternalities, EachThreadHasItsOwnStack) {
  ScratchExternalities ext;
  run_with_externalities(ext, [&] {
    // Starts as a non-null value, so the nullptr expected below can only come from the other
    // thread's own lookup.
    Externalities* seen = &ext;
    std::thread([&] { seen = current(); }).join();
    EXPECT_EQ(seen, nullptr);
  });
}

// Uses the stack from its destructor, at thread exit.
struct LateUser {
  std::string* seen = nullptr;
  ~LateUser() {
    try {
      (void)current_externalities_depth();
      *seen = "<no panic>";
    } catch (const kex::Panic& p) {
      *seen = p.text();
    }
  }
};

TEST(CurrentExternalities, UseAfterTheThreadsStackIsGonePanics) {
  std::string seen;
  std::thread([&] {
    // Made before the stack, so destroyed after it.
    thread_local LateUser late;
    // The string belongs to the test's frame and is read after join, so it outlives the destructor
    // that writes to it.
    late.seen = &seen;
    ScratchExternalities ext;
    // This push is the thread's first use of the stack; thread-local objects are destroyed in
    // reverse order of construction.
    run_with_externalities(ext, [] {});
  }).join();
  EXPECT_EQ(seen, "cannot access a Thread Local Storage value during or after destruction");
}

}  // namespace
}  // namespace ambientslot
