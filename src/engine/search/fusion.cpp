#include "engine/search/fusion.h"

#include <algorithm>
#include <numeric>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nyvalo::engine::fusion {

namespace {

float contribution(size_t rank, float k) { return 1.0f / ((static_cast<float>(rank) + k) + 1.0f); }

// Below this many pairs an id is looked up by a scan of the fused list, cheaper than a hash map.
constexpr size_t kScannedFusion = 64;

// rrf_merge over the ids of two lists.
core::CandidateSet merge_ids(std::span<const uint64_t> first, std::span<const uint64_t> second, uint32_t k) {
  const size_t total = first.size() + second.size();
  core::CandidateSet fused = core::CandidateSet::with_capacity(total);
  if (total <= kScannedFusion) {
    const float k_f = static_cast<float>(k);
    for (const std::span<const uint64_t> list : {first, second}) {
      for (size_t r = 0; r < list.size(); ++r) {
        const float score = contribution(r, k_f);
        const auto at = std::find(fused.ids.begin(), fused.ids.end(), list[r]);
        if (at == fused.ids.end()) {
          fused.push(list[r], score);
        } else {
          fused.scores[static_cast<size_t>(at - fused.ids.begin())] += score;
        }
      }
    }
    return fused;
  }
  std::unordered_map<uint64_t, size_t> position;
  position.reserve(total);
  const float k_f = static_cast<float>(k);
  for (const std::span<const uint64_t> list : {first, second}) {
    for (size_t r = 0; r < list.size(); ++r) {
      const float score = contribution(r, k_f);
      const auto [it, inserted] = position.try_emplace(list[r], fused.ids.size());
      if (inserted) {
        fused.push(list[r], score);
      } else {
        fused.scores[it->second] += score;
      }
    }
  }
  return fused;
}

// The pairs ranked by score, best first; equal scores keep their order.
core::CandidateSet ranked_by_score(const core::CandidateSet& fused) {
  std::vector<size_t> order(fused.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return core::score_order_key(fused.scores[a], true) > core::score_order_key(fused.scores[b], true);
  });
  core::CandidateSet out = core::CandidateSet::with_capacity(fused.size());
  for (size_t i : order) out.push(fused.ids[i], fused.scores[i]);
  return out;
}

}  // namespace

core::CandidateSet rrf_merge(const core::CandidateSet& first, const core::CandidateSet& second, uint32_t k) {
  return merge_ids(first.ids, second.ids, k);
}

core::CandidateSet rrf_fused_order(const core::CandidateSet& first, const core::CandidateSet& second, uint32_t k) {
  return ranked_by_score(rrf_merge(first, second, k));
}

core::CandidateSet rrf_ranked(const core::CandidateSet& first, const core::CandidateSet& second, uint32_t k,
                              size_t depth, size_t limit) {
  const std::span<const uint64_t> a(first.ids.data(), first.ids.size());
  const std::span<const uint64_t> b(second.ids.data(), second.ids.size());
  core::CandidateSet ranked =
      ranked_by_score(merge_ids(a.first(std::min(depth, a.size())), b.first(std::min(depth, b.size())), k));
  const size_t longest = std::max(a.size(), b.size());
  if (longest <= depth || ranked.size() >= limit) return ranked;
  std::unordered_set<uint64_t> seen(ranked.ids.begin(), ranked.ids.end());
  const size_t room = std::min(limit, a.size() + b.size());
  seen.reserve(room);
  ranked.ids.reserve(room);
  ranked.scores.reserve(room);
  const float k_f = static_cast<float>(k);
  for (size_t r = depth; r < longest && ranked.size() < limit; ++r) {
    const float score = contribution(r, k_f);
    if (r < a.size() && seen.insert(a[r]).second) ranked.push(a[r], score);
    if (r < b.size() && ranked.size() < limit && seen.insert(b[r]).second) ranked.push(b[r], score);
  }
  return ranked;
}

}  // namespace nyvalo::engine::fusion
