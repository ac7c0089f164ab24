// Integers modulo L = 2^252 + 27742317777372353535851937790883648493, the
// order of the prime-order Edwards25519 subgroup and of Ristretto255.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace kex::crypto {

// A scalar below L as four little-endian 64-bit limbs.
struct Scalar {
  std::array<std::uint64_t, 4> limbs{};

  friend bool operator==(const Scalar&, const Scalar&) = default;
};

// The 32 little-endian bytes when they encode a value below L; otherwise
// nothing.
[[nodiscard]] std::optional<Scalar> scalar_from_canonical_bytes(std::span<const std::uint8_t, 32> bytes);

// A 512-bit little-endian integer reduced modulo L.
[[nodiscard]] Scalar scalar_from_bytes_mod_order_wide(std::span<const std::uint8_t, 64> bytes);

[[nodiscard]] std::array<std::uint8_t, 32> scalar_to_bytes(const Scalar& s);

[[nodiscard]] Scalar scalar_add(const Scalar& a, const Scalar& b);
[[nodiscard]] Scalar scalar_mul(const Scalar& a, const Scalar& b);
[[nodiscard]] Scalar scalar_neg(const Scalar& a);

}  // namespace kex::crypto
