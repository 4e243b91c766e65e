// The lexical proxy vector: buckets pinned to SipHash-1-3 (key 0, 0) values computed by an
// independent implementation, and the f32 weighting and normalisation.
#include "index/dense/query_embed.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nyvalo::index::dense {
namespace {

// SipHash-1-3(0, 0, token + 0xFF) mod dim, computed outside this code base:
//   graph     0x3821c0dbd1d56eb0 -> 0 (dim 8), 176 (dim 384)
//   databases 0xe6aa9d47f0cd292e -> 6 (dim 8), 302 (dim 384)
//   hello     0xe037876b880b8ed9 -> 2 (dim 7)
//   a         0x719b50b9a4f0e9f3 -> 1 (dim 7)
std::vector<float> unit_at(size_t dim, size_t bucket) {
  std::vector<float> v(dim, 0.0f);
  v[bucket] = 1.0f;
  return v;
}

TEST(LexicalProxyVector, OneTokenIsOneUnitBucket) {
  EXPECT_EQ(lexical_proxy_vector("graph", 384), unit_at(384, 176));
  EXPECT_EQ(lexical_proxy_vector("Graph!", 8), unit_at(8, 0));
  EXPECT_EQ(lexical_proxy_vector("graph graph", 8), unit_at(8, 0));
  EXPECT_EQ(lexical_proxy_vector("databases", 384), unit_at(384, 302));
}

TEST(LexicalProxyVector, TwoTokensShareTheNormInF32Steps) {
  const float w = 1.0f / std::sqrt(2.0f);
  const float norm = std::sqrt(w * w + w * w);
  std::vector<float> expected(8, 0.0f);
  expected[0] = w / norm;
  expected[6] = w / norm;
  EXPECT_EQ(lexical_proxy_vector("graph databases", 8), expected);
  std::vector<float> seven(7, 0.0f);
  seven[2] = w / norm;
  seven[1] = w / norm;
  EXPECT_EQ(lexical_proxy_vector("Hello, a", 7), seven);
}

TEST(LexicalProxyVector, NoTokensOrNoDimension) {
  EXPECT_EQ(lexical_proxy_vector("", 4), std::vector<float>(4, 0.0f));
  EXPECT_EQ(lexical_proxy_vector("?! ...", 4), std::vector<float>(4, 0.0f));
  EXPECT_TRUE(lexical_proxy_vector("graph", 0).empty());
}

}  // namespace
}  // namespace nyvalo::index::dense
