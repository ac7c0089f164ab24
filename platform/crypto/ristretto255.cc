/*
 * Converts between byte strings and Edwards points so that all points of one coset act as a single
 * element. Decoding accepts one string per element, encoding first moves to a fixed representative
 * of the coset, and equality compares cosets directly. The non-negative roots from
 * fe_sqrt_ratio_m1 keep the sign choices repeatable.
 */
#include "platform/crypto/ristretto255.h"

namespace kex::crypto {
namespace {

constexpr Fe kInvSqrtAMinusD =
    fe_from_decimal("54469307008909316920995813868745141605393597292927456921205312896311721017578");
constexpr Fe kSqrtAdMinusOne =
    fe_from_decimal("25063068953384623474111414158702152701244531502492656460079210482610430750235");
// This is 1 - d^2; the square of the difference is kDMinusOneSq.
constexpr Fe kOneMinusDSq =
    fe_from_decimal("1159843021668779879193775521855586647937357759715417654439879720876111806838");
constexpr Fe kDMinusOneSq =
    fe_from_decimal("40440834346308536858101042469323190826248399146238708352240133220865137265952");

// Decoding reduces modulo p, so the encoding of p itself comes back as 0 and fails the comparison.
bool is_canonical(std::span<const std::uint8_t, 32> bytes) {
  std::array<std::uint8_t, 32> reencoded = fe_to_bytes(fe_from_bytes(bytes));
  return std::equal(reencoded.begin(), reencoded.end(), bytes.begin());
}

// The Elligator-based map of one 32-byte half.
EdwardsPoint map_to_point(const Fe& t) {
  Fe r = fe_mul(kFeSqrtM1, fe_sq(t));
  Fe u = fe_mul(fe_add(r, kFeOne), kOneMinusDSq);
  Fe v = fe_mul(fe_sub(fe_neg(kFeOne), fe_mul(r, kFeD)), fe_add(r, kFeD));
  SqrtRatio root = fe_sqrt_ratio_m1(u, v);
  Fe s = root.root;
  Fe c = fe_neg(kFeOne);
  // Here root is sqrt(i·u/v), and since r = i·t^2, multiplying by t turns it into a root of r·u/v.
  if (!root.was_square) {
    s = fe_neg(fe_abs(fe_mul(s, t)));
    c = r;
  }
  Fe n = fe_sub(fe_mul(fe_mul(c, fe_sub(r, kFeOne)), kDMinusOneSq), v);
  Fe ss = fe_sq(s);
  Fe w0 = fe_mul(fe_add(s, s), v);
  Fe w1 = fe_mul(n, kSqrtAdMinusOne);
  Fe w2 = fe_sub(kFeOne, ss);
  Fe w3 = fe_add(kFeOne, ss);
  return EdwardsPoint{fe_mul(w0, w3), fe_mul(w2, w1), fe_mul(w1, w3), fe_mul(w0, w2)};
}

}  // namespace

std::optional<RistrettoPoint> ristretto_decompress(std::span<const std::uint8_t, 32> bytes) {
  if ((bytes[31] & 0x80) != 0 || !is_canonical(bytes)) return std::nullopt;
  Fe s = fe_from_bytes(bytes);
  if (fe_is_negative(s)) return std::nullopt;
  Fe ss = fe_sq(s);
  Fe u1 = fe_sub(kFeOne, ss);
  Fe u2 = fe_add(kFeOne, ss);
  Fe u2_sq = fe_sq(u2);
  Fe v = fe_sub(fe_neg(fe_mul(kFeD, fe_sq(u1))), u2_sq);
  // One inverse root serves both denominators: den_x is 1/sqrt(v) up to sign and den_y is 1/u2, so
  // y = (1 - s^2)/(1 + s^2).
  SqrtRatio inv = fe_sqrt_ratio_m1(kFeOne, fe_mul(v, u2_sq));
  Fe den_x = fe_mul(inv.root, u2);
  Fe den_y = fe_mul(fe_mul(inv.root, den_x), v);
  Fe x = fe_abs(fe_mul(fe_add(s, s), den_x));
  Fe y = fe_mul(u1, den_y);
  Fe t = fe_mul(x, y);
  if (!inv.was_square || fe_is_negative(t) || fe_is_zero(y)) return std::nullopt;
  return RistrettoPoint{EdwardsPoint{x, y, kFeOne, t}};
}

std::array<std::uint8_t, 32> ristretto_compress(const RistrettoPoint& p) {
  const EdwardsPoint& e = p.point;
  Fe u1 = fe_mul(fe_add(e.z, e.y), fe_sub(e.z, e.y));
  Fe u2 = fe_mul(e.x, e.y);
  SqrtRatio inv = fe_sqrt_ratio_m1(kFeOne, fe_mul(u1, fe_sq(u2)));
  Fe den1 = fe_mul(inv.root, u1);
  Fe den2 = fe_mul(inv.root, u2);
  // den1·den2 is 1/u2 and u2 = X·Y = Z·T, so this is 1/Z without an inversion; when u2 is 0 it is
  // 0.
  Fe z_inv = fe_mul(fe_mul(den1, den2), e.t);
  Fe x = e.x;
  Fe y = e.y;
  Fe den_inv = den2;
  // A negative x·y selects the coset member with x and y swapped and multiplied by i, so that
  // every representative encodes alike.
  if (fe_is_negative(fe_mul(e.t, z_inv))) {
    x = fe_mul(e.y, kFeSqrtM1);
    y = fe_mul(e.x, kFeSqrtM1);
    den_inv = fe_mul(den1, kInvSqrtAMinusD);
  }
  if (fe_is_negative(fe_mul(x, z_inv))) y = fe_neg(y);
  return fe_to_bytes(fe_abs(fe_mul(den_inv, fe_sub(e.z, y))));
}

// One map reaches only part of the group; adding two independent results spreads the output over
// all of it.
RistrettoPoint ristretto_from_uniform_bytes(std::span<const std::uint8_t, 64> bytes) {
  EdwardsPoint p1 = map_to_point(fe_from_bytes(bytes.subspan<0, 32>()));
  EdwardsPoint p2 = map_to_point(fe_from_bytes(bytes.subspan<32, 32>()));
  return RistrettoPoint{edwards_add(p1, p2)};
}

// Both sides of each test carry the factor Z1·Z2, so no inversion is needed. The second test
// matches representatives whose x and y are swapped.
bool ristretto_equal(const RistrettoPoint& a, const RistrettoPoint& b) {
  const EdwardsPoint& p = a.point;
  const EdwardsPoint& q = b.point;
  return fe_equal(fe_mul(p.x, q.y), fe_mul(p.y, q.x)) || fe_equal(fe_mul(p.y, q.y), fe_mul(p.x, q.x));
}

}  // namespace kex::crypto
