/*
 * Checks ProvenanceCollector, which holds a ProvenanceRecord together with an enabled flag, and
 * the defaults of a fresh Batch. The record_* calls append to fixed lists: bm25 and hnsw
 * candidates and tier-1 drops go to tier1, while rrf results and record_drop entries go to tier2.
 * The set_* calls replace whole lists. finish, called on an rvalue collector, returns the record
 * only when enabled. A disabled collector leaves the record exactly as constructed.
 */
#include "core/provenance.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/batch.h"

namespace {

using nyvalo::core::DropRecord;
using nyvalo::core::DropStage;
using nyvalo::core::FacetResult;
using nyvalo::core::ProvenanceCollector;
using nyvalo::core::ProvenanceRecord;
using nyvalo::core::ScoreBreakdown;
using nyvalo::core::ScoredDoc;

// Runs every recording operation once on the collector.
void record_everything(ProvenanceCollector& collector) {
  // Every appending and replacing operation runs once, so the tests can see each one's effect or
  // its absence.
  collector.record_bm25(1, 2.5f);
  collector.record_hnsw(2, 0.5f);
  collector.record_tier1_drop(3, "over budget");
  collector.record_rrf(4, 0.03f);
  collector.record_drop(5, DropStage::CragFilter, "irrelevant");
  collector.set_score_breakdown({ScoreBreakdown{6, 1.0f, 2.0f, 0.5f, 1.0f}});
  const std::vector<uint64_t> ids = {7, 8};
  collector.set_final(ids);
  const std::vector<FacetResult> facets = {{"color", {{"red", 3}}}};
  collector.set_facets(facets);
}

// Gives an identical starting record each call, so a test can compare against a second fresh copy.
ProvenanceRecord fresh_record() {
  ProvenanceRecord record;
  record.query = std::string("q");
  record.strategy.emplace("hybrid");
  return record;
}

TEST(ProvenanceCollector, DisabledCollectorChangesNothing) {
  ProvenanceCollector collector{fresh_record(), false};
  record_everything(collector);
  EXPECT_EQ(collector.record, fresh_record());
  // Even though the record stays readable, finish on a disabled collector returns an empty
  // optional.
  EXPECT_FALSE(std::move(collector).finish().has_value());
}

TEST(ProvenanceCollector, RecordsIntoTheirLists) {
  ProvenanceCollector collector{fresh_record(), true};
  record_everything(collector);
  collector.record_bm25(1, 2.5f);  // nothing is de-duplicated
  collector.record_drop(9, DropStage::Tier1BudgetCut, "x");  // tier2.drops whatever the stage
  const auto record = std::move(collector).finish();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->tier1.bm25_candidates, (std::vector<ScoredDoc>{{1, 2.5f}, {1, 2.5f}}));
  EXPECT_EQ(record->tier1.hnsw_candidates, (std::vector<ScoredDoc>{{2, 0.5f}}));
  EXPECT_EQ(record->tier1.drops,
            (std::vector<DropRecord>{{3, DropStage::Tier1BudgetCut, "over budget"}}));
  EXPECT_EQ(record->tier2.rrf_merged, (std::vector<ScoredDoc>{{4, 0.03f}}));
  EXPECT_EQ(record->tier2.drops,
            (std::vector<DropRecord>{{5, DropStage::CragFilter, "irrelevant"},
                                     {9, DropStage::Tier1BudgetCut, "x"}}));
  // Nothing leaks into the other tier's lists, and no recording call touches tier3.
  EXPECT_TRUE(record->tier1.rrf_merged.empty());
  EXPECT_TRUE(record->tier2.bm25_candidates.empty());
  EXPECT_EQ(record->tier3, nyvalo::core::TierTrace{});
  EXPECT_EQ(record->final_ids, (std::vector<uint64_t>{7, 8}));
  ASSERT_EQ(record->facets.size(), 1u);
  EXPECT_EQ(record->facets[0].field, "color");
  ASSERT_EQ(record->facets[0].buckets.size(), 1u);
  EXPECT_EQ(record->facets[0].buckets[0].value, "red");
  EXPECT_EQ(record->facets[0].buckets[0].count, 3u);
  EXPECT_EQ(record->score_breakdown.size(), 1u);
}

TEST(ProvenanceCollector, SettersReplaceRatherThanAppend) {
  ProvenanceCollector collector{fresh_record(), true};
  record_everything(collector);
  // Setting an empty list clears what record_everything set, showing the setters overwrite.
  collector.set_final({});
  const std::vector<FacetResult> facets = {{"a", {}}, {"b", {{"x", 1}, {"y", 2}}}};
  collector.set_facets(facets);
  collector.set_score_breakdown({});
  EXPECT_TRUE(collector.record.final_ids.empty());
  ASSERT_EQ(collector.record.facets.size(), 2u);
  EXPECT_EQ(collector.record.facets[1].buckets[1].value, "y");
  EXPECT_TRUE(collector.record.score_breakdown.empty());
}

TEST(Batch, FreshBatchHasTheDefaults) {
  const nyvalo::core::Batch batch;
  EXPECT_EQ(batch.sparse_backend, "bm25");
  EXPECT_EQ(batch.fusion_k, 60u);
  EXPECT_EQ(batch.depth, 0u);
  EXPECT_TRUE(batch.use_sparse);
  EXPECT_TRUE(batch.use_dense);
  EXPECT_FALSE(batch.hyde || batch.crag || batch.graph_expand || batch.use_diskann ||
               batch.use_ivf || batch.distributed);
  EXPECT_FALSE(batch.provenance.has_value());
  EXPECT_FALSE(batch.sparse_weights || batch.query_vector || batch.decay || batch.bm25_params);
  EXPECT_TRUE(batch.candidates.empty() && batch.boosts.empty() && batch.query.empty() &&
              batch.table.empty());
  // With bm25_params unset, effective_bm25_params falls back to {1.2, 0.75}.
  EXPECT_EQ(batch.effective_bm25_params(), (nyvalo::core::Bm25Params{1.2f, 0.75f}));
  // With the default "bm25" backend and no sparse weights, wants_learned_sparse is false.
  EXPECT_FALSE(batch.wants_learned_sparse());
}

}  // namespace
