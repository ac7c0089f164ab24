#include "primitives/crypto/hashing/hashing.h"

#include <sodium.h>
#include <xxhash.h>

#include <cstddef>

#include "platform/keccak/keccak.h"
#include "support/panic.h"

namespace kp_hashing {
namespace {

// libsodium picks its fastest BLAKE2b code for this CPU in sodium_init; the
// static's initialisation runs it once, thread-safely, and the flag is only
// read afterwards. Without it the portable code runs, with the same results.
void prepare_libsodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

template <std::size_t N>
std::array<std::uint8_t, N> blake2b(std::span<const std::uint8_t> data) {
  prepare_libsodium();
  std::array<std::uint8_t, N> out{};
  // crypto_generichash fails only for a digest or key length out of range;
  // N is fixed at 16 or 32 and no key is passed.
  if (crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0) != 0)
    kex::panic("slice is always the necessary length");
  return out;
}

template <std::size_t Seeds>
std::array<std::uint8_t, 8 * Seeds> twox(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 8 * Seeds> out{};
  for (std::size_t seed = 0; seed < Seeds; ++seed) {
    XXH64_hash_t hash = XXH64(data.data(), data.size(), seed);
    for (std::size_t i = 0; i < 8; ++i) out[8 * seed + i] = static_cast<std::uint8_t>(hash >> (8 * i));
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> blake2_256(std::span<const std::uint8_t> data) { return blake2b<32>(data); }

std::array<std::uint8_t, 16> blake2_128(std::span<const std::uint8_t> data) { return blake2b<16>(data); }

std::array<std::uint8_t, 32> keccak_256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  kex::keccak::keccak_sponge(136, data, out);
  return out;
}

std::array<std::uint8_t, 64> keccak_512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  kex::keccak::keccak_sponge(72, data, out);
  return out;
}

std::array<std::uint8_t, 32> sha2_256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

std::array<std::uint8_t, 8> twox_64(std::span<const std::uint8_t> data) { return twox<1>(data); }

std::array<std::uint8_t, 16> twox_128(std::span<const std::uint8_t> data) { return twox<2>(data); }

std::array<std::uint8_t, 32> twox_256(std::span<const std::uint8_t> data) { return twox<4>(data); }

}  // namespace kp_hashing
