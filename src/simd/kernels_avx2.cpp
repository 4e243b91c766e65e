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

// Four floats from any address, in both halves of a register (the broadcast needs no alignment).
NYVALO_AVX2 inline __m256 both_halves(const float* p) {
  return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p));
}

// Adds the products of the query with columns d..d+3 of eight rows to the rows' sums, column by
// column: lane k gains query[d + j] * rows[k][d + j] for j = 0..3 in turn, the products and sums
// the scalar kernel rounds. Rows k and k + 4 share a register (two 128-bit broadcasts and a
// blend), are multiplied by the query's four values in both halves, and a shufps transpose puts
// one column in each register. Broadcasts are plain loads, and blends and shufps issue on more
// than one port, where unpacks and inserts from memory would all wait for the one shuffle port.
NYVALO_AVX2 inline void add_columns4(const float* query, const float* const* rows, size_t d, __m256& acc) {
  const __m256 q = both_halves(query + d);
  __m256 p[4];
  for (int k = 0; k < 4; ++k) {
    p[k] = _mm256_mul_ps(q, _mm256_blend_ps(both_halves(rows[k] + d), both_halves(rows[k + 4] + d), 0xF0));
  }
  const __m256 t0 = _mm256_shuffle_ps(p[0], p[1], 0x44);  // p0[0] p0[1] p1[0] p1[1] per half
  const __m256 t1 = _mm256_shuffle_ps(p[0], p[1], 0xEE);  // p0[2] p0[3] p1[2] p1[3]
  const __m256 t2 = _mm256_shuffle_ps(p[2], p[3], 0x44);
  const __m256 t3 = _mm256_shuffle_ps(p[2], p[3], 0xEE);
  acc = _mm256_add_ps(acc, _mm256_shuffle_ps(t0, t2, 0x88));
  acc = _mm256_add_ps(acc, _mm256_shuffle_ps(t0, t2, 0xDD));
  acc = _mm256_add_ps(acc, _mm256_shuffle_ps(t1, t3, 0x88));
  acc = _mm256_add_ps(acc, _mm256_shuffle_ps(t1, t3, 0xDD));
}

// Value d of eight rows, one per lane.
NYVALO_AVX2 inline __m256 column(const float* const* rows, size_t d) {
  return _mm256_setr_ps(rows[0][d], rows[1][d], rows[2][d], rows[3][d], rows[4][d], rows[5][d],
                        rows[6][d], rows[7][d]);
}

// 8 * G dot products of query with rows[0 .. 8 * G), each summed in index order: G groups of
// eight rows summed side by side, so G chains of additions overlap. Eight columns a step, so each
// row's address is read once for two blocks of four.
template <int G>
NYVALO_AVX2 void dot_row_groups(const float* query, const float* const* rows, size_t dim,
                                float* out) {
  __m256 acc[G];
  for (int g = 0; g < G; ++g) acc[g] = _mm256_set1_ps(-0.0f);
  size_t d = 0;
  for (; d + 8 <= dim; d += 8) {
    for (int g = 0; g < G; ++g) {
      add_columns4(query, rows + 8 * g, d, acc[g]);
      add_columns4(query, rows + 8 * g, d + 4, acc[g]);
    }
  }
  if (d + 4 <= dim) {
    for (int g = 0; g < G; ++g) add_columns4(query, rows + 8 * g, d, acc[g]);
    d += 4;
  }
  for (; d < dim; ++d) {
    const __m256 x = _mm256_set1_ps(query[d]);
    for (int g = 0; g < G; ++g) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(x, column(rows + 8 * g, d)));
  }
  for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}

// Up to 8 * G rows: the last group padded with copies of the first row.
template <int G>
NYVALO_AVX2 void dot_row_groups_padded(const float* query, const float* const* rows, size_t count,
                                       size_t dim, float* out) {
  const float* padded[8 * G];
  for (size_t k = 0; k < 8 * G; ++k) padded[k] = rows[k < count ? k : 0];
  float scores[8 * G];
  dot_row_groups<G>(query, padded, dim, scores);
  std::copy(scores, scores + count, out);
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

// Sixteen rows at a time: two chains of additions overlap, and sixteen rows are as many as the
// hardware prefetcher follows well when the rows come from memory (more streams read slower).
NYVALO_AVX2 void dot_f32_rows(const float* query, const float* const* rows, size_t count,
                              size_t dim, float* out) {
  size_t r = 0;
  for (; r + 16 <= count; r += 16) dot_row_groups<2>(query, rows + r, dim, out + r);
  const size_t left = count - r;
  if (left == 8) {
    dot_row_groups<1>(query, rows + r, dim, out + r);
  } else if (left > 8) {
    dot_row_groups_padded<2>(query, rows + r, left, dim, out + r);
  } else if (left > 0) {
    dot_row_groups_padded<1>(query, rows + r, left, dim, out + r);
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
