#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "simd/decompress.h"
#include "simd/dispatch.h"
#include "simd/distance.h"
#include "simd/fht.h"
#include "simd/kernels_avx2.h"
#include "simd/kernels_scalar.h"
#include "simd/tq_adc.h"

namespace scalar = nyvalo::simd::kernels::scalar;
namespace avx2 = nyvalo::simd::kernels::avx2;
using nyvalo::simd::dispatch_table;

namespace {

uint32_t bits_of(float x) { return std::bit_cast<uint32_t>(x); }

// Random values drawn from a small set (ties, zeros of both signs, negatives) mixed with
// arbitrary floats.
std::vector<float> tricky_values(std::mt19937& rng, size_t n) {
  static const float pool[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 3.0f, -2.25f, 1e-30f, 1e30f};
  std::uniform_real_distribution<float> uniform(-4.0f, 4.0f);
  std::vector<float> out(n);
  for (float& x : out) {
    x = (rng() % 3 == 0) ? pool[rng() % std::size(pool)] : uniform(rng);
  }
  return out;
}

}  // namespace

TEST(Kernels, ScalarEdgeCases) {
  const std::vector<float> a{1, 2, 3}, b{4, 5};
  EXPECT_EQ(nyvalo::simd::distance::dot_f32(a, b), 14.0f);
  const float empty = nyvalo::simd::distance::dot_f32({}, {});
  EXPECT_EQ(empty, 0.0f);
  EXPECT_TRUE(std::signbit(empty));

  const std::vector<uint8_t> codes{0, 255};
  std::vector<float> out(3, 9.0f);
  nyvalo::simd::decompress::decompress_block(codes, out, -1.0f, 0.5f);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 126.5f, 9.0f}));

  EXPECT_EQ(scalar::popcnt_u64(0xF0F0), 8u);
  const std::vector<uint64_t> words{1, 3, ~uint64_t{0}};
  EXPECT_EQ(scalar::popcnt_slice_u64(words), 67u);
  EXPECT_EQ(scalar::popcnt_slice_u64({}), 0u);
}

TEST(Kernels, DotIsSequentialWithoutFusedMultiplyAdd) {
  // 1e8 + 1 - 1e8 in order loses the 1; the products 0.1*0.1 round before the sum.
  const std::vector<float> a{1e8f, 1.0f, -1e8f}, ones{1.0f, 1.0f, 1.0f};
  EXPECT_EQ(scalar::dot_f32(a, ones), 0.0f);
  const float x = 0.1f;
  const std::vector<float> v{x}, w{x};
  const float product = x * x;
  EXPECT_EQ(bits_of(scalar::dot_f32(v, w)), bits_of(-0.0f + product));
  // -p + x*x: with the product rounded first this is exactly 0; a fused multiply-add would
  // leave the rounding error of x*x. Checked on every path of the table.
  const std::vector<float> left{1.0f, x}, right{-product, x};
  EXPECT_EQ(nyvalo::simd::distance::dot_f32(left, right), 0.0f);
  const float* rows[] = {right.data()};
  float out = 1.0f;
  for (const auto* table : {&dispatch_table(), &nyvalo::simd::scalar_table()}) {
    table->dot_f32_rows(left.data(), rows, 1, 2, &out);
    EXPECT_EQ(out, 0.0f);
  }
}

TEST(Kernels, TqCodePackingAndLengths) {
  using namespace nyvalo::simd::tq_adc;
  EXPECT_EQ(codes_byte_len(10, 3), 5u);
  EXPECT_EQ(codes_byte_len(10, 1), 2u);
  EXPECT_EQ(codes_byte_len(10, 2), 3u);
  EXPECT_EQ(codes_byte_len(10, 4), 5u);
  const std::vector<uint8_t> one_bit{1, 0, 1}, four_bit{3, 10}, two_bit{1, 2, 3, 0, 2};
  EXPECT_EQ(encode_codes(one_bit, 1), std::vector<uint8_t>{0x05});
  EXPECT_EQ(encode_codes(four_bit, 4), std::vector<uint8_t>{0xA3});
  EXPECT_EQ(encode_codes(two_bit, 2), (std::vector<uint8_t>{0x39, 0x02}));
}

TEST(Kernels, TqAdcGroupingMatchesDefinition) {
  std::mt19937 rng(7);
  std::vector<float> codebook(16);
  for (size_t i = 0; i < 16; ++i) codebook[i] = -2.0f + 0.27f * static_cast<float>(i);
  for (uint8_t bits = 1; bits <= 4; ++bits) {
    for (size_t n : {1u, 2u, 5u, 7u, 16u, 33u, 64u, 129u}) {
      std::vector<float> q = tricky_values(rng, n);
      std::vector<uint8_t> idx(n);
      for (auto& x : idx) x = static_cast<uint8_t>(rng() % (1u << bits));
      const auto codes = nyvalo::simd::tq_adc::encode_codes(idx, bits);
      // Reference grouping written out from the definition.
      float expect = 0.0f;
      if (bits == 1) {
        for (size_t i = 0; i < n; ++i) expect = expect + q[i] * codebook[idx[i]];
      } else if (bits == 2) {
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
          float g = q[i] * codebook[idx[i]];
          for (size_t k = 1; k < 4; ++k) g = g + q[i + k] * codebook[idx[i + k]];
          expect = expect + g;
        }
        for (; i < n; ++i) expect = expect + q[i] * codebook[idx[i]];
      } else {
        size_t i = 0;
        for (; i + 2 <= n; i += 2) {
          expect = expect + (q[i + 1] * codebook[idx[i + 1]] + q[i] * codebook[idx[i]]);
        }
        if (i < n) expect = expect + q[i] * codebook[idx[i]];
      }
      const float got = nyvalo::simd::tq_adc::tq_adc_mse(q, codes, bits, codebook);
      EXPECT_EQ(bits_of(got), bits_of(expect)) << "bits " << int(bits) << " n " << n;
      if (bits == 4) {
        EXPECT_EQ(bits_of(scalar::tq_adc_mse_4bit(q, codes, codebook)), bits_of(expect));
      }
    }
  }
  // Unusable arguments are refused without reading out of bounds.
  const std::vector<float> q{1.0f, 2.0f, 3.0f};
  const std::vector<uint8_t> short_codes{0x11};
  EXPECT_EQ(nyvalo::simd::tq_adc::tq_adc_mse(q, short_codes, 7, codebook), 0.0f);
  EXPECT_EQ(nyvalo::simd::tq_adc::tq_adc_mse(q, short_codes, 4, std::span(codebook).first(8)), 0.0f);
  EXPECT_EQ(nyvalo::simd::tq_adc::tq_adc_mse(q, short_codes, 4, codebook),
            1.0f * codebook[1] + 2.0f * codebook[1]);
}

TEST(Kernels, SignStreamAndRotation) {
  using namespace nyvalo::simd::fht;
  const uint64_t seed = 42;
  std::vector<float> signs(130);
  rademacher_signs(seed, signs);
  uint64_t state = seed;
  auto next = [&] {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  const uint64_t first = next(), second = next(), third = next();
  for (size_t i = 0; i < 130; ++i) {
    const uint64_t word = i < 64 ? first : (i < 128 ? second : third);
    EXPECT_EQ(signs[i], ((word >> (i % 64)) & 1) ? 1.0f : -1.0f) << i;
  }

  std::vector<float> one{-3.5f};
  apply_rotation(seed, one);
  EXPECT_EQ(one[0], -3.5f * signs[0]);

  std::vector<float> two{1.5f, -0.25f};
  apply_rotation(seed, two);
  const float c = 1.0f / std::sqrt(2.0f);
  const float sx = signs[0] * 1.5f, ty = signs[1] * -0.25f;
  EXPECT_EQ(two[0], (sx + ty) * c);
  EXPECT_EQ(two[1], (sx - ty) * c);

  std::vector<float> odd{1.0f, 2.0f, 3.0f};
  apply_rotation(seed, odd);  // not a power of two: left alone
  EXPECT_EQ(odd, (std::vector<float>{1.0f, 2.0f, 3.0f}));

  // Orthonormal: the norm survives up to rounding.
  std::mt19937 rng(3);
  std::vector<float> v = tricky_values(rng, 512);
  for (float& x : v) x = std::clamp(x, -5.0f, 5.0f);
  double before = 0;
  for (float x : v) before += double(x) * x;
  apply_rotation(9, v);
  double after = 0;
  for (float x : v) after += double(x) * x;
  EXPECT_NEAR(after, before, before * 1e-5);
}

// The vectorised kernels must equal the scalar reference bit for bit.
TEST(Kernels, FastPathsEqualScalarReference) {
  std::mt19937 rng(11);
  for (const nyvalo::simd::DispatchTable* table_ptr : {&dispatch_table(), &nyvalo::simd::scalar_table()}) {
  const auto& table = *table_ptr;
  for (size_t dim : {1u, 3u, 7u, 8u, 9u, 16u, 37u, 384u}) {
    const size_t rows_n = 29;
    std::vector<std::vector<float>> rows(rows_n);
    for (auto& r : rows) r = tricky_values(rng, dim);
    rows[5] = rows[2];  // duplicate rows
    rows[6] = rows[2];
    if (dim > 2) rows[7][dim / 2] = std::numeric_limits<float>::quiet_NaN();
    if (dim > 1) rows[8][0] = std::numeric_limits<float>::infinity();
    std::vector<const float*> ptrs;
    for (auto& r : rows) ptrs.push_back(r.data());
    const std::vector<float> query = tricky_values(rng, dim);

    std::vector<float> expect(rows_n);
    for (size_t r = 0; r < rows_n; ++r) expect[r] = scalar::dot_f32(query, rows[r]);

    for (size_t count : {1u, 7u, 8u, 16u, 17u, 29u}) {
      std::vector<float> got(count, 123.0f);
      table.dot_f32_rows(query.data(), ptrs.data(), count, dim, got.data());
      for (size_t r = 0; r < count; ++r) {
        EXPECT_EQ(bits_of(got[r]), bits_of(expect[r])) << "dim " << dim << " row " << r;
      }
    }

    // Blocked layout: 4 blocks of 8 rows (rows beyond 29 are zero padding).
    const size_t blocks = 4;
    std::vector<float> blocked(blocks * dim * 8, 0.0f);
    for (size_t r = 0; r < rows_n; ++r) {
      for (size_t d = 0; d < dim; ++d) blocked[((r / 8) * dim + d) * 8 + r % 8] = rows[r][d];
    }
    std::vector<std::vector<float>> queries(6);
    for (auto& q : queries) q = tricky_values(rng, dim);
    queries[3] = rows[2];
    std::vector<const float*> qptrs;
    for (auto& q : queries) qptrs.push_back(q.data());
    const size_t stride = blocks * 8 + 3;
    for (size_t qn : {1u, 4u, 5u, 6u}) {
      for (size_t bn : {1u, 2u, 3u, 4u}) {
        std::vector<float> got(qn * stride, 7.0f);
        table.dot_f32_blocked(qptrs.data(), qn, blocked.data(), bn, dim, got.data(), stride);
        for (size_t q = 0; q < qn; ++q) {
          for (size_t r = 0; r < std::min(bn * 8, rows_n); ++r) {
            EXPECT_EQ(bits_of(got[q * stride + r]), bits_of(scalar::dot_f32(queries[q], rows[r])))
                << "dim " << dim << " q " << q << " r " << r;
          }
        }
      }
    }

    std::vector<uint8_t> codes(dim + 5);
    for (auto& c : codes) c = static_cast<uint8_t>(rng());
    std::vector<float> want(dim, 1.0f), have(dim, 1.0f);
    scalar::decompress_block(codes, want, -0.75f, 0.0123f);
    table.decompress_block(codes, have, -0.75f, 0.0123f);
    EXPECT_EQ(std::memcmp(want.data(), have.data(), dim * sizeof(float)), 0);
  }
  }
}

TEST(Kernels, TableInitialisesOnceAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<const nyvalo::simd::DispatchTable*> seen(8);
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { seen[t] = &dispatch_table(); });
  }
  for (auto& t : threads) t.join();
  for (auto* table : seen) EXPECT_EQ(table, &nyvalo::simd::DISPATCH_TABLE);
  EXPECT_NE(dispatch_table().dot_f32, nullptr);
  EXPECT_EQ(dispatch_table().popcnt_u64(7), 3u);
  EXPECT_EQ(nyvalo::simd::scalar_table().level, nyvalo::simd::kLevelScalar);
  if (avx2::supported()) {
    EXPECT_EQ(dispatch_table().level, nyvalo::simd::kLevelAvx2);
  }
}

// The row kernel on every count that splits into whole and partial groups of rows, at dims with
// and without a remainder: each output equals the scalar dot product bit for bit.
TEST(Kernels, DotRowsEqualScalarAtEveryCount) {
  std::mt19937 rng(23);
  for (size_t dim : {1u, 2u, 5u, 8u, 10u, 13u, 31u, 385u}) {
    const size_t rows_n = 75;
    std::vector<std::vector<float>> rows(rows_n);
    for (auto& r : rows) r = tricky_values(rng, dim);
    std::vector<const float*> ptrs;
    for (auto& r : rows) ptrs.push_back(r.data());
    const std::vector<float> query = tricky_values(rng, dim);
    for (size_t count = 1; count <= rows_n; ++count) {
      std::vector<float> got(count + 1, 123.0f);
      dispatch_table().dot_f32_rows(query.data(), ptrs.data(), count, dim, got.data());
      for (size_t r = 0; r < count; ++r) {
        ASSERT_EQ(bits_of(got[r]), bits_of(scalar::dot_f32(query, rows[r])))
            << "dim " << dim << " count " << count << " row " << r;
      }
      EXPECT_EQ(got[count], 123.0f) << "wrote past the last row, count " << count;
    }
  }
}

// The row kernel against the scalar dot product over a table of row counts (none, one, whole and
// partial groups of eight and sixteen, more than one call's worth of groups) and dims (below,
// at and past the four- and eight-column steps), on rows that start at every offset from an
// aligned address and hold infinities, zeros of both signs, denormals, NaNs and products that
// overflow. Outputs past the count are left alone. A NaN output is only checked to be a NaN: when
// two NaNs meet in an addition (a row's NaN and the one infinity times zero makes) the one kept
// follows the operand order the compiler picks, in the scalar code as well; every NaN ranks last.
TEST(Kernels, DotRowsEqualScalarOnSpecialValuesAndUnalignedRows) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float denormal = std::numeric_limits<float>::denorm_min();
  const float special[] = {kInf, -kInf, -0.0f, 0.0f, denormal, -3 * denormal, 1e-39f, 3e38f, -3e38f, 1e20f};
  std::mt19937 rng(31);
  for (size_t dim : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 13u, 384u, 1536u, 1537u}) {
    const size_t rows_n = 130;
    // One buffer, rows back to back with a gap of 0..3 floats each, so their starts fall at every
    // offset from a 16-byte boundary.
    std::vector<float> buffer(rows_n * (dim + 3) + 4);
    std::vector<const float*> ptrs;
    size_t at = 1;
    for (size_t r = 0; r < rows_n; ++r) {
      std::vector<float> row = tricky_values(rng, dim);
      for (size_t k = 0; k < 3; ++k) row[rng() % dim] = special[rng() % std::size(special)];
      if (r % 17 == 3) row[rng() % dim] = std::numeric_limits<float>::quiet_NaN();
      std::copy(row.begin(), row.end(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
      ptrs.push_back(buffer.data() + at);
      at += dim + r % 4;
    }
    std::vector<float> query = tricky_values(rng, dim + 1);
    for (size_t k = 0; k < 2; ++k) query[1 + rng() % dim] = special[rng() % std::size(special)];
    const float* q = query.data() + 1;  // unaligned too
    for (size_t count : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 50u, 64u, 65u, 130u}) {
      std::vector<float> got(count + 1, 123.0f);
      dispatch_table().dot_f32_rows(q, ptrs.data(), count, dim, got.data());
      for (size_t r = 0; r < count; ++r) {
        const float want = scalar::dot_f32(std::span<const float>(q, dim), std::span<const float>(ptrs[r], dim));
        if (std::isnan(want)) {
          ASSERT_TRUE(std::isnan(got[r])) << "dim " << dim << " count " << count << " row " << r;
        } else {
          ASSERT_EQ(bits_of(got[r]), bits_of(want)) << "dim " << dim << " count " << count << " row " << r;
        }
      }
      EXPECT_EQ(got[count], 123.0f) << "wrote past the last row, dim " << dim << " count " << count;
    }
  }
}
