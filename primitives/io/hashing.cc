// The hashing interface: the digests of primitives/crypto/hashing.
#include "primitives/crypto/hashing/hashing.h"

#include "primitives/io/internal/bodies.h"

namespace kp_io::hashing {

// A Direct body: Entry has already copied the guest bytes into a host buffer, so the span is only
// borrowed for this call. The fixed-size array returned is written to guest memory by the result
// kind, which is why the guest sees an i32.
std::array<std::uint8_t, 16> blake2_128_version_1(std::span<const std::uint8_t> data) {
  return kp_hashing::blake2_128(data);
}
std::array<std::uint8_t, 32> blake2_256_version_1(std::span<const std::uint8_t> data) {
  return kp_hashing::blake2_256(data);
}
std::array<std::uint8_t, 32> keccak_256_version_1(std::span<const std::uint8_t> data) {
  return kp_hashing::keccak_256(data);
}
std::array<std::uint8_t, 64> keccak_512_version_1(std::span<const std::uint8_t> data) {
  return kp_hashing::keccak_512(data);
}
std::array<std::uint8_t, 32> sha2_256_version_1(std::span<const std::uint8_t> data) {
  return kp_hashing::sha2_256(data);
}
std::array<std::uint8_t, 16> twox_128_version_1(std::span<const std::uint8_t> data) {
  return kp_hashing::twox_128(data);
}
std::array<std::uint8_t, 32> twox_256_version_1(std::span<const std::uint8_t> data) {
  return kp_hashing::twox_256(data);
}
// The name counts bits, the array bytes: 64 bits make 8 bytes, as 512 make 64 for keccak_512.
std::array<std::uint8_t, 8> twox_64_version_1(std::span<const std::uint8_t> data) {
  return kp_hashing::twox_64(data);
}

}  // namespace kp_io::hashing
