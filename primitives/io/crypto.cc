// The crypto interface: signature verification and recovery, batch
// verification on the current externalities, and the key-store functions,
// which always fail because this system registers no key store.
#include <memory>
#include <string>

#include "primitives/crypto/hashing/signatures.h"
#include "primitives/externalities/extensions.h"
#include "primitives/io/internal/bodies.h"
#include "primitives/io/internal/entry.h"
#include "primitives/runtime-interface/marshal.h"
#include "support/panic.h"

namespace kp_io::crypto {
namespace {

using kp_externalities::extension_of;
using kp_externalities::Externalities;
using kp_externalities::VerificationExt;
// The length is part of the type, so a 64-byte signature cannot be passed where a 65-byte one is
// expected.
template <std::size_t N>
using Array = std::array<std::uint8_t, N>;

// A registered verifier switch would select another Ed25519 verifier; this
// system has only the one, so the lookup cannot change the rules applied.
bool ed25519_verify_on(Externalities* externalities, const Array<64>& sig, std::span<const std::uint8_t> msg,
                       const Array<32>& pub_key) {
  // Null means the thread has no current externalities. The signature check below runs the same
  // way in both cases.
  if (externalities != nullptr) {
    [[maybe_unused]] auto* verifier_switch =
        extension_of<kp_externalities::Ed25519VerifierSwitchExt>(*externalities);
  }
  return kp_hashing::ed25519_verify(sig, msg, pub_key);
}

// ANDs `valid` into the open batch, if one is open.
bool record_in_batch(Externalities& externalities, bool valid) {
  // The flag can go from true to false but not back, so results of false, true, true leave the
  // batch at false. Without an open batch nothing is stored. The caller gets the result of its own
  // check, whatever the batch already holds.
  if (auto* batch = extension_of<VerificationExt>(externalities))
    batch->all_valid = batch->all_valid && valid;
  return valid;
}

// The key-store functions need a key store, which no component registers.
[[noreturn]] void panic_without_keystore(Externalities& externalities) {
  [[maybe_unused]] auto* keystore = extension_of<kp_externalities::SigningKeyStoreExt>(externalities);
  kex::panic("No `keystore` associated for the current context!");
}

// An absent seed passes. A present one must be UTF-8, and the panic text says where decoding
// stopped: a lone 0xFF byte gives valid_up_to: 0.
void check_seed(const std::optional<Bytes>& seed) {
  if (!seed) return;
  if (auto error = kp_runtime_interface::check_utf8(*seed))
    kex::panic("Seed is valid utf8!: " + error->debug());
}

// The span lasts as long as the returned object, so callers keep it in a named local inside a
// block; an unnamed temporary would end before the verification starts.
kex::log::Span verify_span(HostFunctionId id) { return internal::host_function_span(host_function(id)); }

}  // namespace

// ---- verification and recovery ----

bool ecdsa_verify_version_1(const Array<65>& sig, std::span<const std::uint8_t> msg,
                            const Array<33>& pub_key) {
  return kp_hashing::ecdsa_verify_v1(sig, msg, pub_key);
}
bool ecdsa_verify_version_2(const Array<65>& sig, std::span<const std::uint8_t> msg,
                            const Array<33>& pub_key) {
  // The ECDSA batch function calls this same function, so single and batch results agree as long
  // as both stay on version 2.
  return kp_hashing::ecdsa_verify_v2(sig, msg, pub_key);
}
// Here msg is already a 32-byte digest, while the two functions above take a message of any
// length.
bool ecdsa_verify_prehashed_version_1(const Array<65>& sig, const Array<32>& msg, const Array<33>& pub_key) {
  return kp_hashing::ecdsa_verify_prehashed_v1(sig, msg, pub_key);
}
bool ed25519_verify_version_1(const Array<64>& sig, std::span<const std::uint8_t> msg,
                              const Array<32>& pub_key) {
  bool valid = false;
  // The callback runs only if the thread has current externalities. The returned optional reports
  // whether it ran, which `valid` cannot do, since false is also a genuine answer.
  const bool had_externalities = ambientslot::with_current_externalities([&](Externalities& externalities) {
                                   valid = ed25519_verify_on(&externalities, sig, msg, pub_key);
                                 }).has_value();
  // Verification must also work outside externalities. Without this second path, a good signature
  // checked there would be reported as invalid.
  if (!had_externalities) valid = ed25519_verify_on(nullptr, sig, msg, pub_key);
  return valid;
}
bool sr25519_verify_version_1(const Array<64>& sig, std::span<const std::uint8_t> msg,
                              const Array<32>& pubkey) {
  return kp_hashing::sr25519_verify_v1(sig, msg, pubkey);
}
bool sr25519_verify_version_2(const Array<64>& sig, std::span<const std::uint8_t> msg,
                              const Array<32>& pub_key) {
  // Also used by the sr25519 batch function, so a change here changes what batches record.
  return kp_hashing::sr25519_verify_v2(sig, msg, pub_key);
}

// On success the result is the 64-byte public key without the tag byte of the uncompressed form. A
// signature that cannot be recovered gives an error value for the guest, not a panic.
kex::Result<Array<64>, kp_hashing::RecoverError> secp256k1_ecdsa_recover_version_1(const Array<65>& sig,
                                                                                   const Array<32>& msg) {
  return kp_hashing::secp256k1_ecdsa_recover_v1(sig, msg);
}
kex::Result<Array<64>, kp_hashing::RecoverError> secp256k1_ecdsa_recover_version_2(const Array<65>& sig,
                                                                                   const Array<32>& msg) {
  return kp_hashing::secp256k1_ecdsa_recover_v2(sig, msg);
}
// Recovers the key in its 33-byte compressed form, with failures reported in the same way as
// above.
kex::Result<Array<33>, kp_hashing::RecoverError> secp256k1_ecdsa_recover_compressed_version_1(
    const Array<65>& sig, const Array<32>& msg) {
  return kp_hashing::secp256k1_ecdsa_recover_compressed_v1(sig, msg);
}
kex::Result<Array<33>, kp_hashing::RecoverError> secp256k1_ecdsa_recover_compressed_version_2(
    const Array<65>& sig, const Array<32>& msg) {
  return kp_hashing::secp256k1_ecdsa_recover_compressed_v2(sig, msg);
}

// ---- batch verification ----

void start_batch_verify_version_1(Externalities& externalities) {
  // The new extension starts with all_valid true, so a batch without checks passes. Batches do not
  // nest: a start inside an open batch is refused by add_extension and panics, and the open batch
  // keeps what it has recorded.
  auto added = externalities.add_extension(VerificationExt::kTypeId, std::make_unique<VerificationExt>());
  if (!added)
    kex::panic("Failed to register required extension: `VerificationExt`: " + added.error().debug());
}

// Each batch function verifies at once, inside the span of the verify
// function it stands for.
bool ecdsa_batch_verify_version_1(Externalities& externalities, const Array<65>& sig,
                                  std::span<const std::uint8_t> msg, const Array<33>& pub_key) {
  // Declared outside the block so that it outlives the span. The span closes before the result is
  // recorded and so covers the verification alone.
  bool valid;
  {
    const auto span = verify_span(HostFunctionId::crypto_ecdsa_verify_version_2);
    valid = ecdsa_verify_version_2(sig, msg, pub_key);
  }
  return record_in_batch(externalities, valid);
}
bool ed25519_batch_verify_version_1(Externalities& externalities, const Array<64>& sig,
                                    std::span<const std::uint8_t> msg, const Array<32>& pub_key) {
  bool valid;
  {
    const auto span = verify_span(HostFunctionId::crypto_ed25519_verify_version_1);
    // The externalities this call already holds: asking the thread again
    // would borrow them twice.
    valid = ed25519_verify_on(&externalities, sig, msg, pub_key);
  }
  return record_in_batch(externalities, valid);
}
bool sr25519_batch_verify_version_1(Externalities& externalities, const Array<64>& sig,
                                    std::span<const std::uint8_t> msg, const Array<32>& pub_key) {
  bool valid;
  {
    // The span's id and the function called on the next line must name the same version, or the
    // trace would show a check that did not run.
    const auto span = verify_span(HostFunctionId::crypto_sr25519_verify_version_2);
    valid = sr25519_verify_version_2(sig, msg, pub_key);
  }
  return record_in_batch(externalities, valid);
}

bool finish_batch_verify_version_1(Externalities& externalities) {
  // Null here means that no batch was started or that the last one has already been finished.
  auto* batch = extension_of<VerificationExt>(externalities);
  if (batch == nullptr) kex::panic("`finish_batch_verify` should only be called after `start_batch_verify`");
  // Copied before the removal, because removing the extension destroys it and leaves `batch`
  // dangling.
  const bool all_valid = batch->all_valid;
  // The removal is what closes the batch. If the extension stayed, the next start would be refused
  // as already registered.
  auto removed = externalities.remove_extension(VerificationExt::kTypeId);
  if (!removed) kex::panic("No verification extension in current context!: " + removed.error().debug());
  return all_valid;
}

// ---- key store ----

Array<33> ecdsa_generate_version_1(Externalities& externalities, const Array<4>&,
                                   const std::optional<Bytes>& seed) {
  // The seed comes first, so a malformed one is reported as such and not hidden by the key-store
  // panic. With no seed or a valid one, the key-store panic follows.
  check_seed(seed);
  panic_without_keystore(externalities);
}
// No return statement is needed, because the helper is [[noreturn]]. The same holds for the other
// functions in this section.
std::vector<Array<33>> ecdsa_public_keys_version_1(Externalities& externalities, const Array<4>&) {
  panic_without_keystore(externalities);
}
// The missing key store is a panic, not an empty optional, so a guest cannot take it for a key
// that was not found.
std::optional<Array<65>> ecdsa_sign_version_1(Externalities& externalities, const Array<4>&, const Array<33>&,
                                              std::span<const std::uint8_t>) {
  panic_without_keystore(externalities);
}
std::optional<Array<65>> ecdsa_sign_prehashed_version_1(Externalities& externalities, const Array<4>&,
                                                        const Array<33>&, const Array<32>&) {
  panic_without_keystore(externalities);
}
Array<32> ed25519_generate_version_1(Externalities& externalities, const Array<4>&,
                                     const std::optional<Bytes>& seed) {
  // Keeps the order of ecdsa_generate_version_1: seed error before key-store error.
  check_seed(seed);
  panic_without_keystore(externalities);
}
std::vector<Array<32>> ed25519_public_keys_version_1(Externalities& externalities, const Array<4>&) {
  panic_without_keystore(externalities);
}
std::optional<Array<64>> ed25519_sign_version_1(Externalities& externalities, const Array<4>&,
                                                const Array<32>&, std::span<const std::uint8_t>) {
  panic_without_keystore(externalities);
}
Array<32> sr25519_generate_version_1(Externalities& externalities, const Array<4>&,
                                     const std::optional<Bytes>& seed) {
  // As in the other two generate functions, a bad seed must win over the missing key store; the
  // tests compare the exact text for all three.
  check_seed(seed);
  panic_without_keystore(externalities);
}
std::vector<Array<32>> sr25519_public_keys_version_1(Externalities& externalities, const Array<4>&) {
  panic_without_keystore(externalities);
}
std::optional<Array<64>> sr25519_sign_version_1(Externalities& externalities, const Array<4>&,
                                                const Array<32>&, std::span<const std::uint8_t>) {
  panic_without_keystore(externalities);
}

}  // namespace kp_io::crypto
