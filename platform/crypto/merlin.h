// Merlin transcripts: labelled messages absorbed into STROBE-128 and
// challenges squeezed from it, as used for the sr25519 challenges.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/crypto/strobe128.h"

namespace kex::crypto {

class MerlinTranscript {
 public:
  // A transcript for protocol "Merlin v1.0" with `label` appended under
  // "dom-sep".
  explicit MerlinTranscript(std::span<const std::uint8_t> label);
  explicit MerlinTranscript(std::string_view label);

  void append_message(std::span<const std::uint8_t> label, std::span<const std::uint8_t> message);
  void append_message(std::string_view label, std::span<const std::uint8_t> message);

  // Fills `out` with challenge bytes under `label`; the transcript moves on.
  void challenge_bytes(std::span<const std::uint8_t> label, std::span<std::uint8_t> out);
  void challenge_bytes(std::string_view label, std::span<std::uint8_t> out);

 private:
  Strobe128 strobe_;
};

// The bytes of a text label.
inline std::span<const std::uint8_t> label_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace kex::crypto
