/*
 * Maps a bit width to its fixed codebook, and quantises one value to the nearest centroid by a
 * linear scan.
 */
#include "index/dense/tq_codebook.h"

#include <cmath>

namespace nyvalo::index::dense::tq_codebook {

std::span<const float> codebook_for(uint8_t code_bits) {
  switch (code_bits) {
    case 1:
      return CODEBOOK_1;
    case 2:
      return CODEBOOK_2;
    case 3:
      return CODEBOOK_3;
    case 4:
      return CODEBOOK_4;
    default:
      return {};
  }
}

uint8_t nearest_centroid(std::span<const float> codebook, float x) {
  uint8_t best = 0;
  // codebook[0] is read before the loop, so an empty codebook must not be passed in.
  float best_distance = std::fabs(x - codebook[0]);
  for (size_t i = 1; i < codebook.size(); ++i) {
    const float distance = std::fabs(x - codebook[i]);
    if (distance < best_distance) {
      best_distance = distance;
      best = static_cast<uint8_t>(i);
    }
  }
  return best;
}

}  // namespace nyvalo::index::dense::tq_codebook
