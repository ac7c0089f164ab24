// Overloaded{lambda, lambda, ...}: one visitor for std::visit from several
// lambdas, one per alternative.
#pragma once

namespace kex {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kex
