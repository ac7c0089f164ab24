/*
 * Turns a directive string into a default level and a list of target prefixes, and then tells
 * which level applies to a target. Parsing goes from left to right, skips what it cannot read and
 * finally sorts the prefixes by length; the lookup depends on that order, since it stops at the
 * first match.
 */
#include "platform/log/internal/filter.h"

#include <algorithm>
#include <array>
#include <optional>

namespace kex::log::internal {
namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(kWhitespace);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(kWhitespace);
  return text.substr(begin, end - begin + 1);
}

// Folds ASCII letters only, without a locale. Texts of different length are unequal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<int> parse_level(std::string_view text) {
  constexpr std::array<std::string_view, 6> kNames = {"off", "error", "warn", "info", "debug", "trace"};
  // The position in the table is the level number, so "warn" gives 2.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (equals_ignoring_case(text, kNames[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view directive = trim(directives.substr(0, comma));
    // Without a comma, comma + 1 would wrap to 0 and the loop would never end.
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);

    const auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      if (const auto level = parse_level(directive)) filter.default_level_ = *level;
      continue;
    }
    const std::string_view target = trim(directive.substr(0, equals));
    const auto level = parse_level(trim(directive.substr(equals + 1)));
    if (target.empty() || !level) continue;
    const auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                   [&](const Directive& d) { return d.target == target; });
    if (same != filter.directives_.end()) {
      // The last directive for a target wins: "a=info,a=debug" leaves 4.
      same->level = *level;
    } else {
      filter.directives_.push_back({std::string(target), *level});
    }
  }
  // With "net=warn,net.http=debug", the target "net.http.client" must meet the longer prefix first
  // to get 4 and not 2.
  std::sort(filter.directives_.begin(), filter.directives_.end(),
            [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

int Filter::level_for(std::string_view target) const noexcept {
  for (const Directive& directive : directives_) {
    if (target.starts_with(directive.target)) return directive.level;
  }
  return default_level_;
}

int Filter::max_level() const noexcept {
  int level = default_level_;
  for (const Directive& directive : directives_) level = std::max(level, directive.level);
  return level;
}

}  // namespace kex::log::internal
