// Signature verification and hashing as validation code calls them, with
// libsodium's Ed25519 verification and BLAKE2b as references measured in the
// same run. The Ed25519 goal: our ZIP 215 verification within 1.5x of
// libsodium's time on the same valid signatures.
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/crypto/edwards25519.h"
#include "platform/crypto/ristretto255.h"
#include "platform/crypto/scalar25519.h"
#include "platform/crypto/sr25519.h"
#include "primitives/crypto/hashing/hashing.h"
#include "primitives/crypto/hashing/signatures.h"

namespace {

// Each benchmark cycles through this many different keys and signatures, so that it does not time
// a single input over and over.
constexpr std::size_t kSignatures = 64;

std::vector<std::uint8_t> message_bytes(std::size_t size) {
  std::vector<std::uint8_t> m(size);
  // Fixed contents, so every run uses the same message: the bytes start 7, 138, 13 and repeat
  // after 256.
  for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return m;
}

struct Ed25519Set {
  std::vector<std::array<std::uint8_t, 64>> signatures;
  std::vector<std::array<std::uint8_t, 32>> keys;
  std::vector<std::uint8_t> message = message_bytes(32);

  Ed25519Set() {
    // A negative result means failure; a repeated call returns 1, which is fine because each
    // benchmark builds its own set.
    if (sodium_init() < 0) std::abort();
    for (std::size_t i = 0; i < kSignatures; ++i) {
      std::array<std::uint8_t, 32> pk{};
      std::array<std::uint8_t, 64> sk{};
      crypto_sign_keypair(pk.data(), sk.data());
      std::array<std::uint8_t, 64> sig{};
      // The detached form writes just the 64 signature bytes, without a copy of the message. The
      // length output is optional, hence the nullptr.
      crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
      signatures.push_back(sig);
      keys.push_back(pk);
    }
  }
};

void BM_Ed25519Verify(benchmark::State& state) {
  Ed25519Set set;
  std::size_t i = 0;
  for (auto _ : state) {
    bool ok = kp_hashing::ed25519_verify(set.signatures[i], set.message, set.keys[i]);
    // A rejected signature could return early and look fast, so it is reported as an error instead
    // of being timed as a success.
    if (!ok) state.SkipWithError("valid signature rejected");
    benchmark::DoNotOptimize(ok);
    // Wraps from 63 back to 0, keeping signature and key at the same index.
    i = (i + 1) % kSignatures;
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_Ed25519VerifyLibsodiumReference(benchmark::State& state) {
  Ed25519Set set;
  std::size_t i = 0;
  for (auto _ : state) {
    // Same kind of set and same loop as the benchmark above, so the two times can be compared
    // directly. Zero means the signature is valid.
    int rc = crypto_sign_verify_detached(set.signatures[i].data(), set.message.data(), set.message.size(),
                                         set.keys[i].data());
    benchmark::DoNotOptimize(rc);
    i = (i + 1) % kSignatures;
  }
}
BENCHMARK(BM_Ed25519VerifyLibsodiumReference);

// Signs with the library's own group and scalar operations before the loop, so only verification
// is timed. Each signature is a Schnorr pair: the compressed point R = nonce * B, then s = k *
// secret + nonce, where B is the base point.
void BM_Sr25519VerifyV2(benchmark::State& state) {
  namespace crypto = kex::crypto;
  std::vector<std::uint8_t> message = message_bytes(32);
  std::vector<std::array<std::uint8_t, 64>> signatures;
  std::vector<std::array<std::uint8_t, 32>> keys;
  auto random_scalar = [] {
    std::array<std::uint8_t, 64> wide{};
    randombytes_buf(wide.data(), wide.size());
    // Reducing 64 random bytes rather than 32 leaves a negligible bias in the scalar.
    return crypto::scalar_from_bytes_mod_order_wide(wide);
  };
  auto context = crypto::label_bytes(kp_hashing::kSr25519SigningContext);
  for (std::size_t i = 0; i < kSignatures; ++i) {
    crypto::Scalar secret = random_scalar();
    auto public_key = crypto::ristretto_compress({crypto::edwards_basepoint_mul(secret)});
    crypto::Scalar nonce = random_scalar();
    auto r_bytes = crypto::ristretto_compress({crypto::edwards_basepoint_mul(nonce)});
    // The challenge depends on the context, the message, the public key and R, so R has to be
    // computed first. The verifier derives the same k from the same inputs.
    crypto::Scalar k =
        crypto::sr25519_challenge(crypto::sr25519_signing_transcript(context, message), public_key, r_bytes);
    // This makes s * B equal k * public key + R, the relation a verifier checks.
    auto s_bytes = crypto::scalar_to_bytes(crypto::scalar_add(crypto::scalar_mul(k, secret), nonce));
    std::array<std::uint8_t, 64> signature{};
    std::copy(r_bytes.begin(), r_bytes.end(), signature.begin());
    std::copy(s_bytes.begin(), s_bytes.end(), signature.begin() + 32);
    // Sets the marker bit of the schnorrkel signature format. A reduced scalar is below 2^253, so
    // the bit is free: a last byte of 0x0a becomes 0x8a.
    signature[63] |= 0x80;
    signatures.push_back(signature);
    keys.push_back(public_key);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    bool ok = kp_hashing::sr25519_verify_v2(signatures[i], message, keys[i]);
    if (!ok) state.SkipWithError("valid signature rejected");
    benchmark::DoNotOptimize(ok);
    i = (i + 1) % kSignatures;
  }
}
BENCHMARK(BM_Sr25519VerifyV2);

struct EcdsaSet {
  std::vector<std::array<std::uint8_t, 65>> signatures;
  std::vector<std::array<std::uint8_t, 33>> keys;
  std::vector<std::uint8_t> message = message_bytes(32);
  // Must stay declared after message, because members are initialized in declaration order and
  // this one reads it.
  std::array<std::uint8_t, 32> hash = kp_hashing::blake2_256(message);

  EcdsaSet() {
    secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    for (std::size_t i = 0; i < kSignatures; ++i) {
      std::array<std::uint8_t, 32> secret{};
      // A secret key must be nonzero and below the group order, so random bytes are drawn again
      // until they qualify. A retry is extremely rare.
      do randombytes_buf(secret.data(), secret.size());
      while (secp256k1_ec_seckey_verify(context, secret.data()) != 1);
      secp256k1_pubkey key;
      if (secp256k1_ec_pubkey_create(context, &key, secret.data()) != 1) std::abort();
      std::array<std::uint8_t, 33> compressed{};
      // In and out: the call reads the buffer's capacity here and stores the length written, 33
      // for a compressed key.
      std::size_t length = compressed.size();
      secp256k1_ec_pubkey_serialize(context, compressed.data(), &length, &key, SECP256K1_EC_COMPRESSED);
      secp256k1_ecdsa_recoverable_signature sig;
      // Signs the digest, not the message. The two null pointers select the library's default
      // deterministic nonce function with no extra data.
      if (secp256k1_ecdsa_sign_recoverable(context, &sig, hash.data(), secret.data(), nullptr, nullptr) != 1)
        std::abort();
      std::array<std::uint8_t, 65> signature{};
      int recid = 0;
      secp256k1_ecdsa_recoverable_signature_serialize_compact(context, signature.data(), &recid, &sig);
      // The compact form fills bytes 0 to 63 with r and s; the recovery id, 0 to 3, goes into the
      // last byte.
      signature[64] = static_cast<std::uint8_t>(recid);
      signatures.push_back(signature);
      keys.push_back(compressed);
    }
    secp256k1_context_destroy(context);
  }
};

// The verifier is a template argument, so both versions run through exactly the same loop with no
// function pointer to load at run time.
template <bool (*Verify)(std::span<const std::uint8_t, 65>, std::span<const std::uint8_t>,
                         std::span<const std::uint8_t, 33>)>
void BM_EcdsaVerify(benchmark::State& state) {
  EcdsaSet set;
  std::size_t i = 0;
  for (auto _ : state) {
    bool ok = Verify(set.signatures[i], set.message, set.keys[i]);
    if (!ok) state.SkipWithError("valid signature rejected");
    benchmark::DoNotOptimize(ok);
    i = (i + 1) % kSignatures;
  }
}
BENCHMARK(BM_EcdsaVerify<kp_hashing::ecdsa_verify_v1>)->Name("BM_EcdsaVerifyV1");
BENCHMARK(BM_EcdsaVerify<kp_hashing::ecdsa_verify_v2>)->Name("BM_EcdsaVerifyV2");

void BM_Secp256k1RecoverV2(benchmark::State& state) {
  EcdsaSet set;
  std::size_t i = 0;
  for (auto _ : state) {
    // Takes the digest computed in the set, so unlike the verify benchmarks this one is not handed
    // the message.
    auto key = kp_hashing::secp256k1_ecdsa_recover_v2(set.signatures[i], set.hash);
    benchmark::DoNotOptimize(key);
    i = (i + 1) % kSignatures;
  }
}
BENCHMARK(BM_Secp256k1RecoverV2);

// An auto parameter accepts hash functions whose digest types differ in size.
template <auto Hash>
void BM_Hash(benchmark::State& state) {
  std::vector<std::uint8_t> data = message_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto digest = Hash(data);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Blake2b256LibsodiumReference(benchmark::State& state) {
  std::vector<std::uint8_t> data = message_bytes(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 32> digest{};
  for (auto _ : state) {
    // A null key of length 0 selects unkeyed hashing, and the digest size of 32 bytes gives
    // BLAKE2b-256.
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The function name is both the template argument and, as a string, the end of the benchmark's
// name. Sizes are 32 bytes, 1 KiB and 1 MiB.
#define KEX_HASH_BENCH(fn) \
  BENCHMARK(BM_Hash<kp_hashing::fn>)->Name("BM_" #fn)->Arg(32)->Arg(1024)->Arg(1 << 20)
KEX_HASH_BENCH(blake2_256);
KEX_HASH_BENCH(blake2_128);
KEX_HASH_BENCH(keccak_256);
KEX_HASH_BENCH(keccak_512);
KEX_HASH_BENCH(sha2_256);
KEX_HASH_BENCH(twox_64);
KEX_HASH_BENCH(twox_128);
KEX_HASH_BENCH(twox_256);
#undef KEX_HASH_BENCH
BENCHMARK(BM_Blake2b256LibsodiumReference)->Arg(32)->Arg(1024)->Arg(1 << 20);

}  // namespace
