// Extensions: typed objects that an Externalities object carries besides its
// storage, each registered under the identity of its type. Host functions
// find them by type (`extension_of`); the batch-verification functions keep
// their running result in one, the runtime-version call finds its reader in
// another.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "primitives/externalities/externalities_error.h"
#include "support/result.h"

namespace kp_externalities {

// A view of an extension object together with the identity it reports: what
// a type-safe conversion needs. `object` points to the concrete extension.
struct AnyExtension {
  void* object = nullptr;
  ExtensionTypeId type_id;
};

// The interface of every extension object.
class Extension {
 public:
  virtual ~Extension() = default;
  virtual AnyExtension as_any() = 0;
  virtual ExtensionTypeId type_id() const = 0;
};

// The usual base of an extension type: `Derived::kTypeId` is its identity.
template <class Derived>
class TypedExtension : public Extension {
 public:
  AnyExtension as_any() override { return AnyExtension{static_cast<Derived*>(this), Derived::kTypeId}; }
  ExtensionTypeId type_id() const override { return Derived::kTypeId; }
};

// The extensions of one Externalities object, ordered by identity. Owns them:
// an extension is destroyed when it is removed or replaced, and all of them
// with the set.
class ExtensionSet {
 public:
  ExtensionSet() = default;
  ExtensionSet(ExtensionSet&&) noexcept = default;
  ExtensionSet& operator=(ExtensionSet&&) noexcept = default;
  ExtensionSet(const ExtensionSet&) = delete;
  ExtensionSet& operator=(const ExtensionSet&) = delete;

  // The extension stored under `id`, or nothing.
  std::optional<AnyExtension> find(ExtensionTypeId id);

  // Inserts under `id` when it is free. When it is taken, `extension` is
  // destroyed, the stored one stays and the result is
  // ExtensionAlreadyRegistered.
  kex::Result<void, ExternalitiesError> add(ExtensionTypeId id, std::unique_ptr<Extension> extension);

  // Removes and destroys the extension under `id`; ExtensionIsNotRegistered
  // carrying `id` when there is none.
  kex::Result<void, ExternalitiesError> remove(ExtensionTypeId id);

  // Filling a set before it is handed to an Externalities object: inserts
  // under the extension's own identity, replacing (and destroying) an
  // extension stored there before. (The operation called `register`
  // elsewhere; that word is reserved in C++.)
  void register_extension(std::unique_ptr<Extension> extension);

  std::size_t size() const { return extensions_.size(); }

 private:
  std::map<ExtensionTypeId, std::unique_ptr<Extension>> extensions_;
};

}  // namespace kp_externalities
