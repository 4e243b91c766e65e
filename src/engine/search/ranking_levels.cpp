#include "engine/search/ranking_levels.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace nyvalo::engine {

size_t extend_ranking(core::CandidateSet& ranking, const core::CandidateSet& level, bool by_score) {
  if (ranking.empty()) {
    ranking = level;
    return level.size();
  }
  std::unordered_set<uint64_t> held(ranking.ids.begin(), ranking.ids.end());
  const size_t before = ranking.size();
  for (size_t i = 0; i < level.size(); ++i) {
    if (!held.insert(level.ids[i]).second) continue;
    float score = level.scores[i];
    if (by_score) {
      const float last = ranking.scores.back();
      if (core::score_order_key(score, true) > core::score_order_key(last, true)) score = last;
    }
    ranking.push(level.ids[i], score);
  }
  return ranking.size() - before;
}

Result<LeveledRanking> run_ranking_levels(DagRunner& runner, core::Batch& batch, const TableDiskView& view,
                                          bool admitted, const RankingPlan& plan) {
  LeveledRanking out;
  uint64_t reach = std::min<uint64_t>(kFirstLevelReach, plan.max_reach);
  while (true) {
    const RankingLevel level = plan.level(static_cast<uint32_t>(reach));
    core::Batch run = batch;
    if (out.levels > 0) run.provenance.reset();
    NYVALO_ASSIGN_OR_RETURN(out.stats, run_pipeline(runner, run, level.budgets, view, admitted, level.keep));
    ++out.levels;
    if (out.levels == 1) batch.provenance = std::move(run.provenance);
    // Fewer entries than the final budget: the lists ran out, a wider level finds no more.
    const bool exhausted = run.candidates.size() < level.budgets.tier3;
    if (plan.finish) NYVALO_TRY(plan.finish(run.candidates));
    extend_ranking(out.ranking, run.candidates, plan.by_score);
    const size_t held = plan.counted ? plan.counted(out.ranking) : out.ranking.size();
    if (held >= plan.wanted || exhausted || reach >= plan.max_reach) break;
    reach = std::min<uint64_t>(reach * kLevelGrowth, plan.max_reach);
  }
  return out;
}

}  // namespace nyvalo::engine
