// Arithmetic in the field of integers modulo p = 2^255 - 19, for the
// Edwards25519 and Ristretto255 code. Elements are five 51-bit limbs; every
// operation returns limbs below 2^52, which is what every operation accepts,
// except that fe_mul and fe_sq also take the sums of fe_add_unreduced.
// All functions are constexpr so that curve constants and the base-point
// tables are built at compile time. Nothing here is constant-time: it serves
// signature verification, whose inputs are public.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kex::crypto {

struct Fe {
  std::uint64_t v[5];
};

namespace field_internal {

inline constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;
using u128 = unsigned __int128;

constexpr Fe carry(Fe a) {
  std::uint64_t c;
  c = a.v[0] >> 51, a.v[0] &= kMask51, a.v[1] += c;
  c = a.v[1] >> 51, a.v[1] &= kMask51, a.v[2] += c;
  c = a.v[2] >> 51, a.v[2] &= kMask51, a.v[3] += c;
  c = a.v[3] >> 51, a.v[3] &= kMask51, a.v[4] += c;
  c = a.v[4] >> 51, a.v[4] &= kMask51, a.v[0] += c * 19;
  return a;
}

}  // namespace field_internal

inline constexpr Fe kFeZero = {{0, 0, 0, 0, 0}};
inline constexpr Fe kFeOne = {{1, 0, 0, 0, 0}};

constexpr Fe fe_add(const Fe& a, const Fe& b) {
  return field_internal::carry(
      Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}});
}

// a + b without the carry: limbs below 2^53 for inputs below 2^52. Only for
// values that go straight into fe_mul or fe_sq (or as the first operand of
// fe_sub), as in the point formulas.
constexpr Fe fe_add_unreduced(const Fe& a, const Fe& b) {
  return Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a - b computed as a + 4p - b, which keeps every limb positive for b below
// 2^52 (a may be below 2^54).
constexpr Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t k4p0 = 0x1fffffffffffb4;  // 4 * (2^51 - 19)
  constexpr std::uint64_t k4p = 0x1ffffffffffffc;   // 4 * (2^51 - 1)
  return field_internal::carry(Fe{{a.v[0] + k4p0 - b.v[0], a.v[1] + k4p - b.v[1], a.v[2] + k4p - b.v[2],
                                   a.v[3] + k4p - b.v[3], a.v[4] + k4p - b.v[4]}});
}

constexpr Fe fe_neg(const Fe& a) { return fe_sub(kFeZero, a); }

// Inputs below 2^54 per limb keep every column sum below 2^115.
constexpr Fe fe_mul(const Fe& a, const Fe& b) {
  using field_internal::kMask51;
  using field_internal::u128;
  const std::uint64_t b1_19 = b.v[1] * 19, b2_19 = b.v[2] * 19, b3_19 = b.v[3] * 19, b4_19 = b.v[4] * 19;
  u128 r0 = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4_19 + (u128)a.v[2] * b3_19 + (u128)a.v[3] * b2_19 +
            (u128)a.v[4] * b1_19;
  u128 r1 = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4_19 + (u128)a.v[3] * b3_19 +
            (u128)a.v[4] * b2_19;
  u128 r2 = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4_19 +
            (u128)a.v[4] * b3_19;
  u128 r3 = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] +
            (u128)a.v[4] * b4_19;
  u128 r4 = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] +
            (u128)a.v[4] * b.v[0];
  r1 += (std::uint64_t)(r0 >> 51);
  r2 += (std::uint64_t)(r1 >> 51);
  r3 += (std::uint64_t)(r2 >> 51);
  r4 += (std::uint64_t)(r3 >> 51);
  std::uint64_t c = (std::uint64_t)(r4 >> 51);
  Fe out{{(std::uint64_t)r0 & kMask51, (std::uint64_t)r1 & kMask51, (std::uint64_t)r2 & kMask51,
          (std::uint64_t)r3 & kMask51, (std::uint64_t)r4 & kMask51}};
  out.v[0] += c * 19;
  out.v[1] += out.v[0] >> 51;
  out.v[0] &= kMask51;
  return out;
}

constexpr Fe fe_sq(const Fe& a) {
  using field_internal::kMask51;
  using field_internal::u128;
  const std::uint64_t a0_2 = a.v[0] * 2, a1_2 = a.v[1] * 2;
  const std::uint64_t a1_38 = a.v[1] * 38, a2_38 = a.v[2] * 38, a3_38 = a.v[3] * 38;
  const std::uint64_t a3_19 = a.v[3] * 19, a4_19 = a.v[4] * 19;
  u128 r0 = (u128)a.v[0] * a.v[0] + (u128)a1_38 * a.v[4] + (u128)a2_38 * a.v[3];
  u128 r1 = (u128)a0_2 * a.v[1] + (u128)a2_38 * a.v[4] + (u128)a3_19 * a.v[3];
  u128 r2 = (u128)a0_2 * a.v[2] + (u128)a.v[1] * a.v[1] + (u128)a3_38 * a.v[4];
  u128 r3 = (u128)a0_2 * a.v[3] + (u128)a1_2 * a.v[2] + (u128)a4_19 * a.v[4];
  u128 r4 = (u128)a0_2 * a.v[4] + (u128)a1_2 * a.v[3] + (u128)a.v[2] * a.v[2];
  r1 += (std::uint64_t)(r0 >> 51);
  r2 += (std::uint64_t)(r1 >> 51);
  r3 += (std::uint64_t)(r2 >> 51);
  r4 += (std::uint64_t)(r3 >> 51);
  std::uint64_t c = (std::uint64_t)(r4 >> 51);
  Fe out{{(std::uint64_t)r0 & kMask51, (std::uint64_t)r1 & kMask51, (std::uint64_t)r2 & kMask51,
          (std::uint64_t)r3 & kMask51, (std::uint64_t)r4 & kMask51}};
  out.v[0] += c * 19;
  out.v[1] += out.v[0] >> 51;
  out.v[0] &= kMask51;
  return out;
}

// a^(2^n).
constexpr Fe fe_sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// Loads 32 little-endian bytes, ignoring the top bit. Values from p to
// 2^255 - 1 are accepted and behave as their residue modulo p.
constexpr Fe fe_from_bytes(std::span<const std::uint8_t, 32> s) {
  std::uint64_t w[4] = {};
  for (int i = 0; i < 4; ++i)
    for (int j = 7; j >= 0; --j) w[i] = (w[i] << 8) | s[static_cast<std::size_t>(8 * i + j)];
  using field_internal::kMask51;
  return Fe{{w[0] & kMask51, ((w[0] >> 51) | (w[1] << 13)) & kMask51, ((w[1] >> 38) | (w[2] << 26)) & kMask51,
             ((w[2] >> 25) | (w[3] << 39)) & kMask51, (w[3] >> 12) & kMask51}};
}

// The canonical encoding: the residue below p, little-endian, top bit clear.
constexpr std::array<std::uint8_t, 32> fe_to_bytes(const Fe& a) {
  using field_internal::kMask51;
  Fe t = field_internal::carry(field_internal::carry(field_internal::carry(a)));
  // t is now below 2^255 with 51-bit limbs. Adding 19 and then 2^255 - 19
  // (limb by limb) and dropping bit 255 leaves t - p when t >= p, else t.
  t.v[0] += 19;
  t = field_internal::carry(t);
  t.v[0] += (std::uint64_t{1} << 51) - 19;
  for (int i = 1; i < 5; ++i) t.v[i] += (std::uint64_t{1} << 51) - 1;
  t.v[1] += t.v[0] >> 51, t.v[0] &= kMask51;
  t.v[2] += t.v[1] >> 51, t.v[1] &= kMask51;
  t.v[3] += t.v[2] >> 51, t.v[2] &= kMask51;
  t.v[4] += t.v[3] >> 51, t.v[3] &= kMask51;
  t.v[4] &= kMask51;
  std::uint64_t w[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38),
                        (t.v[2] >> 26) | (t.v[3] << 25), (t.v[3] >> 39) | (t.v[4] << 12)};
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

constexpr bool fe_is_zero(const Fe& a) {
  for (std::uint8_t b : fe_to_bytes(a))
    if (b != 0) return false;
  return true;
}

constexpr bool fe_equal(const Fe& a, const Fe& b) { return fe_is_zero(fe_sub(a, b)); }

// The sign used by both encodings: the low bit of the canonical value.
constexpr bool fe_is_negative(const Fe& a) { return (fe_to_bytes(a)[0] & 1) != 0; }

constexpr Fe fe_abs(const Fe& a) { return fe_is_negative(a) ? fe_neg(a) : a; }

// a^(p-2) = 1/a (0 for a = 0).
constexpr Fe fe_invert(const Fe& z) {
  Fe t0 = fe_sq(z);
  Fe t1 = fe_mul(z, fe_sq_n(t0, 2));  // z^9
  t0 = fe_mul(t0, t1);                // z^11
  Fe t2 = fe_sq(t0);
  t1 = fe_mul(t1, t2);  // z^(2^5 - 1)
  t2 = fe_sq_n(t1, 5);
  t1 = fe_mul(t2, t1);                  // 2^10 - 1
  t2 = fe_mul(fe_sq_n(t1, 10), t1);     // 2^20 - 1
  Fe t3 = fe_mul(fe_sq_n(t2, 20), t2);  // 2^40 - 1
  t2 = fe_sq_n(t3, 10);
  t1 = fe_mul(t2, t1);                // 2^50 - 1
  t2 = fe_mul(fe_sq_n(t1, 50), t1);   // 2^100 - 1
  t3 = fe_mul(fe_sq_n(t2, 100), t2);  // 2^200 - 1
  t2 = fe_sq_n(t3, 50);
  t1 = fe_mul(t2, t1);  // 2^250 - 1
  t1 = fe_sq_n(t1, 5);
  return fe_mul(t1, t0);  // 2^255 - 21
}

// a^((p-5)/8) = a^(2^252 - 3), the core of the square roots below.
constexpr Fe fe_pow22523(const Fe& z) {
  Fe t0 = fe_sq(z);
  Fe t1 = fe_mul(z, fe_sq_n(t0, 2));  // z^9
  t0 = fe_mul(t0, t1);                // z^11
  t0 = fe_sq(t0);
  t0 = fe_mul(t1, t0);  // 2^5 - 1
  t1 = fe_sq_n(t0, 5);
  t0 = fe_mul(t1, t0);                  // 2^10 - 1
  t1 = fe_mul(fe_sq_n(t0, 10), t0);     // 2^20 - 1
  Fe t2 = fe_mul(fe_sq_n(t1, 20), t1);  // 2^40 - 1
  t1 = fe_sq_n(t2, 10);
  t0 = fe_mul(t1, t0);                // 2^50 - 1
  t1 = fe_mul(fe_sq_n(t0, 50), t0);   // 2^100 - 1
  t2 = fe_mul(fe_sq_n(t1, 100), t1);  // 2^200 - 1
  t1 = fe_sq_n(t2, 50);
  t0 = fe_mul(t1, t0);  // 2^250 - 1
  t0 = fe_sq_n(t0, 2);
  return fe_mul(t0, z);  // 2^252 - 3
}

// Parses a decimal constant below p at compile time.
constexpr Fe fe_from_decimal(const char* digits) {
  std::uint64_t w[4] = {};
  for (const char* c = digits; *c != 0; ++c) {
    field_internal::u128 carry = static_cast<std::uint64_t>(*c - '0');
    for (auto& limb : w) {
      field_internal::u128 t = (field_internal::u128)limb * 10 + carry;
      limb = (std::uint64_t)t;
      carry = t >> 64;
    }
  }
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return fe_from_bytes(bytes);
}

// d = -121665/121666, the Edwards25519 curve constant, and related constants.
inline constexpr Fe kFeD =
    fe_from_decimal("37095705934669439343138083508754565189542113879843219016388785533085940283555");
inline constexpr Fe kFeD2 = fe_add(kFeD, kFeD);
inline constexpr Fe kFeSqrtM1 =
    fe_from_decimal("19681161376707505956807079304988542015446066515923890162744021073123829784752");

struct SqrtRatio {
  bool was_square;
  Fe root;  // non-negative
};

// The square root of u/v as used by Ristretto255: was_square says whether u/v
// is a square (or u = 0); otherwise root is sqrt(i·u/v). v = 0 gives
// (u == 0, 0).
constexpr SqrtRatio fe_sqrt_ratio_m1(const Fe& u, const Fe& v) {
  Fe v3 = fe_mul(fe_sq(v), v);
  Fe v7 = fe_mul(fe_sq(v3), v);
  Fe r = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
  Fe check = fe_mul(v, fe_sq(r));
  Fe neg_u = fe_neg(u);
  bool correct_sign = fe_equal(check, u);
  bool flipped_sign = fe_equal(check, neg_u);
  bool flipped_sign_i = fe_equal(check, fe_mul(neg_u, kFeSqrtM1));
  if (flipped_sign || flipped_sign_i) r = fe_mul(r, kFeSqrtM1);
  return SqrtRatio{correct_sign || flipped_sign, fe_abs(r)};
}

}  // namespace kex::crypto
