/*
 * Keeps extensions in a map keyed by type identity and renders identities and errors as text.
 * Lookups hand out views of objects the set still owns. Failures of add and remove come back as
 * error values, whose debug text is chosen by visiting the variant.
 */
#include "primitives/externalities/extension.h"

#include <cstdio>

#include "support/debug.h"

namespace kp_externalities {

std::string ExtensionTypeId::debug() const {
  char buf[64];
  // Zero padding fixes the width: 18 characters of prefix, 32 digits, a parenthesis and the
  // terminator make 52 bytes, within the 64.
  std::snprintf(buf, sizeof buf, "ExtensionTypeId(0x%016llx%016llx)", static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return buf;
}

std::string ExternalitiesError::debug() const {
  using namespace externalities_error;
  struct Visitor {
    std::string operator()(const ExtensionAlreadyRegistered&) const { return "ExtensionAlreadyRegistered"; }
    std::string operator()(const ExtensionsAreNotSupported&) const { return "ExtensionsAreNotSupported"; }
    std::string operator()(const ExtensionIsNotRegistered& e) const {
      return kex::debug_tuple("ExtensionIsNotRegistered", {e.id.debug()});
    }
    std::string operator()(const StorageUpdateFailed& e) const {
      return kex::debug_tuple("StorageUpdateFailed", {kex::debug_quote(e.text)});
    }
  };
  return std::visit(Visitor{}, kind);
}

std::optional<AnyExtension> ExtensionSet::find(ExtensionTypeId id) {
  auto it = extensions_.find(id);
  if (it == extensions_.end()) return std::nullopt;
  // The view borrows the object, so it dangles once that extension is removed or replaced.
  return it->second->as_any();
}

kex::Result<void, ExternalitiesError> ExtensionSet::add(ExtensionTypeId id,
                                                        std::unique_ptr<Extension> extension) {
  // A free id first gets a null pointer, filled just below; a taken id leaves the map unchanged.
  auto [it, inserted] = extensions_.try_emplace(id);
  if (!inserted) return kex::Err(ExternalitiesError{externalities_error::ExtensionAlreadyRegistered{}});
  it->second = std::move(extension);
  return {};
}

kex::Result<void, ExternalitiesError> ExtensionSet::remove(ExtensionTypeId id) {
  auto it = extensions_.find(id);
  if (it == extensions_.end())
    return kex::Err(ExternalitiesError{externalities_error::ExtensionIsNotRegistered{id}});
  extensions_.erase(it);
  return {};
}

void ExtensionSet::register_extension(std::unique_ptr<Extension> extension) {
  // The object supplies its own key, so it must not be null.
  const ExtensionTypeId id = extension->type_id();
  extensions_.insert_or_assign(id, std::move(extension));
}

}  // namespace kp_externalities
