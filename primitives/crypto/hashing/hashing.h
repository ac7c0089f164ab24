// The hash functions offered to validation code and used by the trie hashers.
// Each is pure, takes any byte string and returns a fixed-size digest; none
// can fail.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kp_hashing {

// BLAKE2b, unkeyed, with the digest length parameter 32. Not a truncation of
// BLAKE2b-512.
[[nodiscard]] std::array<std::uint8_t, 32> blake2_256(std::span<const std::uint8_t> data);

// BLAKE2b, unkeyed, with the digest length parameter 16: a different function
// from the first half of `blake2_256`.
[[nodiscard]] std::array<std::uint8_t, 16> blake2_128(std::span<const std::uint8_t> data);

// Keccak-256 (rate 136 bytes) with the original Keccak padding 0x01 ... 0x80,
// not SHA3-256.
[[nodiscard]] std::array<std::uint8_t, 32> keccak_256(std::span<const std::uint8_t> data);

// Keccak-512 (rate 72 bytes) with the original Keccak padding.
[[nodiscard]] std::array<std::uint8_t, 64> keccak_512(std::span<const std::uint8_t> data);

// SHA-256.
[[nodiscard]] std::array<std::uint8_t, 32> sha2_256(std::span<const std::uint8_t> data);

// xxHash64 with seed 0, as its eight little-endian bytes.
[[nodiscard]] std::array<std::uint8_t, 8> twox_64(std::span<const std::uint8_t> data);

// xxHash64 with seeds 0 and 1, each little-endian, concatenated in seed order.
[[nodiscard]] std::array<std::uint8_t, 16> twox_128(std::span<const std::uint8_t> data);

// xxHash64 with seeds 0, 1, 2 and 3, each little-endian, concatenated in seed
// order.
[[nodiscard]] std::array<std::uint8_t, 32> twox_256(std::span<const std::uint8_t> data);

}  // namespace kp_hashing
