/*
 * Forwards single and batched dot products to the dispatch table, whose first use picks the
 * processor's kernels.
 */
#include "simd/distance.h"

#include "simd/dispatch.h"

namespace nyvalo::simd::distance {

float dot_f32(std::span<const float> a, std::span<const float> b) {
  return dispatch_table().dot_f32(a, b);
}

void dot_f32_rows(const float* query, const float* const* rows, size_t count, size_t dim,
                  float* out) {
  dispatch_table().dot_f32_rows(query, rows, count, dim, out);
}

}  // namespace nyvalo::simd::distance
