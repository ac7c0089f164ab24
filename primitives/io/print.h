// What the print and logging host functions write, for callers that check
// their output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kp_io {

// The target of print_num, print_utf8 and print_hex.
inline constexpr std::string_view kPrintTarget = "runtime";
// The target of the runtime-version call's debug event.
inline constexpr std::string_view kRuntimeVersionTarget = "runtime::io";

// Byte strings of up to this length are shown whole.
inline constexpr std::size_t kHexDisplayFullLimit = 1026;
inline constexpr std::size_t kHexDisplayEdge = 512;

// Two lower-case hexadecimal digits per byte, no separators. A string longer
// than 1026 bytes shows as its first 512 bytes, "...", and its last 512.
std::string hex_display(std::span<const std::uint8_t> bytes);

}  // namespace kp_io
