/*
 * Implements the Edwards25519 group law on points (X : Y : Z : T), where x = X/Z, y = Y/Z and T =
 * X·Y/Z. Additions and doublings stop at an intermediate form, which is finished as an extended
 * point if an addition follows and without T if a doubling follows. The basepoint and its table of
 * odd multiples are constexpr values. Scalar multiplication recodes scalars into sparse signed
 * digits and walks them from the top; its branches and lookups follow those digits, so its timing
 * varies with the scalars.
 */
#include "platform/crypto/edwards25519.h"

#include <algorithm>

namespace kex::crypto {
namespace {

// A point in the "completed" form ((E : G), (H : F)) that addition and
// doubling produce before the last multiplications; converting to projective
// (X : Y : Z) skips T when the next step is another doubling.
struct Completed {
  Fe e, f, g, h;
};

struct Projective {
  Fe x, y, z;
};

// A summand prepared for mixed addition: (Y + X, Y - X, 2Z, 2d·T).
struct Cached {
  Fe y_plus_x, y_minus_x, z2, t2d;
};

// An affine summand (Z = 1): (y + x, y - x, 2d·x·y).
struct Affine {
  Fe y_plus_x, y_minus_x, xy2d;
};

// The completed form means x = E/G and y = H/F. Taking Z = F·G clears both denominators, and T =
// E·H then equals X·Y/Z.
constexpr EdwardsPoint to_extended(const Completed& c) {
  return EdwardsPoint{fe_mul(c.e, c.f), fe_mul(c.g, c.h), fe_mul(c.f, c.g), fe_mul(c.e, c.h)};
}

// Saves one multiplication, but the result can only be doubled, since addition reads T.
constexpr Projective to_projective(const Completed& c) {
  return Projective{fe_mul(c.e, c.f), fe_mul(c.g, c.h), fe_mul(c.f, c.g)};
}

constexpr Cached to_cached(const EdwardsPoint& p) {
  return Cached{fe_add_unreduced(p.y, p.x), fe_sub(p.y, p.x), fe_add(p.z, p.z), fe_mul(p.t, kFeD2)};
}

// Doubling never reads T. Here e = -2XY and g = X^2 - Y^2 both carry a flipped sign, which cancels
// in x = e/g. The identity (0 : 1 : 1) doubles to (0 : -1 : -1), so Z need not be 1 for a neutral
// result.
constexpr Completed dbl(const Projective& p) {
  Fe a = fe_sq(p.x);
  Fe b = fe_sq(p.y);
  Fe c = fe_sq(p.z);
  c = fe_add_unreduced(c, c);
  Fe h = fe_add_unreduced(a, b);
  Fe e = fe_sub(h, fe_sq(fe_add_unreduced(p.x, p.y)));
  Fe g = fe_sub(a, b);
  Fe f = fe_add_unreduced(c, g);
  return Completed{e, f, g, h};
}

// Subtracting q means adding (-x, y): that swaps Y + X with Y - X and negates T, so tables need
// only positive multiples. The formula is complete on this curve, so equal, opposite and identity
// inputs need no special case.
constexpr Completed add_cached(const EdwardsPoint& p, const Cached& q, bool subtract) {
  Fe a = fe_mul(fe_sub(p.y, p.x), subtract ? q.y_plus_x : q.y_minus_x);
  Fe b = fe_mul(fe_add_unreduced(p.y, p.x), subtract ? q.y_minus_x : q.y_plus_x);
  Fe c = fe_mul(p.t, q.t2d);
  if (subtract) c = fe_neg(c);
  Fe d = fe_mul(p.z, q.z2);
  return Completed{fe_sub(b, a), fe_sub(d, c), fe_add_unreduced(d, c), fe_add_unreduced(b, a)};
}

constexpr Completed add_affine(const EdwardsPoint& p, const Affine& q, bool subtract) {
  Fe a = fe_mul(fe_sub(p.y, p.x), subtract ? q.y_plus_x : q.y_minus_x);
  Fe b = fe_mul(fe_add_unreduced(p.y, p.x), subtract ? q.y_minus_x : q.y_plus_x);
  Fe c = fe_mul(p.t, q.xy2d);
  if (subtract) c = fe_neg(c);
  // The summand has Z = 1, so the product with 2Z becomes a plain doubling of p.z and one
  // multiplication is saved.
  Fe d = fe_add(p.z, p.z);
  return Completed{fe_sub(b, a), fe_sub(d, c), fe_add_unreduced(d, c), fe_add_unreduced(b, a)};
}

constexpr EdwardsPoint kIdentity = {kFeZero, kFeOne, kFeOne, kFeZero};

constexpr EdwardsPoint make_basepoint() {
  // y = 4/5; x is the even root of (y^2 - 1)/(d·y^2 + 1).
  Fe y = fe_mul(fe_from_decimal("4"), fe_invert(fe_from_decimal("5")));
  Fe yy = fe_sq(y);
  SqrtRatio root = fe_sqrt_ratio_m1(fe_sub(yy, kFeOne), fe_add(fe_mul(kFeD, yy), kFeOne));
  return EdwardsPoint{root.root, y, kFeOne, fe_mul(root.root, y)};
}

constexpr EdwardsPoint kBasepoint = make_basepoint();

// Width w needs 2^(w-2) odd multiples: 64 for the constexpr base table, 8 for the table rebuilt on
// every call. Digits are stored in int8_t, so a width above 8 would overflow: width 9 already
// reaches 255.
constexpr int kBaseWindow = 8;
constexpr int kPointWindow = 5;
constexpr std::size_t kBaseTableSize = std::size_t{1} << (kBaseWindow - 2);

// The odd multiples B, 3B, 5B, ... (2^(w-1) - 1)·B in affine form.
constexpr std::array<Affine, kBaseTableSize> make_base_table() {
  std::array<Affine, kBaseTableSize> table{};
  EdwardsPoint b2 = to_extended(dbl(Projective{kBasepoint.x, kBasepoint.y, kBasepoint.z}));
  Cached b2_cached = to_cached(b2);
  EdwardsPoint current = kBasepoint;
  for (std::size_t i = 0; i < kBaseTableSize; ++i) {
    // Dividing out Z gives the affine form that add_affine assumes. Entry i ends up as (2i + 1)·B,
    // which is why lookups use half the digit.
    Fe z_inv = fe_invert(current.z);
    Fe x = fe_mul(current.x, z_inv);
    Fe y = fe_mul(current.y, z_inv);
    table[i] = Affine{fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), kFeD2)};
    current = to_extended(add_cached(current, b2_cached, false));
  }
  return table;
}

constexpr std::array<Affine, kBaseTableSize> kBaseTable = make_base_table();

// Width-w non-adjacent form: digits odd and below 2^(w-1) in magnitude, with
// at least w - 1 zeros after each non-zero digit. Returns one past the highest
// non-zero position.
int to_wnaf(const Scalar& s, int width, std::array<std::int8_t, 256>& naf) {
  // The fifth limb catches a carry out of the top limb when a negative digit is cleared by
  // addition.
  std::uint64_t limbs[5] = {s.limbs[0], s.limbs[1], s.limbs[2], s.limbs[3], 0};
  const std::int64_t window = std::int64_t{1} << width;
  const std::uint64_t mask = static_cast<std::uint64_t>(window - 1);
  int top = 0;
  naf.fill(0);
  for (int pos = 0; pos < 256; ++pos) {
    if ((limbs[0] & 1) != 0) {
      std::int64_t digit = static_cast<std::int64_t>(limbs[0] & mask);
      // With width 5, 23 & 31 is 23, at least 16, so the digit is -9. Clearing it leaves 32, whose
      // next digit is 1 at position 5: 32 - 9 = 23.
      if (digit >= window / 2) digit -= window;
      naf[static_cast<std::size_t>(pos)] = static_cast<std::int8_t>(digit);
      top = pos + 1;
      if (digit > 0) {
        std::uint64_t d = static_cast<std::uint64_t>(digit);
        std::uint64_t borrow = limbs[0] < d ? 1 : 0;
        limbs[0] -= d;
        for (int i = 1; i < 5 && borrow != 0; ++i) borrow = limbs[i]-- == 0 ? 1 : 0;
      } else {
        std::uint64_t d = static_cast<std::uint64_t>(-digit);
        limbs[0] += d;
        std::uint64_t carry = limbs[0] < d ? 1 : 0;
        for (int i = 1; i < 5 && carry != 0; ++i) carry = ++limbs[i] == 0 ? 1 : 0;
      }
    }
    for (int i = 0; i < 4; ++i) limbs[i] = (limbs[i] >> 1) | (limbs[i + 1] << 63);
    limbs[4] >>= 1;
  }
  return top;
}

}  // namespace

EdwardsPoint edwards_identity() { return kIdentity; }

EdwardsPoint edwards_basepoint() { return kBasepoint; }

std::optional<EdwardsPoint> edwards_decompress_zip215(std::span<const std::uint8_t, 32> bytes) {
  Fe y = fe_from_bytes(bytes);
  bool sign = (bytes[31] & 0x80) != 0;
  Fe yy = fe_sq(y);
  Fe u = fe_sub(yy, kFeOne);
  Fe v = fe_add(fe_mul(yy, kFeD), kFeOne);
  Fe v3 = fe_mul(fe_sq(v), v);
  // Computes u·v^3·(u·v^7)^((p-5)/8), a candidate root of u/v, with one exponentiation and no
  // inversion.
  Fe x = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, fe_mul(fe_sq(v3), v))));
  Fe vxx = fe_mul(v, fe_sq(x));
  // v·x^2 is u, -u or neither. For -u, multiplying x by sqrt(-1) corrects the sign; for neither,
  // no curve point has this y.
  if (!fe_equal(vxx, u)) {
    if (!fe_equal(vxx, fe_neg(u))) return std::nullopt;
    x = fe_mul(x, kFeSqrtM1);
  }
  // For x = 0 both signs name the same point; the sign bit is ignored.
  if (fe_is_negative(x) != sign) x = fe_neg(x);
  return EdwardsPoint{x, y, kFeOne, fe_mul(x, y)};
}

std::array<std::uint8_t, 32> edwards_compress(const EdwardsPoint& p) {
  Fe z_inv = fe_invert(p.z);
  Fe x = fe_mul(p.x, z_inv);
  std::array<std::uint8_t, 32> out = fe_to_bytes(fe_mul(p.y, z_inv));
  if (fe_is_negative(x)) out[31] |= 0x80;
  return out;
}

EdwardsPoint edwards_add(const EdwardsPoint& p, const EdwardsPoint& q) {
  return to_extended(add_cached(p, to_cached(q), false));
}

EdwardsPoint edwards_neg(const EdwardsPoint& p) { return EdwardsPoint{fe_neg(p.x), p.y, p.z, fe_neg(p.t)}; }

EdwardsPoint edwards_double(const EdwardsPoint& p) { return to_extended(dbl(Projective{p.x, p.y, p.z})); }

// The first two results are only doubled again, so they skip T; the last is extended so that it
// can be added.
EdwardsPoint edwards_mul_by_cofactor(const EdwardsPoint& p) {
  Projective q{p.x, p.y, p.z};
  q = to_projective(dbl(q));
  q = to_projective(dbl(q));
  return to_extended(dbl(q));
}

// x = 0 also holds for (0, -1), so Y must equal Z as well. Comparing them avoids an inversion.
bool edwards_is_identity(const EdwardsPoint& p) { return fe_is_zero(p.x) && fe_equal(p.y, p.z); }

EdwardsPoint edwards_double_scalar_mul_basepoint(const Scalar& a, const EdwardsPoint& point,
                                                 const Scalar& b) {
  std::array<std::int8_t, 256> a_naf;
  std::array<std::int8_t, 256> b_naf;
  int top = std::max(to_wnaf(a, kPointWindow, a_naf), to_wnaf(b, kBaseWindow, b_naf));

  // Odd multiples A, 3A, ..., 15A.
  std::array<Cached, std::size_t{1} << (kPointWindow - 2)> point_table;
  point_table[0] = to_cached(point);
  EdwardsPoint point2 = edwards_double(point);
  // Entry i is 2A plus entry i - 1, that is (2i + 1)·A.
  for (std::size_t i = 1; i < point_table.size(); ++i)
    point_table[i] = to_cached(to_extended(add_cached(point2, point_table[i - 1], false)));

  // Stays the answer when both scalars are zero, because top is then 0 and the loop never runs.
  EdwardsPoint result = kIdentity;
  Projective acc{kFeZero, kFeOne, kFeOne};
  for (int i = top - 1; i >= 0; --i) {
    Completed c = dbl(acc);
    std::int8_t da = a_naf[static_cast<std::size_t>(i)];
    std::int8_t db = b_naf[static_cast<std::size_t>(i)];
    if (da != 0) {
      // A digit of -9 picks entry 4, which is 9A, and subtracts it.
      c = add_cached(to_extended(c), point_table[static_cast<std::size_t>((da > 0 ? da : -da) / 2)], da < 0);
    }
    if (db != 0) {
      c = add_affine(to_extended(c), kBaseTable[static_cast<std::size_t>((db > 0 ? db : -db) / 2)], db < 0);
    }
    if (i == 0) {
      result = to_extended(c);
    } else {
      acc = to_projective(c);
    }
  }
  return result;
}

EdwardsPoint edwards_basepoint_mul(const Scalar& s) {
  // The zero scalar has no non-zero digits, so only base table entries are ever added.
  return edwards_double_scalar_mul_basepoint(Scalar{}, kIdentity, s);
}

}  // namespace kex::crypto
