#include "engine/search/fusion.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "engine/search/id_table.h"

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
  IdTable<size_t> position(total);
  const float k_f = static_cast<float>(k);
  for (const std::span<const uint64_t> list : {first, second}) {
    for (size_t r = 0; r < list.size(); ++r) {
      const float score = contribution(r, k_f);
      const auto [at, inserted] = position.try_emplace(list[r], fused.ids.size());
      if (inserted) {
        fused.push(list[r], score);
      } else {
        fused.scores[*at] += score;
      }
    }
  }
  return fused;
}

// The pairs ranked by score, best first; equal scores keep their order.
core::CandidateSet ranked_by_score(const core::CandidateSet& fused) {
  // The order key of each score beside its position, so that the sort compares plain numbers.
  std::vector<std::pair<uint32_t, size_t>> order(fused.size());
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = {core::score_order_key(fused.scores[i], true), i};
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  core::CandidateSet out = core::CandidateSet::with_capacity(fused.size());
  for (const auto& [key, i] : order) out.push(fused.ids[i], fused.scores[i]);
  return out;
}

// rrf_ranked of a list and a prefix of it, `shared` entries long (tier 2 cuts tier 1 when it adds
// nothing, as on most searches): every head entry keeps its place, those in the prefix with their
// contribution twice (2 c(r) > c(r') for r < r', and the contributions never rise along the
// ranks, so the stable sort moves nothing); below the head each id comes once with its own
// contribution. Empty when an id repeats, whose contributions would add up instead.
std::optional<core::CandidateSet> ranked_with_prefix(std::span<const uint64_t> ids, size_t shared, uint32_t k,
                                                     size_t depth, size_t limit) {
  IdSet seen(ids.size());
  for (uint64_t id : ids) {
    if (!seen.insert(id)) return std::nullopt;
  }
  const size_t head = std::min(depth, ids.size());
  const size_t count = std::max(head, std::min(limit, ids.size()));
  core::CandidateSet ranked = core::CandidateSet::with_capacity(count);
  const float k_f = static_cast<float>(k);
  for (size_t r = 0; r < count; ++r) {
    const float score = contribution(r, k_f);
    ranked.push(ids[r], r < head && r < shared ? score + score : score);
  }
  return ranked;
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
  if (!a.empty() && b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin())) {
    if (auto ranked = ranked_with_prefix(a, b.size(), k, depth, limit)) return std::move(*ranked);
  }
  core::CandidateSet ranked =
      ranked_by_score(merge_ids(a.first(std::min(depth, a.size())), b.first(std::min(depth, b.size())), k));
  const size_t longest = std::max(a.size(), b.size());
  if (longest <= depth || ranked.size() >= limit) return ranked;
  const size_t room = std::min(limit, a.size() + b.size());
  IdSet seen(room);
  for (uint64_t id : ranked.ids) seen.insert(id);
  ranked.ids.reserve(room);
  ranked.scores.reserve(room);
  const float k_f = static_cast<float>(k);
  for (size_t r = depth; r < longest && ranked.size() < limit; ++r) {
    const float score = contribution(r, k_f);
    if (r < a.size() && seen.insert(a[r])) ranked.push(a[r], score);
    if (r < b.size() && ranked.size() < limit && seen.insert(b[r])) ranked.push(b[r], score);
  }
  return ranked;
}

}  // namespace nyvalo::engine::fusion
