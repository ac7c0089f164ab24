/*
 * Derives Schnorr challenges from Merlin transcripts and checks the verification equation. A
 * verifier computes k with the standard or the legacy function, then passes it on with the same
 * public key and R that were absorbed. Labels and their order are part of the scheme: changing one
 * changes k and invalidates existing signatures.
 */
#include "platform/crypto/sr25519.h"

#include <algorithm>
#include <array>

namespace kex::crypto {
namespace {

Scalar challenge_scalar(MerlinTranscript& transcript, std::string_view label) {
  // Reducing 512 bits modulo a 253-bit L leaves only a negligible bias.
  std::array<std::uint8_t, 64> wide{};
  transcript.challenge_bytes(label, wide);
  return scalar_from_bytes_mod_order_wide(wide);
}

}  // namespace

MerlinTranscript sr25519_signing_transcript(std::span<const std::uint8_t> context,
                                            std::span<const std::uint8_t> message) {
  MerlinTranscript transcript("SigningContext");
  transcript.append_message("", context);
  transcript.append_message("sign-bytes", message);
  return transcript;
}

// The transcript is taken by value, so the caller's copy stays where it was and can serve another
// challenge.
Scalar sr25519_challenge(MerlinTranscript transcript, std::span<const std::uint8_t, 32> public_key,
                         std::span<const std::uint8_t, 32> r_bytes) {
  transcript.append_message("proto-name", label_bytes("Schnorr-sig"));
  transcript.append_message("sign:pk", public_key);
  transcript.append_message("sign:R", r_bytes);
  return challenge_scalar(transcript, "sign:c");
}

Scalar sr25519_legacy_challenge(std::span<const std::uint8_t> context, std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t, 32> public_key,
                                std::span<const std::uint8_t, 32> r_bytes) {
  MerlinTranscript transcript(context);
  transcript.append_message("sign-bytes", message);
  transcript.append_message("proto-name", label_bytes("Schnorr-sig"));
  transcript.append_message("pk", public_key);
  transcript.append_message("no", r_bytes);
  return challenge_scalar(transcript, "");
}

bool sr25519_check_equation(const RistrettoPoint& public_key, const Scalar& k, const Scalar& s,
                            std::span<const std::uint8_t, 32> r_bytes) {
  // With A = a·B and s = k·a + r, this gives back r·B. R is compared as bytes and not decoded, so
  // a non-canonical R cannot match.
  EdwardsPoint commitment = edwards_double_scalar_mul_basepoint(scalar_neg(k), public_key.point, s);
  std::array<std::uint8_t, 32> encoded = ristretto_compress(RistrettoPoint{commitment});
  return std::equal(encoded.begin(), encoded.end(), r_bytes.begin());
}

}  // namespace kex::crypto
