// The one ranking of a search, made level by level: the first level runs the pipeline at a reach
// fixed by the query and the table alone; a call that needs entries past it runs the next level
// (a reach four times as far) and keeps the first level's entries as the head, ranking after them
// only what they did not hold. Every page of the query is cut from that one ranking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/result.h"
#include "core/batch.h"
#include "core/candidate.h"
#include "core/query_types.h"
#include "engine/run_stats.h"
#include "engine/search/pipeline.h"

namespace nyvalo::engine {

struct DagRunner;

// The reach of the first level, and how many times the next level reaches as far.
inline constexpr uint32_t kFirstLevelReach = 10;
inline constexpr uint32_t kLevelGrowth = 4;

// What one level of a ranking asks of the pipeline: its budgets, and how much of the ranking it
// keeps (at least budgets.tier3).
struct RankingLevel {
  core::TierBudgets budgets;
  size_t keep = 0;
};

// How a caller ranks one search level by level; owned by the caller for one search.
struct RankingPlan {
  // The level of a reach (kFirstLevelReach x kLevelGrowth^level, at most max_reach).
  std::function<RankingLevel(uint32_t reach)> level;
  uint32_t max_reach = UINT32_MAX;
  // Entries the caller needs; levels run until the ranking holds them or the lists run out.
  size_t wanted = 0;
  // How many of the ranking's entries count toward `wanted` (a later step may merge some, as
  // SELECT DISTINCT does). Empty: all of them.
  std::function<size_t(const core::CandidateSet& ranking)> counted;
  // Applied to each level's own list before it extends the ranking (ranking knobs, filters, an
  // order): it may reorder, rescore and drop entries. Empty: nothing.
  std::function<Status(core::CandidateSet& list)> finish;
  // Whether the ranking is by score, best first: an entry appended after the head then carries
  // at most the score of the entry before it, so the scores never rise along the ranking.
  bool by_score = true;
};

// The ranking of one search and what its runs reported.
struct LeveledRanking {
  core::CandidateSet ranking;
  DagRunStats stats;   // the counters of the deepest level run
  size_t levels = 0;   // levels run
};

// Appends the entries of `level` whose id `ranking` does not hold, in their order; with
// `by_score`, each scored at most as the entry before it (by the total order of scores, NaN
// lowest). Answers the number appended.
size_t extend_ranking(core::CandidateSet& ranking, const core::CandidateSet& level, bool by_score);

// Runs the levels of `plan` over copies of `batch` (the first level keeps the batch's provenance
// collector, which ends in `batch`; later levels run without one) and answers the ranking.
Result<LeveledRanking> run_ranking_levels(DagRunner& runner, core::Batch& batch, const TableDiskView& view,
                                          bool admitted, const RankingPlan& plan);

}  // namespace nyvalo::engine
