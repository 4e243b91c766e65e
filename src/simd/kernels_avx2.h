// AVX2 variants of the batch kernels: lanes run across rows, so every lane keeps the scalar
// kernel's summation order and the results are bit-identical to kernels::scalar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nyvalo::simd::kernels::avx2 {

// True when the running processor can execute these kernels.
bool supported();

void decompress_block(std::span<const uint8_t> codes, std::span<float> out, float min, float scale);
void dot_f32_rows(const float* query, const float* const* rows, size_t count, size_t dim,
                  float* out);
void dot_f32_blocked(const float* const* queries, size_t query_count, const float* blocks,
                     size_t block_count, size_t dim, float* out, size_t out_stride);

}  // namespace nyvalo::simd::kernels::avx2
