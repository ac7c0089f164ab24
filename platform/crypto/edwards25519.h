// Points of the Edwards25519 curve -x^2 + y^2 = 1 + d·x^2·y^2 in extended
// coordinates (X : Y : Z : T), x = X/Z, y = Y/Z, x·y = T/Z. The formulas are
// complete, so every point (identity, small-order and mixed-order points
// included) is handled the same way. Variable-time: for public data only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/crypto/field25519.h"
#include "platform/crypto/scalar25519.h"

namespace kex::crypto {

struct EdwardsPoint {
  Fe x, y, z, t;
};

[[nodiscard]] EdwardsPoint edwards_identity();

// The standard base point B (y = 4/5, x even).
[[nodiscard]] EdwardsPoint edwards_basepoint();

// Decodes 32 bytes as a point under the permissive rules of ZIP 215: y is the
// low 255 bits taken modulo p (so non-canonical y is accepted), x is the root
// of the curve equation chosen by the top bit, and for x = 0 a set sign bit is
// accepted. Fails only when x^2 has no square root. Small-order points are
// not rejected.
[[nodiscard]] std::optional<EdwardsPoint> edwards_decompress_zip215(std::span<const std::uint8_t, 32> bytes);

// The canonical 32-byte encoding.
[[nodiscard]] std::array<std::uint8_t, 32> edwards_compress(const EdwardsPoint& p);

[[nodiscard]] EdwardsPoint edwards_add(const EdwardsPoint& p, const EdwardsPoint& q);
[[nodiscard]] EdwardsPoint edwards_neg(const EdwardsPoint& p);
[[nodiscard]] EdwardsPoint edwards_double(const EdwardsPoint& p);
[[nodiscard]] EdwardsPoint edwards_mul_by_cofactor(const EdwardsPoint& p);
[[nodiscard]] bool edwards_is_identity(const EdwardsPoint& p);

// a·A + b·B with B the base point, in variable time.
[[nodiscard]] EdwardsPoint edwards_double_scalar_mul_basepoint(const Scalar& a, const EdwardsPoint& point,
                                                               const Scalar& b);

// s·B.
[[nodiscard]] EdwardsPoint edwards_basepoint_mul(const Scalar& s);

}  // namespace kex::crypto
