// The Ristretto255 prime-order group on top of Edwards25519 (RFC 9496):
// canonical 32-byte encodings, decoding that rejects every non-canonical
// encoding, and equality of group elements.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/crypto/edwards25519.h"

namespace kex::crypto {

// A group element, represented by any of the Edwards points of its coset.
struct RistrettoPoint {
  EdwardsPoint point;
};

// Decodes a canonical encoding; fails for a non-canonical or negative field
// element and for encodings that name no group element.
[[nodiscard]] std::optional<RistrettoPoint> ristretto_decompress(std::span<const std::uint8_t, 32> bytes);

// The canonical encoding (the identity encodes as 32 zero bytes).
[[nodiscard]] std::array<std::uint8_t, 32> ristretto_compress(const RistrettoPoint& p);

// The element for 64 uniformly random bytes (the one-way map of RFC 9496).
[[nodiscard]] RistrettoPoint ristretto_from_uniform_bytes(std::span<const std::uint8_t, 64> bytes);

[[nodiscard]] bool ristretto_equal(const RistrettoPoint& a, const RistrettoPoint& b);

}  // namespace kex::crypto
