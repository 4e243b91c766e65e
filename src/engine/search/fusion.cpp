#include "engine/search/fusion.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace nyvalo::engine::fusion {

core::CandidateSet rrf_merge(const core::CandidateSet& first, const core::CandidateSet& second, uint32_t k) {
  const size_t total = first.ids.size() + second.ids.size();
  core::CandidateSet fused = core::CandidateSet::with_capacity(total);
  std::unordered_map<uint64_t, size_t> position;
  position.reserve(total);
  const float k_f = static_cast<float>(k);
  for (const core::CandidateSet* list : {&first, &second}) {
    for (size_t r = 0; r < list->ids.size(); ++r) {
      const float contribution = 1.0f / ((static_cast<float>(r) + k_f) + 1.0f);
      const auto [it, inserted] = position.try_emplace(list->ids[r], fused.ids.size());
      if (inserted) {
        fused.push(list->ids[r], contribution);
      } else {
        fused.scores[it->second] += contribution;
      }
    }
  }
  return fused;
}

core::CandidateSet rrf_fused_order(const core::CandidateSet& first, const core::CandidateSet& second, uint32_t k) {
  const core::CandidateSet fused = rrf_merge(first, second, k);
  std::vector<size_t> order(fused.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return core::score_order_key(fused.scores[a], true) > core::score_order_key(fused.scores[b], true);
  });
  core::CandidateSet out = core::CandidateSet::with_capacity(fused.size());
  for (size_t i : order) out.push(fused.ids[i], fused.scores[i]);
  return out;
}

}  // namespace nyvalo::engine::fusion
