// Shared data generators of the dense benchmarks.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace nyvalo::bench {

// n vectors of `dim` values around `clusters` random centres (Gaussian noise of 0.3 on
// centres of unit-variance values); deterministic for a seed.
inline std::vector<std::vector<float>> clustered_vectors(size_t n, size_t dim, size_t clusters,
                                                         uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = normal(rng);
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    const auto& c = centres[rng() % clusters];
    for (size_t d = 0; d < dim; ++d) v[d] = c[d] + 0.3f * normal(rng);
  }
  return out;
}

inline std::vector<uint64_t> sequential_ids(size_t n) {
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = i;
  return ids;
}

}  // namespace nyvalo::bench
