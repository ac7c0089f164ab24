/*
 * Verifies Ed25519, sr25519 and secp256k1 ECDSA signatures, and recovers secp256k1 keys from
 * signatures. The public functions choose a rule set and hand over to shared helpers, so two
 * versions of one operation differ only in that choice. ECDSA verification is itself a recovery:
 * the key implied by the signature and hash is computed, compressed and compared with the given
 * key. The recovery id has to be range-checked before the library sees it, because libsecp256k1
 * treats an id outside 0..3 as an illegal argument and by default aborts. The one piece of shared
 * state is the library context.
 */
#include "primitives/crypto/hashing/signatures.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <optional>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/ristretto255.h"
#include "platform/crypto/scalar25519.h"
#include "platform/crypto/sr25519.h"
#include "primitives/crypto/hashing/hashing.h"

namespace kp_hashing {
namespace {

using kex::crypto::Scalar;

// --- sr25519 ---------------------------------------------------------------

constexpr std::uint8_t kSr25519Marker = 0x80;

// The bytes belong to a constant with static storage, so the returned span stays valid.
std::span<const std::uint8_t> signing_context() {
  return {reinterpret_cast<const std::uint8_t*>(kSr25519SigningContext.data()),
          kSr25519SigningContext.size()};
}

// A scalar below L fits in 253 bits, so the top bit of byte 63 is free to carry the marker.
bool has_marker(std::span<const std::uint8_t, 64> signature) { return (signature[63] & kSr25519Marker) != 0; }

// s from bytes 32..63 with the marker bit cleared. Below 2^252 (top four
// bits zero) it is taken as it is; otherwise it must be below L.
std::optional<Scalar> read_sr25519_scalar(std::span<const std::uint8_t, 64> signature) {
  std::array<std::uint8_t, 32> bytes{};
  std::copy_n(signature.begin() + 32, 32, bytes.begin());
  // This has to come before the range test, or every marked signature would look too large. A top
  // byte of 0x85 becomes 0x05 and takes the short path; 0x90 becomes 0x10 and goes to the
  // canonical check.
  bytes[31] &= static_cast<std::uint8_t>(~kSr25519Marker);
  if ((bytes[31] & 0xf0) == 0) {
    Scalar s;
    // Bytes are packed low end first, so byte 9 lands in limb 1 shifted left by 8. ORing them in
    // relies on a new Scalar starting at zero.
    for (std::size_t i = 0; i < 32; ++i) s.limbs[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
    return s;
  }
  return kex::crypto::scalar_from_canonical_bytes(bytes);
}

// The key is needed in two forms: the decoded point for the equation and the received bytes for
// the transcript. R is passed on as bytes in both places.
bool sr25519_verify_standard(const kex::crypto::RistrettoPoint& public_key,
                             std::span<const std::uint8_t, 32> public_key_bytes, const Scalar& s,
                             std::span<const std::uint8_t, 64> signature,
                             std::span<const std::uint8_t> message) {
  std::span<const std::uint8_t, 32> r_bytes = signature.first<32>();
  Scalar k = kex::crypto::sr25519_challenge(
      kex::crypto::sr25519_signing_transcript(signing_context(), message), public_key_bytes, r_bytes);
  return kex::crypto::sr25519_check_equation(public_key, k, s, r_bytes);
}

// --- secp256k1 -------------------------------------------------------------

// The group order n, big-endian.
constexpr std::array<std::uint8_t, 32> kSecp256k1Order = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

// The library context, created on first use (the static's initialisation is
// the one-time guard) and only read afterwards; it lives as long as the
// process.
const secp256k1_context* secp256k1_shared_context() {
  static const secp256k1_context* const context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return context;
}

// A 256-bit big-endian value reduced modulo n; since 2^256 < 2n one
// subtraction is enough.
void reduce_mod_order(std::span<std::uint8_t, 32> value) {
  // Both numbers are big-endian and equally long, so byte order is numeric order. A value equal to
  // n is not less, so it is subtracted too and becomes zero.
  if (!std::lexicographical_compare(value.begin(), value.end(), kSecp256k1Order.begin(),
                                    kSecp256k1Order.end())) {
    int borrow = 0;
    for (std::size_t i = 32; i-- > 0;) {
      int d = int{value[i]} - int{kSecp256k1Order[i]} - borrow;
      borrow = d < 0 ? 1 : 0;
      // A negative difference borrows 256 from the next higher byte: 0x00 - 0x41 is -65, stored as
      // 191 with a borrow of 1. For n + 1 the last byte gives 1 and the others give 0.
      value[i] = static_cast<std::uint8_t>(d + 256 * borrow);
    }
  }
}

// Decides what happens to r or s of n or more: n + 1 counts as 1 under the first rule and is
// refused under the second.
enum class RsRule { ReduceModOrder, RejectOverflow };

// Recovers the key for r ‖ s and a recovery id already checked to be 0..3.
// With ReduceModOrder, r and s are first reduced modulo n, after which the
// library performs exactly the steps of the pure recovery (r + n below p for
// recovery ids 2 and 3, zero r or s rejected, infinity rejected).
kex::Result<secp256k1_pubkey, RecoverError> recover(std::span<const std::uint8_t, 65> signature,
                                                    int recovery_id,
                                                    std::span<const std::uint8_t, 32> message_hash,
                                                    RsRule rule) {
  std::array<std::uint8_t, 64> rs{};
  std::copy_n(signature.begin(), 64, rs.begin());
  if (rule == RsRule::ReduceModOrder) {
    // The two halves are reduced separately, r in bytes 0..31 and s in bytes 32..63, on a copy
    // that leaves the caller's signature alone.
    reduce_mod_order(std::span<std::uint8_t, 32>(rs.data(), 32));
    reduce_mod_order(std::span<std::uint8_t, 32>(rs.data() + 32, 32));
  }
  const secp256k1_context* context = secp256k1_shared_context();
  secp256k1_ecdsa_recoverable_signature parsed;
  // With the id in range, parsing fails only when r or s is n or more, so InvalidRS cannot occur
  // after reduction. A zero r or s passes here and is refused by the recovery below.
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(context, &parsed, rs.data(), recovery_id) != 1)
    return kex::Err(RecoverError::InvalidRS);
  secp256k1_pubkey key;
  if (secp256k1_ecdsa_recover(context, &key, &parsed, message_hash.data()) != 1)
    return kex::Err(RecoverError::InvalidSignature);
  return key;
}

// v from byte 64 as the recovery functions read it: 27..30 count as 0..3.
std::optional<int> recover_recovery_id(std::span<const std::uint8_t, 65> signature) {
  int v = signature[64];
  // 27 to 30 become 0 to 3, while 4 to 26 stay as they are and 31 becomes 4, so both of those
  // groups fail the next test.
  if (v >= 27) v -= 27;
  if (v > 3) return std::nullopt;
  return v;
}

std::array<std::uint8_t, 33> serialize_compressed(const secp256k1_pubkey& key) {
  std::array<std::uint8_t, 33> out{};
  // The length is capacity on the way in and bytes written on the way out; the compressed form
  // needs all 33.
  std::size_t length = out.size();
  secp256k1_ec_pubkey_serialize(secp256k1_shared_context(), out.data(), &length, &key,
                                SECP256K1_EC_COMPRESSED);
  return out;
}

std::array<std::uint8_t, 64> serialize_plain(const secp256k1_pubkey& key) {
  std::array<std::uint8_t, 65> full{};
  std::size_t length = full.size();
  secp256k1_ec_pubkey_serialize(secp256k1_shared_context(), full.data(), &length, &key,
                                SECP256K1_EC_UNCOMPRESSED);
  std::array<std::uint8_t, 64> out{};
  // The uncompressed form is a 0x04 tag, then x, then y, so copying from index 1 drops the tag.
  std::copy_n(full.begin() + 1, 64, out.begin());
  return out;
}

// The verification functions use byte 64 as it is: only 0..3 are recovery ids.
bool verify_by_recovery(std::span<const std::uint8_t, 65> signature,
                        std::span<const std::uint8_t, 32> message_hash,
                        std::span<const std::uint8_t, 33> public_key, RsRule rule) {
  int v = signature[64];
  if (v > 3) return false;
  auto key = recover(signature, v, message_hash, rule);
  if (!key) return false;
  std::array<std::uint8_t, 33> compressed = serialize_compressed(*key);
  // The given key is never parsed. A malformed one simply fails to match, since the computed form
  // starts with 02 or 03.
  return std::equal(compressed.begin(), compressed.end(), public_key.begin());
}

// The serializer decides both the output form and the result type, 64 or 33 bytes. The recovery id
// is examined first, so a signature with a bad v and an oversized r reports InvalidV.
template <typename Serialize>
auto recover_with(std::span<const std::uint8_t, 65> signature, std::span<const std::uint8_t, 32> message_hash,
                  RsRule rule, Serialize serialize)
    -> kex::Result<decltype(serialize(std::declval<secp256k1_pubkey>())), RecoverError> {
  std::optional<int> recovery_id = recover_recovery_id(signature);
  if (!recovery_id) return kex::Err(RecoverError::InvalidV);
  auto key = recover(signature, *recovery_id, message_hash, rule);
  if (!key) return kex::Err(key.error());
  return serialize(*key);
}

}  // namespace

bool ed25519_verify(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 32> public_key) {
  // libsodium's own verification could not stand in here, since it refuses keys of small order.
  return kex::crypto::ed25519_verify_zip215(signature, message, public_key);
}

bool sr25519_verify_v1(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t, 32> public_key) {
  std::optional<kex::crypto::RistrettoPoint> key = kex::crypto::ristretto_decompress(public_key);
  if (!key) return false;
  std::optional<Scalar> s = read_sr25519_scalar(signature);
  if (!s) return false;
  // The marker selects only how the challenge k is derived; the equation checked afterwards is the
  // same on both paths.
  if (has_marker(signature)) return sr25519_verify_standard(*key, public_key, *s, signature, message);
  std::span<const std::uint8_t, 32> r_bytes = signature.first<32>();
  Scalar k = kex::crypto::sr25519_legacy_challenge(signing_context(), message, public_key, r_bytes);
  return kex::crypto::sr25519_check_equation(*key, k, *s, r_bytes);
}

bool sr25519_verify_v2(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t> message,
                       std::span<const std::uint8_t, 32> public_key) {
  // Testing the marker first refuses unmarked signatures before any curve arithmetic.
  if (!has_marker(signature)) return false;
  std::optional<Scalar> s = read_sr25519_scalar(signature);
  if (!s) return false;
  std::optional<kex::crypto::RistrettoPoint> key = kex::crypto::ristretto_decompress(public_key);
  if (!key) return false;
  return sr25519_verify_standard(*key, public_key, *s, signature, message);
}

bool ecdsa_verify_v1(std::span<const std::uint8_t, 65> signature, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t, 33> public_key) {
  // The temporary digest lives until the end of the full expression, so the span made from it
  // stays valid throughout the call.
  return verify_by_recovery(signature, blake2_256(message), public_key, RsRule::ReduceModOrder);
}

bool ecdsa_verify_v2(std::span<const std::uint8_t, 65> signature, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t, 33> public_key) {
  return verify_by_recovery(signature, blake2_256(message), public_key, RsRule::RejectOverflow);
}

bool ecdsa_verify_prehashed_v1(std::span<const std::uint8_t, 65> signature,
                               std::span<const std::uint8_t, 32> message_hash,
                               std::span<const std::uint8_t, 33> public_key) {
  // Despite the suffix, r or s of n or more is rejected here, not reduced.
  return verify_by_recovery(signature, message_hash, public_key, RsRule::RejectOverflow);
}

kex::Result<std::array<std::uint8_t, 64>, RecoverError> secp256k1_ecdsa_recover_v1(
    std::span<const std::uint8_t, 65> signature, std::span<const std::uint8_t, 32> message_hash) {
  return recover_with(signature, message_hash, RsRule::ReduceModOrder, serialize_plain);
}

kex::Result<std::array<std::uint8_t, 64>, RecoverError> secp256k1_ecdsa_recover_v2(
    std::span<const std::uint8_t, 65> signature, std::span<const std::uint8_t, 32> message_hash) {
  return recover_with(signature, message_hash, RsRule::RejectOverflow, serialize_plain);
}

kex::Result<std::array<std::uint8_t, 33>, RecoverError> secp256k1_ecdsa_recover_compressed_v1(
    std::span<const std::uint8_t, 65> signature, std::span<const std::uint8_t, 32> message_hash) {
  return recover_with(signature, message_hash, RsRule::ReduceModOrder, serialize_compressed);
}

kex::Result<std::array<std::uint8_t, 33>, RecoverError> secp256k1_ecdsa_recover_compressed_v2(
    std::span<const std::uint8_t, 65> signature, std::span<const std::uint8_t, 32> message_hash) {
  return recover_with(signature, message_hash, RsRule::RejectOverflow, serialize_compressed);
}

}  // namespace kp_hashing
