// sr25519 Schnorr verification over Ristretto255 with Merlin transcript
// challenges: the standard scheme and the legacy transcript that signatures
// without the marker bit were made with. Reading s and the marker bit is
// the caller's business; these functions take the decoded parts.
#pragma once

#include <cstdint>
#include <span>

#include "platform/crypto/merlin.h"
#include "platform/crypto/ristretto255.h"
#include "platform/crypto/scalar25519.h"

namespace kex::crypto {

// The signing transcript: label "SigningContext", `context` under the empty
// label, then `message` under "sign-bytes".
[[nodiscard]] MerlinTranscript sr25519_signing_transcript(std::span<const std::uint8_t> context,
                                                          std::span<const std::uint8_t> message);

// The standard challenge: the transcript continued with "Schnorr-sig" under
// "proto-name", the public key under "sign:pk" and R under "sign:R", then 64
// challenge bytes under "sign:c" reduced modulo L.
[[nodiscard]] Scalar sr25519_challenge(MerlinTranscript transcript,
                                       std::span<const std::uint8_t, 32> public_key,
                                       std::span<const std::uint8_t, 32> r_bytes);

// The legacy challenge: a transcript labelled with the context itself, the
// message under "sign-bytes", "Schnorr-sig" under "proto-name", the public
// key under "pk", R under "no", then 64 challenge bytes under the empty label
// reduced modulo L.
[[nodiscard]] Scalar sr25519_legacy_challenge(std::span<const std::uint8_t> context,
                                              std::span<const std::uint8_t> message,
                                              std::span<const std::uint8_t, 32> public_key,
                                              std::span<const std::uint8_t, 32> r_bytes);

// True when the compressed encoding of s·B - k·A equals `r_bytes`.
[[nodiscard]] bool sr25519_check_equation(const RistrettoPoint& public_key, const Scalar& k, const Scalar& s,
                                          std::span<const std::uint8_t, 32> r_bytes);

}  // namespace kex::crypto
