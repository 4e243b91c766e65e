// Dot products through the dispatch table.
#pragma once

#include <cstddef>
#include <span>

namespace nyvalo::simd::distance {

// Sequential f32 dot product over the shorter length (see kernels::scalar::dot_f32).
float dot_f32(std::span<const float> a, std::span<const float> b);

// out[r] = dot_f32 of query[0..dim) with rows[r][0..dim), several rows at once.
void dot_f32_rows(const float* query, const float* const* rows, size_t count, size_t dim,
                  float* out);

}  // namespace nyvalo::simd::distance
