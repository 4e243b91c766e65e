#include "simd/build_dot.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

// Each register lane holds one partial sum of one row, so the levels differ only in how many
// partials and rows one instruction covers. Products and sums are separate instructions (no
// fused multiply-add), the product is always query value times row value and the sum is always
// partial plus product, so every lane rounds as the scalar code does.

#define NYVALO_BUILD_AVX2 __attribute__((target("avx2")))
#define NYVALO_BUILD_AVX512 __attribute__((target("avx2,avx512f,avx512dq")))

namespace nyvalo::simd::build_dot {

namespace {

constexpr size_t kPartials = kBuildDotPartials;
static_assert(kPartials == 32, "the wide levels hold the partials in 4 x 8 and 2 x 16 lanes");

float dot_scalar(const float* a, const float* b, size_t dim) {
  float p[kPartials];
  std::fill(p, p + kPartials, -0.0f);
  size_t i = 0;
  for (; i + kPartials <= dim; i += kPartials) {
    for (size_t j = 0; j < kPartials; ++j) p[j] = p[j] + a[i + j] * b[i + j];
  }
  for (size_t j = 0; i + j < dim; ++j) p[j] = p[j] + a[i + j] * b[i + j];
  for (size_t half = kPartials / 2; half > 0; half /= 2) {
    for (size_t j = 0; j < half; ++j) p[j] = p[j] + p[j + half];
  }
  return p[0];
}

// Folds eight partials (lanes j and j + 4, then j and j + 2, then 0 and 1).
NYVALO_BUILD_AVX2 inline float fold8(__m256 t) {
  const __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
  const __m128 v = _mm_add_ps(u, _mm_movehl_ps(u, u));
  return _mm_cvtss_f32(_mm_add_ss(v, _mm_shuffle_ps(v, v, 1)));
}

// Lanes [0, live) set, for a masked load of a block's last values.
NYVALO_BUILD_AVX2 inline __m256i live_lanes(size_t live) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(live)), index);
}

// R rows at once: row r's partials j live in lane j % 8 of acc[r][j / 8].
template <int R>
NYVALO_BUILD_AVX2 void rows_avx2(const float* q, const float* const* rows, size_t dim, float* out) {
  __m256 acc[R][4];
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < 4; ++c) acc[r][c] = _mm256_set1_ps(-0.0f);
  }
  const size_t full = dim / kPartials * kPartials;
  for (size_t i = 0; i < full; i += kPartials) {
    for (int c = 0; c < 4; ++c) {
      const __m256 qv = _mm256_loadu_ps(q + i + 8 * c);
      for (int r = 0; r < R; ++r) {
        acc[r][c] = _mm256_add_ps(acc[r][c], _mm256_mul_ps(qv, _mm256_loadu_ps(rows[r] + i + 8 * c)));
      }
    }
  }
  const size_t rest = dim - full;
  for (size_t c = 0; c < 4 && 8 * c < rest; ++c) {
    // Lanes past the end add -0, which leaves every partial as it is.
    const __m256i live = live_lanes(rest - 8 * c);
    const __m256 keep = _mm256_castsi256_ps(live);
    const __m256 qv = _mm256_maskload_ps(q + full + 8 * c, live);
    for (int r = 0; r < R; ++r) {
      const __m256 prod = _mm256_mul_ps(qv, _mm256_maskload_ps(rows[r] + full + 8 * c, live));
      acc[r][c] = _mm256_add_ps(acc[r][c], _mm256_blendv_ps(_mm256_set1_ps(-0.0f), prod, keep));
    }
  }
  for (int r = 0; r < R; ++r) {
    const __m256 low = _mm256_add_ps(acc[r][0], acc[r][2]);
    const __m256 high = _mm256_add_ps(acc[r][1], acc[r][3]);
    out[r] = fold8(_mm256_add_ps(low, high));
  }
}

// R rows at once: row r's partials j live in lane j % 16 of acc[r][j / 16].
template <int R>
NYVALO_BUILD_AVX512 void rows_avx512(const float* q, const float* const* rows, size_t dim, float* out) {
  __m512 acc[R][2];
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < 2; ++c) acc[r][c] = _mm512_set1_ps(-0.0f);
  }
  const size_t full = dim / kPartials * kPartials;
  for (size_t i = 0; i < full; i += kPartials) {
    for (int c = 0; c < 2; ++c) {
      const __m512 qv = _mm512_loadu_ps(q + i + 16 * c);
      for (int r = 0; r < R; ++r) {
        acc[r][c] = _mm512_add_ps(acc[r][c], _mm512_mul_ps(qv, _mm512_loadu_ps(rows[r] + i + 16 * c)));
      }
    }
  }
  const size_t rest = dim - full;
  for (size_t c = 0; c < 2 && 16 * c < rest; ++c) {
    // Lanes past the end are left out of the sum.
    const size_t live = std::min<size_t>(16, rest - 16 * c);
    const __mmask16 keep = static_cast<__mmask16>((1u << live) - 1u);
    const __m512 qv = _mm512_maskz_loadu_ps(keep, q + full + 16 * c);
    for (int r = 0; r < R; ++r) {
      const __m512 prod = _mm512_mul_ps(qv, _mm512_maskz_loadu_ps(keep, rows[r] + full + 16 * c));
      acc[r][c] = _mm512_mask_add_ps(acc[r][c], keep, acc[r][c], prod);
    }
  }
  for (int r = 0; r < R; ++r) {
    const __m512 sum = _mm512_add_ps(acc[r][0], acc[r][1]);
    out[r] = fold8(_mm256_add_ps(_mm512_castps512_ps256(sum), _mm512_extractf32x8_ps(sum, 1)));
  }
}

}  // namespace

void dot_rows_scalar(const float* query, const float* const* rows, size_t count, size_t dim, float* out) {
  for (size_t r = 0; r < count; ++r) out[r] = dot_scalar(query, rows[r], dim);
}

NYVALO_BUILD_AVX2 void dot_rows_avx2(const float* query, const float* const* rows, size_t count, size_t dim,
                                     float* out) {
  size_t r = 0;
  for (; r + 2 <= count; r += 2) rows_avx2<2>(query, rows + r, dim, out + r);
  if (r < count) rows_avx2<1>(query, rows + r, dim, out + r);
}

NYVALO_BUILD_AVX512 void dot_rows_avx512(const float* query, const float* const* rows, size_t count, size_t dim,
                                         float* out) {
  size_t r = 0;
  for (; r + 4 <= count; r += 4) rows_avx512<4>(query, rows + r, dim, out + r);
  for (; r + 2 <= count; r += 2) rows_avx512<2>(query, rows + r, dim, out + r);
  if (r < count) rows_avx512<1>(query, rows + r, dim, out + r);
}

bool avx512_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}

}  // namespace nyvalo::simd::build_dot
