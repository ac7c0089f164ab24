// STROBE-128 (STROBE v1.0.2 with a 128-bit security level) on the Keccak-f[1600]
// permutation: the duplex construction under the Merlin transcripts. The
// operations of the protocol framework other than the keytree (K) ones are
// offered, each working in place on a byte buffer; an operation continued
// with `more` must repeat the flags of the one it continues (a mismatch, or
// the K flag, is a panic).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/keccak/keccak.h"

namespace kex::crypto {

class Strobe128 {
 public:
  // Operation flags of the framework.
  static constexpr std::uint8_t kFlagI = 1;   // inbound
  static constexpr std::uint8_t kFlagA = 2;   // application
  static constexpr std::uint8_t kFlagC = 4;   // cipher
  static constexpr std::uint8_t kFlagT = 8;   // transport
  static constexpr std::uint8_t kFlagM = 16;  // meta
  static constexpr std::uint8_t kFlagK = 32;  // keytree

  // The sponge initialised for STROBE-128 and the protocol label absorbed as
  // meta-AD.
  explicit Strobe128(std::span<const std::uint8_t> protocol_label);

  // Runs one operation (a combination of the flags above) over `data` in
  // place: inputs are absorbed, outputs (PRF, ENC, MAC) are written back. For
  // operations that take no input the buffer's length is what counts. A
  // received MAC leaves the buffer all zero exactly when it matched.
  void operate(std::uint8_t flags, std::span<std::uint8_t> data, bool more);

  // The common operations as the framework names them.
  void meta_ad(std::span<const std::uint8_t> data, bool more);
  void ad(std::span<const std::uint8_t> data, bool more);
  void prf(std::span<std::uint8_t> out, bool more);
  void key(std::span<const std::uint8_t> data, bool more);

  // The 200 state bytes, for tests against published state traces.
  [[nodiscard]] std::array<std::uint8_t, 200> state_bytes() const;

 private:
  static constexpr std::size_t kRate = 166;

  void start(std::uint8_t flags, bool more);
  void absorb(std::span<const std::uint8_t> data);
  void overwrite(std::span<const std::uint8_t> data);
  void duplex(std::span<std::uint8_t> data, bool cipher_before, bool cipher_after);
  void begin_op(std::uint8_t flags);
  void run_f();

  std::array<std::uint8_t, 200> state_{};
  std::size_t pos_ = 0;
  std::uint8_t pos_begin_ = 0;
  std::uint8_t cur_flags_ = 0;
  // Direction of the first transport operation: unset until one happens.
  int initiator_ = -1;
};

}  // namespace kex::crypto
