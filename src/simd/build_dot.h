// The similarity the graph construction compares and the graph walks steer by: a dot product
// with a fixed summation order that wide registers compute without moving values between lanes. Term i is added, in index
// order, to partial sum i mod kBuildDotPartials (each partial starts at -0); the partials are then
// folded pairwise in halves (partial j += partial j + half, half = 16, 8, 4, 2, 1) and partial 0
// is the result. Every level below computes exactly those operations, so each gives the same bits.
// Scores a search returns come from the in-order kernels (one running sum in index order per row).
#pragma once

#include <cstddef>

namespace nyvalo::simd::build_dot {

inline constexpr size_t kBuildDotPartials = 32;

// out[r] = the construction similarity of query and rows[r] (dim values each), r < count.
void dot_rows_scalar(const float* query, const float* const* rows, size_t count, size_t dim, float* out);
void dot_rows_avx2(const float* query, const float* const* rows, size_t count, size_t dim, float* out);
void dot_rows_avx512(const float* query, const float* const* rows, size_t count, size_t dim, float* out);

// True when the running processor can execute dot_rows_avx512 (AVX-512 F and DQ).
bool avx512_supported();

}  // namespace nyvalo::simd::build_dot
