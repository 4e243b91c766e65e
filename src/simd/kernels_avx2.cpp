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

// Value d..d+3 of row a in the low half and of row b in the high half.
NYVALO_AVX2 inline __m256 load_pair(const float* a, const float* b, size_t d) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a + d)), _mm_loadu_ps(b + d), 1);
}

// Columns d..d+7 of eight rows: out[k] holds value d+k of rows 0..7. Rows k and k+4 share a
// register from the load on, so each half needs only a 4x4 transpose.
NYVALO_AVX2 inline void columns8(const float* const* rows, size_t d, __m256 out[8]) {
  for (int h = 0; h < 2; ++h) {
    const size_t at = d + 4 * static_cast<size_t>(h);
    const __m256 t0 = load_pair(rows[0], rows[4], at);
    const __m256 t1 = load_pair(rows[1], rows[5], at);
    const __m256 t2 = load_pair(rows[2], rows[6], at);
    const __m256 t3 = load_pair(rows[3], rows[7], at);
    const __m256 u0 = _mm256_unpacklo_ps(t0, t1);
    const __m256 u1 = _mm256_unpackhi_ps(t0, t1);
    const __m256 u2 = _mm256_unpacklo_ps(t2, t3);
    const __m256 u3 = _mm256_unpackhi_ps(t2, t3);
    out[4 * h + 0] = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0));
    out[4 * h + 1] = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2));
    out[4 * h + 2] = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0));
    out[4 * h + 3] = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2));
  }
}

// 8*G dot products of query with rows[0..8G), each summed in index order. The G groups of eight
// rows keep G independent running sums, so their additions overlap instead of each waiting for
// the one before (a single chain is bound by the latency of one add per value).
template <int G>
NYVALO_AVX2 void dot_rows_groups(const float* query, const float* const* rows, size_t dim, float* out) {
  __m256 acc[G];
  for (int g = 0; g < G; ++g) acc[g] = _mm256_set1_ps(-0.0f);
  size_t d = 0;
  for (; d + 8 <= dim; d += 8) {
    __m256 c[G][8];
    for (int g = 0; g < G; ++g) columns8(rows + 8 * g, d, c[g]);
    for (int k = 0; k < 8; ++k) {
      const __m256 x = _mm256_broadcast_ss(query + d + k);
      for (int g = 0; g < G; ++g) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(x, c[g][k]));
    }
  }
  for (; d < dim; ++d) {
    const __m256 x = _mm256_set1_ps(query[d]);
    for (int g = 0; g < G; ++g) {
      const float* const* r = rows + 8 * g;
      const __m256 column = _mm256_setr_ps(r[0][d], r[1][d], r[2][d], r[3][d], r[4][d], r[5][d], r[6][d], r[7][d]);
      acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(x, column));
    }
  }
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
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
  constexpr size_t kMaxGroups = 4;
  size_t r = 0;
  for (; count - r >= 8 * kMaxGroups; r += 8 * kMaxGroups) {
    dot_rows_groups<kMaxGroups>(query, rows + r, dim, out + r);
  }
  if (r == count) return;
  // The last 1..31 rows, in whole groups: the missing rows repeat row r and are not written out.
  const size_t groups = (count - r + 7) / 8;
  const float* padded[8 * kMaxGroups];
  for (size_t k = 0; k < 8 * groups; ++k) padded[k] = rows[r + k < count ? r + k : r];
  float tail[8 * kMaxGroups];
  switch (groups) {
    case 1: dot_rows_groups<1>(query, padded, dim, tail); break;
    case 2: dot_rows_groups<2>(query, padded, dim, tail); break;
    case 3: dot_rows_groups<3>(query, padded, dim, tail); break;
    default: dot_rows_groups<4>(query, padded, dim, tail); break;
  }
  std::copy(tail, tail + (count - r), out + r);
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
