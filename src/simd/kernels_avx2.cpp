#include "simd/kernels_avx2.h"

#include <immintrin.h>

#include <algorithm>

#include "simd/kernels_scalar.h"

// Every kernel here keeps one running sum per output, added to in the scalar kernel's order;
// the eight lanes of a register belong to eight different outputs. Products and sums are
// separate instructions (no fused multiply-add), so each lane rounds exactly as the scalar
// code does.

#define NYVALO_AVX2 __attribute__((target("avx2")))

namespace nyvalo::simd::kernels::avx2 {

bool supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

namespace {

// Transposes eight rows of eight floats: out[k] holds value k of rows 0..7.
NYVALO_AVX2 inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Eight dot products of query with rows[0..8), each summed in index order.
NYVALO_AVX2 void dot_rows8(const float* query, const float* const* rows, size_t dim,
                           float* out) {
  __m256 acc = _mm256_set1_ps(-0.0f);
  size_t d = 0;
  for (; d + 8 <= dim; d += 8) {
    __m256 r[8];
    for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(rows[k] + d);
    transpose8(r);
    for (int k = 0; k < 8; ++k) {
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(query[d + k]), r[k]));
    }
  }
  for (; d < dim; ++d) {
    const __m256 column = _mm256_setr_ps(rows[0][d], rows[1][d], rows[2][d], rows[3][d],
                                         rows[4][d], rows[5][d], rows[6][d], rows[7][d]);
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(query[d]), column));
  }
  _mm256_storeu_ps(out, acc);
}

// Sixteen dot products as two groups of eight summed side by side, so the two chains of additions
// overlap; each output is summed exactly as dot_rows8 sums it.
NYVALO_AVX2 void dot_rows16(const float* query, const float* const* rows, size_t dim,
                            float* out) {
  __m256 acc_a = _mm256_set1_ps(-0.0f);
  __m256 acc_b = _mm256_set1_ps(-0.0f);
  size_t d = 0;
  for (; d + 8 <= dim; d += 8) {
    __m256 a[8];
    __m256 b[8];
    for (int k = 0; k < 8; ++k) a[k] = _mm256_loadu_ps(rows[k] + d);
    for (int k = 0; k < 8; ++k) b[k] = _mm256_loadu_ps(rows[8 + k] + d);
    transpose8(a);
    transpose8(b);
    for (int k = 0; k < 8; ++k) {
      const __m256 x = _mm256_set1_ps(query[d + k]);
      acc_a = _mm256_add_ps(acc_a, _mm256_mul_ps(x, a[k]));
      acc_b = _mm256_add_ps(acc_b, _mm256_mul_ps(x, b[k]));
    }
  }
  for (; d < dim; ++d) {
    const __m256 x = _mm256_set1_ps(query[d]);
    acc_a = _mm256_add_ps(acc_a, _mm256_mul_ps(x, _mm256_setr_ps(rows[0][d], rows[1][d], rows[2][d], rows[3][d],
                                                                   rows[4][d], rows[5][d], rows[6][d], rows[7][d])));
    acc_b = _mm256_add_ps(acc_b, _mm256_mul_ps(x, _mm256_setr_ps(rows[8][d], rows[9][d], rows[10][d], rows[11][d],
                                                                   rows[12][d], rows[13][d], rows[14][d], rows[15][d])));
  }
  _mm256_storeu_ps(out, acc_a);
  _mm256_storeu_ps(out + 8, acc_b);
}

// Micro-kernel: Q queries against B consecutive blocks of 8 rows.
template <int Q, int B>
NYVALO_AVX2 inline void blocked_tile(const float* const* queries, const float* blocks,
                                     size_t dim, float* out, size_t out_stride) {
  __m256 acc[Q][B];
  for (int q = 0; q < Q; ++q) {
    for (int b = 0; b < B; ++b) acc[q][b] = _mm256_set1_ps(-0.0f);
  }
  const size_t block_floats = dim * 8;
  for (size_t d = 0; d < dim; ++d) {
    __m256 column[B];
    for (int b = 0; b < B; ++b) column[b] = _mm256_loadu_ps(blocks + b * block_floats + d * 8);
    for (int q = 0; q < Q; ++q) {
      const __m256 x = _mm256_broadcast_ss(queries[q] + d);
      for (int b = 0; b < B; ++b) acc[q][b] = _mm256_add_ps(acc[q][b], _mm256_mul_ps(x, column[b]));
    }
  }
  for (int q = 0; q < Q; ++q) {
    for (int b = 0; b < B; ++b) _mm256_storeu_ps(out + q * out_stride + b * 8, acc[q][b]);
  }
}

template <int Q>
NYVALO_AVX2 void blocked_queries(const float* const* queries, const float* blocks,
                                 size_t block_count, size_t dim, float* out, size_t out_stride) {
  size_t b = 0;
  for (; b + 2 <= block_count; b += 2) {
    blocked_tile<Q, 2>(queries, blocks + b * dim * 8, dim, out + b * 8, out_stride);
  }
  if (b < block_count) blocked_tile<Q, 1>(queries, blocks + b * dim * 8, dim, out + b * 8, out_stride);
}

}  // namespace

NYVALO_AVX2 void decompress_block(std::span<const uint8_t> codes, std::span<float> out, float min,
                                  float scale) {
  const size_t n = std::min(codes.size(), out.size());
  const __m256 vmin = _mm256_set1_ps(min);
  const __m256 vscale = _mm256_set1_ps(scale);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes.data() + i));
    const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
    _mm256_storeu_ps(out.data() + i, _mm256_add_ps(_mm256_mul_ps(values, vscale), vmin));
  }
  for (; i < n; ++i) out[i] = static_cast<float>(codes[i]) * scale + min;
}

NYVALO_AVX2 void dot_f32_rows(const float* query, const float* const* rows, size_t count,
                              size_t dim, float* out) {
  size_t r = 0;
  for (; r + 16 <= count; r += 16) dot_rows16(query, rows + r, dim, out + r);
  if (r + 8 < count) {
    // Nine to fifteen rows left: the second group padded with copies of its first row.
    const float* padded[16];
    for (size_t k = 0; k < 16; ++k) padded[k] = rows[r + k < count ? r + k : r + 8];
    float tail[16];
    dot_rows16(query, padded, dim, tail);
    std::copy(tail, tail + (count - r), out + r);
    return;
  }
  if (r + 8 <= count) {
    dot_rows8(query, rows + r, dim, out + r);
    r += 8;
  }
  if (r < count) {
    const float* padded[8];
    for (size_t k = 0; k < 8; ++k) padded[k] = rows[r + k < count ? r + k : r];
    float tail[8];
    dot_rows8(query, padded, dim, tail);
    std::copy(tail, tail + (count - r), out + r);
  }
}

NYVALO_AVX2 void dot_f32_blocked(const float* const* queries, size_t query_count,
                                 const float* blocks, size_t block_count, size_t dim, float* out,
                                 size_t out_stride) {
  size_t q = 0;
  for (; q + 4 <= query_count; q += 4) {
    blocked_queries<4>(queries + q, blocks, block_count, dim, out + q * out_stride, out_stride);
  }
  for (; q < query_count; ++q) {
    blocked_queries<1>(queries + q, blocks, block_count, dim, out + q * out_stride, out_stride);
  }
}

}  // namespace nyvalo::simd::kernels::avx2
