// ExecutorParams: the settings with which the node tunes how validation code
// is prepared and executed. Carried in the preparation request and in the
// execution handshake, in the order the node sent them (duplicates allowed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/tarno.h"

namespace kex_primitives {

enum class KexPrepKind : std::uint8_t { Precheck = 0, Prepare = 1 };
enum class KexExecKind : std::uint8_t { Backing = 0, Approval = 1 };

namespace executor_param {
struct MaxMemoryPages {
  std::uint32_t pages;  // 64 KiB pages
  bool operator==(const MaxMemoryPages&) const = default;
};
struct StackLogicalMax {
  std::uint32_t height;
  bool operator==(const StackLogicalMax&) const = default;
};
struct StackNativeMax {
  std::uint32_t bytes;
  bool operator==(const StackNativeMax&) const = default;
};
struct PrecheckingMaxMemory {
  std::uint64_t bytes;
  bool operator==(const PrecheckingMaxMemory&) const = default;
};
// The two timeouts are carried but not acted on: the timeouts that bind a job
// arrive in the requests themselves.
struct KexPrepTimeout {
  KexPrepKind kind;
  std::uint64_t millis;
  bool operator==(const KexPrepTimeout&) const = default;
};
struct KexExecTimeout {
  KexExecKind kind;
  std::uint64_t millis;
  bool operator==(const KexExecTimeout&) const = default;
};
struct EnableBulkMemory {
  bool operator==(const EnableBulkMemory&) const = default;
};
}  // namespace executor_param

// Wire indices start at 1: MaxMemoryPages = 1 ... EnableBulkMemory = 7.
using ExecutorParam = std::variant<executor_param::MaxMemoryPages, executor_param::StackLogicalMax,
                                   executor_param::StackNativeMax, executor_param::PrecheckingMaxMemory,
                                   executor_param::KexPrepTimeout, executor_param::KexExecTimeout,
                                   executor_param::EnableBulkMemory>;

struct ExecutorParams {
  std::vector<ExecutorParam> params;
  bool operator==(const ExecutorParams&) const = default;
  std::string debug() const;
};

std::size_t encoded_size_hint(const ExecutorParams& params);
void encode_executor_params(tarno::Output& out, const ExecutorParams& params);
// Failures are wrapped in "Could not decode `ExecutorParams.0`".
tarno::DecodeResult<ExecutorParams> decode_executor_params(tarno::SliceInput& in);
tarno::DecodeResult<ExecutorParam> decode_executor_param(tarno::SliceInput& in);

// The bytes of the first PrecheckingMaxMemory, if any; later ones are ignored.
std::optional<std::uint64_t> find_prechecking_max_memory(const ExecutorParams& params);

}  // namespace kex_primitives
