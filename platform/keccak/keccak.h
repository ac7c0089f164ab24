// Keccak-f[1600] and the original Keccak sponge (pad byte 0x01, as used
// before SHA-3 was standardised). The permutation is also the core of the
// STROBE-128 transcripts in platform/crypto, which drive it directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kex::keccak {

// The 1600-bit state as 25 lanes; lane x + 5y holds bytes 8(x + 5y).. in
// little-endian order.
using State = std::array<std::uint64_t, 25>;

// Applies the 24 rounds of Keccak-f[1600] in place.
void keccak_f1600(State& state);

// The 200 state bytes in their little-endian lane order.
void state_to_bytes(const State& state, std::span<std::uint8_t, 200> out);
void state_from_bytes(std::span<const std::uint8_t, 200> bytes, State& state);

// Keccak sponge with the given rate in bytes (below 200, a multiple of 8):
// absorbs `data`, pads with 0x01 ... 0x80 (sharing one byte when only one is
// free, so an input that fills whole blocks takes an extra padding block), and
// squeezes `out.size()` bytes.
void keccak_sponge(std::size_t rate, std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

}  // namespace kex::keccak
