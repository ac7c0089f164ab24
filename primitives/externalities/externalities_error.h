// The identity of an extension type and the error of the extension
// operations.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kp_externalities {

// A 128-bit identity, one distinct value per extension type, fixed for the
// life of the program. Ordered as an unsigned 128-bit number.
struct ExtensionTypeId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  // The identity derived from a type's name: two 64-bit FNV-1a hashes with
  // different offset bases. Distinct names give distinct identities in
  // practice; the extension types of this system are checked at compile time.
  static constexpr ExtensionTypeId named(std::string_view name) {
    return ExtensionTypeId{fnv1a(name, 0xcbf29ce484222325ull), fnv1a(name, 0x84222325cbf29ce4ull)};
  }

  // `ExtensionTypeId(0x` and 32 hexadecimal digits `)`.
  std::string debug() const;

  auto operator<=>(const ExtensionTypeId&) const = default;
  bool operator==(const ExtensionTypeId&) const = default;

 private:
  static constexpr std::uint64_t fnv1a(std::string_view text, std::uint64_t basis) {
    std::uint64_t h = basis;
    for (char c : text) {
      h ^= static_cast<std::uint8_t>(c);
      h *= 0x100000001b3ull;
    }
    return h;
  }
};

namespace externalities_error {
struct ExtensionAlreadyRegistered {
  bool operator==(const ExtensionAlreadyRegistered&) const = default;
};
struct ExtensionsAreNotSupported {
  bool operator==(const ExtensionsAreNotSupported&) const = default;
};
struct ExtensionIsNotRegistered {
  ExtensionTypeId id;
  bool operator==(const ExtensionIsNotRegistered&) const = default;
};
struct StorageUpdateFailed {
  std::string_view text;  // a static text
  bool operator==(const StorageUpdateFailed&) const = default;
};
}  // namespace externalities_error

struct ExternalitiesError {
  std::variant<externalities_error::ExtensionAlreadyRegistered,
               externalities_error::ExtensionsAreNotSupported, externalities_error::ExtensionIsNotRegistered,
               externalities_error::StorageUpdateFailed>
      kind;

  // The form messages show: "ExtensionAlreadyRegistered",
  // "ExtensionsAreNotSupported", "ExtensionIsNotRegistered(<id debug>)",
  // "StorageUpdateFailed(\"text\")".
  std::string debug() const;
  bool operator==(const ExternalitiesError&) const = default;
};

}  // namespace kp_externalities
