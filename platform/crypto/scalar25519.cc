#include "platform/crypto/scalar25519.h"

namespace kex::crypto {
namespace {

using u128 = unsigned __int128;

// Little-endian multi-limb numbers of a fixed capacity, enough for the
// 512-bit inputs and the partial products of the reduction.
constexpr std::size_t kWide = 9;
using Wide = std::array<std::uint64_t, kWide>;

// L = 2^252 + c.
constexpr std::array<std::uint64_t, 2> kC = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL};
constexpr Wide kL = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL, 0, 0, 0, 0, 0};

Wide low_252(const Wide& x) {
  Wide out{};
  for (std::size_t i = 0; i < 3; ++i) out[i] = x[i];
  out[3] = x[3] & ((std::uint64_t{1} << 60) - 1);
  return out;
}

Wide shift_right_252(const Wide& x) {
  Wide out{};
  for (std::size_t i = 0; i + 3 < kWide; ++i) {
    out[i] = x[i + 3] >> 60;
    if (i + 4 < kWide) out[i] |= x[i + 4] << 4;
  }
  return out;
}

// x * c, for x below 2^(64 * (kWide - 2)).
Wide mul_c(const Wide& x) {
  Wide out{};
  for (std::size_t i = 0; i < kWide; ++i) {
    std::uint64_t carry = 0;
    if (x[i] == 0) continue;
    for (std::size_t j = 0; j < 2 && i + j < kWide; ++j) {
      u128 t = (u128)x[i] * kC[j] + out[i + j] + carry;
      out[i + j] = (std::uint64_t)t;
      carry = (std::uint64_t)(t >> 64);
    }
    for (std::size_t k = i + 2; carry != 0 && k < kWide; ++k) {
      u128 t = (u128)out[k] + carry;
      out[k] = (std::uint64_t)t;
      carry = (std::uint64_t)(t >> 64);
    }
  }
  return out;
}

Wide add(const Wide& a, const Wide& b) {
  Wide out{};
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < kWide; ++i) {
    u128 t = (u128)a[i] + b[i] + carry;
    out[i] = (std::uint64_t)t;
    carry = (std::uint64_t)(t >> 64);
  }
  return out;
}

// a - b for a >= b.
Wide sub(const Wide& a, const Wide& b) {
  Wide out{};
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < kWide; ++i) {
    std::uint64_t t = a[i] - b[i] - borrow;
    borrow = (a[i] < b[i] || (a[i] == b[i] && borrow != 0)) ? 1 : 0;
    out[i] = t;
  }
  return out;
}

bool less(const Wide& a, const Wide& b) {
  for (std::size_t i = kWide; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

// Reduces x < 2^512 using 2^252 = -c (mod L): with x = hi·2^252 + lo,
// x = lo - hi·c, and the product is folded the same way twice more until what
// is left is small enough to fix with a few subtractions of L.
Scalar reduce(const Wide& x) {
  Wide lo = low_252(x);
  Wide t1 = mul_c(shift_right_252(x));   // < 2^385
  Wide t2 = mul_c(shift_right_252(t1));  // < 2^258
  Wide t3 = mul_c(shift_right_252(t2));  // < 2^131
  // x = lo - low(t1) + low(t2) - t3 (mod L); 4L keeps the value positive.
  Wide four_l = add(add(kL, kL), add(kL, kL));
  Wide value = sub(sub(add(add(lo, low_252(t2)), four_l), low_252(t1)), t3);
  while (!less(value, kL)) value = sub(value, kL);
  Scalar out;
  for (std::size_t i = 0; i < 4; ++i) out.limbs[i] = value[i];
  return out;
}

Wide widen(const Scalar& s) {
  Wide out{};
  for (std::size_t i = 0; i < 4; ++i) out[i] = s.limbs[i];
  return out;
}

}  // namespace

std::optional<Scalar> scalar_from_canonical_bytes(std::span<const std::uint8_t, 32> bytes) {
  Wide value{};
  for (std::size_t i = 0; i < 32; ++i) value[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
  if (!less(value, kL)) return std::nullopt;
  Scalar out;
  for (std::size_t i = 0; i < 4; ++i) out.limbs[i] = value[i];
  return out;
}

Scalar scalar_from_bytes_mod_order_wide(std::span<const std::uint8_t, 64> bytes) {
  Wide value{};
  for (std::size_t i = 0; i < 64; ++i) value[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
  return reduce(value);
}

std::array<std::uint8_t, 32> scalar_to_bytes(const Scalar& s) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(s.limbs[i / 8] >> (8 * (i % 8)));
  return out;
}

Scalar scalar_add(const Scalar& a, const Scalar& b) { return reduce(add(widen(a), widen(b))); }

Scalar scalar_mul(const Scalar& a, const Scalar& b) {
  Wide product{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      u128 t = (u128)a.limbs[i] * b.limbs[j] + product[i + j] + carry;
      product[i + j] = (std::uint64_t)t;
      carry = (std::uint64_t)(t >> 64);
    }
    product[i + 4] = carry;
  }
  return reduce(product);
}

Scalar scalar_neg(const Scalar& a) { return reduce(sub(kL, widen(a))); }

}  // namespace kex::crypto
