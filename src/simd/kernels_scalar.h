// Portable reference kernels: every faster variant must return exactly what these return.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace nyvalo::simd::kernels::scalar {

// Sum of a[i]*b[i] over the shorter length, in index order, f32 throughout, starting at -0.0.
float dot_f32(std::span<const float> a, std::span<const float> b);

// out[i] = f32(codes[i]) * scale + min for i < min(len codes, len out); the rest of out is kept.
void decompress_block(std::span<const uint8_t> codes, std::span<float> out, float min, float scale);

uint64_t popcnt_u64(uint64_t x);
uint64_t popcnt_slice_u64(std::span<const uint64_t> xs);

// Sum of q[i] * codebook[nibble i] over the coordinates of q, nibbles packed low first; each
// byte's pair (even + odd) is added to the total as one term. Codes must hold ceil(len q / 2)
// bytes and the codebook 16 values.
float tq_adc_mse_4bit(std::span<const float> query, std::span<const uint8_t> codes,
                      std::span<const float> codebook);

// The same with each nibble masked by `mask` before the codebook lookup (7 for 3-bit codes,
// 15 for 4-bit ones); same order of additions, so the same bits.
template <uint8_t mask>
float adc_nibbles(std::span<const float> query, std::span<const uint8_t> codes, std::span<const float> codebook) {
  const size_t n = std::min(query.size(), codes.size() * 2);
  float total = 0.0f;
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    const uint8_t byte = codes[i / 2];
    const float even = query[i] * codebook[byte & mask];
    const float odd = query[i + 1] * codebook[(byte >> 4) & mask];
    total = total + (even + odd);
  }
  if (i < n) total = total + query[i] * codebook[codes[i / 2] & mask];
  return total;
}

// out[r] = dot_f32(query[0..dim), rows[r][0..dim)) for r < count.
void dot_f32_rows(const float* query, const float* const* rows, size_t count, size_t dim,
                  float* out);

// Row-blocked dot products. `blocks` holds block_count blocks of 8 rows each, lane-interleaved:
// value d of row 8*b + l sits at blocks[(b * dim + d) * 8 + l]. For each query q < query_count
// and each row r < 8 * block_count: out[q * out_stride + r] = dot_f32(queries[q][0..dim), row r).
void dot_f32_blocked(const float* const* queries, size_t query_count, const float* blocks,
                     size_t block_count, size_t dim, float* out, size_t out_stride);

}  // namespace nyvalo::simd::kernels::scalar
