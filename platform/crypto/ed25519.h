// Ed25519 signature verification under the ZIP 215 rules: the public key and
// R are decoded permissively (non-canonical y accepted, small-order and
// mixed-order points accepted), s must be canonical (below L), and the
// cofactored equation 8·(s·B - k·A - R) = identity decides.
#pragma once

#include <cstdint>
#include <span>

namespace kex::crypto {

// True exactly when `signature` (R ‖ s) is valid for `message` under
// `public_key` by the rules above. Every rejection is false.
[[nodiscard]] bool ed25519_verify_zip215(std::span<const std::uint8_t, 64> signature,
                                         std::span<const std::uint8_t> message,
                                         std::span<const std::uint8_t, 32> public_key);

}  // namespace kex::crypto
