// The one ranking of a search, made level by level: the first level runs the pipeline at a reach
// fixed by the query and the table alone; a call that needs entries past it runs the next level
// (a reach four times as far) and keeps the first level's entries as the head, ranking after them
// only what they did not hold. Every page of the query is cut from that one ranking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// The ranking's first entries that an ORDER BY sorts and facets count: one pool per query,
// whatever page is asked.
inline constexpr size_t kRankingPool = 1000;

// What the levels of a ranking depend on besides their reach: the query's words, the strategy
// word (none: both signals) and whether ranking knobs re-rank each level. Borrowed from the caller.
struct RankingShape {
  std::string_view query;
  const std::optional<std::string>* strategy = nullptr;  // none when null
  bool knobs = false;
};

// The level of a reach: k = reach, widened to min(20 x k, 1000) when knobs re-rank; tier1 =
// min(50k, 1000) and tier2 = min(5k, 100), tuned to the query and strategy (adaptive::tune_ctx),
// then both raised to at least tier3 = k. A plain level keeps twice its reach (what the same
// budgets rank next) up to the pool or its reach, whichever is more; a re-ranked one its budget's
// candidates and no more.
RankingLevel ranking_level(const RankingShape& shape, uint32_t reach);

// How a caller ranks one search level by level; owned by the caller for one search.
struct RankingPlan {
  // The level of a reach: kFirstLevelReach, then kLevelGrowth times the reach before, the first
  // past kRankingPool brought back to it (10, 40, 160, 640, 1,000, 4,000, ...).
  std::function<RankingLevel(uint32_t reach)> level;
  // Entries the caller needs; levels run until the ranking holds them or the lists run out.
  size_t wanted = 0;
  // How many of the ranking's entries count toward `wanted` (a later step may drop or merge
  // some, as WHERE and SELECT DISTINCT do). Empty: all of them.
  std::function<Result<size_t>(const core::CandidateSet& ranking)> counted;
  // Applied to each level's own list before it extends the ranking (ranking knobs): it may
  // reorder and rescore entries. Empty: nothing.
  std::function<Status(core::CandidateSet& list)> finish;
};

// The ranking of one search so far and what its runs reported; a caller that pages the search
// (a stream) keeps it between pages, so no level runs twice.
struct LeveledRanking {
  core::CandidateSet ranking;
  DagRunStats stats;        // the counters of the deepest level run
  size_t levels = 0;        // levels run
  uint64_t next_reach = 0;  // the reach of the next level (0: none run yet)
  bool complete = false;    // the lists ran out: no further level adds an entry
};

// Appends the entries of `level` whose id `ranking` does not hold, in their order, each scored at
// most as the entry before it (by the total order of scores, NaN lowest), so the scores never
// rise along the ranking. Answers the number appended.
size_t extend_ranking(core::CandidateSet& ranking, const core::CandidateSet& level);

// Runs the levels of `plan` after those `ranking` holds, over copies of `batch` (the first level
// keeps the batch's provenance collector, which ends in `batch`; later levels run without one),
// until the plan's wanted entries are held or the lists run out.
Status extend_ranking_levels(DagRunner& runner, core::Batch& batch, const TableDiskView& view, bool admitted,
                             const RankingPlan& plan, LeveledRanking& ranking);

// The ranking of a search that keeps none: extend_ranking_levels from nothing.
Result<LeveledRanking> run_ranking_levels(DagRunner& runner, core::Batch& batch, const TableDiskView& view,
                                          bool admitted, const RankingPlan& plan);

}  // namespace nyvalo::engine
