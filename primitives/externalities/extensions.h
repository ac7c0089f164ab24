// The extension types of this system.
//
//   VerificationExt          registered by start_batch_verify, removed by finish_batch_verify
//   ReadRuntimeVersionExt    registered by the execution worker before each call
//   SigningKeyStoreExt       registered by nothing: the key-store functions always fail
//   Ed25519VerifierSwitchExt registered by nothing: only its presence would matter
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "primitives/externalities/extension.h"
#include "support/result.h"

namespace kp_externalities {

class Externalities;

// The running result of a batch of signature checks: the AND of every result
// submitted since the batch began.
class VerificationExt final : public TypedExtension<VerificationExt> {
 public:
  static constexpr ExtensionTypeId kTypeId = ExtensionTypeId::named("VerificationExt");
  bool all_valid = true;
};

// Reads the version record embedded in a runtime's code without running it.
class RuntimeVersionReader {
 public:
  virtual ~RuntimeVersionReader() = default;
  // The encoded version record, or an error text. `scratch` is an
  // externalities object of the caller's for the reader's own use.
  virtual kex::Result<std::vector<std::uint8_t>, std::string> read_version(std::span<const std::uint8_t> code,
                                                                           Externalities& scratch) = 0;
};

class ReadRuntimeVersionExt final : public TypedExtension<ReadRuntimeVersionExt> {
 public:
  static constexpr ExtensionTypeId kTypeId = ExtensionTypeId::named("ReadRuntimeVersionExt");
  explicit ReadRuntimeVersionExt(std::unique_ptr<RuntimeVersionReader> reader) : reader_(std::move(reader)) {}
  RuntimeVersionReader& reader() { return *reader_; }

 private:
  std::unique_ptr<RuntimeVersionReader> reader_;
};

// A key store; this system has none.
class KeyStore;

class SigningKeyStoreExt final : public TypedExtension<SigningKeyStoreExt> {
 public:
  static constexpr ExtensionTypeId kTypeId = ExtensionTypeId::named("SigningKeyStoreExt");
  explicit SigningKeyStoreExt(std::shared_ptr<KeyStore> keystore) : keystore_(std::move(keystore)) {}

 private:
  std::shared_ptr<KeyStore> keystore_;
};

class Ed25519VerifierSwitchExt final : public TypedExtension<Ed25519VerifierSwitchExt> {
 public:
  static constexpr ExtensionTypeId kTypeId = ExtensionTypeId::named("Ed25519VerifierSwitchExt");
};

static_assert(VerificationExt::kTypeId != ReadRuntimeVersionExt::kTypeId &&
              VerificationExt::kTypeId != SigningKeyStoreExt::kTypeId &&
              VerificationExt::kTypeId != Ed25519VerifierSwitchExt::kTypeId &&
              ReadRuntimeVersionExt::kTypeId != SigningKeyStoreExt::kTypeId &&
              ReadRuntimeVersionExt::kTypeId != Ed25519VerifierSwitchExt::kTypeId &&
              SigningKeyStoreExt::kTypeId != Ed25519VerifierSwitchExt::kTypeId);

}  // namespace kp_externalities
