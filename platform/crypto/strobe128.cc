/*
 * Runs STROBE operations over one 200-byte Keccak state. Each operation passes through start,
 * which writes a header or, with more set, continues the current one; absorb, overwrite or duplex
 * then moves the data through the state at pos_. Whenever pos_ reaches kRate, run_f pads, permutes
 * and starts a new block.
 */
#include "platform/crypto/strobe128.h"

#include <cstring>

#include "support/panic.h"

namespace kex::crypto {
namespace {

void permute(std::array<std::uint8_t, 200>& bytes) {
  kex::keccak::State lanes;
  kex::keccak::state_from_bytes(bytes, lanes);
  kex::keccak::keccak_f1600(lanes);
  kex::keccak::state_to_bytes(lanes, bytes);
}

}  // namespace

Strobe128::Strobe128(std::span<const std::uint8_t> protocol_label) {
  static constexpr char kVersion[] = "STROBEv1.0.2";
  const std::uint8_t prefix[6] = {1, static_cast<std::uint8_t>(kRate + 2), 1, 0, 1, 96};
  std::memcpy(state_.data(), prefix, sizeof prefix);
  std::memcpy(state_.data() + 6, kVersion, sizeof kVersion - 1);
  permute(state_);
  meta_ad(protocol_label, false);
}

// pos_ may equal kRate here, so the padding can reach bytes kRate and kRate + 1, which data never
// occupies. In that case the last byte takes both marks, 0x04 ^ 0x80 = 0x84.
void Strobe128::run_f() {
  state_[pos_] ^= pos_begin_;
  state_[pos_ + 1] ^= 0x04;
  state_[kRate + 1] ^= 0x80;
  permute(state_);
  pos_ = 0;
  pos_begin_ = 0;
}

void Strobe128::duplex(std::span<std::uint8_t> data, bool cipher_before, bool cipher_after) {
  for (std::uint8_t& byte : data) {
    if (cipher_before) byte ^= state_[pos_];
    state_[pos_] ^= byte;
    if (cipher_after) byte = state_[pos_];
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::begin_op(std::uint8_t flags) {
  std::uint8_t absorbed = flags;
  if ((flags & kFlagT) != 0) {
    std::uint8_t inbound = flags & kFlagI;
    if (initiator_ < 0) initiator_ = inbound;
    absorbed = static_cast<std::uint8_t>(flags ^ initiator_);
  }
  std::uint8_t old_begin = pos_begin_;
  // Positions are stored plus one, leaving 0 to mean that no operation began in this block. At
  // pos_ 10 with old begin 4, the header is 4 and the flags, and pos_begin_ becomes 11.
  pos_begin_ = static_cast<std::uint8_t>(pos_ + 1);
  const std::uint8_t header[2] = {old_begin, absorbed};
  absorb(header);
  // Permuting first makes the cipher bytes depend on everything absorbed, the header included.
  if ((flags & (kFlagC | kFlagK)) != 0 && pos_ != 0) run_f();
}

void Strobe128::start(std::uint8_t flags, bool more) {
  if ((flags & kFlagK) != 0) kex::panic("STROBE keytree operations are not supported");
  if (more) {
    if (flags != cur_flags_) kex::panic("STROBE operation continued with different flags");
    // No new header is written, so data given in pieces leaves the same state as one call with the
    // joined data.
    return;
  }
  cur_flags_ = flags;
  begin_op(flags);
}

void Strobe128::absorb(std::span<const std::uint8_t> data) {
  for (std::uint8_t byte : data) {
    state_[pos_] ^= byte;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::overwrite(std::span<const std::uint8_t> data) {
  for (std::uint8_t byte : data) {
    state_[pos_] = byte;
    if (++pos_ == kRate) run_f();
  }
}

void Strobe128::operate(std::uint8_t flags, std::span<std::uint8_t> data, bool more) {
  start(flags, more);
  const bool takes_input =
      (flags & (kFlagI | kFlagT)) == (kFlagI | kFlagT) || (flags & (kFlagI | kFlagA)) == kFlagA;
  // For PRF the zeroed buffer makes duplex hand out the state bytes and then XOR them with
  // themselves, leaving zeros behind in the state.
  if (!takes_input) std::fill(data.begin(), data.end(), std::uint8_t{0});
  const bool cipher_after = (flags & (kFlagC | kFlagI | kFlagT)) == (kFlagC | kFlagT);
  const bool cipher_before = (flags & kFlagC) != 0 && !cipher_after;
  duplex(data, cipher_before, cipher_after);
}

void Strobe128::meta_ad(std::span<const std::uint8_t> data, bool more) {
  start(kFlagM | kFlagA, more);
  absorb(data);
}

void Strobe128::ad(std::span<const std::uint8_t> data, bool more) {
  start(kFlagA, more);
  absorb(data);
}

void Strobe128::prf(std::span<std::uint8_t> out, bool more) { operate(kFlagI | kFlagA | kFlagC, out, more); }

// KEY's duplex with the cipher applied before absorbing leaves the state
// equal to the key bytes.
void Strobe128::key(std::span<const std::uint8_t> data, bool more) {
  start(kFlagA | kFlagC, more);
  overwrite(data);
}

std::array<std::uint8_t, 200> Strobe128::state_bytes() const { return state_; }

}  // namespace kex::crypto
