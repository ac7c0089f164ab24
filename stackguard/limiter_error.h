// The error of the stack-depth limiter: one static text naming what failed.
#pragma once

#include <string_view>

#include "support/result.h"

namespace stackguard {

struct LimiterError {
  std::string_view text;
  bool operator==(const LimiterError&) const = default;
};

template <class T>
using LimiterResult = kex::Result<T, LimiterError>;

inline kex::Err<LimiterError> limiter_error(std::string_view text) { return kex::Err(LimiterError{text}); }

}  // namespace stackguard
