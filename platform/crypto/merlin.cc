/*
 * Frames each message or challenge with its label and length as STROBE metadata, and one STROBE
 * state carries all of it into later challenges, so both sides must make the same calls in the
 * same order.
 */
#include "platform/crypto/merlin.h"

namespace kex::crypto {
namespace {

std::array<std::uint8_t, 4> le32(std::size_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

}  // namespace

MerlinTranscript::MerlinTranscript(std::span<const std::uint8_t> label)
    : strobe_(label_bytes("Merlin v1.0")) {
  append_message(label_bytes("dom-sep"), label);
}

MerlinTranscript::MerlinTranscript(std::string_view label) : MerlinTranscript(label_bytes(label)) {}

void MerlinTranscript::append_message(std::span<const std::uint8_t> label,
                                      std::span<const std::uint8_t> message) {
  strobe_.meta_ad(label, false);
  // Continues the label's operation, so label and length form one metadata string; a 300-byte
  // message is framed as 2c 01 00 00.
  strobe_.meta_ad(le32(message.size()), true);
  strobe_.ad(message, false);
}

void MerlinTranscript::append_message(std::string_view label, std::span<const std::uint8_t> message) {
  append_message(label_bytes(label), message);
}

void MerlinTranscript::challenge_bytes(std::span<const std::uint8_t> label, std::span<std::uint8_t> out) {
  strobe_.meta_ad(label, false);
  // Absorbing the length before squeezing makes a 32-byte challenge unrelated to the start of a
  // 64-byte one.
  strobe_.meta_ad(le32(out.size()), true);
  strobe_.prf(out, false);
}

void MerlinTranscript::challenge_bytes(std::string_view label, std::span<std::uint8_t> out) {
  challenge_bytes(label_bytes(label), out);
}

}  // namespace kex::crypto
