// The crypto interface through its entries: batches, the key store and the
// encodings of recovery results.
#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium.h>

#include "ambientslot/current_externalities.h"
#include "primitives/crypto/hashing/hashing.h"
#include "primitives/externalities/extensions.h"
#include "primitives/externalities/scratch_externalities.h"
#include "primitives/io/host_functions.h"
#include "primitives/io/testing/host_call.h"
#include "primitives/runtime-interface/testing/fake_host_call_context.h"

namespace kp_io {
namespace {

using kp_runtime_interface::testing::FakeHostCallContext;
using testing::call;
using testing::Outcome;
using Bytes = std::vector<std::uint8_t>;
using Id = HostFunctionId;

// Guest offsets of the arguments, spaced so that they do not overlap: the longest signature takes
// 65 of the 256 bytes before the key, and a message may take up to 512 bytes before it reaches the
// seed.
constexpr std::uint32_t kSig = 0, kKey = 256, kMsg = 512, kSeed = 1024, kHash = 1536;

// Guest memory holding one signature, key and message, and the externalities
// the batch functions run on.
class CryptoCall : public ::testing::Test {
 protected:
  // libsodium must be initialised before use. It returns 1 if that has already happened, so only a
  // negative value is a failure.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // Makes the fixture's externalities current for a single call. The extensions live in
  // externalities_, so a batch opened by one call is still open in the next.
  Outcome in_ext(Id id, std::vector<std::uint64_t> args) {
    return ambientslot::run_with_externalities(externalities_,
                                               [&] { return call(ctx_, id, std::move(args)); });
  }

  // A valid Ed25519 signature of `message` (placed in guest memory), or a
  // spoiled one.
  std::vector<std::uint64_t> ed25519_args(std::string_view message, bool valid) {
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};
    std::array<std::uint8_t, 32> seed{};
    // A fixed seed gives the same key pair, and so the same signature for a message, on each run.
    seed.fill(7);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key.data());
    // Flipping one bit keeps the length right, so the call still returns and the verification
    // itself gives 0.
    if (!valid) signature[0] ^= 1;
    ctx_.put(kSig, signature);
    ctx_.put(kKey, public_key);
    // The signature and key go in as bare offsets because their sizes are fixed. The message goes
    // in as the packed value that put returns after writing it.
    return {kSig, ctx_.put(kMsg, Bytes(message.begin(), message.end())), kKey};
  }

  // A valid ECDSA signature over blake2_256(message), r ‖ s ‖ v.
  std::vector<std::uint64_t> ecdsa_args(std::string_view message) {
    secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::array<std::uint8_t, 32> secret{};
    secret.fill(3);
    const Bytes bytes(message.begin(), message.end());
    const auto hash = kp_hashing::blake2_256(bytes);
    secp256k1_ecdsa_recoverable_signature sig;
    // The null nonce function selects the library's default, which is deterministic, so the
    // signature is the same on each run.
    EXPECT_EQ(secp256k1_ecdsa_sign_recoverable(context, &sig, hash.data(), secret.data(), nullptr, nullptr),
              1);
    std::array<std::uint8_t, 65> rsv{};
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(context, rsv.data(), &recid, &sig);
    // The compact form fills only bytes 0 to 63. The recovery id, 0 to 3, is returned separately
    // and becomes byte 64.
    rsv[64] = static_cast<std::uint8_t>(recid);
    secp256k1_pubkey pubkey;
    EXPECT_EQ(secp256k1_ec_pubkey_create(context, &pubkey, secret.data()), 1);
    std::array<std::uint8_t, 33> compressed{};
    std::size_t length = compressed.size();
    secp256k1_ec_pubkey_serialize(context, compressed.data(), &length, &pubkey, SECP256K1_EC_COMPRESSED);
    std::array<std::uint8_t, 65> uncompressed{};
    // The length is read as the buffer size and overwritten with the bytes written. It holds 33
    // after the compressed form, too little for the 65 bytes that follow.
    length = uncompressed.size();
    secp256k1_ec_pubkey_serialize(context, uncompressed.data(), &length, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    // Drops the leading tag byte, leaving the 64 bytes that the uncompressed recovery functions
    // return.
    uncompressed_key_ = Bytes(uncompressed.begin() + 1, uncompressed.end());
    compressed_key_ = Bytes(compressed.begin(), compressed.end());
    secp256k1_context_destroy(context);
    ctx_.put(kSig, rsv);
    ctx_.put(kKey, compressed);
    // Not among the arguments returned below; the recovery and prehashed calls read it at its
    // fixed offset.
    ctx_.put(kHash, hash);
    return {kSig, ctx_.put(kMsg, bytes), kKey};
  }

  FakeHostCallContext ctx_{2};
  kp_externalities::ScratchExternalities externalities_;
  // The two forms of the signing key, empty until ecdsa_args has run.
  Bytes uncompressed_key_, compressed_key_;
};

TEST_F(CryptoCall, AnEmptyBatchPasses) {
  ASSERT_TRUE(in_ext(Id::crypto_start_batch_verify_version_1, {}).returned());
  // Nothing has lowered the flag since the start, so the answer is 1.
  EXPECT_EQ(in_ext(Id::crypto_finish_batch_verify_version_1, {}).value(), 1u);
}

TEST_F(CryptoCall, OneFailedCheckFailsTheBatch) {
  ASSERT_TRUE(in_ext(Id::crypto_start_batch_verify_version_1, {}).returned());
  // The bad signature goes first, so the good ones after it show that a later success cannot raise
  // the flag: 0, 1 and 1 combine to 0. The helpers reuse the same guest offsets, so each set of
  // arguments is used before the next is made.
  EXPECT_EQ(in_ext(Id::crypto_ed25519_batch_verify_version_1, ed25519_args("m", false)).value(), 0u);
  EXPECT_EQ(in_ext(Id::crypto_ed25519_batch_verify_version_1, ed25519_args("m", true)).value(), 1u);
  EXPECT_EQ(in_ext(Id::crypto_ecdsa_batch_verify_version_1, ecdsa_args("e")).value(), 1u);
  EXPECT_EQ(in_ext(Id::crypto_finish_batch_verify_version_1, {}).value(), 0u);

  // The batch is over: a second finish fails, and a new batch starts from true.
  EXPECT_EQ(in_ext(Id::crypto_finish_batch_verify_version_1, {}).panic(),
            "`finish_batch_verify` should only be called after `start_batch_verify`");
  // This start would panic if the finish above had left its extension registered.
  ASSERT_TRUE(in_ext(Id::crypto_start_batch_verify_version_1, {}).returned());
  EXPECT_EQ(in_ext(Id::crypto_ecdsa_batch_verify_version_1, ecdsa_args("e")).value(), 1u);
  EXPECT_EQ(in_ext(Id::crypto_finish_batch_verify_version_1, {}).value(), 1u);
}

TEST_F(CryptoCall, BatchFunctionsAgreeWithTheirVerifyFunctions) {
  for (bool valid : {true, false}) {
    const auto args = ed25519_args("same message", valid);
    // Made without current externalities, so it takes the fallback path of the verify function.
    // The in_ext call at the end of the loop takes the other path, and both must agree.
    const std::uint64_t plain = call(ctx_, Id::crypto_ed25519_verify_version_1, args).value();
    EXPECT_EQ(plain, valid ? 1u : 0u);
    // Without an open batch the result is all there is: nothing is recorded.
    EXPECT_EQ(in_ext(Id::crypto_ed25519_batch_verify_version_1, args).value(), plain);
    EXPECT_EQ(in_ext(Id::crypto_ed25519_verify_version_1, args).value(), plain);
  }
  // A batch function called outside a batch must not open one.
  EXPECT_EQ(kp_externalities::extension_of<kp_externalities::VerificationExt>(externalities_), nullptr);

  // These bytes serve twice: as ECDSA arguments, and for sr25519, which reads 64 and 32 bytes at
  // the same offsets.
  const auto ecdsa = ecdsa_args("x");
  EXPECT_EQ(in_ext(Id::crypto_ecdsa_batch_verify_version_1, ecdsa).value(),
            call(ctx_, Id::crypto_ecdsa_verify_version_2, ecdsa).value());
  // Random bytes are no sr25519 signature.
  EXPECT_EQ(in_ext(Id::crypto_sr25519_batch_verify_version_1, ecdsa).value(), 0u);
}

TEST_F(CryptoCall, AStartInsideABatchPanics) {
  ASSERT_TRUE(in_ext(Id::crypto_start_batch_verify_version_1, {}).returned());
  // The end of the text is the debug form of the extension set's error, appended by the start
  // function.
  EXPECT_EQ(in_ext(Id::crypto_start_batch_verify_version_1, {}).panic(),
            "Failed to register required extension: `VerificationExt`: ExtensionAlreadyRegistered");
}

TEST_F(CryptoCall, KeyStoreFunctionsAlwaysPanic) {
  const std::string no_keystore = "No `keystore` associated for the current context!";
  // An encoded option: 0x00 is none, and 0x01 comes before a value. The next byte is the length
  // times four, so 0x08 announces the two bytes of "ok" and 0x04 the single 0xFF. The three seeds
  // lie 16 bytes apart so that they can exist side by side.
  const std::uint64_t none = ctx_.put(kSeed, Bytes{0x00});
  const std::uint64_t valid_seed = ctx_.put(kSeed + 16, Bytes{0x01, 0x08, 'o', 'k'});
  const std::uint64_t bad_seed = ctx_.put(kSeed + 32, Bytes{0x01, 0x04, 0xFF});
  const std::uint64_t msg = ctx_.put(kMsg, Bytes{'m'});
  for (Id generate : {Id::crypto_sr25519_generate_version_1, Id::crypto_ed25519_generate_version_1,
                      Id::crypto_ecdsa_generate_version_1}) {
    EXPECT_EQ(in_ext(generate, {0, none}).panic(), no_keystore);
    EXPECT_EQ(in_ext(generate, {0, valid_seed}).panic(), no_keystore);
    // 0xFF cannot begin a UTF-8 sequence, hence no valid bytes before it and an error one byte
    // long.
    EXPECT_EQ(in_ext(generate, {0, bad_seed}).panic(),
              "Seed is valid utf8!: Utf8Error { valid_up_to: 0, error_len: Some(1) }");
  }
  for (Id keys : {Id::crypto_sr25519_public_keys_version_1, Id::crypto_ed25519_public_keys_version_1,
                  Id::crypto_ecdsa_public_keys_version_1}) {
    EXPECT_EQ(in_ext(keys, {0}).panic(), no_keystore);
  }
  for (Id sign : {Id::crypto_sr25519_sign_version_1, Id::crypto_ed25519_sign_version_1,
                  Id::crypto_ecdsa_sign_version_1}) {
    EXPECT_EQ(in_ext(sign, {0, kKey, msg}).panic(), no_keystore);
  }
  // The digest has a fixed size, so it is passed as a bare offset where the other sign functions
  // take a packed message.
  EXPECT_EQ(in_ext(Id::crypto_ecdsa_sign_prehashed_version_1, {0, kKey, kHash}).panic(), no_keystore);
  // The panic comes before a result is encoded, so no guest block has been allocated for one.
  EXPECT_EQ(ctx_.allocations(), 0u);
}

TEST_F(CryptoCall, RecoveryResultsInBlocksOfTheirExactSize) {
  // Called for its side effects: it places the signature and hash and stores both forms of the
  // expected key.
  ecdsa_args("recover me");
  struct Case {
    Id id;
    // 64 for the uncompressed form and 33 for the compressed one; it also selects the key to
    // compare with.
    std::size_t key_length;
  };
  const Case cases[] = {{Id::crypto_secp256k1_ecdsa_recover_version_1, 64},
                        {Id::crypto_secp256k1_ecdsa_recover_version_2, 64},
                        {Id::crypto_secp256k1_ecdsa_recover_compressed_version_1, 33},
                        {Id::crypto_secp256k1_ecdsa_recover_compressed_version_2, 33}};
  for (const Case& c : cases) {
    const std::uint64_t result = call(ctx_, c.id, {kSig, kHash}).value();
    // The upper 32 bits hold the length of the result: one tag byte and the key, so 65 or 34.
    EXPECT_EQ(result >> 32, 1 + c.key_length);
    // The 0x00 tag marks success, and the key follows it directly.
    Bytes expected{0x00};
    const Bytes& key = c.key_length == 64 ? uncompressed_key_ : compressed_key_;
    expected.insert(expected.end(), key.begin(), key.end());
    EXPECT_EQ(ctx_.peek_slice(result), expected);
  }
  // v = 5 is InvalidV (1).
  ctx_.put(kSig + 64, Bytes{5});
  // Only byte 64 has changed, so r and s are still good and v alone causes the error. The result
  // is the failure tag 0x01 and then the error's number.
  for (const Case& c : cases)
    EXPECT_EQ(ctx_.peek_slice(call(ctx_, c.id, {kSig, kHash}).value()), (Bytes{0x01, 0x01}));
}

}  // namespace
}  // namespace kp_io
