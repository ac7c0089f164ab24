// Duration: a span of time with the wire's range, u64 seconds and u32
// nanoseconds below 10^9. Arithmetic is checked: an overflow is an empty
// optional, never a wrap.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace kex {

class Duration {
 public:
  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  constexpr Duration() = default;
  // `nanos` must be below 10^9; larger values carry into the seconds
  // (saturating at the maximum).
  constexpr Duration(std::uint64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {
    if (nanos_ >= kNanosPerSec) {
      std::uint64_t carry = nanos_ / kNanosPerSec;
      nanos_ %= kNanosPerSec;
      secs_ = (secs_ > UINT64_MAX - carry) ? UINT64_MAX : secs_ + carry;
    }
  }
  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
  }
  static constexpr Duration from_micros(std::uint64_t us) {
    return {us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000) * 1000};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }
  // Negative values are clamped to zero.
  static Duration from_chrono(std::chrono::nanoseconds ns) {
    return ns.count() <= 0 ? Duration{} : from_nanos(static_cast<std::uint64_t>(ns.count()));
  }
  static constexpr Duration max() { return {UINT64_MAX, kNanosPerSec - 1}; }

  constexpr std::uint64_t secs() const { return secs_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }
  constexpr unsigned __int128 as_nanos() const {
    return static_cast<unsigned __int128>(secs_) * kNanosPerSec + nanos_;
  }
  constexpr std::uint64_t as_millis_saturating() const {
    auto ms = as_nanos() / 1'000'000;
    return ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms);
  }
  // Saturates at the largest representable std::chrono::nanoseconds.
  std::chrono::nanoseconds to_chrono() const;

  std::optional<Duration> checked_add(Duration o) const;
  std::optional<Duration> checked_sub(Duration o) const;
  Duration saturating_sub(Duration o) const { return checked_sub(o).value_or(Duration{}); }
  Duration saturating_add(Duration o) const { return checked_add(o).value_or(max()); }

  constexpr auto operator<=>(const Duration&) const = default;

  // The debug form: "1.5s", "250ms", "12.000001ms", "7µs", "0ns".
  std::string debug() const;

 private:
  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace kex
