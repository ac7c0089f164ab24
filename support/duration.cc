/*
 * Holds the conversions and checked arithmetic that rely on nanoseconds staying below one second,
 * plus the debug text, which picks the largest unit that gives a nonzero integer part.
 */
#include "support/duration.h"

namespace kex {

std::chrono::nanoseconds Duration::to_chrono() const {
  auto ns = as_nanos();
  constexpr auto kMax = static_cast<unsigned __int128>(INT64_MAX);
  // Compared in 128 bits, since the full range of seconds times 10^9 does not fit in 64.
  return std::chrono::nanoseconds(ns > kMax ? INT64_MAX : static_cast<std::int64_t>(ns));
}

std::optional<Duration> Duration::checked_add(Duration o) const {
  if (secs_ > UINT64_MAX - o.secs_) return std::nullopt;
  std::uint64_t s = secs_ + o.secs_;
  // Both parts are below 10^9, so the sum stays under 2^32 and carries at most one second.
  std::uint32_t n = nanos_ + o.nanos_;
  if (n >= kNanosPerSec) {
    n -= kNanosPerSec;
    // The seconds may fit by themselves and still overflow through the carry.
    if (s == UINT64_MAX) return std::nullopt;
    ++s;
  }
  return Duration{s, n};
}

std::optional<Duration> Duration::checked_sub(Duration o) const {
  if (*this < o) return std::nullopt;
  std::uint64_t s = secs_ - o.secs_;
  std::uint32_t n;
  if (nanos_ >= o.nanos_) {
    n = nanos_ - o.nanos_;
  } else {
    // Can't wrap: o is not larger, so fewer nanoseconds here mean more seconds. For 2.1s - 0.3s
    // this leaves 1s and 800,000,000ns.
    --s;
    n = nanos_ + kNanosPerSec - o.nanos_;
  }
  return Duration{s, n};
}

namespace {

// Integer part, then the fraction with trailing zeros removed, then the unit.
// `divisor` is the value of the first fractional digit.
std::string format_decimal(std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor,
                           const char* unit) {
  std::string out = std::to_string(integer);
  if (fraction != 0) {
    out += '.';
    // Stops once the rest is 0, which drops trailing zeros but keeps leading ones: 1 with divisor
    // 100,000 gives 000001.
    while (fraction != 0 && divisor != 0) {
      out += static_cast<char>('0' + fraction / divisor);
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string Duration::debug() const {
  if (secs_ > 0) return format_decimal(secs_, nanos_, 100'000'000, "s");
  if (nanos_ >= 1'000'000) return format_decimal(nanos_ / 1'000'000, nanos_ % 1'000'000, 100'000, "ms");
  if (nanos_ >= 1'000) return format_decimal(nanos_ / 1'000, nanos_ % 1'000, 100, "µs");
  return format_decimal(nanos_, 0, 1, "ns");
}

}  // namespace kex
