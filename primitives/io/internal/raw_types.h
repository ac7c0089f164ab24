// The raw WebAssembly types of the host functions' parameters and results, by
// boundary kind (the kind names of host_functions.def): i32 as std::uint32_t,
// i64 as std::uint64_t, no result as void. Both are bit patterns; the guest's
// signedness does not matter here.
#pragma once

#include <cstdint>

namespace kp_io::internal {

namespace raw_arg {
using Slice = std::uint64_t;
using Array4 = std::uint32_t;
using Array32 = std::uint32_t;
using Array33 = std::uint32_t;
using Array64 = std::uint32_t;
using Array65 = std::uint32_t;
using Seed = std::uint64_t;
using ValueList = std::uint64_t;
using PairList = std::uint64_t;
using TrieVersion = std::uint32_t;
using LogLevel = std::uint32_t;
using Text = std::uint64_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
}  // namespace raw_arg

namespace raw_result {
using None = void;
using Bool = std::uint32_t;
using U32 = std::uint32_t;
using Array8 = std::uint32_t;
using Array16 = std::uint32_t;
using Array32 = std::uint32_t;
using Array33 = std::uint32_t;
using Array64 = std::uint32_t;
using OptionalBytes = std::uint64_t;
using Recovered64 = std::uint64_t;
using Recovered33 = std::uint64_t;
using KeyList32 = std::uint64_t;
using KeyList33 = std::uint64_t;
using OptionalSignature64 = std::uint64_t;
using OptionalSignature65 = std::uint64_t;
}  // namespace raw_result

}  // namespace kp_io::internal
