// Signature verification and public-key recovery for validation code:
// Ed25519 under the ZIP 215 rules, sr25519 with the signing context
// "keelframe", and ECDSA over secp256k1. All functions are pure and
// thread-safe; every rejection of a verification is `false`, and recovery
// reports a `RecoverError`. Functions that exist in two versions with
// different rules carry the version in their name.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/result.h"

namespace kp_hashing {

// The error of the recovery functions, with the values validation code sees.
enum class RecoverError : std::uint8_t {
  InvalidRS = 0,
  InvalidV = 1,
  InvalidSignature = 2,
};

// The context of every sr25519 signature this system checks.
inline constexpr std::string_view kSr25519SigningContext = "keelframe";

// Ed25519 (R ‖ s) under ZIP 215: permissive point decoding (non-canonical y,
// small-order and mixed-order points accepted), s below L, cofactored
// equation. The externalities' verifier switch is consulted by the host
// function, not here.
[[nodiscard]] bool ed25519_verify(std::span<const std::uint8_t, 64> signature,
                                  std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t, 32> public_key);

// sr25519, version 1: a signature with the marker bit (0x80 of byte 63) is
// checked by the standard scheme, one without it by the legacy transcript.
[[nodiscard]] bool sr25519_verify_v1(std::span<const std::uint8_t, 64> signature,
                                     std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t, 32> public_key);

// sr25519, version 2: only signatures with the marker bit, standard scheme.
[[nodiscard]] bool sr25519_verify_v2(std::span<const std::uint8_t, 64> signature,
                                     std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t, 32> public_key);

// ECDSA verification of r ‖ s ‖ v against a compressed key, the message
// hashed with `blake2_256`. Version 1 recovers with the pure rules (r and s
// reduced modulo n), version 2 through libsecp256k1 (r or s of n or more
// rejected). Both require v below 4: no offset of 27 is removed.
[[nodiscard]] bool ecdsa_verify_v1(std::span<const std::uint8_t, 65> signature,
                                   std::span<const std::uint8_t> message,
                                   std::span<const std::uint8_t, 33> public_key);
[[nodiscard]] bool ecdsa_verify_v2(std::span<const std::uint8_t, 65> signature,
                                   std::span<const std::uint8_t> message,
                                   std::span<const std::uint8_t, 33> public_key);

// As `ecdsa_verify_v2`, with the 32-byte hash given instead of the message.
[[nodiscard]] bool ecdsa_verify_prehashed_v1(std::span<const std::uint8_t, 65> signature,
                                             std::span<const std::uint8_t, 32> message_hash,
                                             std::span<const std::uint8_t, 33> public_key);

// Public-key recovery from r ‖ s ‖ v and a 32-byte hash. v of 27 or more has
// 27 subtracted; a v still above 3 is InvalidV. Version 1 reduces r and s
// modulo n; version 2 rejects values of n or more with InvalidRS. A failed
// recovery (zero r or s, no point R, infinity) is InvalidSignature. The plain
// form is x ‖ y (64 bytes, big-endian, no 0x04 prefix).
[[nodiscard]] kex::Result<std::array<std::uint8_t, 64>, RecoverError> secp256k1_ecdsa_recover_v1(
    std::span<const std::uint8_t, 65> signature, std::span<const std::uint8_t, 32> message_hash);
[[nodiscard]] kex::Result<std::array<std::uint8_t, 64>, RecoverError> secp256k1_ecdsa_recover_v2(
    std::span<const std::uint8_t, 65> signature, std::span<const std::uint8_t, 32> message_hash);
[[nodiscard]] kex::Result<std::array<std::uint8_t, 33>, RecoverError> secp256k1_ecdsa_recover_compressed_v1(
    std::span<const std::uint8_t, 65> signature, std::span<const std::uint8_t, 32> message_hash);
[[nodiscard]] kex::Result<std::array<std::uint8_t, 33>, RecoverError> secp256k1_ecdsa_recover_compressed_v2(
    std::span<const std::uint8_t, 65> signature, std::span<const std::uint8_t, 32> message_hash);

}  // namespace kp_hashing
