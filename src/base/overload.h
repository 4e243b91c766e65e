// A visitor for std::visit built from one lambda per alternative of a variant.
#pragma once

namespace nyvalo::base {

// Holds the lambdas it is built from and answers with the one whose parameter fits.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Overload{lambdas...} names its lambda types through this guide: compilers without aggregate
// deduction (C++20's rule, missing before clang 17) need it spelled out.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace nyvalo::base
