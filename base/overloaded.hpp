#pragma once
// One callable out of several lambdas, for std::visit over a variant.

namespace qm {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace qm
