/*
 * Exercises signature verification and key recovery with known-answer tables, with signatures the
 * tests build themselves, and with random bytes. Built signatures start from a case that verifies
 * and then change one thing, so that a rejection can be tied to that change. Where two versions of
 * a function exist, both usually run on the same input, which pins the inputs they treat
 * differently: r or s of n or more for ECDSA, and the marker bit for sr25519. Row totals are
 * compared with fixed numbers in the ECDSA table tests, so an empty table cannot pass.
 */
#include "primitives/crypto/hashing/signatures.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/crypto/edwards25519.h"
#include "platform/crypto/ristretto255.h"
#include "platform/crypto/scalar25519.h"
#include "platform/crypto/sr25519.h"
#include "platform/crypto/testing/json_reader.h"
#include "primitives/crypto/hashing/hashing.h"

namespace kp_hashing {
namespace {

using kex::testing::from_hex;
using kex::testing::Json;
using kex::testing::to_hex;
namespace crypto = kex::crypto;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Turns decoded hex into the fixed-size array the functions take. A wrong length is recorded as a
// failure but does not stop the test: the copy is cut to the shorter length and the rest stays
// zero, so 63 bytes for an N of 64 leave the last byte 0.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::vector<std::uint8_t>& v) {
  std::array<std::uint8_t, N> out{};
  if (v.size() != N) ADD_FAILURE() << "expected " << N << " bytes, got " << v.size();
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

// Reducing 64 random bytes, about twice the width of L, keeps the result very close to uniform.
crypto::Scalar random_scalar() {
  std::array<std::uint8_t, 64> wide{};
  randombytes_buf(wide.data(), wide.size());
  return crypto::scalar_from_bytes_mod_order_wide(wide);
}

// --- ECDSA -----------------------------------------------------------------

const char* error_name(RecoverError e) {
  // These strings are compared with cells of the JSON tables, so they have to match the spelling
  // used there.
  switch (e) {
    case RecoverError::InvalidRS:
      return "InvalidRS";
    case RecoverError::InvalidV:
      return "InvalidV";
    case RecoverError::InvalidSignature:
      return "InvalidSignature";
  }
  return "?";
}

// The compressed form of an x ‖ y key.
std::string compress_hex(const std::string& pubkey64) {
  // y is big-endian, so its parity sits in the last byte, index 63: a key ending in 07 gets the
  // prefix 03. The first 64 hex digits are the 32 bytes of x.
  auto key = from_hex(pubkey64);
  std::string prefix = (key[63] & 1) != 0 ? "03" : "02";
  return prefix + pubkey64.substr(0, 64);
}

// Gives a success and a failure one text form, so a table cell can be compared directly whether it
// holds a key or an error name.
template <typename R>
std::string outcome(const R& result) {
  return result ? to_hex(*result) : std::string(error_name(result.error()));
}

TEST(EcdsaVectors, RecoveryCases) {
  Json file = Json::load("testdata/secp256k1_recovery.json");
  std::size_t rows = 0;
  for (const Json& row : file["cases"].items) {
    auto signature = fixed<65>(from_hex(row["signature65"].str()));
    auto hash = fixed<32>(from_hex(row["msg_hash"].str()));
    // Ties the name of an expectation column to the results of the version it describes, so the
    // loop below treats both versions alike.
    struct Version {
      const char* column;
      kex::Result<std::array<std::uint8_t, 64>, RecoverError> plain;
      kex::Result<std::array<std::uint8_t, 33>, RecoverError> compressed;
    };
    Version versions[] = {
        {"expected_recover_v1", secp256k1_ecdsa_recover_v1(signature, hash),
         secp256k1_ecdsa_recover_compressed_v1(signature, hash)},
        {"expected_recover_v2", secp256k1_ecdsa_recover_v2(signature, hash),
         secp256k1_ecdsa_recover_compressed_v2(signature, hash)},
    };
    for (const Version& version : versions) {
      const Json& expected = row[version.column];
      const std::string& result = expected["result"].str();
      // A successful row lists its key in both forms. A failing row has one error name, which the
      // plain and the compressed function must both report.
      if (result == "ok") {
        EXPECT_EQ(outcome(version.plain), expected["pubkey64"].str())
            << row["name"].str() << " " << version.column;
        EXPECT_EQ(outcome(version.compressed), expected["pubkey33"].str())
            << row["name"].str() << " " << version.column;
      } else {
        EXPECT_EQ(outcome(version.plain), result) << row["name"].str() << " " << version.column;
        EXPECT_EQ(outcome(version.compressed), result) << row["name"].str() << " " << version.column;
      }
    }
    ++rows;
  }
  EXPECT_EQ(rows, 27u);
  std::printf("secp256k1_recovery.json cases: %zu rows\n", rows);
}

// Each Wycheproof signature tried with every recovery id. The version-1
// column comes from an independent plain implementation of the pure
// recovery, so this is also the differential check of version 1 (library
// after reduction modulo n) against the pure steps.
TEST(EcdsaVectors, WycheproofByRecoveryId) {
  Json file = Json::load("testdata/secp256k1_recovery.json");
  std::size_t rows = 0, recovered = 0, key_found = 0;
  for (const Json& test : file["wycheproof_derived"]["tests"].items) {
    auto rs = from_hex(test["rs64"].str());
    auto hash = fixed<32>(from_hex(test["msg_hash_sha256"].str()));
    bool found = false;
    for (int recid = 0; recid < 4; ++recid) {
      // The expectations are keyed by the recovery id written as decimal text, "0" to "3".
      const Json& expected = test["by_recid"][std::to_string(recid)];
      std::array<std::uint8_t, 65> signature{};
      // r and s fill bytes 0..63, leaving byte 64 for the recovery id.
      std::copy(rs.begin(), rs.end(), signature.begin());
      signature[64] = static_cast<std::uint8_t>(recid);
      auto v1 = secp256k1_ecdsa_recover_v1(signature, hash);
      auto v2 = secp256k1_ecdsa_recover_v2(signature, hash);
      std::string label = "tcId " + test["tcId"].text + " recid " + std::to_string(recid);
      EXPECT_EQ(outcome(v1), expected["v1"].str()) << label;
      EXPECT_EQ(outcome(v2), expected["v2"].str()) << label;
      for (const auto& [version, column] : {std::pair{1, "v1"}, std::pair{2, "v2"}}) {
        const std::string& key = expected[column].str();
        auto compressed = version == 1 ? secp256k1_ecdsa_recover_compressed_v1(signature, hash)
                                       : secp256k1_ecdsa_recover_compressed_v2(signature, hash);
        // The table has only the plain key, so the compressed expectation is derived from it. A
        // cell of 128 hex digits is a 64-byte key; any other cell is an error name and is compared
        // unchanged.
        EXPECT_EQ(outcome(compressed), key.size() == 128 ? compress_hex(key) : key) << label;
      }
      // The match is looked for in version 2, so a valid signature has to recover its key under
      // the stricter rule for r and s.
      if (v2 && to_hex(*v2) == test["public_key64"].str()) found = true;
      if (v1) ++recovered;
    }
    // The published key must turn up under at least one of the four ids. Rows with another verdict
    // are counted when they match but are not judged.
    if (test["wycheproof_result"].str() == "valid") {
      EXPECT_TRUE(found) << "tcId " << test["tcId"].text;
    }
    if (found) ++key_found;
    ++rows;
  }
  EXPECT_EQ(rows, 234u);
  std::printf(
      "secp256k1_recovery.json wycheproof_derived: %zu rows x 4 recovery ids (%zu v1 recoveries, %zu "
      "recover the published key)\n",
      rows, recovered, key_found);
}

// r, s and a hash with v = 0 whose recovered key is computed first, so the
// signature is valid for that key by construction (r = 4 has a point for
// every recovery id).
struct ConstructedSignature {
  std::array<std::uint8_t, 65> signature{};
  std::vector<std::uint8_t> message;
  std::array<std::uint8_t, 33> public_key{};
};

// Builds a signature without any secret key: r is 4, s is the given small number and v stays 0,
// and the key is whatever recovery yields. Verification recovers the same key again, so it must
// succeed.
ConstructedSignature construct_signature(std::uint8_t s_low) {
  ConstructedSignature c;
  c.message = bytes_of("constructed message");
  c.signature[31] = 4;
  c.signature[63] = s_low;
  auto key = secp256k1_ecdsa_recover_compressed_v2(c.signature, blake2_256(c.message));
  // ASSERT can only be used in a function returning void, so a failed recovery is recorded here
  // and the key is left all zero.
  EXPECT_TRUE(key.has_value());
  if (key) c.public_key = *key;
  return c;
}

TEST(Ecdsa, VerifyAcceptsRealSignaturesAndOnlyRecoveryIdsBelowFour) {
  secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<std::uint8_t, 32> secret{};
  // A secret key must lie between 1 and n - 1, so bytes are drawn again until the library accepts
  // them.
  do randombytes_buf(secret.data(), secret.size());
  while (secp256k1_ec_seckey_verify(context, secret.data()) != 1);
  secp256k1_pubkey key;
  ASSERT_EQ(secp256k1_ec_pubkey_create(context, &key, secret.data()), 1);
  std::array<std::uint8_t, 33> public_key{};
  std::size_t length = public_key.size();
  secp256k1_ec_pubkey_serialize(context, public_key.data(), &length, &key, SECP256K1_EC_COMPRESSED);

  auto message = bytes_of("a message for ecdsa");
  auto hash = blake2_256(message);
  secp256k1_ecdsa_recoverable_signature sig;
  // The null nonce function selects the library's default, which derives the nonce from the key
  // and the hash.
  ASSERT_EQ(secp256k1_ecdsa_sign_recoverable(context, &sig, hash.data(), secret.data(), nullptr, nullptr), 1);
  std::array<std::uint8_t, 65> signature{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(context, signature.data(), &recid, &sig);
  // The library returns the recovery id separately, while the functions under test expect it as
  // byte 64.
  signature[64] = static_cast<std::uint8_t>(recid);
  secp256k1_context_destroy(context);

  EXPECT_TRUE(ecdsa_verify_v1(signature, message, public_key));
  EXPECT_TRUE(ecdsa_verify_v2(signature, message, public_key));
  EXPECT_TRUE(ecdsa_verify_prehashed_v1(signature, hash, public_key));
  // Changing the message changes the hash, so recovery yields a different key or none, and the
  // comparison fails.
  EXPECT_FALSE(ecdsa_verify_v1(signature, bytes_of("another message"), public_key));
  EXPECT_FALSE(ecdsa_verify_v2(signature, bytes_of("another message"), public_key));
  EXPECT_FALSE(ecdsa_verify_prehashed_v1(signature, blake2_256(bytes_of("x")), public_key));

  auto recovered = secp256k1_ecdsa_recover_compressed_v1(signature, hash);
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(*recovered, public_key);

  // v + 27: the recovery functions take it as v, the verifications reject it.
  auto shifted = signature;
  shifted[64] = static_cast<std::uint8_t>(recid + 27);
  EXPECT_FALSE(ecdsa_verify_v1(shifted, message, public_key));
  EXPECT_FALSE(ecdsa_verify_v2(shifted, message, public_key));
  EXPECT_FALSE(ecdsa_verify_prehashed_v1(shifted, hash, public_key));
  // The two functions have the same signature, so they can share a list and one set of
  // expectations.
  for (auto recover : {secp256k1_ecdsa_recover_compressed_v1, secp256k1_ecdsa_recover_compressed_v2}) {
    auto again = recover(shifted, hash);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, public_key);
  }
  // Every v from 4 to 26 and from 31 on is InvalidV for recovery and false for
  // verification (which the library would abort on).
  for (int v = 4; v < 256; ++v) {
    // These four values stand for ids 0 to 3 in recovery, so they would not give InvalidV.
    if (v >= 27 && v <= 30) continue;
    auto bad = signature;
    bad[64] = static_cast<std::uint8_t>(v);
    EXPECT_FALSE(ecdsa_verify_v1(bad, message, public_key)) << v;
    EXPECT_FALSE(ecdsa_verify_v2(bad, message, public_key)) << v;
    EXPECT_FALSE(ecdsa_verify_prehashed_v1(bad, hash, public_key)) << v;
    // Pairing the plain form of version 1 with the compressed form of version 2 covers both
    // versions and both forms in two calls.
    auto r1 = secp256k1_ecdsa_recover_v1(bad, hash);
    auto r2 = secp256k1_ecdsa_recover_compressed_v2(bad, hash);
    ASSERT_FALSE(r1.has_value());
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r1.error(), RecoverError::InvalidV) << v;
    EXPECT_EQ(r2.error(), RecoverError::InvalidV) << v;
  }
}

TEST(Ecdsa, SAboveOrderIsReducedByVersionOneOnly) {
  // s = 1 is valid for the key recovered with it; s = n + 1 reads as 1 in
  // version 1 and is rejected in version 2.
  ConstructedSignature c = construct_signature(1);
  auto hash = blake2_256(c.message);
  // The starting signature must pass under both versions, or the rejections below would prove
  // nothing.
  ASSERT_TRUE(ecdsa_verify_v1(c.signature, c.message, c.public_key));
  ASSERT_TRUE(ecdsa_verify_v2(c.signature, c.message, c.public_key));
  // n ends in 41 41 and this value in 41 42, so subtracting n leaves exactly the s = 1 already in
  // the signature.
  auto n_plus_1 = from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142");
  std::copy(n_plus_1.begin(), n_plus_1.end(), c.signature.begin() + 32);
  EXPECT_TRUE(ecdsa_verify_v1(c.signature, c.message, c.public_key));
  EXPECT_FALSE(ecdsa_verify_v2(c.signature, c.message, c.public_key));
  // The prehashed form goes with version 2 here: the oversized s is refused, not reduced.
  EXPECT_FALSE(ecdsa_verify_prehashed_v1(c.signature, hash, c.public_key));
  auto v1 = secp256k1_ecdsa_recover_compressed_v1(c.signature, hash);
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(*v1, c.public_key);
  auto v2 = secp256k1_ecdsa_recover_compressed_v2(c.signature, hash);
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error(), RecoverError::InvalidRS);
}

TEST(Ecdsa, ZeroRIsRejectedEverywhere) {
  ConstructedSignature c = construct_signature(1);
  auto hash = blake2_256(c.message);
  // Only r changes; s stays 1 and v stays 0, so a rejection can come from nothing else.
  std::fill(c.signature.begin(), c.signature.begin() + 32, std::uint8_t{0});
  EXPECT_FALSE(ecdsa_verify_v1(c.signature, c.message, c.public_key));
  EXPECT_FALSE(ecdsa_verify_v2(c.signature, c.message, c.public_key));
  EXPECT_FALSE(ecdsa_verify_prehashed_v1(c.signature, hash, c.public_key));
  for (auto recover : {secp256k1_ecdsa_recover_v1, secp256k1_ecdsa_recover_v2}) {
    auto result = recover(c.signature, hash);
    ASSERT_FALSE(result.has_value());
    // Zero is below n and passes the range check on r and s, so the error comes from the recovery
    // step and is not InvalidRS.
    EXPECT_EQ(result.error(), RecoverError::InvalidSignature);
  }
}

TEST(Ecdsa, RecoveryIdThreeNeedsRBelowPMinusN) {
  // r = p - n: r + n = p is no field element, so ids 2 and 3 fail while ids
  // 0 and 1 work on x = r itself when it is on the curve.
  auto p_minus_n = from_hex("000000000000000000000000000000014551231950b75fc4402da1722fc9baee");
  std::array<std::uint8_t, 65> signature{};
  std::copy(p_minus_n.begin(), p_minus_n.end(), signature.begin());
  // s = 1 and a small nonzero hash are ordinary values, so only the pairing of r with id 3 is in
  // question. An r one smaller would give x = p - 1, which is still a field element.
  signature[63] = 1;
  signature[64] = 3;
  std::array<std::uint8_t, 32> hash{};
  hash[31] = 7;
  // r is far below n, so the reduction in version 1 leaves it alone and both versions meet the
  // same limit.
  for (auto recover : {secp256k1_ecdsa_recover_v1, secp256k1_ecdsa_recover_v2}) {
    auto result = recover(signature, hash);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), RecoverError::InvalidSignature);
  }
}

// --- Ed25519 edge cases ----------------------------------------------------

struct Ed25519Case {
  std::array<std::uint8_t, 64> signature;
  std::vector<std::uint8_t> message;
  std::array<std::uint8_t, 32> public_key;
};

// Supplies the first row of the table as a known good case. The table is read again on each call,
// so a change made by one test cannot reach another.
Ed25519Case rfc8032_test1() {
  Json file = Json::load(std::string(KEX_SOURCE_DIR) + "/platform/crypto/testdata/ed25519_rfc8032.json");
  const Json& row = file["vectors"][0];
  return {fixed<64>(from_hex(row["signature"].str())), from_hex(row["message"].str()),
          fixed<32>(from_hex(row["public_key"].str()))};
}

TEST(Ed25519, ScalarBoundsAreEnforced) {
  Ed25519Case c = rfc8032_test1();
  // Establishes that the unmodified case verifies, so the failures below come from the altered s.
  ASSERT_TRUE(ed25519_verify(c.signature, c.message, c.public_key));
  // s + L satisfies the same equation but is not below L.
  std::optional<crypto::Scalar> s =
      crypto::scalar_from_canonical_bytes(std::span<const std::uint8_t, 32>(c.signature.data() + 32, 32));
  ASSERT_TRUE(s.has_value());
  // L in little-endian order, as s is stored, so the addition below can run from index 0 upward.
  auto l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  auto s_bytes = crypto::scalar_to_bytes(*s);
  for (std::size_t i = 0; i < 32; ++i) {
    // Adds byte by byte with a carry: 0xf0 + 0xed is 0x1dd, which stores 0xdd and carries 1. Both
    // terms are below 2^253, so the sum fits in 32 bytes and no carry is left at the end.
    unsigned sum = s_bytes[i] + l[i] + carry;
    c.signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed25519_verify(c.signature, c.message, c.public_key));
  // Ed25519 has no marker bit, so setting the top bit only makes s larger still.
  c.signature[63] |= 0x80;
  EXPECT_FALSE(ed25519_verify(c.signature, c.message, c.public_key));
}

TEST(Ed25519, SmallOrderKeyAndLargeCanonicalScalarAreAccepted) {
  // With the identity as public key, k·A vanishes: R = s·B verifies for any
  // message, here with s in [2^252, L).
  auto s_bytes = from_hex("0100000000000000000000000000000000000000000000000000000000000010");  // 2^252 + 1
  std::optional<crypto::Scalar> s = crypto::scalar_from_canonical_bytes(fixed<32>(s_bytes));
  ASSERT_TRUE(s.has_value());
  // R is computed straight from s. No challenge is needed, because the term it multiplies is the
  // identity.
  auto r = crypto::edwards_compress(crypto::edwards_basepoint_mul(*s));
  std::array<std::uint8_t, 64> signature{};
  std::copy(r.begin(), r.end(), signature.begin());
  std::copy(s_bytes.begin(), s_bytes.end(), signature.begin() + 32);
  std::array<std::uint8_t, 32> identity{};
  // The identity has x = 0 and y = 1, which encodes as a little-endian 1 with the sign bit clear.
  identity[0] = 1;
  EXPECT_TRUE(ed25519_verify(signature, bytes_of("anything"), identity));
  // libsodium rejects the same signature because the key has small order.
  EXPECT_NE(crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>("anything"),
                                        8, identity.data()),
            0);
}

TEST(Ed25519, NonCanonicalREncodingsSatisfyingTheEquationAreAccepted) {
  Json file =
      Json::load(std::string(KEX_SOURCE_DIR) + "/platform/crypto/testdata/ed25519_zip215_small_order.json");
  auto message = bytes_of(file["message_utf8"].str());
  std::size_t non_canonical = 0;
  for (const Json& row : file["vectors"].items) {
    // Rows with a canonical R are skipped, since this test is about the other encodings.
    if (row["R_canonical"].as_bool()) continue;
    ++non_canonical;
    EXPECT_TRUE(ed25519_verify(fixed<64>(from_hex(row["signature"].str())), message,
                               fixed<32>(from_hex(row["public_key"].str()))));
  }
  // Guards against a table in which every row was skipped, where the loop would have checked
  // nothing.
  EXPECT_GT(non_canonical, 0u);
}

// --- sr25519 ---------------------------------------------------------------

// A signer for tests, following the published scheme: secret scalar a,
// public key A = a·B; nonce r, R = r·B, k from the transcript, s = k·a + r.
struct Sr25519Signer {
  crypto::Scalar secret;
  std::array<std::uint8_t, 32> public_key;

  // The public key is kept in encoded form because the transcript and the verification functions
  // take bytes.
  explicit Sr25519Signer(const crypto::Scalar& a)
      : secret(a), public_key(crypto::ristretto_compress({crypto::edwards_basepoint_mul(a)})) {}

  // Takes the nonce from the caller so that a test can steer s. The check works because s·B - k·A
  // = r·B: with a = 3, r = 5 and k = 2, s is 11, and 11 - 2·3 gives back 5. R must exist before k,
  // since the challenge covers its bytes.
  std::array<std::uint8_t, 64> sign(std::string_view context, std::span<const std::uint8_t> message,
                                    const crypto::Scalar& nonce) const {
    auto r_bytes = crypto::ristretto_compress({crypto::edwards_basepoint_mul(nonce)});
    crypto::Scalar k = crypto::sr25519_challenge(
        crypto::sr25519_signing_transcript(crypto::label_bytes(context), message), public_key, r_bytes);
    return assemble(r_bytes, crypto::scalar_add(crypto::scalar_mul(k, secret), nonce), true);
  }

  // A new nonce is drawn on each call, so repeated signatures of one message differ in R and s.
  std::array<std::uint8_t, 64> sign(std::string_view context, std::span<const std::uint8_t> message) const {
    return sign(context, message, random_scalar());
  }

  // The form without the marker bit, made with the legacy transcript.
  std::array<std::uint8_t, 64> sign_legacy(std::string_view context,
                                           std::span<const std::uint8_t> message) const {
    crypto::Scalar nonce = random_scalar();
    auto r_bytes = crypto::ristretto_compress({crypto::edwards_basepoint_mul(nonce)});
    crypto::Scalar k =
        crypto::sr25519_legacy_challenge(crypto::label_bytes(context), message, public_key, r_bytes);
    // The equation for s is the same as in the standard form; only the challenge and the absent
    // marker differ.
    return assemble(r_bytes, crypto::scalar_add(crypto::scalar_mul(k, secret), nonce), false);
  }

  static std::array<std::uint8_t, 64> assemble(const std::array<std::uint8_t, 32>& r_bytes,
                                               const crypto::Scalar& s, bool marker) {
    std::array<std::uint8_t, 64> out{};
    std::copy(r_bytes.begin(), r_bytes.end(), out.begin());
    auto s_bytes = crypto::scalar_to_bytes(s);
    std::copy(s_bytes.begin(), s_bytes.end(), out.begin() + 32);
    // s is below L, so this bit is still zero and setting it does not disturb the scalar.
    if (marker) out[63] |= 0x80;
    return out;
  }
};

TEST(Sr25519, SignaturesWithTheSigningContextVerify) {
  Sr25519Signer signer(random_scalar());
  auto message = bytes_of("sr25519 message");
  // Each round draws a new nonce, so eight different pairs of R and s are checked for one key and
  // message.
  for (int round = 0; round < 8; ++round) {
    auto signature = signer.sign(kSr25519SigningContext, message);
    EXPECT_TRUE(sr25519_verify_v1(signature, message, signer.public_key));
    EXPECT_TRUE(sr25519_verify_v2(signature, message, signer.public_key));
  }
  // An empty message is a legal input and must sign and verify like any other.
  auto empty = signer.sign(kSr25519SigningContext, {});
  EXPECT_TRUE(sr25519_verify_v2(empty, {}, signer.public_key));
}

TEST(Sr25519, TamperedSignaturesAndOtherContextsFail) {
  Sr25519Signer signer(random_scalar());
  auto message = bytes_of("sr25519 message");
  auto signature = signer.sign(kSr25519SigningContext, message);
  // Bytes 0 and 17 lie in R, and 32 and 62 in s. Byte 63 is left out because its top bit is the
  // marker, which has a test of its own.
  for (std::size_t byte : {0u, 17u, 32u, 62u}) {
    auto tampered = signature;
    tampered[byte] ^= 0x01;
    EXPECT_FALSE(sr25519_verify_v1(tampered, message, signer.public_key)) << byte;
    EXPECT_FALSE(sr25519_verify_v2(tampered, message, signer.public_key)) << byte;
  }
  // The message differs only in its last letter.
  EXPECT_FALSE(sr25519_verify_v2(signature, bytes_of("sr25519 messagf"), signer.public_key));
  Sr25519Signer other(random_scalar());
  EXPECT_FALSE(sr25519_verify_v2(signature, message, other.public_key));
  // The contexts include near misses, one letter short and one trailing space, as well as an empty
  // one. The signatures are well formed for their own context, so only the context bytes in the
  // transcript can make them fail.
  for (std::string_view context : {"substrate", "keelfram", "keelframe ", ""}) {
    auto foreign = signer.sign(context, message);
    EXPECT_FALSE(sr25519_verify_v1(foreign, message, signer.public_key)) << context;
    EXPECT_FALSE(sr25519_verify_v2(foreign, message, signer.public_key)) << context;
  }
}

TEST(Sr25519, MarkerBitRulesOfBothVersions) {
  Sr25519Signer signer(random_scalar());
  auto message = bytes_of("marker");
  // A standard signature with its marker cleared: version 2 refuses it, and
  // version 1 checks it against the legacy transcript, where it fails.
  auto standard = signer.sign(kSr25519SigningContext, message);
  auto unmarked = standard;
  // Clears only the top bit, so R and the value of s are unchanged.
  unmarked[63] &= 0x7f;
  EXPECT_FALSE(sr25519_verify_v2(unmarked, message, signer.public_key));
  EXPECT_FALSE(sr25519_verify_v1(unmarked, message, signer.public_key));
  // A legacy signature: version 1 accepts it, version 2 refuses it, and with
  // the marker set it is checked (and fails) as a standard one.
  auto legacy = signer.sign_legacy(kSr25519SigningContext, message);
  EXPECT_TRUE(sr25519_verify_v1(legacy, message, signer.public_key));
  EXPECT_FALSE(sr25519_verify_v2(legacy, message, signer.public_key));
  auto legacy_marked = legacy;
  legacy_marked[63] |= 0x80;
  EXPECT_FALSE(sr25519_verify_v1(legacy_marked, message, signer.public_key));
  // The legacy transcript covers the context as well, so a legacy signature made under another one
  // fails too.
  EXPECT_FALSE(sr25519_verify_v1(signer.sign_legacy("substrate", message), message, signer.public_key));
}

TEST(Sr25519, ScalarAndKeyEdgeCases) {
  // The identity key (a = 0) is a valid encoding; s = r then, so any s below
  // L can be produced, here one in [2^252, L).
  Sr25519Signer identity(crypto::Scalar{});
  // The identity compresses to 32 zero bytes, which is 64 zero digits in hex.
  ASSERT_EQ(to_hex(identity.public_key), std::string(64, '0'));
  auto message = bytes_of("identity");
  // This is 2^252 in little-endian order, the smallest value that fails the top-nibble test and so
  // needs the full comparison with L.
  auto large_s = from_hex("0000000000000000000000000000000000000000000000000000000000000010");
  std::optional<crypto::Scalar> nonce = crypto::scalar_from_canonical_bytes(fixed<32>(large_s));
  ASSERT_TRUE(nonce.has_value());
  auto signature = identity.sign(kSr25519SigningContext, message, *nonce);
  // The top byte of s is 0x10, and the marker adds 0x80.
  EXPECT_EQ(signature[63], 0x90);
  EXPECT_TRUE(sr25519_verify_v1(signature, message, identity.public_key));
  EXPECT_TRUE(sr25519_verify_v2(signature, message, identity.public_key));

  // s = L (top nibble set, not below L) is rejected although s ≡ 0 would
  // otherwise be checked.
  Sr25519Signer signer(random_scalar());
  auto valid = signer.sign(kSr25519SigningContext, message);
  auto l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  auto s_is_l = valid;
  std::copy(l.begin(), l.end(), s_is_l.begin() + 32);
  // Restores the marker that copying L overwrote. Without it, version 2 would refuse the signature
  // for the missing marker and never reach the scalar.
  s_is_l[63] |= 0x80;
  EXPECT_FALSE(sr25519_verify_v2(s_is_l, message, signer.public_key));
  EXPECT_FALSE(sr25519_verify_v1(s_is_l, message, signer.public_key));

  // A public key that is no Ristretto255 encoding.
  auto bad_key = signer.public_key;
  // Valid encodings are even, so setting the low bit of the first byte always changes this key
  // into an invalid one.
  bad_key[0] |= 1;  // negative field element
  EXPECT_FALSE(sr25519_verify_v1(valid, message, bad_key));
  EXPECT_FALSE(sr25519_verify_v2(valid, message, bad_key));
}

// --- Arbitrary inputs ------------------------------------------------------

// Random bytes in every position: every function returns a verdict (false or
// an error) and nothing aborts, whatever the recovery byte or point encoding.
TEST(Signatures, RandomInputsAreRejectedWithoutFaults) {
  for (int round = 0; round < 300; ++round) {
    std::array<std::uint8_t, 65> signature{};
    std::array<std::uint8_t, 33> key33{};
    std::array<std::uint8_t, 32> key32{};
    std::array<std::uint8_t, 32> hash{};
    randombytes_buf(signature.data(), signature.size());
    randombytes_buf(key33.data(), key33.size());
    randombytes_buf(key32.data(), key32.size());
    randombytes_buf(hash.data(), hash.size());
    // Every eighth round uses the round number itself, truncated to a byte: 0, 8, 16 and so on to
    // 248, then 0 again at round 256. The other rounds use 0 to 3, so most calls get past the
    // recovery id check and reach the curve arithmetic.
    signature[64] = static_cast<std::uint8_t>(round % 8 == 0 ? round : round % 4);
    // The first 64 bytes double as the Ed25519 and sr25519 signature, and the hash serves as their
    // message.
    auto sig64 = std::span<const std::uint8_t, 64>(signature.data(), 64);
    // Random bytes could satisfy one of these checks only with negligible probability, so false
    // can be expected outright.
    EXPECT_FALSE(ed25519_verify(sig64, hash, key32));
    EXPECT_FALSE(sr25519_verify_v1(sig64, hash, key32));
    EXPECT_FALSE(sr25519_verify_v2(sig64, hash, key32));
    EXPECT_FALSE(ecdsa_verify_v1(signature, hash, key33));
    EXPECT_FALSE(ecdsa_verify_v2(signature, hash, key33));
    EXPECT_FALSE(ecdsa_verify_prehashed_v1(signature, hash, key33));
    auto v1 = secp256k1_ecdsa_recover_v1(signature, hash);
    auto v2 = secp256k1_ecdsa_recover_compressed_v2(signature, hash);
    // Where both recover, they agree (version 2 accepts a subset).
    if (v1 && v2) {
      // One result is plain and the other compressed, so the plain key is compressed before the
      // two are compared.
      EXPECT_EQ(compress_hex(to_hex(*v1)), to_hex(*v2));
    }
    if (v2) {
      // When version 2 succeeds, r and s are both below n, so the reduction in version 1 changes
      // nothing and it must succeed as well.
      EXPECT_TRUE(v1.has_value());
    }
  }
}

}  // namespace
}  // namespace kp_hashing
