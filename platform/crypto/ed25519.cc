/*
 * Verifies a signature by decoding the key, then s, then R, and returning at the first failure, so
 * the hash and the costly multiplication run only on well-formed input.
 */
#include "platform/crypto/ed25519.h"

#include <sodium.h>

#include "platform/crypto/edwards25519.h"
#include "platform/crypto/scalar25519.h"

namespace kex::crypto {
namespace {

// k = SHA-512(R ‖ A ‖ message) mod L, over the bytes as received.
Scalar challenge(std::span<const std::uint8_t, 32> r_bytes, std::span<const std::uint8_t, 32> public_key,
                 std::span<const std::uint8_t> message) {
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r_bytes.data(), r_bytes.size());
  crypto_hash_sha512_update(&state, public_key.data(), public_key.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  std::array<std::uint8_t, 64> digest;
  crypto_hash_sha512_final(&state, digest.data());
  return scalar_from_bytes_mod_order_wide(digest);
}

}  // namespace

bool ed25519_verify_zip215(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t, 32> public_key) {
  std::optional<EdwardsPoint> a = edwards_decompress_zip215(public_key);
  if (!a) return false;
  std::span<const std::uint8_t, 32> s_bytes = signature.subspan<32, 32>();
  // A set top bit means at least 2^255, far above L, which is just over 2^252.
  if ((s_bytes[31] & 0x80) != 0) return false;
  std::optional<Scalar> s = scalar_from_canonical_bytes(s_bytes);
  if (!s) return false;
  std::span<const std::uint8_t, 32> r_bytes = signature.subspan<0, 32>();
  std::optional<EdwardsPoint> r = edwards_decompress_zip215(r_bytes);
  if (!r) return false;
  Scalar k = challenge(r_bytes, public_key, message);
  // Negating k mod L leaves A untouched. If A has a small-order component, this can shift the
  // result by L·A, itself a small-order point, which the multiplication by 8 below removes along
  // with any such part of R.
  EdwardsPoint sb_minus_ka = edwards_double_scalar_mul_basepoint(scalar_neg(k), *a, *s);
  return edwards_is_identity(edwards_mul_by_cofactor(edwards_add(sb_minus_ka, edwards_neg(*r))));
}

}  // namespace kex::crypto
