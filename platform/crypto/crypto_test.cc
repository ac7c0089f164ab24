/*
 * Exercises the field, scalar, curve, signature, Ristretto, STROBE and Merlin code in two ways:
 * against libsodium on freshly random inputs, and against JSON vector tables opened by relative
 * path. Small helpers turn hex or text rows into the fixed-size arrays the library takes. The
 * Ed25519 tables share one checker that compares every verdict with the row and returns tallies,
 * and most vector tests then assert a count, so a truncated table fails too. STROBE and Ristretto
 * rows depend on the rows before them and must be read in file order.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/edwards25519.h"
#include "platform/crypto/field25519.h"
#include "platform/crypto/merlin.h"
#include "platform/crypto/ristretto255.h"
#include "platform/crypto/scalar25519.h"
#include "platform/crypto/strobe128.h"
#include "platform/crypto/testing/json_reader.h"

namespace kex::crypto {
namespace {

using kex::testing::from_hex;
using kex::testing::Json;
using kex::testing::to_hex;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Bridges the variable-length vectors that from_hex returns and the fixed-extent parameters under
// test. A wrong length marks the test failed but still returns a value, cut to N or padded with
// zeros. ADD_FAILURE is used because the ASSERT macros return void and cannot appear in a function
// that returns an array.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::vector<std::uint8_t>& v) {
  std::array<std::uint8_t, N> out{};
  if (v.size() != N) ADD_FAILURE() << "expected " << N << " bytes, got " << v.size();
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

// Text takes precedence over hex when a row has both keys.
std::vector<std::uint8_t> message_of(const Json& row) {
  if (row.has("message_utf8")) return bytes_of(row["message_utf8"].str());
  return from_hex(row["message"].str());
}

// --- Field and scalar arithmetic -------------------------------------------

TEST(Field25519, ConstantsSatisfyTheirDefinitions) {
  // d·121666 = -121665, sqrt(-1)^2 = -1.
  EXPECT_TRUE(fe_equal(fe_mul(kFeD, fe_from_decimal("121666")), fe_neg(fe_from_decimal("121665"))));
  // Point decompression multiplies by this constant to turn a root of -u/v into a root of u/v, so
  // it must square to exactly -1.
  EXPECT_TRUE(fe_equal(fe_sq(kFeSqrtM1), fe_neg(kFeOne)));
  EXPECT_TRUE(fe_equal(kFeD2, fe_add(kFeD, kFeD)));
}

TEST(Field25519, InvertAndEncodeRoundTrip) {
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // This keeps the value below 2^255, yet it may still be p or more. The round trip below
  // therefore compares two encodings with each other and not with the input bytes.
  bytes[31] &= 0x7f;
  Fe a = fe_from_bytes(bytes);
  // Zero has no inverse, but only the inputs 0 and p reduce to it, so a random draw will
  // practically never hit one.
  EXPECT_TRUE(fe_equal(fe_mul(a, fe_invert(a)), kFeOne));
  EXPECT_EQ(fe_to_bytes(fe_from_bytes(fe_to_bytes(a))), fe_to_bytes(a));
  // p and p + 1 encode as 0 and 1; 2^255 - 1 as 18.
  auto p_bytes = from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_TRUE(fe_is_zero(fe_from_bytes(fixed<32>(p_bytes))));
  p_bytes[0] = 0xee;
  EXPECT_TRUE(fe_equal(fe_from_bytes(fixed<32>(p_bytes)), kFeOne));
  auto top = from_hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // 2^255 - 1 minus p = 2^255 - 19 leaves 18, which fits in the lowest byte because encodings are
  // little-endian.
  EXPECT_EQ(fe_to_bytes(fe_from_bytes(fixed<32>(top)))[0], 18);
}

TEST(Scalar25519, ReductionMatchesLibsodium) {
  for (int round = 0; round < 200; ++round) {
    std::array<std::uint8_t, 64> wide{};
    randombytes_buf(wide.data(), wide.size());
    // The first two rounds pin the extremes, 2^512 - 1 and 0, which random bytes would not
    // produce. Round 1 also makes s zero, so the negation below must give 0 and not L.
    if (round == 0) wide.fill(0xff);
    if (round == 1) wide.fill(0);
    std::array<std::uint8_t, 32> expected{};
    crypto_core_ed25519_scalar_reduce(expected.data(), wide.data());
    Scalar s = scalar_from_bytes_mod_order_wide(wide);
    // This one is an ASSERT because s feeds all the checks that follow; a bad reduction would only
    // make them fail as well.
    ASSERT_EQ(to_hex(scalar_to_bytes(s)), to_hex(expected)) << to_hex(wide);

    std::array<std::uint8_t, 64> wide2{};
    randombytes_buf(wide2.data(), wide2.size());
    Scalar t = scalar_from_bytes_mod_order_wide(wide2);
    // libsodium gets the reduced encodings, so both sides start from the same canonical operands
    // and only the arithmetic is compared.
    std::array<std::uint8_t, 32> sb = scalar_to_bytes(s), tb = scalar_to_bytes(t), mul{}, add{}, neg{};
    crypto_core_ed25519_scalar_mul(mul.data(), sb.data(), tb.data());
    crypto_core_ed25519_scalar_add(add.data(), sb.data(), tb.data());
    crypto_core_ed25519_scalar_negate(neg.data(), sb.data());
    EXPECT_EQ(to_hex(scalar_to_bytes(scalar_mul(s, t))), to_hex(mul));
    EXPECT_EQ(to_hex(scalar_to_bytes(scalar_add(s, t))), to_hex(add));
    EXPECT_EQ(to_hex(scalar_to_bytes(scalar_neg(s))), to_hex(neg));
  }
}

TEST(Scalar25519, CanonicalBoundIsL) {
  // These are the bytes of L, lowest first. L itself must be refused; changing the first byte from
  // 0xed to 0xec gives L - 1, the largest canonical scalar.
  auto l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  EXPECT_FALSE(scalar_from_canonical_bytes(fixed<32>(l)).has_value());
  l[0] = 0xec;
  EXPECT_TRUE(scalar_from_canonical_bytes(fixed<32>(l)).has_value());
}

// --- Edwards25519 ----------------------------------------------------------

TEST(Edwards25519, BasepointMultiplesMatchLibsodium) {
  // The basepoint has y = 4/5 and an even x, so the sign bit is clear and the last byte stays
  // 0x66.
  EXPECT_EQ(to_hex(edwards_compress(edwards_basepoint())),
            "5866666666666666666666666666666666666666666666666666666666666666");
  for (int round = 0; round < 50; ++round) {
    std::array<std::uint8_t, 64> wide{};
    randombytes_buf(wide.data(), wide.size());
    Scalar s = scalar_from_bytes_mod_order_wide(wide);
    auto sb = scalar_to_bytes(s);
    std::array<std::uint8_t, 32> expected{};
    // The noclamp variants use the scalar as given. The clamping ones would first force some of
    // its bits and so compute a different multiple. A non-zero return would mean a zero scalar or
    // an identity result, which a random s practically never gives.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(expected.data(), sb.data()), 0);
    EXPECT_EQ(to_hex(edwards_compress(edwards_basepoint_mul(s))), to_hex(expected));

    // a·A + b·B against libsodium's separate products.
    randombytes_buf(wide.data(), wide.size());
    Scalar a = scalar_from_bytes_mod_order_wide(wide);
    // The point is itself a·B, so the sum checked below is (a·a + b)·B. A multiple of B also lies
    // in the prime-order subgroup, which libsodium requires of the points it multiplies.
    EdwardsPoint point = edwards_basepoint_mul(a);
    auto point_bytes = edwards_compress(point);
    randombytes_buf(wide.data(), wide.size());
    Scalar b = scalar_from_bytes_mod_order_wide(wide);
    auto ab = scalar_to_bytes(a), bb = scalar_to_bytes(b);
    std::array<std::uint8_t, 32> a_part{}, b_part{}, sum{};
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(a_part.data(), ab.data(), point_bytes.data()), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(b_part.data(), bb.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_add(sum.data(), a_part.data(), b_part.data()), 0);
    EXPECT_EQ(to_hex(edwards_compress(edwards_double_scalar_mul_basepoint(a, point, b))), to_hex(sum));
  }
}

// libsodium's rules are stricter than ZIP 215, so whatever it accepts we
// accept; random signatures, and the same ones with one bit flipped, must get
// the same verdict from both.
TEST(Ed25519, AgreesWithLibsodiumOnHonestAndTamperedSignatures) {
  for (int round = 0; round < 64; ++round) {
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> secret_key{};
    crypto_sign_keypair(public_key.data(), secret_key.data());
    // Lengths run from 0 to 441 bytes, so the hash input covers the empty message as well as
    // messages spanning several 128-byte SHA-512 blocks.
    std::vector<std::uint8_t> message(static_cast<std::size_t>(round * 7));
    if (!message.empty()) randombytes_buf(message.data(), message.size());
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key.data());
    EXPECT_TRUE(ed25519_verify_zip215(signature, message, public_key));

    // One index covers both inputs: 0 to 511 picks a signature bit, 512 to 767 a key bit. For
    // example, 517 becomes 5 after the subtraction and flips mask 0x20 in key byte 0.
    std::size_t bit = randombytes_uniform(64 * 8 + 32 * 8);
    auto tampered_signature = signature;
    auto tampered_key = public_key;
    if (bit < 64 * 8) {
      tampered_signature[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    } else {
      bit -= 64 * 8;
      tampered_key[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    }
    // libsodium returns 0 for a valid signature, hence the comparison before the two verdicts are
    // matched.
    bool libsodium = crypto_sign_verify_detached(tampered_signature.data(), message.data(), message.size(),
                                                 tampered_key.data()) == 0;
    EXPECT_EQ(ed25519_verify_zip215(tampered_signature, message, tampered_key), libsodium) << "bit " << bit;
  }
}

// --- Ed25519 vector tables -------------------------------------------------

struct Ed25519Counts {
  // Every row counts in rows, including skipped ones. valid counts what the verifier accepted, not
  // what the table expects, so the rejected rows are rows - valid - skipped.
  std::size_t rows = 0, valid = 0, skipped = 0;
};

// Runs each row of a table through the verifier and compares the verdict with expected_zip215.
// Mismatches are EXPECT failures, so one bad row does not hide later ones. label_key only names
// rows in failure messages; rows without that key are named by their zero-based index.
Ed25519Counts check_ed25519_table(const std::string& path, std::string_view label_key) {
  Json file = Json::load(path);
  Ed25519Counts counts;
  // A message at the top of the file applies to all its rows and overrides any message in a row.
  const Json* shared_message = file.find("message_utf8");
  for (const Json& row : file["vectors"].items) {
    ++counts.rows;
    auto public_key = from_hex(row["public_key"].str());
    auto signature = from_hex(row["signature"].str());
    bool expected = row["expected_zip215"].as_bool();
    // Only a string value is read with str(); other kinds, such as numeric case ids, use their
    // stored text.
    std::string label = row.has(label_key) ? (row[label_key].kind == Json::Kind::String ? row[label_key].str()
                                                                                        : row[label_key].text)
                                           : std::to_string(counts.rows - 1);
    // The verifier takes fixed-extent spans, so this check must come before fixed(), which would
    // record a failure for these rows.
    if (signature.size() != 64 || public_key.size() != 32) {
      // Other lengths cannot reach the verifier; the files list them as invalid.
      EXPECT_FALSE(expected) << label;
      ++counts.skipped;
      continue;
    }
    auto message = shared_message != nullptr ? bytes_of(shared_message->str()) : message_of(row);
    bool got = ed25519_verify_zip215(fixed<64>(signature), message, fixed<32>(public_key));
    EXPECT_EQ(got, expected) << path << " row " << label;
    if (got) ++counts.valid;
  }
  std::printf("%s: %zu rows (%zu valid, %zu wrong-length)\n", path.c_str(), counts.rows, counts.valid,
              counts.skipped);
  return counts;
}

TEST(Ed25519Vectors, Rfc8032) {
  EXPECT_EQ(check_ed25519_table("testdata/ed25519_rfc8032.json", "name").rows, 5u);
}

TEST(Ed25519Vectors, Zip215SmallOrder) {
  // This asserts accepted rows where the other tables assert total rows, so it holds only if 196
  // signatures really verify, not merely if verdicts and expectations agree.
  EXPECT_EQ(check_ed25519_table("testdata/ed25519_zip215_small_order.json", "").valid, 196u);
}

TEST(Ed25519Vectors, Speccheck) {
  EXPECT_EQ(check_ed25519_table("testdata/ed25519_taming_edge_cases.json", "case").rows, 12u);
}

TEST(Ed25519Vectors, Cctv) {
  EXPECT_EQ(check_ed25519_table("testdata/ed25519_cctv.json", "number").rows, 914u);
}

TEST(Ed25519Vectors, Wycheproof) {
  EXPECT_EQ(check_ed25519_table("testdata/ed25519_wycheproof.json", "tcId").rows, 151u);
}

// --- Ristretto255 ----------------------------------------------------------

TEST(Ristretto255Vectors, Rfc9496) {
  Json file = Json::load("testdata/ristretto255_rfc9496.json");
  std::size_t rows = 0;
  // Starts at the identity and gains one basepoint per row, so row i is compared with i·B. The
  // table must therefore begin at n = 0 and be in order without gaps.
  EdwardsPoint multiple = edwards_identity();
  for (const Json& row : file["multiples_of_generator"].items) {
    auto encoding = from_hex(row["encoding"].str());
    EXPECT_EQ(to_hex(ristretto_compress(RistrettoPoint{multiple})), row["encoding"].str()) << row["n"].text;
    auto decoded = ristretto_decompress(fixed<32>(encoding));
    ASSERT_TRUE(decoded.has_value()) << row["n"].text;
    // Decoding may return another Edwards representative of the same element, so coordinates
    // cannot be compared directly; ristretto_equal and the re-encoding can.
    EXPECT_TRUE(ristretto_equal(*decoded, RistrettoPoint{multiple}));
    EXPECT_EQ(to_hex(ristretto_compress(*decoded)), row["encoding"].str());
    multiple = edwards_add(multiple, edwards_basepoint());
    ++rows;
  }
  for (const Json& row : file["invalid_encodings"].items) {
    EXPECT_FALSE(ristretto_decompress(fixed<32>(from_hex(row["encoding"].str()))).has_value())
        << row["encoding"].str() << " " << row["reason"].str();
    ++rows;
  }
  for (const Json& row : file["from_uniform_bytes"].items) {
    auto input = from_hex(row["input"].str());
    EXPECT_EQ(to_hex(ristretto_compress(ristretto_from_uniform_bytes(fixed<64>(input)))),
              row["output"].str());
    ++rows;
  }
  // Each input here is checked against its own listed output, so inputs that map to the same
  // element must also encode alike.
  for (const Json& row : file["from_uniform_bytes_equivalent_inputs"]["cases"].items) {
    auto input = from_hex(row["input"].str());
    EXPECT_EQ(to_hex(ristretto_compress(ristretto_from_uniform_bytes(fixed<64>(input)))),
              row["output"].str());
    ++rows;
  }
  // The total spans all four sections, so a section that came back empty would fail here even
  // though its loop checked nothing.
  EXPECT_EQ(rows, 56u);
  std::printf("ristretto255_rfc9496.json: %zu rows\n", rows);
}

// The four Edwards representatives of one element (P plus each 4-torsion
// point) must encode alike.
TEST(Ristretto255, CosetRepresentativesEncodeAlike) {
  std::array<std::uint8_t, 64> wide{};
  randombytes_buf(wide.data(), wide.size());
  EdwardsPoint p = edwards_basepoint_mul(scalar_from_bytes_mod_order_wide(wide));
  // (0, -1) has order 2; (sqrt(-1), 0) order 4.
  EdwardsPoint t2{kFeZero, fe_neg(kFeOne), kFeOne, kFeZero};
  // With x^2 = -1 and y = 0 the curve equation -x^2 + y^2 = 1 + d·x^2·y^2 holds, and T = x·y is 0.
  EdwardsPoint t4{kFeSqrtM1, kFeZero, kFeOne, kFeZero};
  auto expected = ristretto_compress(RistrettoPoint{p});
  // t2 + t4 is (-sqrt(-1), 0), the other point of order 4. Together with p itself, this covers all
  // four representatives.
  for (const EdwardsPoint& torsion : {t2, t4, edwards_add(t2, t4)}) {
    EXPECT_EQ(ristretto_compress(RistrettoPoint{edwards_add(p, torsion)}), expected);
  }
}

// libsodium's Ristretto255 as a cross-check: the same encodings for random
// multiples of the generator and the same verdict on arbitrary 32 bytes with
// the top bit clear. (libsodium 1.0.18 ignores a set top bit; such an
// encoding is 2^255 or more, not canonical, and we reject it.)
TEST(Ristretto255, AgreesWithLibsodium) {
  for (int round = 0; round < 100; ++round) {
    std::array<std::uint8_t, 64> wide{};
    randombytes_buf(wide.data(), wide.size());
    Scalar s = scalar_from_bytes_mod_order_wide(wide);
    auto s_bytes = scalar_to_bytes(s);
    std::array<std::uint8_t, 32> expected{};
    ASSERT_EQ(crypto_scalarmult_ristretto255_base(expected.data(), s_bytes.data()), 0);
    EXPECT_EQ(to_hex(ristretto_compress(RistrettoPoint{edwards_basepoint_mul(s)})), to_hex(expected));

    std::array<std::uint8_t, 32> arbitrary{};
    randombytes_buf(arbitrary.data(), arbitrary.size());
    arbitrary[31] &= 0x7f;
    // A canonical Ristretto encoding is an even number, so an odd first byte is always refused.
    // Clearing the bit in half the rounds gives both accepted and rejected inputs a fair share.
    if (round % 2 == 0) arbitrary[0] &= 0xfe;  // more often decodable
    bool valid = crypto_core_ristretto255_is_valid_point(arbitrary.data()) == 1;
    auto decoded = ristretto_decompress(arbitrary);
    EXPECT_EQ(decoded.has_value(), valid) << to_hex(arbitrary);
    if (decoded) {
      // Each element has exactly one encoding, so accepted bytes must come back unchanged. Setting
      // the top bit then makes the same bytes non-canonical.
      EXPECT_EQ(ristretto_compress(*decoded), arbitrary);
      arbitrary[31] |= 0x80;
      EXPECT_FALSE(ristretto_decompress(arbitrary).has_value());
    }
  }
}

// --- STROBE-128 and Merlin -------------------------------------------------

std::uint8_t strobe_flags(std::string_view name) {
  using S = Strobe128;
  // The send and recv forms of an operation differ only in kFlagI, and kFlagT appears in just
  // those forms. kFlagM is not returned here; the caller adds it for rows marked meta.
  if (name == "AD") return S::kFlagA;
  if (name == "KEY") return S::kFlagA | S::kFlagC;
  if (name == "PRF") return S::kFlagI | S::kFlagA | S::kFlagC;
  if (name == "send_ENC") return S::kFlagA | S::kFlagC | S::kFlagT;
  if (name == "recv_ENC") return S::kFlagI | S::kFlagA | S::kFlagC | S::kFlagT;
  if (name == "send_MAC") return S::kFlagC | S::kFlagT;
  if (name == "recv_MAC") return S::kFlagI | S::kFlagC | S::kFlagT;
  if (name == "send_CLR") return S::kFlagA | S::kFlagT;
  if (name == "recv_CLR") return S::kFlagI | S::kFlagA | S::kFlagT;
  if (name == "RATCHET") return S::kFlagC;
  // The returned 0 only lets the run go on; the recorded failure already fails the test.
  ADD_FAILURE() << "unknown STROBE operation " << name;
  return 0;
}

TEST(Strobe128Vectors, StateAfterEveryOperation) {
  std::size_t total = 0;
  for (const char* name : {"simple", "meta", "streaming", "boundary"}) {
    std::string path = std::string("testdata/strobe128/") + name + "_test_vector.json";
    Json file = Json::load(path);
    ASSERT_EQ(file["security"].as_int(), 128);
    // Empty until an init row builds the state from the file's protocol string. The ASSERT further
    // down stops a file that begins with another operation before the optional is dereferenced.
    std::optional<Strobe128> strobe;
    std::size_t rows = 0;
    for (const Json& op : file["operations"].items) {
      const std::string& op_name = op["name"].str();
      if (op_name == "init") {
        strobe.emplace(label_bytes(file["proto_string"].str()));
      } else {
        ASSERT_TRUE(strobe.has_value());
        std::uint8_t flags = strobe_flags(op_name);
        if (op["meta"].as_bool()) flags |= Strobe128::kFlagM;
        auto data = from_hex(op["input_data"].str());
        // operate works in place, so data holds the result afterwards and is what gets compared
        // with the row's output. The last argument marks a row that continues the previous
        // operation instead of starting a new one.
        strobe->operate(flags, data, op["stream"].as_bool());
        // Rows without an output, or with a null one, are checked through the state alone.
        if (op.has("output") && !op["output"].is_null()) {
          EXPECT_EQ(to_hex(data), op["output"].str()) << path << " op " << rows << " " << op_name;
        }
      }
      // Each operation builds on the state left by the one before, so comparing after every row,
      // init included, makes the first reported mismatch point at the operation that diverged.
      EXPECT_EQ(to_hex(strobe->state_bytes()), op["state_after"].str())
          << path << " op " << rows << " " << op_name;
      ++rows;
    }
    std::printf("strobe128/%s_test_vector.json: %zu operations\n", name, rows);
    total += rows;
  }
  EXPECT_EQ(total, 197u);
}

TEST(MerlinVectors, Transcripts) {
  Json file = Json::load("testdata/merlin_transcripts.json");
  const Json& simple = file["vectors"][0];
  // Vectors are picked by position, so the name is asserted first; a reordered file then stops
  // here and not at a puzzling challenge mismatch.
  ASSERT_EQ(simple["name"].str(), "simple");
  {
    MerlinTranscript t("test protocol");
    t.append_message("some label", label_bytes("some data"));
    std::array<std::uint8_t, 32> challenge{};
    t.challenge_bytes("challenge", challenge);
    EXPECT_EQ(to_hex(challenge), simple["expected_challenge"].str());
  }
  const Json& complex = file["vectors"][1];
  ASSERT_EQ(complex["name"].str(), "complex");
  {
    MerlinTranscript t("test protocol");
    t.append_message("step1", label_bytes("some data"));
    // 1024 bytes exceed the 200-byte Keccak state, so each append runs across several
    // permutations.
    std::vector<std::uint8_t> data(1024, 0x63);
    std::array<std::uint8_t, 32> challenge{};
    // Each challenge is fed back into the transcript, so an error in any round carries through to
    // the last one, and checking that one is enough. The value compared is drawn in round 32,
    // before that round's two appends.
    for (int i = 0; i < 32; ++i) {
      t.challenge_bytes("challenge", challenge);
      t.append_message("bigdata", data);
      t.append_message("challengedata", challenge);
    }
    EXPECT_EQ(to_hex(challenge), complex["expected_last_challenge"].str());
  }
  std::printf("merlin_transcripts.json: %zu rows\n", file["vectors"].size());
}

}  // namespace
}  // namespace kex::crypto
