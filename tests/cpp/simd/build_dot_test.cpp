#include "simd/build_dot.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "simd/dispatch.h"
#include "simd/kernels_avx2.h"

namespace build_dot = nyvalo::simd::build_dot;

namespace {

uint32_t bits_of(float x) { return std::bit_cast<uint32_t>(x); }

// The summation the kernel promises, written out: 32 strided partials from -0, then halves.
float reference(const std::vector<float>& a, const std::vector<float>& b) {
  float p[32];
  for (float& x : p) x = -0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    const float product = a[i] * b[i];
    p[i % 32] = p[i % 32] + product;
  }
  for (size_t half = 16; half > 0; half /= 2) {
    for (size_t j = 0; j < half; ++j) p[j] = p[j] + p[j + half];
  }
  return p[0];
}

using RowsFn = void (*)(const float*, const float* const*, size_t, size_t, float*);

// Every level this processor runs, the scalar one first.
std::vector<RowsFn> levels() {
  std::vector<RowsFn> out{build_dot::dot_rows_scalar};
  if (nyvalo::simd::kernels::avx2::supported()) out.push_back(build_dot::dot_rows_avx2);
  if (build_dot::avx512_supported()) out.push_back(build_dot::dot_rows_avx512);
  return out;
}

enum class Fill { Plain, Cancelling, WithNaN, WithInf, Zeros };

std::vector<float> values(std::mt19937& rng, size_t n, Fill fill) {
  std::uniform_real_distribution<float> uniform(-4.0f, 4.0f);
  std::vector<float> out(n);
  for (float& x : out) {
    x = fill == Fill::Zeros ? ((rng() & 1) ? -0.0f : 0.0f) : uniform(rng);
    if (fill == Fill::Cancelling && rng() % 4 == 0) x *= 1e8f;
  }
  if (n > 0 && fill == Fill::WithNaN) out[rng() % n] = std::numeric_limits<float>::quiet_NaN();
  if (n > 0 && fill == Fill::WithInf) out[rng() % n] = (rng() & 1) ? INFINITY : -INFINITY;
  return out;
}

}  // namespace

// Every level gives the reference's bits, for each row of a batch of every size, on dims that
// are not multiples of the register widths, with NaN, infinities, cancellation and signed zeros.
TEST(BuildDot, EveryLevelGivesTheSameBits) {
  std::mt19937 rng(17);
  const size_t dims[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100, 383, 384, 385};
  const Fill fills[] = {Fill::Plain, Fill::Cancelling, Fill::WithNaN, Fill::WithInf, Fill::Zeros};
  for (size_t dim : dims) {
    for (Fill fill : fills) {
      for (size_t count : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, size_t{16}}) {
        const std::vector<float> query = values(rng, dim, fill);
        std::vector<std::vector<float>> rows;
        std::vector<const float*> pointers;
        for (size_t r = 0; r < count; ++r) rows.push_back(values(rng, dim, fill));
        for (const auto& row : rows) pointers.push_back(row.data());
        for (RowsFn fn : levels()) {
          std::vector<float> out(count, 12345.0f);
          fn(query.data(), pointers.data(), count, dim, out.data());
          for (size_t r = 0; r < count; ++r) {
            const float want = reference(query, rows[r]);
            ASSERT_EQ(bits_of(out[r]), bits_of(want)) << "dim " << dim << " fill " << static_cast<int>(fill)
                                                      << " count " << count << " row " << r;
          }
        }
      }
    }
  }
}

TEST(BuildDot, DefinedOrderAndEdges) {
  // Terms 0 and 32 share a partial and meet before term 1 joins: (1e8 + -1e8) + 1 = 1, where a
  // sum in index order gives 0.
  std::vector<float> a(33, 0.0f), ones(33, 1.0f);
  a[0] = 1e8f;
  a[1] = 1.0f;
  a[32] = -1e8f;
  for (RowsFn fn : levels()) {
    const float* row = ones.data();
    float out = 0.0f;
    fn(a.data(), &row, 1, a.size(), &out);
    EXPECT_EQ(out, 1.0f);
    // No fused multiply-add: -p + x*x with the product rounded first is exactly 0.
    const float x = 0.1f;
    const std::vector<float> left{1.0f, x}, right{-(x * x), x};
    row = right.data();
    fn(left.data(), &row, 1, 2, &out);
    EXPECT_EQ(bits_of(out), bits_of(0.0f));
    // Nothing to sum: -0; no rows: nothing written.
    fn(left.data(), &row, 1, 0, &out);
    EXPECT_EQ(bits_of(out), bits_of(-0.0f));
    out = 5.0f;
    fn(left.data(), &row, 0, 2, &out);
    EXPECT_EQ(out, 5.0f);
  }
  EXPECT_NE(nyvalo::simd::dispatch_table().build_dot_rows, nullptr);
  EXPECT_EQ(nyvalo::simd::scalar_table().build_dot_rows, build_dot::dot_rows_scalar);
}
