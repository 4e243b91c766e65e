/*
 * Builds a search's single ranking in widening levels. ranking_level turns a reach into tier
 * budgets and a keep count. extend_ranking_levels runs the pipeline once per level, lets the
 * plan's finish rescore that level's list, appends the ids not yet held through extend_ranking,
 * and widens the reach until enough entries count or the lists run out. LeveledRanking carries
 * this state between calls, so a paged caller resumes at next_reach.
 */
#include "engine/search/ranking_levels.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "engine/search/budgets.h"

namespace nyvalo::engine {

namespace {

uint32_t saturate(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }

}  // namespace

RankingLevel ranking_level(const RankingShape& shape, uint32_t reach) {
  uint64_t k = reach;
  // With knobs, reach 10 gives k = 200, reach 100 gives 1000, and reach 2000 stays 2000.
  if (shape.knobs) k = std::max<uint64_t>(k, std::min<uint64_t>(20 * k, 1000));
  core::TierBudgets budgets;
  // For k = 10 the budgets are tier1 500, tier2 50 and tier3 10.
  budgets.tier1 = saturate(std::min<uint64_t>(50 * k, 1000));
  budgets.tier2 = saturate(std::min<uint64_t>(5 * k, 100));
  budgets.tier3 = saturate(k);
  static const std::optional<std::string> kNoStrategy;
  budgets = adaptive::tune_ctx(budgets, shape.query, shape.strategy ? *shape.strategy : kNoStrategy);
  // Tuning may lower tier1 or tier2 below tier3, so both are raised back to it.
  budgets.tier1 = std::max(budgets.tier1, budgets.tier3);
  budgets.tier2 = std::max(budgets.tier2, budgets.tier3);
  RankingLevel level;
  level.budgets = budgets;
  // A plain reach of 10 keeps min(20, 1000) = 20, and a reach of 4000 keeps min(8000, 4000) =
  // 4000.
  level.keep = shape.knobs ? budgets.tier3 : std::min(2 * size_t{reach}, std::max(kRankingPool, size_t{reach}));
  return level;
}

size_t extend_ranking(core::CandidateSet& ranking, const core::CandidateSet& level) {
  // An empty ranking takes the level whole, with its scores unclamped.
  if (ranking.empty()) {
    ranking = level;
    return level.size();
  }
  std::unordered_set<uint64_t> held(ranking.ids.begin(), ranking.ids.end());
  const size_t before = ranking.size();
  for (size_t i = 0; i < level.size(); ++i) {
    if (!held.insert(level.ids[i]).second) continue;
    float score = level.scores[i];
    const float last = ranking.scores.back();
    // If the ranking ends at 0.4, a new entry scored 0.7 is pushed at 0.4, so entries already held
    // keep their places.
    if (core::score_order_key(score, true) > core::score_order_key(last, true)) score = last;
    ranking.push(level.ids[i], score);
  }
  return ranking.size() - before;
}

Status extend_ranking_levels(DagRunner& runner, core::Batch& batch, const TableDiskView& view, bool admitted,
                             const RankingPlan& plan, LeveledRanking& out) {
  if (out.next_reach == 0) out.next_reach = kFirstLevelReach;
  while (true) {
    // The first level always runs: its provenance and counters are the search's.
    if (out.levels > 0) {
      NYVALO_ASSIGN_OR_RETURN(const size_t held, plan.counted ? plan.counted(out.ranking) : out.ranking.size());
      if (held >= plan.wanted || out.complete) return {};
    }
    const uint32_t reach = saturate(out.next_reach);
    const RankingLevel level = plan.level(reach);
    core::Batch run = batch;
    // Only the first level's provenance reaches batch; out.stats is overwritten by each deeper
    // level.
    if (out.levels > 0) run.provenance.reset();
    NYVALO_ASSIGN_OR_RETURN(out.stats, run_pipeline(runner, run, level.budgets, view, admitted, level.keep));
    ++out.levels;
    if (out.levels == 1) batch.provenance = std::move(run.provenance);
    // Fewer entries than the final budget: the lists ran out, a wider level finds no more.
    out.complete = run.candidates.size() < level.budgets.tier3 || reach == UINT32_MAX;
    if (plan.finish) NYVALO_TRY(plan.finish(run.candidates));
    extend_ranking(out.ranking, run.candidates);
    // The level that first reaches past the pool reaches the pool, so a page within it runs no
    // wider level than the pool asks for.
    const uint64_t before = out.next_reach;
    out.next_reach = before * kLevelGrowth;
    // The cap applies only on the crossing step: 640 grows to 2560, which becomes 1000, and the
    // next level then reaches 4000.
    if (before < kRankingPool && out.next_reach > kRankingPool) out.next_reach = kRankingPool;
  }
}

Result<LeveledRanking> run_ranking_levels(DagRunner& runner, core::Batch& batch, const TableDiskView& view,
                                          bool admitted, const RankingPlan& plan) {
  LeveledRanking out;
  NYVALO_TRY(extend_ranking_levels(runner, batch, view, admitted, plan, out));
  return out;
}

}  // namespace nyvalo::engine
