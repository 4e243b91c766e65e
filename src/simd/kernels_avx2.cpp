#include "simd/kernels_avx2.h"

#include "simd/kernels_scalar.h"

namespace nyvalo::simd::kernels::avx2 {

bool supported() { return false; }

float tq_adc_mse_4bit(std::span<const float> query, std::span<const uint8_t> codes,
                      std::span<const float> codebook) {
  return scalar::tq_adc_mse_4bit(query, codes, codebook);
}

void decompress_block(std::span<const uint8_t> codes, std::span<float> out, float min,
                      float scale) {
  scalar::decompress_block(codes, out, min, scale);
}

void dot_f32_rows(const float* query, const float* const* rows, size_t count, size_t dim,
                  float* out) {
  scalar::dot_f32_rows(query, rows, count, dim, out);
}

void dot_f32_blocked(const float* const* queries, size_t query_count, const float* blocks,
                     size_t block_count, size_t dim, float* out, size_t out_stride) {
  scalar::dot_f32_blocked(queries, query_count, blocks, block_count, dim, out, out_stride);
}

}  // namespace nyvalo::simd::kernels::avx2
