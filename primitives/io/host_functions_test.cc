/*
 * Checks the host function registry against a hand-written table, then drives the entries through
 * it with fake guest memory. The helpers build a valid or a failing raw argument from a
 * parameter's kind text, so the marshalling tests cover new rows without being changed, apart from
 * the expected totals. A fresh fake context per case keeps the counts of reads and allocations
 * separate. The last test instead reuses one context on purpose, because its second call depends
 * on the state left by the first.
 */
#include "primitives/io/host_functions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "primitives/io/testing/host_call.h"
#include "primitives/runtime-interface/marshal.h"
#include "primitives/runtime-interface/testing/fake_host_call_context.h"

namespace kp_io {
namespace {

using kp_runtime_interface::testing::FakeHostCallContext;
using testing::call;
using Bytes = std::vector<std::uint8_t>;

struct GoldenRow {
  std::string import_name;
  std::string signature;
  bool needs_externalities;
  std::vector<std::string> parameters;
};

// The guest interface, as the catalogue lists it.
const std::vector<GoldenRow>& golden_catalogue() {
  // Row order matters, since the test compares by index. It is also the numbering of
  // HostFunctionId.
  static const std::vector<GoldenRow> rows = {
      {"ext_misc_print_hex_version_1", "(i64)", false, {"data"}},
      {"ext_misc_print_num_version_1", "(i64)", false, {"number"}},
      {"ext_misc_print_utf8_version_1", "(i64)", false, {"utf8"}},
      {"ext_misc_runtime_version_version_1", "(i64) -> i64", true, {"wasm"}},
      {"ext_crypto_ecdsa_batch_verify_version_1", "(i32, i64, i32) -> i32", true, {"sig", "msg", "pub_key"}},
      {"ext_crypto_ecdsa_generate_version_1", "(i32, i64) -> i32", true, {"id", "seed"}},
      {"ext_crypto_ecdsa_public_keys_version_1", "(i32) -> i64", true, {"id"}},
      {"ext_crypto_ecdsa_sign_version_1", "(i32, i32, i64) -> i64", true, {"id", "pub_key", "msg"}},
      {"ext_crypto_ecdsa_sign_prehashed_version_1", "(i32, i32, i32) -> i64", true, {"id", "pub_key", "msg"}},
      {"ext_crypto_ecdsa_verify_version_1", "(i32, i64, i32) -> i32", false, {"sig", "msg", "pub_key"}},
      {"ext_crypto_ecdsa_verify_version_2", "(i32, i64, i32) -> i32", false, {"sig", "msg", "pub_key"}},
      {"ext_crypto_ecdsa_verify_prehashed_version_1",
       "(i32, i32, i32) -> i32",
       false,
       {"sig", "msg", "pub_key"}},
      {"ext_crypto_ed25519_batch_verify_version_1",
       "(i32, i64, i32) -> i32",
       true,
       {"sig", "msg", "pub_key"}},
      {"ext_crypto_ed25519_generate_version_1", "(i32, i64) -> i32", true, {"id", "seed"}},
      {"ext_crypto_ed25519_public_keys_version_1", "(i32) -> i64", true, {"id"}},
      {"ext_crypto_ed25519_sign_version_1", "(i32, i32, i64) -> i64", true, {"id", "pub_key", "msg"}},
      {"ext_crypto_ed25519_verify_version_1", "(i32, i64, i32) -> i32", false, {"sig", "msg", "pub_key"}},
      {"ext_crypto_finish_batch_verify_version_1", "() -> i32", true, {}},
      {"ext_crypto_secp256k1_ecdsa_recover_version_1", "(i32, i32) -> i64", false, {"sig", "msg"}},
      {"ext_crypto_secp256k1_ecdsa_recover_version_2", "(i32, i32) -> i64", false, {"sig", "msg"}},
      {"ext_crypto_secp256k1_ecdsa_recover_compressed_version_1", "(i32, i32) -> i64", false, {"sig", "msg"}},
      {"ext_crypto_secp256k1_ecdsa_recover_compressed_version_2", "(i32, i32) -> i64", false, {"sig", "msg"}},
      {"ext_crypto_sr25519_batch_verify_version_1",
       "(i32, i64, i32) -> i32",
       true,
       {"sig", "msg", "pub_key"}},
      {"ext_crypto_sr25519_generate_version_1", "(i32, i64) -> i32", true, {"id", "seed"}},
      {"ext_crypto_sr25519_public_keys_version_1", "(i32) -> i64", true, {"id"}},
      {"ext_crypto_sr25519_sign_version_1", "(i32, i32, i64) -> i64", true, {"id", "pub_key", "msg"}},
      {"ext_crypto_sr25519_verify_version_1", "(i32, i64, i32) -> i32", false, {"sig", "msg", "pubkey"}},
      {"ext_crypto_sr25519_verify_version_2", "(i32, i64, i32) -> i32", false, {"sig", "msg", "pub_key"}},
      {"ext_crypto_start_batch_verify_version_1", "()", true, {}},
      {"ext_hashing_blake2_128_version_1", "(i64) -> i32", false, {"data"}},
      {"ext_hashing_blake2_256_version_1", "(i64) -> i32", false, {"data"}},
      {"ext_hashing_keccak_256_version_1", "(i64) -> i32", false, {"data"}},
      {"ext_hashing_keccak_512_version_1", "(i64) -> i32", false, {"data"}},
      {"ext_hashing_sha2_256_version_1", "(i64) -> i32", false, {"data"}},
      {"ext_hashing_twox_128_version_1", "(i64) -> i32", false, {"data"}},
      {"ext_hashing_twox_256_version_1", "(i64) -> i32", false, {"data"}},
      {"ext_hashing_twox_64_version_1", "(i64) -> i32", false, {"data"}},
      {"ext_allocator_free_version_1", "(i32)", false, {"ptr"}},
      {"ext_allocator_malloc_version_1", "(i32) -> i32", false, {"size"}},
      {"ext_logging_log_version_1", "(i32, i64, i64)", false, {"level", "target", "message"}},
      {"ext_logging_max_level_version_1", "() -> i32", false, {}},
      {"ext_trie_blake2_256_ordered_root_version_1", "(i64) -> i32", false, {"input"}},
      {"ext_trie_blake2_256_ordered_root_version_2", "(i64, i32) -> i32", false, {"input", "version"}},
      {"ext_trie_blake2_256_root_version_1", "(i64) -> i32", false, {"input"}},
      {"ext_trie_blake2_256_root_version_2", "(i64, i32) -> i32", false, {"input", "version"}},
      {"ext_trie_blake2_256_verify_proof_version_1",
       "(i32, i64, i64, i64) -> i32",
       false,
       {"root", "proof", "key", "value"}},
      {"ext_trie_blake2_256_verify_proof_version_2",
       "(i32, i64, i64, i64, i32) -> i32",
       false,
       {"root", "proof", "key", "value", "version"}},
      {"ext_trie_keccak_256_ordered_root_version_1", "(i64) -> i32", false, {"input"}},
      {"ext_trie_keccak_256_ordered_root_version_2", "(i64, i32) -> i32", false, {"input", "version"}},
      {"ext_trie_keccak_256_root_version_1", "(i64) -> i32", false, {"input"}},
      {"ext_trie_keccak_256_root_version_2", "(i64, i32) -> i32", false, {"input", "version"}},
      {"ext_trie_keccak_256_verify_proof_version_1",
       "(i32, i64, i64, i64) -> i32",
       false,
       {"root", "proof", "key", "value"}},
      {"ext_trie_keccak_256_verify_proof_version_2",
       "(i32, i64, i64, i64, i32) -> i32",
       false,
       {"root", "proof", "key", "value", "version"}},
  };
  return rows;
}

// A second copy of the mapping in interface_name_of, kept apart so that the two check each other.
const std::pair<std::string_view, std::string_view> kInterfaces[] = {
    {"misc", "Misc"},           {"crypto", "Crypto"},   {"hashing", "Hashing"},
    {"allocator", "Allocator"}, {"logging", "Logging"}, {"trie", "Trie"}};

TEST(HostFunctionCatalogue, MatchesTheGoldenTableInOrder) {
  const auto& golden = golden_catalogue();
  const auto registry = host_functions();
  // Both size checks are ASSERTs, because the loop below indexes the two tables with the same i
  // and must not run past the shorter one.
  ASSERT_EQ(golden.size(), 53u);
  ASSERT_EQ(registry.size(), golden.size());
  std::size_t with_externalities = 0;
  for (std::size_t i = 0; i < golden.size(); ++i) {
    SCOPED_TRACE(golden[i].import_name);
    const HostFunction& f = registry[i];
    EXPECT_EQ(f.import_name, golden[i].import_name);
    // Covers the raw types of parameters and result together. For example, ecdsa_sign must give
    // "(i32, i32, i64) -> i64".
    EXPECT_EQ(f.signature(), golden[i].signature);
    EXPECT_EQ(f.needs_externalities(), golden[i].needs_externalities);
    std::vector<std::string> names;
    for (const HostParameter& p : f.parameters()) names.emplace_back(p.name);
    EXPECT_EQ(names, golden[i].parameters);
    // The derived names: ext_<word>_<function>_version_<n>.
    const std::string expected_import = "ext_" + std::string(f.interface_word) + "_" +
                                        std::string(f.function_name) + "_version_" +
                                        std::to_string(f.version);
    EXPECT_EQ(f.import_name, expected_import);
    EXPECT_EQ(f.span_name, std::string(f.function_name) + "_version_" + std::to_string(f.version));
    EXPECT_EQ(f.span_target, "kp_io::" + std::string(f.interface_word));
    // Without this flag, an interface word absent from kInterfaces would pass, as no name
    // comparison would run for it.
    bool known_interface = false;
    for (auto [word, name] : kInterfaces) {
      if (word == f.interface_word) {
        EXPECT_EQ(f.interface_name, name);
        known_interface = true;
      }
    }
    EXPECT_TRUE(known_interface);
    // The bool adds 0 or 1, so the sum counts the functions that need externalities.
    with_externalities += f.needs_externalities();
    // Compares addresses, not contents: the id must lead to this very row of the table, which
    // proves that enum and table are in the same order.
    EXPECT_EQ(&host_function(static_cast<HostFunctionId>(i)), &f);
  }
  EXPECT_EQ(with_externalities, 16u);
}

// ---- argument conversion, generically over the registry ----

bool reads_memory(std::string_view kind) {
  // Enum bytes and plain integers travel in the raw value itself. The other kinds hold an address,
  // so converting one shows up as one entry in ctx.reads().
  return kind.rfind("enum byte", 0) != 0 && kind != "u32" && kind != "u64";
}
// Each bit pattern is a valid u32 or u64, so those parameters have no error text to test. Enum
// bytes can fail although they read no memory.
bool can_fail(std::string_view kind) { return kind != "u32" && kind != "u64"; }

// Needs a kind that starts with "array ". Skipping those 6 characters turns "array 65" into 65.
std::size_t array_length(std::string_view kind) { return std::stoul(std::string(kind.substr(6))); }

// Areas are wide enough that arguments never overlap. The fifth parameter, index 4, starts at
// 20480, well inside the first 65536-byte page.
constexpr std::uint32_t kArgumentArea = 4096;  // argument i lives at (i + 1) * kArgumentArea

// A raw argument that converts.
std::uint64_t valid_argument(FakeHostCallContext& ctx, const HostParameter& p, std::size_t index) {
  const auto address = static_cast<std::uint32_t>((index + 1) * kArgumentArea);
  const std::string_view kind = p.kind;
  // put stores the bytes and gives the raw argument for them, so its result is passed on as it is.
  if (kind == "slice") return ctx.put(address, Bytes{'a', 'b', 'c'});
  if (kind == "text") return ctx.put(address, Bytes{'t'});
  // Nothing is stored here, because any bytes form a valid array. The address only has to lie in
  // memory.
  if (kind.rfind("array ", 0) == 0) return address;
  if (kind.rfind("TARNO", 0) == 0) return ctx.put(address, Bytes{0x00});  // none, or an empty list
  // Zero is the first variant of both enums, and so is accepted.
  return 0;                                                               // enum bytes, u32, u64
}

// A raw argument that fails, and the text it fails with.
std::pair<std::uint64_t, std::string> failing_argument(FakeHostCallContext& ctx, const HostParameter& p) {
  const std::string_view kind = p.kind;
  // Two is the first value past the accepted range of 0 and 1.
  if (kind == "enum byte (TrieVersion)") return {2, "Invalid enum discriminant: 2"};
  // 0x105 is 261, and its low byte is 5. The text must show 261, which proves that the raw value
  // is checked whole and not cut down to a byte first.
  if (kind == "enum byte (GuestLogLevel)") return {0x105, "Invalid enum discriminant: 261"};
  const auto end = static_cast<std::uint32_t>(ctx.memory_size());
  if (kind.rfind("array ", 0) == 0) {
    // Places the array so that only its last byte is outside. With two pages (131072 bytes) and 65
    // bytes, it starts at 131008 and ends at 131072, one past the last valid address 131071.
    return {end - static_cast<std::uint32_t>(array_length(kind)) + 1, "Other: memory read is out of bounds"};
  }
  // One byte past the end of memory.
  return {kp_runtime_interface::pack_pointer_and_length(end - 2, 3), "Other: memory read is out of bounds"};
}

// Makes each fallible parameter of each function fail in turn, with valid arguments before it and
// failing ones after it. The exact text shows which argument stopped the call, and the read count
// shows that the later ones were left alone.
TEST(HostFunctionMarshalling, EveryArgumentErrorTextAndNothingReadAfterIt) {
  // Versions 1 and 2 of a function share their texts: the set counts each once.
  std::set<std::string> texts;
  for (std::size_t id = 0; id < host_functions().size(); ++id) {
    const HostFunction& f = host_functions()[id];
    const auto params = f.parameters();
    for (std::size_t failing = 0; failing < params.size(); ++failing) {
      if (!can_fail(params[failing].kind)) continue;
      SCOPED_TRACE(std::string(f.import_name) + " " + std::string(params[failing].name));
      // Two pages of memory, new for each case, so that reads() and allocations() start from
      // nothing.
      FakeHostCallContext ctx(2);
      std::vector<std::uint64_t> args;
      std::size_t reads_before = 0;
      for (std::size_t i = 0; i < failing; ++i) {
        args.push_back(valid_argument(ctx, params[i], i));
        // Counts the reads that the earlier valid arguments must cause.
        reads_before += reads_memory(params[i].kind);
      }
      // The raw value goes to the call, and the leading text is the cause that must come before
      // the common suffix.
      auto [raw, leading] = failing_argument(ctx, params[failing]);
      args.push_back(raw);
      // Later arguments would fail too if they were read.
      for (std::size_t i = failing + 1; i < params.size(); ++i)
        args.push_back(failing_argument(ctx, params[i]).first);

      const testing::Outcome outcome = call(ctx, static_cast<HostFunctionId>(id), args);
      // Built from the registry's own names, the same source that Entry uses. The literal wording
      // is pinned here and again in the twin-version test.
      const std::string suffix = ": could not marshal the '" + std::string(params[failing].name) +
                                 "' argument through the WASM FFI boundary while executing '" +
                                 std::string(f.function_name) + "' from interface '" +
                                 std::string(f.interface_name) + "'";
      EXPECT_EQ(outcome.error(), leading + suffix);
      // Only the suffix is stored, since the leading cause depends on the kind and not on the
      // function.
      texts.insert(suffix);
      // A failed memory read is still recorded, so the failing argument counts too when its kind
      // reads memory.
      const std::size_t reads_expected = reads_before + reads_memory(params[failing].kind);
      EXPECT_EQ(ctx.reads().size(), reads_expected);
      // The emptiness test protects back(), because the EXPECT above reports a mismatch without
      // ending the test.
      if (reads_memory(params[failing].kind) && !ctx.reads().empty()) {
        // The cast keeps the low 32 bits, where a packed slice has its pointer. For arrays the raw
        // value is the address already.
        EXPECT_EQ(ctx.reads().back().address, static_cast<std::uint32_t>(raw));
      }
      // Allocation happens when a result is written, which a failed argument must prevent.
      EXPECT_EQ(ctx.allocations(), 0u);
    }
  }
  // Changes when a fallible parameter is added or renamed. The two sr25519_verify versions spell
  // their last parameter "pubkey" and "pub_key", so that pair gives four texts and not three.
  EXPECT_EQ(texts.size(), 79u);
}

// The texts name the function without its version, so two versions with equal parameter names
// cannot be told apart by them.
TEST(HostFunctionMarshalling, TheTwinVersionsGiveIdenticalTexts) {
  FakeHostCallContext ctx(1);
  // Memory is one page, so address 65536 is the first one outside and even a single byte fails.
  const std::uint64_t outside = kp_runtime_interface::pack_pointer_and_length(65536, 1);
  // The signature at 0 and the key at 100 are both in range, which leaves the message as the only
  // failing argument.
  const std::uint64_t sig = 0;
  const std::uint64_t key = 100;
  EXPECT_EQ(call(ctx, HostFunctionId::crypto_ecdsa_verify_version_1, {sig, outside, key}).error(),
            call(ctx, HostFunctionId::crypto_ecdsa_verify_version_2, {sig, outside, key}).error());
  EXPECT_EQ(call(ctx, HostFunctionId::hashing_twox_64_version_1, {outside}).error(),
            "Other: memory read is out of bounds: could not marshal the 'data' argument through the WASM FFI "
            "boundary while executing 'twox_64' from interface 'Hashing'");
}

// The arguments must all convert here, because conversion comes before the lookup of the
// externalities and a bad argument would end the call with an error text instead of the panic.
TEST(HostFunctionMarshalling, NeedingExternalitiesWithoutThemPanics) {
  std::size_t panics = 0;
  for (std::size_t id = 0; id < host_functions().size(); ++id) {
    const HostFunction& f = host_functions()[id];
    if (!f.needs_externalities()) continue;
    SCOPED_TRACE(f.import_name);
    FakeHostCallContext ctx(2);
    std::vector<std::uint64_t> args;
    for (std::size_t i = 0; i < f.parameters().size(); ++i)
      args.push_back(valid_argument(ctx, f.parameters()[i], i));
    EXPECT_EQ(call(ctx, static_cast<HostFunctionId>(id), args).panic(),
              "`" + std::string(f.span_name) + "` called outside of an Externalities-provided environment.");
    EXPECT_EQ(ctx.allocations(), 0u);
    ++panics;
  }
  // Ensures that the loop did not skip the functions it is meant to test. It is the same total as
  // in the catalogue test.
  EXPECT_EQ(panics, 16u);
}

TEST(HostFunctionMarshalling, ResultWritingErrorsComeBackUnchanged) {
  // A heap that cannot grow: one page, the heap base near its end.
  FakeHostCallContext ctx(1, 1, 65536 - 16);
  // One input byte at address 0, away from the heap, so that conversion succeeds and only the
  // result can fail.
  const std::uint64_t data = ctx.put(0, Bytes{1});
  // The 32-byte digest does not fit in the 16 bytes left above the heap base. The text carries no
  // "could not marshal" suffix, as that is added for arguments only.
  EXPECT_EQ(call(ctx, HostFunctionId::hashing_blake2_256_version_1, {data}).error(),
            "Allocator ran out of space");
  // Must follow the failing call on the same context: the first failure leaves the allocator
  // poisoned, so even an 8-byte digest is refused.
  EXPECT_EQ(call(ctx, HostFunctionId::hashing_twox_64_version_1, {data}).error(),
            "Other: the allocator has been poisoned");
}

}  // namespace
}  // namespace kp_io
