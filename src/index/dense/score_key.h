// Total-order sort key of a similarity score for the dense paths.
#pragma once

#include <bit>
#include <cstdint>

namespace nyvalo::index::dense {

// Larger score, larger key; -0 and +0 share a key; a NaN has the smallest key, so it sorts
// after every number in a descending order and a strict "greater" never ranks it first.
// Same keys as core::score_order_key(score, true), inlined for the hot loops.
inline uint32_t descending_key(float score) {
  if (score != score) return 0u;
  if (score == 0.0f) score = 0.0f;
  const uint32_t bits = std::bit_cast<uint32_t>(score);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

}  // namespace nyvalo::index::dense
