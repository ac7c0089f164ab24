/*
 * Exercises extension ownership, the error texts and the panics of externalities without storage.
 * Most cases go through ScratchExternalities, which hands extension calls to its ExtensionSet, and
 * look the result up again with the typed helper extension_of. Destructions are counted in an
 * integer outside the extensions, so a test can tell a refusal, a replacement and a removal apart.
 * Panics are turned into strings and compared as values.
 */
#include "primitives/externalities/externalities.h"

#include <gtest/gtest.h>

#include "primitives/externalities/extensions.h"
#include "primitives/externalities/scratch_externalities.h"
#include "support/panic.h"

namespace kp_externalities {
namespace {

// Counts its destructions, so tests see when a set destroys an extension.
class Probe final : public TypedExtension<Probe> {
 public:
  static constexpr ExtensionTypeId kTypeId = ExtensionTypeId::named("Probe");
  Probe(int tag, int* destroyed) : tag(tag), destroyed_(destroyed) {}
  ~Probe() override { ++*destroyed_; }
  int tag;

 private:
  // Borrowed from the test. The counter has to outlive the set holding this probe, because the
  // destructor writes through the pointer; the tests therefore declare it before the set.
  int* destroyed_;
};

// Reports an identity other than the one it is stored under.
class Impostor final : public Extension {
 public:
  // Carries the same false identity as type_id, so a typed lookup has something to reject before
  // it casts.
  AnyExtension as_any() override { return AnyExtension{this, ExtensionTypeId::named("Impostor")}; }
  ExtensionTypeId type_id() const override { return ExtensionTypeId::named("Impostor"); }
};

TEST(ExtensionSet, AddFindRemove) {
  int destroyed = 0;
  ScratchExternalities ext;
  ASSERT_TRUE(ext.add_extension(Probe::kTypeId, std::make_unique<Probe>(1, &destroyed)).has_value());

  // The pointer is moved into the call, so a refusal destroys the second probe while the first
  // stays registered under the same identity.
  auto again = ext.add_extension(Probe::kTypeId, std::make_unique<Probe>(2, &destroyed));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().debug(), "ExtensionAlreadyRegistered");
  EXPECT_EQ(destroyed, 1);  // the refused one
  ASSERT_NE(extension_of<Probe>(ext), nullptr);
  EXPECT_EQ(extension_of<Probe>(ext)->tag, 1);

  ASSERT_TRUE(ext.remove_extension(Probe::kTypeId).has_value());
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(extension_of<Probe>(ext), nullptr);

  auto missing = ext.remove_extension(Probe::kTypeId);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            (ExternalitiesError{externalities_error::ExtensionIsNotRegistered{Probe::kTypeId}}));
  EXPECT_EQ(missing.error().debug(), "ExtensionIsNotRegistered(" + Probe::kTypeId.debug() + ")");
}

TEST(ExtensionSet, RegisterReplacesAndTheSetDestroysItsExtensions) {
  int destroyed = 0;
  {
    // The inner scope makes the last destruction visible. The count is 1 once tag 2 has replaced
    // tag 1, and 2 when ext goes away; the move itself must add nothing.
    ExtensionSet set;
    set.register_extension(std::make_unique<Probe>(1, &destroyed));
    set.register_extension(std::make_unique<Probe>(2, &destroyed));
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(set.size(), 1u);
    ScratchExternalities ext(std::move(set));
    EXPECT_EQ(extension_of<Probe>(ext)->tag, 2);
  }
  EXPECT_EQ(destroyed, 2);
}

TEST(ExtensionSet, AnObjectReportingAnotherIdentityCountsAsAbsent) {
  ScratchExternalities ext;
  // Adding files the object under the identity passed in, without comparing it to the object's
  // own. The raw lookup therefore succeeds and the typed one gives null.
  ASSERT_TRUE(ext.add_extension(VerificationExt::kTypeId, std::make_unique<Impostor>()).has_value());
  EXPECT_TRUE(ext.find_extension(VerificationExt::kTypeId).has_value());
  EXPECT_EQ(extension_of<VerificationExt>(ext), nullptr);
}

TEST(ExternalitiesError, DebugForms) {
  using namespace externalities_error;
  EXPECT_EQ(ExternalitiesError{ExtensionsAreNotSupported{}}.debug(), "ExtensionsAreNotSupported");
  EXPECT_EQ(ExternalitiesError{StorageUpdateFailed{"no \"room\""}}.debug(),
            "StorageUpdateFailed(\"no \\\"room\\\"\")");
  EXPECT_EQ((ExtensionTypeId{0x0123456789abcdefull, 0x1ull}).debug(),
            "ExtensionTypeId(0x0123456789abcdef0000000000000001)");
  // The high half decides first, so even the largest low half under high 0 sorts below high 1 with
  // low 0.
  EXPECT_LT((ExtensionTypeId{0, ~0ull}), (ExtensionTypeId{1, 0}));
}

// Gives back the text of the panic raised by f. Another kind of exception passes through and fails
// the test, and the text for a normal return equals none of the expected panics.
std::string panic_text_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const kex::Panic& p) {
    return p.text();
  }
  return "<no panic>";
}

TEST(Externalities, DefaultsAndScratchStorage) {
  ScratchExternalities ext;
  EXPECT_EQ(ext.recorded_proof_size(), std::nullopt);
  EXPECT_EQ(panic_text_of([&] { ext.storage_index_transaction(); }),
            "not implemented: storage_index_transaction");
  EXPECT_EQ(panic_text_of([&] { ext.storage_renew_transaction_index(); }),
            "not implemented: storage_renew_transaction_index");
  // Defaults forward to the operations they are built on.
  EXPECT_EQ(panic_text_of([&] { ext.write_storage({1}, {2}); }),
            "place_storage: scratch externalities hold no storage");
  EXPECT_EQ(panic_text_of([&] { (void)ext.has_storage(Bytes{1}); }),
            "storage: scratch externalities hold no storage");
  EXPECT_EQ(panic_text_of([&] { ext.remove_child_storage(ChildTrieRef{}, Bytes{1}); }),
            "place_child_storage: scratch externalities hold no storage");
}

}  // namespace
}  // namespace kp_externalities
