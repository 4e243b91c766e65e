#include "engine/search/crag.h"

#include <algorithm>
#include <vector>

namespace nyvalo::engine::advanced {

void apply_crag(core::CandidateSet& candidates) {
  const size_t n = candidates.size();
  if (n < 2) return;
  // Ascending total-order keys with NaN after every number: the selection never meets a NaN
  // comparison, and a NaN median keeps nothing.
  std::vector<uint32_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = core::score_order_key(candidates.scores[i], false);
  std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n / 2), keys.end());
  const uint32_t median_key = keys[n / 2];
  float threshold = 0.0f;
  bool threshold_nan = true;
  for (size_t i = 0; i < n; ++i) {
    if (core::score_order_key(candidates.scores[i], false) == median_key) {
      threshold = candidates.scores[i];
      threshold_nan = threshold != threshold;
      break;
    }
  }
  if (threshold_nan) return;
  core::CandidateSet kept = core::CandidateSet::with_capacity(n);
  for (size_t i = 0; i < n; ++i) {
    if (candidates.scores[i] >= threshold) kept.push(candidates.ids[i], candidates.scores[i]);
  }
  if (!kept.empty()) candidates = std::move(kept);
}

}  // namespace nyvalo::engine::advanced
