// Result<T, E>: the value of an operation that can fail, shaped like
// std::expected so that call sites stay when the build moves to C++23.
//
//   Result<int, IoError> r = parse(...);
//   if (!r) return Err(r.error());
//   use(*r);
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kex {

namespace internal {
// Panics with `text` (defined with the panic machinery, kept out of line).
[[noreturn]] void result_misuse(const char* text);
}  // namespace internal

// The error side of a Result under construction: `return Err(e);`.
template <class E>
struct Err {
  E value;
  explicit Err(E v) : value(std::move(v)) {}
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::remove_cvref_t<U>, Result> &&
                                              !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>,
                                          int> = 0>
  Result(U&& v) : state_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT: implicit like expected
  template <class G>
  Result(Err<G> e) : state_(std::in_place_index<1>, std::move(e.value)) {}  // NOLINT
  template <class... A>
  explicit Result(std::in_place_t, A&&... a) : state_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return check_value(), std::get<0>(state_); }
  const T& value() const& { return check_value(), std::get<0>(state_); }
  T&& value() && { return check_value(), std::get<0>(std::move(state_)); }
  E& error() & { return check_error(), std::get<1>(state_); }
  const E& error() const& { return check_error(), std::get<1>(state_); }
  E&& error() && { return check_error(), std::get<1>(std::move(state_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Reading the wrong side is a broken invariant: a panic, in every build.
  void check_value() const {
    if (!has_value()) internal::result_misuse("Result::value on an error");
  }
  void check_error() const {
    if (has_value()) internal::result_misuse("Result::error on a value");
  }
  std::variant<T, E> state_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Err<G> e) : error_(std::in_place, std::move(e.value)) {}  // NOLINT

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (!has_value()) internal::result_misuse("Result::value on an error");
  }
  E& error() & { return check_error(), *error_; }
  const E& error() const& { return check_error(), *error_; }
  E&& error() && { return check_error(), std::move(*error_); }

 private:
  void check_error() const {
    if (!error_.has_value()) internal::result_misuse("Result::error on a value");
  }
  std::optional<E> error_;
};

}  // namespace kex

// Propagates the error of a Result expression from the enclosing function,
// which must return a Result whose error type the error converts to. Yields
// the value (moved out) otherwise, GNU statement expressions being available
// in both compilers we build with.
#define KEX_TRY(expr)                                                                        \
  ({                                                                                         \
    auto&& kex_try_result_ = (expr);                                                         \
    if (!kex_try_result_.has_value()) return ::kex::Err(std::move(kex_try_result_).error()); \
    std::move(kex_try_result_).value();                                                      \
  })
