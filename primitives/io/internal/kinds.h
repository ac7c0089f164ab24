// The boundary kinds of host_functions.def: for each argument kind, its raw
// type, the host value it converts to and the type its body receives; for
// each result kind, the body's type and how it goes back to the guest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/executor/common/host_call_context.h"
#include "codec/tarno.h"
#include "primitives/crypto/hashing/signatures.h"
#include "primitives/io/host_functions.h"
#include "primitives/io/internal/raw_types.h"
#include "primitives/runtime-interface/marshal.h"
#include "primitives/trie/layout.h"
#include "support/result.h"

namespace kp_io {

using Bytes = std::vector<std::uint8_t>;

// The level validation code passes to the logging function; the logging
// facility's level is one more (error 1 .. trace 5).
enum class GuestLogLevel : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

namespace internal {

// ---- argument kinds ----

namespace arg_kind {

// The raw i64 packs a pointer, in its low half, with a length. Host is an owned copy, and the body
// gets a span over that copy, which it must not keep after returning.
struct Slice {
  using Raw = std::uint64_t;
  using Host = Bytes;
  using BodyArg = std::span<const std::uint8_t>;
  static constexpr ValType kType = ValType::I64;
  static constexpr std::string_view kName = "slice";
  static kex::Result<Host, std::string> convert(HostCallContext& context, Raw raw) {
    return kp_runtime_interface::read_slice(context, raw);
  }
};

// The raw i32 is a bare address. The length N is part of the kind and is not passed by the guest,
// so a guest buffer shorter than N cannot be detected here.
template <std::size_t N, const char* Name>
struct Array {
  using Raw = std::uint32_t;
  using Host = std::array<std::uint8_t, N>;
  using BodyArg = const std::array<std::uint8_t, N>&;
  static constexpr ValType kType = ValType::I32;
  static constexpr std::string_view kName = Name;
  static kex::Result<Host, std::string> convert(HostCallContext& context, Raw raw) {
    return kp_runtime_interface::read_array<N>(context, raw);
  }
};
// Named arrays are needed because a string literal cannot be a template argument. As inline
// variables they are the same object in each source file, so Array<4, kArray4Name> is one type
// everywhere. The tests parse the number after "array ", so keep that spelling.
inline constexpr char kArray4Name[] = "array 4";
inline constexpr char kArray32Name[] = "array 32";
inline constexpr char kArray33Name[] = "array 33";
inline constexpr char kArray64Name[] = "array 64";
inline constexpr char kArray65Name[] = "array 65";
using Array4 = Array<4, kArray4Name>;
using Array32 = Array<32, kArray32Name>;
using Array33 = Array<33, kArray33Name>;
using Array64 = Array<64, kArray64Name>;
using Array65 = Array<65, kArray65Name>;

// Absent and empty are different values here: std::nullopt against an empty byte vector.
struct Seed {
  using Raw = std::uint64_t;
  using Host = std::optional<Bytes>;
  using BodyArg = const std::optional<Bytes>&;
  static constexpr ValType kType = ValType::I64;
  static constexpr std::string_view kName = "TARNO optional byte string";
  static kex::Result<Host, std::string> convert(HostCallContext& context, Raw raw) {
    return kp_runtime_interface::read_optional_bytes(context, raw);
  }
};

// BodyArg is taken by value, and Entry passes the host value as an rvalue. The list is therefore
// moved into the body, not copied.
struct ValueList {
  using Raw = std::uint64_t;
  using Host = std::vector<Bytes>;
  using BodyArg = std::vector<Bytes>;  // consumed by the body
  static constexpr ValType kType = ValType::I64;
  static constexpr std::string_view kName = "TARNO list of byte strings";
  static kex::Result<Host, std::string> convert(HostCallContext& context, Raw raw) {
    return kp_runtime_interface::read_bytes_list(context, raw);
  }
};

// Passed by value for the same reason as ValueList, so the body may reorder or consume the pairs
// freely.
struct PairList {
  using Raw = std::uint64_t;
  using Host = std::vector<std::pair<Bytes, Bytes>>;
  using BodyArg = std::vector<std::pair<Bytes, Bytes>>;
  static constexpr ValType kType = ValType::I64;
  static constexpr std::string_view kName = "TARNO list of pairs";
  static kex::Result<Host, std::string> convert(HostCallContext& context, Raw raw) {
    return kp_runtime_interface::read_pairs_list(context, raw);
  }
};

struct TrieVersion {
  using Raw = std::uint32_t;
  using Host = kp_trie::TrieVersion;
  using BodyArg = kp_trie::TrieVersion;
  static constexpr ValType kType = ValType::I32;
  static constexpr std::string_view kName = "enum byte (TrieVersion)";
  static kex::Result<Host, std::string> convert(HostCallContext&, Raw raw) {
    // The second argument is an exclusive upper bound: 0 and 1 pass, while 2 gives "Invalid enum
    // discriminant: 2". The value is in the argument itself, so the context is not used.
    auto byte = kp_runtime_interface::enum_byte(raw, 2);
    if (!byte) return kex::Err(std::move(byte).error());
    // The cast itself checks nothing, so it must stay behind the bound above.
    return static_cast<kp_trie::TrieVersion>(*byte);
  }
};

struct LogLevel {
  using Raw = std::uint32_t;
  using Host = GuestLogLevel;
  using BodyArg = GuestLogLevel;
  static constexpr ValType kType = ValType::I32;
  static constexpr std::string_view kName = "enum byte (GuestLogLevel)";
  static kex::Result<Host, std::string> convert(HostCallContext&, Raw raw) {
    // Five is the number of GuestLogLevel enumerators, 0 to 4, and must grow with them. A raw
    // 0x105 is refused as 261, although its low byte is small.
    auto byte = kp_runtime_interface::enum_byte(raw, 5);
    if (!byte) return kex::Err(std::move(byte).error());
    return static_cast<GuestLogLevel>(*byte);
  }
};

// The body's string_view points into the converted string, which Entry keeps until the call ends.
// A body that needs the text for longer must copy it.
struct Text {
  using Raw = std::uint64_t;
  using Host = std::string;
  using BodyArg = std::string_view;
  static constexpr ValType kType = ValType::I64;
  static constexpr std::string_view kName = "text";
  static kex::Result<Host, std::string> convert(HostCallContext& context, Raw raw) {
    return kp_runtime_interface::decode_guest_utf8(context, raw);
  }
};

struct U32 {
  using Raw = std::uint32_t;
  using Host = std::uint32_t;
  using BodyArg = std::uint32_t;
  static constexpr ValType kType = ValType::I32;
  static constexpr std::string_view kName = "u32";
  // Cannot fail. It returns a Result only so that Entry can treat each kind alike.
  static kex::Result<Host, std::string> convert(HostCallContext&, Raw raw) { return raw; }
};

struct U64 {
  using Raw = std::uint64_t;
  using Host = std::uint64_t;
  using BodyArg = std::uint64_t;
  static constexpr ValType kType = ValType::I64;
  static constexpr std::string_view kName = "u64";
  static kex::Result<Host, std::string> convert(HostCallContext&, Raw raw) { return raw; }
};

}  // namespace arg_kind

namespace body_arg {
// Publishes the type a body receives and checks the kind against raw_types.h, the lighter header
// from which the entries are declared. A new argument kind needs its struct, its raw_arg type and
// a line in this list.
#define KEX_HF_BODY_ARG(kind)                                       \
  using kind = arg_kind::kind::BodyArg;                             \
  static_assert(std::is_same_v<arg_kind::kind::Raw, raw_arg::kind>, \
                "raw type of " #kind " differs between raw_types.h and kinds.h");
KEX_HF_BODY_ARG(Slice)
KEX_HF_BODY_ARG(Array4)
KEX_HF_BODY_ARG(Array32)
KEX_HF_BODY_ARG(Array33)
KEX_HF_BODY_ARG(Array64)
KEX_HF_BODY_ARG(Array65)
KEX_HF_BODY_ARG(Seed)
KEX_HF_BODY_ARG(ValueList)
KEX_HF_BODY_ARG(PairList)
KEX_HF_BODY_ARG(TrieVersion)
KEX_HF_BODY_ARG(LogLevel)
KEX_HF_BODY_ARG(Text)
KEX_HF_BODY_ARG(U32)
KEX_HF_BODY_ARG(U64)
#undef KEX_HF_BODY_ARG
}  // namespace body_arg

// ---- result kinds ----

namespace result_kind {

// Has no produce function: Entry tests for a void Host and returns before it would need one. The
// empty kType makes signature() leave out the arrow.
struct None {
  using Raw = void;
  using Host = void;
  static constexpr std::optional<ValType> kType = std::nullopt;
  static constexpr std::string_view kName = "none";
};

struct Bool {
  using Raw = std::uint32_t;
  using Host = bool;
  static constexpr std::optional<ValType> kType = ValType::I32;
  static constexpr std::string_view kName = "bool";
  // The guest gets exactly 1 or 0.
  static kex::Result<Raw, std::string> produce(HostCallContext&, bool value) { return value ? 1u : 0u; }
};

// The number is the raw result itself, so no guest memory is allocated and producing it cannot
// fail.
struct U32 {
  using Raw = std::uint32_t;
  using Host = std::uint32_t;
  static constexpr std::optional<ValType> kType = ValType::I32;
  static constexpr std::string_view kName = "u32";
  static kex::Result<Raw, std::string> produce(HostCallContext&, std::uint32_t value) { return value; }
};

// The bytes do not fit in an i32, so they go to guest memory through the call's allocator. A body
// that succeeded can therefore still end in an error, such as "Allocator ran out of space".
template <std::size_t N, const char* Name>
struct Array {
  using Raw = std::uint32_t;
  using Host = std::array<std::uint8_t, N>;
  static constexpr std::optional<ValType> kType = ValType::I32;
  static constexpr std::string_view kName = Name;
  static kex::Result<Raw, std::string> produce(HostCallContext& context, const Host& value) {
    return kp_runtime_interface::write_array_result(context, value);
  }
};
inline constexpr char kArray8Name[] = "array 8";
inline constexpr char kArray16Name[] = "array 16";
using Array8 = Array<8, kArray8Name>;
using Array16 = Array<16, kArray16Name>;
using Array32 = Array<32, arg_kind::kArray32Name>;
using Array33 = Array<33, arg_kind::kArray33Name>;
using Array64 = Array<64, arg_kind::kArray64Name>;

// A TARNO value: encoded into a buffer of exactly its size.
template <class H, class Encoder, const char* Name>
struct Tarno {
  using Raw = std::uint64_t;
  using Host = H;
  static constexpr std::optional<ValType> kType = ValType::I64;
  static constexpr std::string_view kName = Name;
  static kex::Result<Raw, std::string> produce(HostCallContext& context, const Host& value) {
    // Encoding needs no context and reports no error, so a failure here comes from the write. The
    // local buffer outlives that write.
    const tarno::Output encoded = Encoder::encode(value);
    return kp_runtime_interface::write_tarno_result(context, encoded);
  }
};

struct OptionalBytesEncoder {
  static tarno::Output encode(const std::optional<Bytes>& value) {
    tarno::Output out;
    // None is the single byte 0x00. An empty byte string differs from it: 0x01 followed by a
    // length of zero.
    if (!value) return tarno::Output{0x00};
    // Room for the tag byte, the length prefix and the content, so that the appends below need not
    // reallocate.
    out.reserve(1 + tarno::compact_u32_size(static_cast<std::uint32_t>(value->size())) + value->size());
    out.push_back(0x01);
    tarno::encode_bytes(out, *value);
    return out;
  }
};

// The first byte is 0x00 for success and 0x01 for an error, so zero means a value is present, the
// reverse of the optional encoders. With N = 64, a success takes 65 bytes.
template <std::size_t N>
struct RecoveryEncoder {
  static tarno::Output encode(
      const kex::Result<std::array<std::uint8_t, N>, kp_hashing::RecoverError>& value) {
    // An error is always two bytes: the tag and the numeric value of the RecoverError. Those
    // enumerator values are thus part of what the guest sees and must not be renumbered.
    if (!value) return tarno::Output{0x01, static_cast<std::uint8_t>(value.error())};
    tarno::Output out;
    out.reserve(1 + N);
    out.push_back(0x00);
    out.insert(out.end(), value->begin(), value->end());
    return out;
  }
};

// Only the list has a length prefix. The keys follow back to back, as their size is fixed: two
// 33-byte keys give the prefix and 66 bytes. An empty list is the prefix alone.
template <std::size_t N>
struct KeyListEncoder {
  static tarno::Output encode(const std::vector<std::array<std::uint8_t, N>>& keys) {
    tarno::Output out;
    tarno::encode_length(out, keys.size());
    for (const auto& key : keys) out.insert(out.end(), key.begin(), key.end());
    return out;
  }
};

// No length follows the tag, because N is known to both sides. A present 64-byte signature takes
// 65 bytes, and an absent one takes 1.
template <std::size_t N>
struct OptionalArrayEncoder {
  static tarno::Output encode(const std::optional<std::array<std::uint8_t, N>>& value) {
    if (!value) return tarno::Output{0x00};
    tarno::Output out{0x01};
    out.insert(out.end(), value->begin(), value->end());
    return out;
  }
};

inline constexpr char kOptionalBytesName[] = "TARNO optional byte string";
// Shared by Recovered64 and Recovered33, so the registry's result_kind text does not tell the key
// size. The key list and signature names are shared in the same way.
inline constexpr char kRecoveredName[] = "TARNO recovery result";
inline constexpr char kKeyListName[] = "TARNO list of keys";
inline constexpr char kOptionalSignatureName[] = "TARNO optional signature";

using OptionalBytes = Tarno<std::optional<Bytes>, OptionalBytesEncoder, kOptionalBytesName>;
using Recovered64 = Tarno<kex::Result<std::array<std::uint8_t, 64>, kp_hashing::RecoverError>,
                          RecoveryEncoder<64>, kRecoveredName>;
using Recovered33 = Tarno<kex::Result<std::array<std::uint8_t, 33>, kp_hashing::RecoverError>,
                          RecoveryEncoder<33>, kRecoveredName>;
using KeyList32 = Tarno<std::vector<std::array<std::uint8_t, 32>>, KeyListEncoder<32>, kKeyListName>;
using KeyList33 = Tarno<std::vector<std::array<std::uint8_t, 33>>, KeyListEncoder<33>, kKeyListName>;
using OptionalSignature64 =
    Tarno<std::optional<std::array<std::uint8_t, 64>>, OptionalArrayEncoder<64>, kOptionalSignatureName>;
using OptionalSignature65 =
    Tarno<std::optional<std::array<std::uint8_t, 65>>, OptionalArrayEncoder<65>, kOptionalSignatureName>;

}  // namespace result_kind

namespace body_result {
// The counterpart of KEX_HF_BODY_ARG for results: it names the type a body must return and checks
// the raw type against raw_types.h. A new result kind needs a line below.
#define KEX_HF_BODY_RESULT(kind)                                          \
  using kind = result_kind::kind::Host;                                   \
  static_assert(std::is_same_v<result_kind::kind::Raw, raw_result::kind>, \
                "raw type of " #kind " differs between raw_types.h and kinds.h");
KEX_HF_BODY_RESULT(None)
KEX_HF_BODY_RESULT(Bool)
KEX_HF_BODY_RESULT(U32)
KEX_HF_BODY_RESULT(Array8)
KEX_HF_BODY_RESULT(Array16)
KEX_HF_BODY_RESULT(Array32)
KEX_HF_BODY_RESULT(Array33)
KEX_HF_BODY_RESULT(Array64)
KEX_HF_BODY_RESULT(OptionalBytes)
KEX_HF_BODY_RESULT(Recovered64)
KEX_HF_BODY_RESULT(Recovered33)
KEX_HF_BODY_RESULT(KeyList32)
KEX_HF_BODY_RESULT(KeyList33)
KEX_HF_BODY_RESULT(OptionalSignature64)
KEX_HF_BODY_RESULT(OptionalSignature65)
#undef KEX_HF_BODY_RESULT
}  // namespace body_result

}  // namespace internal
}  // namespace kp_io
