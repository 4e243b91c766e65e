/*
 * Tests TurboQuantSnapshot. from_pairs pads each vector to padded_dim, applies a seeded rotation,
 * divides by the row's RMS sigma, and stores each coordinate's nearest codebook centroid packed
 * into code_bits bits. In ip mode it also keeps one residual sign bit per coordinate and a gamma
 * for each row. A query is rotated with rotate_query and scored with adc_dot, and the prepared
 * path (prepare_adc_query, adc_score, adc_score_rows) must match adc_dot bit for bit. The tests
 * pin the order of refusals, the sizes, the packing and exact float bits, and compare estimates
 * against exact dot products.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>

#include "index/dense/tq_codebook.h"
#include "index/dense/turboquant.h"
#include "index/dense/turboquant_codec.h"
#include "simd/fht.h"

namespace dense = nyvalo::index::dense;
namespace cb = nyvalo::index::dense::tq_codebook;
using dense::TurboQuantSnapshot;
using dense::VectorPair;

namespace {

// Row k gets id 100 + k, and a fixed seed gives the same vectors on every run.
std::vector<VectorPair> random_pairs(size_t count, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<VectorPair> pairs(count);
  for (size_t k = 0; k < count; ++k) {
    pairs[k].first = 100 + k;
    pairs[k].second.resize(dim);
    for (float& v : pairs[k].second) v = normal(rng);
  }
  return pairs;
}

// Centroid index i of row k, read back from the packing (least significant first).
uint8_t stored_index(const TurboQuantSnapshot& s, size_t k, size_t i) {
  // Rows lie code_bytes() apart. The default case also serves 3-bit codes, which take one nibble
  // each; for example, 2-bit index 5 is bits 2 and 3 of row[1].
  const uint8_t* row = s.codes.data() + k * s.code_bytes();
  switch (s.code_bits) {
    case 1: return (row[i / 8] >> (i % 8)) & 1;
    case 2: return (row[i / 4] >> (2 * (i % 4))) & 3;
    default: return (row[i / 2] >> (4 * (i % 2))) & 15;
  }
}

}  // namespace

// The table pins the order of checks. Emptiness wins over bits 9, the bits range wins over doc 9's
// mismatch, zero dimension wins over the ip rule, and the ip rule wins over the mismatch.
TEST(TurboQuantCodec, RefusalsComeInTheirOrder) {
  const std::vector<VectorPair> none;
  const std::vector<VectorPair> empty_vec = {{1, {}}};
  const std::vector<VectorPair> ok = {{7, {1, 2}}, {9, {1, 2, 3}}};
  struct Case {
    std::span<const VectorPair> pairs;
    bool ip;
    uint8_t bits;
    const char* error;
  };
  const Case cases[] = {
      {none, false, 9, "empty turboquant snapshot"},
      {ok, false, 0, "turboquant bits must be 1..=4"},
      {ok, false, 5, "turboquant bits must be 1..=4"},
      {empty_vec, true, 1, "vector dim must be > 0"},
      {ok, true, 1, "Ip mode requires bits >= 2"},
      {ok, false, 4, "embedding dim mismatch for doc 9"},
  };
  for (const Case& c : cases) {
    auto s = TurboQuantSnapshot::from_pairs(c.pairs, c.ip, c.bits, 1, 2);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message, c.error);
  }
}

// In these cases padded_dim is the next power of two (3 to 4, 5 to 8, 384 to 512). Ip mode spends
// one of the requested bits on signs (ip 3 stores 2-bit codes, ip 2 stores 1-bit codes), and 3-bit
// codes fill nibbles, so 384 dims use 256 bytes just as 4 bits do. Sign bytes are padded_dim / 8
// in ip mode.
TEST(TurboQuantCodec, SizesFollowDimensionBitsAndMode) {
  struct Case {
    size_t dim;
    bool ip;
    uint8_t bits;
    uint32_t padded;
    uint8_t code_bits;
    size_t code_bytes;
    size_t sign_bytes;
  };
  const Case cases[] = {
      {1, false, 4, 1, 4, 1, 0},   {3, false, 1, 4, 1, 1, 0},     {384, false, 4, 512, 4, 256, 0},
      {512, false, 2, 512, 2, 128, 0}, {384, false, 3, 512, 3, 256, 0}, {384, true, 3, 512, 2, 128, 64},
      {5, true, 2, 8, 1, 1, 1},
  };
  for (const Case& c : cases) {
    auto s = TurboQuantSnapshot::from_pairs(random_pairs(3, c.dim, 5), c.ip, c.bits, 1, 2);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->padded_dim, c.padded) << c.dim;
    EXPECT_EQ(s->code_bits, c.code_bits);
    EXPECT_EQ(s->code_bytes(), c.code_bytes);
    EXPECT_EQ(s->sign_bytes(), c.sign_bytes);
    EXPECT_EQ(s->codes.size(), 3 * c.code_bytes);
    EXPECT_EQ(s->signs.size(), 3 * c.sign_bytes);
    EXPECT_TRUE(dense::turboquant_codec::check_snapshot(*s));
    // These random rows have a non-zero gamma exactly when ip mode is on.
    for (float g : s->gammas) EXPECT_EQ(g != 0.0f, c.ip);
  }
}

TEST(TurboQuantCodec, ZeroVectorTakesTheLowerMiddleCentroid) {
  const std::vector<VectorPair> zero = {{1, std::vector<float>(6, 0.0f)}};
  // Every coordinate is 0 and takes the lower middle index; at 2 bits, index 1 in each of the four
  // slots gives 0b01010101, which is 0x55.
  const uint8_t want_byte[] = {0x00, 0x55, 0x33, 0x77};  // index 0, 1, 3, 7 repeated
  for (uint8_t bits = 1; bits <= 4; ++bits) {
    auto s = TurboQuantSnapshot::from_pairs(zero, false, bits, 3, 4);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sigmas[0], dense::kMinTurboQuantSigma);
    for (uint8_t byte : s->codes) EXPECT_EQ(byte, want_byte[bits - 1]) << int(bits);
  }
  // A NaN maps to index 0, and a value beyond every centroid takes the last index, 3 in the 2-bit
  // book.
  EXPECT_EQ(cb::nearest_centroid(cb::CODEBOOK_4, std::nanf("")), 0);
  EXPECT_EQ(cb::nearest_centroid(cb::CODEBOOK_2, 5.0f), 3);
}

TEST(TurboQuantCodec, CodesAreNearestCentroidsOfTheScaledRotation) {
  // Rebuild each stored index, sigma, residual bit and gamma from the stated definitions.
  const auto pairs = random_pairs(4, 10, 9);  // dim 10 pads to 16
  for (const bool ip : {false, true}) {
    auto s = TurboQuantSnapshot::from_pairs(pairs, ip, 3, 77, 78);
    ASSERT_TRUE(s);
    const auto book = cb::codebook_for(s->code_bits);
    std::vector<float> residual_signs(16);
    nyvalo::simd::fht::rademacher_signs(78, residual_signs);
    for (size_t k = 0; k < pairs.size(); ++k) {
      std::vector<float> y(16, 0.0f);
      std::copy(pairs[k].second.begin(), pairs[k].second.end(), y.begin());
      nyvalo::simd::fht::apply_rotation(77, y);
      float squares = 0.0f;
      for (float v : y) squares += v * v;
      // Sigma is the RMS over all 16 padded coordinates after rotation, not over the 10 input
      // values.
      const float sigma = std::sqrt(squares / 16.0f);
      EXPECT_EQ(s->sigmas[k], sigma);
      float residual_squares = 0.0f;
      for (size_t i = 0; i < 16; ++i) {
        const float x = y[i] / sigma;
        const uint8_t idx = stored_index(*s, k, i);
        for (float c : book) EXPECT_LE(std::fabs(x - book[idx]), std::fabs(x - c));
        if (ip) {
          const float r = x - book[idx];
          // Each row has 16 / 8 = 2 sign bytes, so row k's sign bits start at byte k * 2.
          const bool bit = (s->signs[k * 2 + i / 8] >> (i % 8)) & 1;
          EXPECT_EQ(bit, r * residual_signs[i] >= 0.0f);
          residual_squares += r * r;
        }
      }
      if (ip) {
        EXPECT_EQ(s->gammas[k], sigma * std::sqrt(residual_squares / 16.0f) * 1.2533141f);
      }
      // Unused high nibble bits of 3-bit indices stay 0.
      if (!ip) {
        // Sixteen nibbles make 8 bytes per row; mask 0x88 tests the top bit of each nibble, which
        // indices 0 to 7 never set.
        for (size_t b = 0; b < s->code_bytes(); ++b) EXPECT_EQ(s->codes[k * 8 + b] & 0x88, 0);
      }
    }
  }
}

TEST(TurboQuantCodec, OneCoordinateScoresInClosedForm) {
  // dim 1: the rotation only flips the sign, so data and query flip together.
  auto plain = TurboQuantSnapshot::from_pairs(std::vector<VectorPair>{{1, {2.0f}}}, false, 2, 42, 43);
  ASSERT_TRUE(plain);
  // Sigma is 2 and the scaled coordinate is plus or minus 1, with the same sign as the rotated
  // query, so the expected score is 1.5104 times sigma.
  EXPECT_EQ(plain->adc_dot(plain->rotate_query(std::vector<float>{1.0f}), 0), 1.5104f * 2.0f);

  auto ip = TurboQuantSnapshot::from_pairs(std::vector<VectorPair>{{1, {2.0f}}}, true, 2, 42, 43);
  ASSERT_TRUE(ip);
  // Ip mode at 2 bits stores 1-bit codes, and the residual 1 - 0.7979 is scaled by sigma 2 to form
  // gamma.
  EXPECT_NEAR(ip->gammas[0], 2.0f * (1.0f - 0.7979f) * 1.2533141f, 1e-5);
  // The residual term moves the estimate from 1.5958 toward the true product 2.
  EXPECT_EQ(ip->adc_dot(ip->rotate_query(std::vector<float>{1.0f}), 0), 0.7979f * 2.0f + ip->gammas[0]);
}

TEST(TurboQuantCodec, RotateQueryCutsPadsAndRepeats) {
  auto s = TurboQuantSnapshot::from_pairs(random_pairs(1, 3, 1), false, 4, 5, 6);
  ASSERT_TRUE(s);
  const std::vector<float> exact = {1, 2, 3};
  const std::vector<float> longer = {1, 2, 3, 99};
  const std::vector<float> padded = {1, 2, 3, 0};
  // Extra query values past the snapshot's dimension are dropped, and the query is zero-padded to
  // padded_dim 4.
  EXPECT_EQ(s->rotate_query(exact), s->rotate_query(longer));
  EXPECT_EQ(s->rotate_query(exact).size(), 4u);
  std::vector<float> manual = padded;
  nyvalo::simd::fht::apply_rotation(5, manual);
  EXPECT_EQ(s->rotate_query(exact), manual);
}

TEST(TurboQuantCodec, EstimatesTrackExactDotProducts) {
  const auto pairs = random_pairs(200, 96, 3);
  const auto queries = random_pairs(5, 96, 4);
  for (const auto& [ip, bits, tolerance] : {std::tuple{false, 4, 0.12}, {true, 4, 0.2}, {false, 2, 0.3}}) {
    auto s = TurboQuantSnapshot::from_pairs(pairs, ip, static_cast<uint8_t>(bits), 8, 9);
    ASSERT_TRUE(s);
    double err = 0.0, norm = 0.0;
    for (const auto& q : queries) {
      const auto qr = s->rotate_query(q.second);
      for (size_t k = 0; k < pairs.size(); ++k) {
        float exact = 0.0f;
        for (size_t i = 0; i < 96; ++i) exact += q.second[i] * pairs[k].second[i];
        err += std::pow(s->adc_dot(qr, k) - exact, 2);
        // The error is normalised per pair, so the check compares an RMS error relative to the
        // typical magnitude of an exact product.
        norm += 96.0;  // E[exact^2] for unit normal vectors
      }
    }
    EXPECT_LT(std::sqrt(err / norm), tolerance) << ip << " " << bits;
  }
}

TEST(TurboQuantCodec, PreparedQueryScoresEqualAdcDotBitForBit) {
  std::mt19937 rng(17);
  for (size_t dim : {1, 2, 3, 5, 8, 33, 100}) {
    for (uint8_t bits = 1; bits <= 4; ++bits) {
      for (const bool ip : {false, true}) {
        // Ip mode refuses 1 bit, as the refusal test shows, so that pairing is skipped.
        if (ip && bits == 1) continue;
        auto pairs = random_pairs(9, dim, static_cast<uint32_t>(dim * 10 + bits));
        pairs[3] = pairs[1];  // duplicate vectors tie exactly
        auto s = TurboQuantSnapshot::from_pairs(pairs, ip, bits, rng(), rng());
        ASSERT_TRUE(s);
        const auto query = random_pairs(1, dim, 99)[0].second;
        const dense::AdcQuery prepared = dense::prepare_adc_query(*s, query);
        // Rows 8 and 0 repeat and the list is not sorted, so the batch must score each entry on
        // its own.
        std::vector<size_t> rows = {0, 1, 2, 3, 4, 5, 6, 7, 8, 8, 0};
        std::vector<float> batch(rows.size());
        dense::adc_score_rows(*s, prepared, rows, batch);
        for (size_t i = 0; i < rows.size(); ++i) {
          const float want = s->adc_dot(prepared.rotated, rows[i]);
          EXPECT_EQ(std::bit_cast<uint32_t>(dense::adc_score(*s, prepared, rows[i])), std::bit_cast<uint32_t>(want))
              << dim << "/" << int(bits) << "/" << ip;
          EXPECT_EQ(std::bit_cast<uint32_t>(batch[i]), std::bit_cast<uint32_t>(want));
        }
      }
    }
  }
}

namespace {

// Lowercase hex, high nibble first, so code and sign buffers can be compared with literal strings.
std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Floats are compared by their 32-bit pattern, so any difference in rounding fails the test.
uint32_t bits_of(float value) { return std::bit_cast<uint32_t>(value); }

}  // namespace

TEST(TurboQuantCodec, CodesAndScoresMatchValuesWorkedOutByHand) {
  // Each case was worked through independently in 32-bit arithmetic: sign stream, signs then
  // butterflies then 1/sqrt(n), RMS floor, nearest centroid, packing, residual bits and scale,
  // and the grouped ADC sums. [1, -2, 0.5] with seed 1 rotates to [1.25, -0.75, 1.75, -0.25].
  struct Case {
    const char* name;
    std::vector<float> vector;
    std::vector<float> query;
    bool ip;
    uint8_t bits;
    uint64_t seed;
    uint64_t sign_seed;
    uint32_t sigma;
    const char* codes;
    const char* signs;
    uint32_t gamma;
    uint32_t score;
  };
  // Entry i is ((i * 37) mod 11 - 5) / 4; for example, i = 1 gives (4 - 5) / 4 = -0.25. Dim 100
  // pads to 128, so ip mode stores 16 sign bytes and 32 bytes of 2-bit codes.
  std::vector<float> long_vector(100);
  std::vector<float> long_query(100);
  for (size_t i = 0; i < 100; ++i) {
    long_vector[i] = static_cast<float>(static_cast<int>((i * 37) % 11) - 5) / 4.0f;
    long_query[i] = static_cast<float>(static_cast<int>((i * 13) % 7) - 3) / 2.0f;
  }
  const std::vector<float> q3 = {0.5f, 1.0f, -1.0f};
  const Case cases[] = {
      {"ip 2+1 bits", {1.0f, -2.0f, 0.5f}, q3, true, 3, 1, 2, 0x3f92a476, "77", "0d", 0x3ebfaa7a, 0xc01916a4},
      {"zero vector ip", {0.0f, 0.0f, 0.0f}, q3, true, 3, 1, 2, 0x34000000, "55", "0e", 0x339147b9, 0},
      {"4 bits", {1.0f, -2.0f, 0.5f}, q3, false, 4, 1, 2, 0x3f92a476, "5b7d", "", 0, 0xc00640c2},
      {"3 bits in nibbles", {0.3f, -1.2f, 2.2f, 0.0f, -0.4f, 1.0f}, {1.0f, 0.5f, -0.25f, 2.0f, 0.0f, -1.0f},
       false, 3, 5, 6, 0x3f785dbe, "30632255", "", 0, 0xc0085964},
      {"1 bit, short query", {0.25f, 3.0f, -1.5f, 2.0f, -0.75f}, q3, false, 1, 1, 2, 0x3fb44f93, "2a", "", 0,
       0x403207b3},
      {"two sign blocks", long_vector, long_query, true, 3, 0x1234567890abcdefULL, 0xfedcba9876543210ULL,
       0x3f3438db, "7696debb66294b6e436adb9369444b46b666919b852359f64a7ea6c6dcc5adf2",
       "1528a4dadcd7b5c2c05ad0f05acb8e15", 0x3e8eb24f, 0x3fd95c5a},
  };
  for (const Case& c : cases) {
    auto s = TurboQuantSnapshot::from_pairs(std::vector<VectorPair>{{1, c.vector}}, c.ip, c.bits, c.seed, c.sign_seed);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(bits_of(s->sigmas[0]), c.sigma) << c.name;
    EXPECT_EQ(hex(s->codes), c.codes) << c.name;
    EXPECT_EQ(hex(s->signs), c.signs) << c.name;
    EXPECT_EQ(bits_of(s->gammas[0]), c.gamma) << c.name;
    // A score of 0 in the table skips the check, which only the zero-vector case uses.
    if (c.score != 0) {
      EXPECT_EQ(bits_of(s->adc_dot(s->rotate_query(c.query), 0)), c.score) << c.name;
    }
  }
}
