/*
 * Rotates a vector by seeded random signs, an in-place Walsh-Hadamard butterfly and a 1/sqrt(n)
 * scale; the signs come from a SplitMix64 stream, so one seed always gives one rotation.
 */
#include "simd/fht.h"

#include <bit>
#include <cmath>
#include <vector>

namespace nyvalo::simd::fht {

void rademacher_signs(uint64_t seed, std::span<float> out) {
  uint64_t state = seed;
  // Each SplitMix64 output gives 64 signs, low bit first: 100 coordinates take two outputs, and
  // only the lowest 36 bits of the second.
  for (size_t start = 0; start < out.size(); start += 64) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z = z ^ (z >> 31);
    const size_t end = start + 64 < out.size() ? start + 64 : out.size();
    for (size_t i = start; i < end; ++i) {
      out[i] = (z & 1) ? 1.0f : -1.0f;
      z >>= 1;
    }
  }
}

void apply_rotation(uint64_t seed, std::span<float> v) {
  const size_t n = v.size();
  if (n == 0 || !std::has_single_bit(n)) return;
  std::vector<float> signs(n);
  rademacher_signs(seed, signs);
  for (size_t i = 0; i < n; ++i) v[i] = v[i] * signs[i];
  // Stages run h = 1, 2, ..., n/2; for n = 4 the pairs are (0,1),(2,3), then (0,2),(1,3).
  for (size_t h = 1; h < n; h *= 2) {
    for (size_t b = 0; b < n; b += 2 * h) {
      for (size_t j = b; j < b + h; ++j) {
        const float x = v[j];
        const float y = v[j + h];
        v[j] = x + y;
        v[j + h] = x - y;
      }
    }
  }
  const float c = 1.0f / std::sqrt(static_cast<float>(n));
  for (size_t i = 0; i < n; ++i) v[i] = v[i] * c;
}

}  // namespace nyvalo::simd::fht
