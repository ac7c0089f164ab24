/*
 * Converts the list of executor parameters to and from its wire form, answers one lookup on it and
 * renders it as debug text. On the wire the list is a length followed by one entry per parameter:
 * a variant byte, then that variant's payload, if it has one. The encoder derives the byte from
 * the position in the ExecutorParam variant while the decoder spells the numbers out in a switch,
 * so reordering the alternatives in the type breaks the match between the two. Neither direction
 * sorts or merges entries, so order and duplicates survive a round trip.
 */
#include "node/core/kex/primitives/executor_params.h"

#include "support/debug.h"
#include "support/overloaded.h"

namespace kex_primitives {
namespace {

using namespace executor_param;

using kex::Overloaded;

// Shared by the two kind enums because both number their values 0 and 1. The bound is fixed here
// and not taken from `Kind`, so an enum that gains a third value needs it raised.
template <class Kind>
tarno::DecodeResult<Kind> decode_kind(tarno::SliceInput& in, const char* read_failure,
                                      const char* no_variant) {
  auto b = tarno::decode_variant_index(in, read_failure);
  if (!b) return kex::Err(std::move(b).error());
  // Has to come before the cast: a byte of 2 would otherwise turn into an enum value that has no
  // name, and the debug form would print it as the second kind.
  if (*b > 1) return kex::Err(tarno::Error(no_variant));
  return static_cast<Kind>(*b);
}

// Decodes a u32 or u64 payload, wrapping a failure in `ctx`.
template <class U>
tarno::DecodeResult<U> payload(tarno::SliceInput& in, const char* ctx) {
  return tarno::context(tarno::decode_uint<U>(in), ctx);
}

}  // namespace

tarno::DecodeResult<ExecutorParam> decode_executor_param(tarno::SliceInput& in) {
  auto index =
      tarno::decode_variant_index(in, "Could not decode `ExecutorParam`, failed to read variant byte");
  // Passed up without another layer of context, as the text given to the read already names
  // `ExecutorParam`.
  if (!index) return kex::Err(std::move(index).error());
  switch (*index) {
    case 1: {
      auto v = KEX_TRY(payload<std::uint32_t>(in, "Could not decode `ExecutorParam::MaxMemoryPages.0`"));
      return ExecutorParam(MaxMemoryPages{v});
    }
    case 2: {
      auto v = KEX_TRY(payload<std::uint32_t>(in, "Could not decode `ExecutorParam::StackLogicalMax.0`"));
      return ExecutorParam(StackLogicalMax{v});
    }
    case 3: {
      auto v = KEX_TRY(payload<std::uint32_t>(in, "Could not decode `ExecutorParam::StackNativeMax.0`"));
      return ExecutorParam(StackNativeMax{v});
    }
    case 4: {
      auto v =
          KEX_TRY(payload<std::uint64_t>(in, "Could not decode `ExecutorParam::PrecheckingMaxMemory.0`"));
      return ExecutorParam(PrecheckingMaxMemory{v});
    }
    case 5: {
      // Two layers of text: the inner one says what was wrong with the kind byte, the outer one
      // which field it belonged to. The bytes 5, 2 therefore report `KexPrepTimeout.0` first and
      // the missing `KexPrepKind` variant below it.
      auto kind = KEX_TRY(tarno::context(
          decode_kind<KexPrepKind>(in, "Could not decode `KexPrepKind`, failed to read variant byte",
                                   "Could not decode `KexPrepKind`, variant doesn't exist"),
          "Could not decode `ExecutorParam::KexPrepTimeout.0`"));
      // Read after the kind, in the order the encoder writes them.
      auto v = KEX_TRY(payload<std::uint64_t>(in, "Could not decode `ExecutorParam::KexPrepTimeout.1`"));
      return ExecutorParam(KexPrepTimeout{kind, v});
    }
    case 6: {
      auto kind = KEX_TRY(tarno::context(
          decode_kind<KexExecKind>(in, "Could not decode `KexExecKind`, failed to read variant byte",
                                   "Could not decode `KexExecKind`, variant doesn't exist"),
          "Could not decode `ExecutorParam::KexExecTimeout.0`"));
      auto v = KEX_TRY(payload<std::uint64_t>(in, "Could not decode `ExecutorParam::KexExecTimeout.1`"));
      return ExecutorParam(KexExecTimeout{kind, v});
    }
    // The variant byte is the whole entry, so nothing more is read and the next entry starts right
    // behind it.
    case 7:
      return ExecutorParam(EnableBulkMemory{});
    // Zero ends here too, since the numbering starts at 1.
    default:
      return kex::Err(tarno::Error("Could not decode `ExecutorParam`, variant doesn't exist"));
  }
}

tarno::DecodeResult<ExecutorParams> decode_executor_params(tarno::SliceInput& in) {
  auto list =
      tarno::decode_seq<ExecutorParam>(in, [](tarno::SliceInput& i) { return decode_executor_param(i); });
  // One bad entry fails the whole list; the entries decoded before it are dropped.
  if (!list)
    return kex::Err(tarno::Error::chain(std::move(list).error(), "Could not decode `ExecutorParams.0`"));
  return ExecutorParams{std::move(list).value()};
}

// Ten bytes is the largest entry, a timeout: variant byte, kind byte and a u64. Four more are
// counted for the length. Two parameters give 24, even if they are short ones that take far less,
// so this is an estimate for reserving and not the encoded length.
std::size_t encoded_size_hint(const ExecutorParams& p) { return 4 + p.params.size() * 10; }

void encode_executor_params(tarno::Output& out, const ExecutorParams& p) {
  tarno::encode_length(out, p.params.size());
  for (const auto& param : p.params) {
    // The alternatives count from 0 and the wire from 1: KexPrepTimeout sits at index 4 and is
    // written as 5, the number its case in decode_executor_param has.
    out.push_back(static_cast<std::uint8_t>(param.index() + 1));
    // There is no catch-all branch, so a new alternative does not compile until its payload is
    // written here.
    std::visit(Overloaded{
                   [&](const MaxMemoryPages& v) { tarno::encode_u32(out, v.pages); },
                   [&](const StackLogicalMax& v) { tarno::encode_u32(out, v.height); },
                   [&](const StackNativeMax& v) { tarno::encode_u32(out, v.bytes); },
                   [&](const PrecheckingMaxMemory& v) { tarno::encode_u64(out, v.bytes); },
                   [&](const KexPrepTimeout& v) {
                     out.push_back(static_cast<std::uint8_t>(v.kind));
                     tarno::encode_u64(out, v.millis);
                   },
                   [&](const KexExecTimeout& v) {
                     out.push_back(static_cast<std::uint8_t>(v.kind));
                     tarno::encode_u64(out, v.millis);
                   },
                   [&](const EnableBulkMemory&) {},
               },
               param);
  }
}

std::optional<std::uint64_t> find_prechecking_max_memory(const ExecutorParams& p) {
  for (const auto& param : p.params) {
    // Returning at the first match is what makes later duplicates count for nothing. A limit of 0
    // that is present comes back as 0, not as nullopt.
    if (const auto* m = std::get_if<PrecheckingMaxMemory>(&param)) return m->bytes;
  }
  return std::nullopt;
}

// Each parameter becomes one string, in list order, and the strings are then joined into a list
// inside the outer tuple.
std::string ExecutorParams::debug() const {
  std::vector<std::string> items;
  for (const auto& param : params) {
    items.push_back(std::visit(
        Overloaded{
            [](const MaxMemoryPages& v) {
              return kex::debug_tuple("MaxMemoryPages", {std::to_string(v.pages)});
            },
            [](const StackLogicalMax& v) {
              return kex::debug_tuple("StackLogicalMax", {std::to_string(v.height)});
            },
            [](const StackNativeMax& v) {
              return kex::debug_tuple("StackNativeMax", {std::to_string(v.bytes)});
            },
            [](const PrecheckingMaxMemory& v) {
              return kex::debug_tuple("PrecheckingMaxMemory", {std::to_string(v.bytes)});
            },
            [](const KexPrepTimeout& v) {
              // Tests for one kind only and prints the other name for the rest, which fits as long
              // as the enum has two values.
              return kex::debug_tuple(
                  "KexPrepTimeout",
                  {v.kind == KexPrepKind::Precheck ? "Precheck" : "Prepare", std::to_string(v.millis)});
            },
            [](const KexExecTimeout& v) {
              return kex::debug_tuple(
                  "KexExecTimeout",
                  {v.kind == KexExecKind::Backing ? "Backing" : "Approval", std::to_string(v.millis)});
            },
            [](const EnableBulkMemory&) { return std::string("EnableBulkMemory"); },
        },
        param));
  }
  return kex::debug_tuple("ExecutorParams", {kex::debug_list(items)});
}

}  // namespace kex_primitives
