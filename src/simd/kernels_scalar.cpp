/*
 * Reference kernels that every faster variant must match bit for bit. Each kernel adds in a fixed
 * order using f32 arithmetic, so changing the order of additions or the starting value changes the
 * results. The row and blocked dot products repeat exactly the per-element sequence of dot_f32.
 */
#include "simd/kernels_scalar.h"

#include <algorithm>
#include <bit>

namespace nyvalo::simd::kernels::scalar {

float dot_f32(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  // The sum starts at -0.0 because that value is the true additive identity. For example, a = [-1]
  // and b = [0] give the product -0.0, and the sum stays -0.0; a start of 0.0 would turn it into
  // +0.0. Empty input returns -0.0.
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) sum = sum + a[i] * b[i];
  return sum;
}

void decompress_block(std::span<const uint8_t> codes, std::span<float> out, float min,
                      float scale) {
  const size_t n = std::min(codes.size(), out.size());
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(codes[i]) * scale + min;
}

uint64_t popcnt_u64(uint64_t x) { return static_cast<uint64_t>(std::popcount(x)); }

uint64_t popcnt_slice_u64(std::span<const uint64_t> xs) {
  uint64_t total = 0;
  for (uint64_t x : xs) total += static_cast<uint64_t>(std::popcount(x));
  return total;
}

float tq_adc_mse_4bit(std::span<const float> query, std::span<const uint8_t> codes,
                      std::span<const float> codebook) {
  return adc_nibbles<15>(query, codes, codebook);
}

void dot_f32_rows(const float* query, const float* const* rows, size_t count, size_t dim,
                  float* out) {
  for (size_t r = 0; r < count; ++r) {
    out[r] = dot_f32(std::span<const float>(query, dim), std::span<const float>(rows[r], dim));
  }
}

void dot_f32_blocked(const float* const* queries, size_t query_count, const float* blocks,
                     size_t block_count, size_t dim, float* out, size_t out_stride) {
  for (size_t q = 0; q < query_count; ++q) {
    const float* query = queries[q];
    for (size_t b = 0; b < block_count; ++b) {
      // Each block spans dim * 8 floats. For dim 3, block 1 starts at offset 24.
      const float* block = blocks + b * dim * 8;
      float acc[8];
      // Each lane starts at -0.0 and adds in dimension order, so acc[l] equals dot_f32 of the
      // query with row 8 * b + l, bit for bit.
      for (float& a : acc) a = -0.0f;
      for (size_t d = 0; d < dim; ++d) {
        const float x = query[d];
        for (size_t l = 0; l < 8; ++l) acc[l] = acc[l] + x * block[d * 8 + l];
      }
      // This writes 8 consecutive outputs per block. With out_stride below 8 * block_count, the
      // outputs of consecutive queries overlap.
      std::copy(acc, acc + 8, out + q * out_stride + b * 8);
    }
  }
}

}  // namespace nyvalo::simd::kernels::scalar
