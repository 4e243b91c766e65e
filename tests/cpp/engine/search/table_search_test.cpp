// Table search and the retrieval pipeline on real tables: budgets, the strategy table with the
// explain line, paging, deleted ids on every path, segment-only tables from a real bulk ingest,
// refusals, provenance and the search log, facets and snippets.
#include "engine/search/table_search.h"
#include "engine/search/ranking_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <set>

#include "base/text_format.h"
#include "engine/dag_test_util.h"
#include "engine/dag_runner.h"
#include "engine/search/facets.h"
#include "engine/search/ranking_knobs.h"
#include "engine/search/snippets.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/build_status.h"
#include "engine/index_build/paths.h"
#include "engine/persist/engine_test_util.h"
#include "storage/manifest.h"

namespace nyvalo::engine {
namespace {

// Documents whose BM25 scores for "alpha" differ: the word repeated 1..5 times.
std::vector<index::IngestDoc> scored_docs(size_t count, size_t first = 0, size_t dim = 0) {
  // Document i repeats "alpha " (i % 5) + 1 times, so BM25 scores for "alpha" come in five levels.
  // For example, i = 7 gives 7 % 5 = 2 and three copies, while i = 4 and i = 9 give five copies.
  // `first` lets later batches continue the numbering, so their scores follow the same pattern.
  std::vector<index::IngestDoc> out;
  for (size_t i = first; i < first + count; ++i) {
    index::IngestDoc doc;
    for (size_t r = 0; r <= i % 5; ++r) doc.text += "alpha ";
    // The suffix cycles through seven values, so a query term such as "word3" matches only
    // documents with i % 7 == 3.
    doc.text += base::format_text("beta word{} filler", i % 7);
    // "cat" takes four values, c0 to c3, which gives the facet tests a small, known set of
    // buckets. "n" keeps the document's own index.
    doc.metadata["cat"] = base::format_text("c{}", i % 4);
    doc.metadata["n"] = std::to_string(i);
    // With dim 0 no vector is set and the table holds none. Otherwise each document gets a vector
    // of length dim built from i.
    if (dim > 0) doc.vector = persist::testing::test_vector(i, dim);
    out.push_back(std::move(doc));
  }
  return out;
}

// Each test gets its own root folder and an engine opened on it. Helpers build tables either
// merged or kept in segments only.
class TableSearchTest : public testing::RootDir {
 protected:
  void SetUp() override {
    // The base fixture's setup runs first, then the engine is opened on root_.
    RootDir::SetUp();
    engine_ = testing::open_engine(root_);
  }

  // A single add_documents call outside bulk ingest, with documents numbered from 0.
  void merged(const std::string& table, size_t count, size_t dim = 0) {
    ASSERT_TRUE(engine_->add_documents(table, scored_docs(count, 0, dim)));
  }

  // A table kept in segments only: `batches` bulk segments of `per_batch` documents.
  void segment_only(const std::string& table, size_t batches, size_t per_batch) {
    // Bulk mode must be open before the batches are added. Each batch starts its numbering at b *
    // per_batch, so the alpha-count pattern runs across all batches without restarting.
    ASSERT_TRUE(engine_->begin_bulk_ingest(table));
    for (size_t b = 0; b < batches; ++b) {
      ASSERT_TRUE(engine_->add_documents(table, scored_docs(per_batch, b * per_batch)));
    }
    ASSERT_TRUE(engine_->finish_bulk_ingest(table, false));
  }

  // A failed search records a non-fatal failure and returns an empty result, so the test keeps
  // running and its later checks also report.
  TableSearchResult search(TableSearchOptions options) {
    auto result = run_table_search(*engine_, std::move(options));
    EXPECT_TRUE(result) << result.error().message;
    return result ? std::move(*result) : TableSearchResult{};
  }

  // Only table, query, page size and offset are set; every other option keeps its default.
  static TableSearchOptions opts(const std::string& table, const std::string& query, uint32_t top_k = 20,
                                 uint32_t offset = 0) {
    TableSearchOptions o;
    o.table = table;
    o.query = query;
    o.top_k = top_k;
    o.offset = offset;
    return o;
  }

  std::unique_ptr<DagRunner> engine_;
};

// Each case fixes the tier budgets and the keep count that ranking_level derives from the reach,
// the presence of ranking knobs, the query and the strategy. "HNSW" in upper case gets the default
// budgets while "hnsw" does not, which shows that strategy names are matched case-sensitively
// here.
TEST(RankingLevelTest, Table) {
  struct Case {
    uint32_t reach;
    bool knobs;
    std::string query;
    std::optional<std::string> strategy;
    core::TierBudgets expected;
    size_t keep;
  };
  const Case cases[] = {
      {10, false, "one two three", std::nullopt, {512, 50, 10}, 20},
      {10, false, "one two three", "sparse", {512, 37, 10}, 20},
      {10, false, "one two three", "bm25", {512, 37, 10}, 20},
      {10, false, "one two three", "hnsw", {1024, 50, 10}, 20},
      {10, false, "one two three", "HNSW", {512, 50, 10}, 20},
      {10, false, "one two three", "crag", {512, 75, 10}, 20},
      {10, false, "one two three", "hybrid", {512, 100, 10}, 20},
      {10, false, "", std::nullopt, {504, 50, 10}, 20},
      // Knobs: k = 200, re-ranked and kept whole; tier2 raised to tier3.
      {10, true, "q", std::nullopt, {1004, 200, 200}, 200},
      // 3/4 of tier2 stays above the reach; a reach past every budget raises them all.
      {40, false, "q", "sparse", {1004, 75, 40}, 80},
      {640, false, "q", std::nullopt, {1004, 640, 640}, 1000},
      {2560, false, "q", std::nullopt, {2560, 2560, 2560}, 2560},
      {2560, true, "q", "dense", {2560, 2560, 2560}, 2560},
  };
  for (const Case& c : cases) {
    // The shape takes the address of the case's optional strategy, which stays alive for the whole
    // call because c refers to an element of the array.
    const RankingLevel level = ranking_level(RankingShape{c.query, &c.strategy, c.knobs}, c.reach);
    // A missing strategy prints as "-", so each failing case can be told apart from the others.
    EXPECT_EQ(level.budgets, c.expected) << c.reach << " " << c.query << " " << c.strategy.value_or("-");
    EXPECT_EQ(level.keep, c.keep) << c.reach << " " << c.query << " " << c.strategy.value_or("-");
  }
}

// The table holds 80 documents with 8-dimensional vectors. Each case pins the explain text between
// the table name and the segment worker count.
TEST_F(TableSearchTest, StrategyTableAndExplainLine) {
  merged("t", 80, 8);
  struct Case {
    std::optional<std::string> strategy;
    std::string expected;  // fields between strategy= and segment_workers=
  };
  const Case cases[] = {
      {std::nullopt,
       "strategy=None dense_backend=none sparse_backend=bm25 sparse=true dense=false graph_expand=false depth=2 "
       "hyde=false crag=false distributed=false"},
      // The table has a DiskANN file (80 documents with vectors): "hnsw" turns it on, but the
      // segment step's walk over the table graph replaces its list, and the line names that walk;
      // "diskann" asks for the DiskANN graph by name, which holds the current vectors and runs.
      {"hnsw",
       "strategy=Some(\"hnsw\") dense_backend=hnsw sparse_backend=bm25 sparse=false dense=true graph_expand=false "
       "depth=2 hyde=false crag=false distributed=false"},
      {"HNSW",
       "strategy=Some(\"HNSW\") dense_backend=none sparse_backend=bm25 sparse=true dense=false graph_expand=false "
       "depth=2 hyde=false crag=false distributed=false"},
      {"diskann",
       "strategy=Some(\"diskann\") dense_backend=diskann sparse_backend=bm25 sparse=false dense=true "
       "graph_expand=false depth=2 hyde=false crag=false distributed=false"},
      {"bm25",
       "strategy=Some(\"bm25\") dense_backend=none sparse_backend=bm25 sparse=true dense=false graph_expand=false "
       "depth=2 hyde=false crag=false distributed=false"},
      {"splade",
       "strategy=Some(\"splade\") dense_backend=none sparse_backend=splade(fallback=bm25) sparse=true dense=false "
       "graph_expand=false depth=2 hyde=false crag=false distributed=false"},
      {"seismic",
       "strategy=Some(\"seismic\") dense_backend=none sparse_backend=seismic(fallback=bm25) sparse=true "
       "dense=false graph_expand=false depth=2 hyde=false crag=false distributed=false"},
      {"hybrid",
       "strategy=Some(\"hybrid\") dense_backend=none sparse_backend=bm25 sparse=true dense=false graph_expand=true "
       "depth=2 hyde=false crag=false distributed=false"},
      {"hyde",
       "strategy=Some(\"hyde\") dense_backend=none sparse_backend=bm25 sparse=true dense=false graph_expand=false "
       "depth=2 hyde=true crag=false distributed=false"},
      {"crag",
       "strategy=Some(\"crag\") dense_backend=none sparse_backend=bm25 sparse=true dense=false graph_expand=false "
       "depth=2 hyde=false crag=true distributed=false"},
      {"distributed",
       "strategy=Some(\"distributed\") dense_backend=none sparse_backend=bm25 sparse=true dense=false "
       "graph_expand=false depth=2 hyde=false crag=false distributed=true"},
      {"we\"ird\n",
       "strategy=Some(\"we\\\"ird\\n\") dense_backend=none sparse_backend=bm25 sparse=true dense=false "
       "graph_expand=false depth=2 hyde=false crag=false distributed=false"},
  };
  // Every case runs the same two-word query with a page of 5 and explain switched on, so only the
  // strategy differs between cases.
  for (const Case& c : cases) {
    TableSearchOptions o = opts("t", "alpha beta", 5);
    o.strategy = c.strategy;
    o.explain = true;
    const TableSearchResult r = search(std::move(o));
    ASSERT_TRUE(r.explain);
    // Only the prefix is compared, because worker and scan counts follow " segment_workers=" and
    // depend on the run.
    const std::string prefix = "table=t " + c.expected + " segment_workers=";
    EXPECT_EQ(r.explain->substr(0, prefix.size()), prefix) << *r.explain;
    // The result echoes the requested strategy exactly as given, including the odd one. The
    // explain line escapes its quote and newline, so the line stays on one line.
    EXPECT_EQ(r.strategy, c.strategy);
    // The tier counts printed in the explain line must equal the ones returned in stats.
    EXPECT_NE(r.explain->find(base::format_text(" tier1={} tier2={} tier3={}", r.stats.tier1, r.stats.tier2,
                                                r.stats.tier3)),
              std::string::npos);
    // With explain on, a provenance record is returned, and its final ids match the page that was
    // served.
    ASSERT_TRUE(r.provenance);
    EXPECT_EQ(r.provenance->strategy, c.strategy);
    EXPECT_EQ(r.provenance->final_ids, r.page.ids);
  }
}

// "dense" on a table without vectors falls back, and the explain line reports no dense backend. On
// a table with 16-dimensional vectors, the same strategy with no query vector supplied still fills
// a page of 5.
TEST_F(TableSearchTest, DenseWithoutVectorsSwitchesOffAndProxyVectorOtherwise) {
  merged("plain", 30);
  TableSearchOptions o = opts("plain", "alpha", 5);
  o.strategy = "dense";
  o.explain = true;
  EXPECT_NE(search(std::move(o)).explain->find("dense_backend=none"), std::string::npos);
  merged("vec", 30, 16);
  TableSearchOptions v = opts("vec", "alpha", 5);
  v.strategy = "dense";
  const TableSearchResult r = search(std::move(v));
  EXPECT_EQ(r.page.size(), 5u);
}

// The check covers both storage kinds: 300 merged documents, and 3 bulk batches of 100. Five pages
// of 20 at offsets 0, 20, 40, 60 and 80 must join into exactly the top 100 of one search.
TEST_F(TableSearchTest, PagesConcatenateToOneSearch) {
  merged("m", 300);
  segment_only("s", 3, 100);
  for (const std::string table : {"m", "s"}) {
    const TableSearchResult whole = search(opts(table, "alpha", 100));
    ASSERT_EQ(whole.page.size(), 100u) << table;
    std::vector<uint64_t> pages;
    for (uint32_t p = 0; p < 5; ++p) {
      const TableSearchResult page = search(opts(table, "alpha", 20, 20 * p));
      pages.insert(pages.end(), page.page.ids.begin(), page.page.ids.end());
    }
    EXPECT_EQ(pages, whole.page.ids) << table;
    // Ranked by score.
    for (size_t i = 1; i < whole.page.size(); ++i) EXPECT_GE(whole.page.scores[i - 1], whole.page.scores[i]);
  }
}

// With no strategy given, a segment-only table reports "sparse" and runs without the dense step.
// It must still return a full 100 of its 120 documents.
TEST_F(TableSearchTest, SegmentOnlyTableSearchesSparseAndReturnsTrueTopK) {
  segment_only("s", 2, 60);
  TableSearchOptions o = opts("s", "alpha", 100);
  o.explain = true;
  const TableSearchResult r = search(std::move(o));
  EXPECT_EQ(r.strategy, std::optional<std::string>("sparse"));
  EXPECT_NE(r.explain->find("dense=false"), std::string::npos);
  EXPECT_EQ(r.page.size(), 100u);
  EXPECT_GE(r.stats.segments_scanned, 1u);
  // The best hits hold "alpha" five times: ids 4, 9, 14, ... come first, ties by id.
  EXPECT_EQ(r.page.ids[0] % 5, 4u);
  for (size_t i = 1; i < r.page.size(); ++i) {
    ASSERT_GE(r.page.scores[i - 1], r.page.scores[i]);
    // Equal scores must come back in ascending id order. This is what makes paging and the
    // first-hit check above deterministic.
    if (r.page.scores[i - 1] == r.page.scores[i]) {
      EXPECT_LT(r.page.ids[i - 1], r.page.ids[i]);
    }
  }
}

// There are six bulk segments of 50 documents. The serial search runs before the worker count is
// stored, and the stored 4 then changes nothing in the ranked page, ids or scores.
TEST_F(TableSearchTest, ParallelSegmentSearchEqualsSerial) {
  segment_only("s", 6, 50);
  const TableSearchResult serial = search(opts("s", "alpha beta", 60));
  ASSERT_TRUE(engine_->set_segment_workers("s", 4));
  TableSearchOptions o = opts("s", "alpha beta", 60);
  o.explain = true;
  const TableSearchResult parallel = search(std::move(o));
  EXPECT_EQ(parallel.page, serial.page);
  EXPECT_EQ(parallel.stats.segment_workers, 4u);
  EXPECT_NE(parallel.explain->find("segment_workers=4 segments_scanned=6"), std::string::npos) << *parallel.explain;
}

// The second segment's BM25 file is overwritten with text. Reopening the engine drops any cached
// read, so the search must load the damaged file itself.
TEST_F(TableSearchTest, DamagedSegmentFileIsRebuiltFromItsSegment) {
  segment_only("s", 2, 50);
  const std::vector<uint64_t> before = search(opts("s", "alpha", 100)).page.ids;
  ASSERT_EQ(before.size(), 100u);
  // The manifest's segment list gives the segment id used to build the file's path.
  auto manifest = storage::TableManifestFile::load(storage::TableManifestFile::path_for_table(root_, "s"));
  ASSERT_TRUE(manifest);
  const persist::Path damaged = persist::segment_bm25_bin_path(root_, "s", manifest->segments[1]);
  write(damaged, "not a posting file");
  testing::reopen_engine(engine_, root_);  // fresh caches
  ::testing::internal::CaptureStderr();
  const TableSearchResult r = search(opts("s", "alpha", 100));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 tests whether the captured text starts with the message.
  EXPECT_EQ(err.rfind("nyvalo: index file " + damaged.string() + " does not load (", 0), 0u) << err;
  EXPECT_NE(err.find("); rebuilt from the segment\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(r.page.ids, before);  // no segment's rows drop out
  ::testing::internal::CaptureStderr();
  // A second search prints nothing, which shows the rebuild wrote a loadable file back in place of
  // the damaged one.
  EXPECT_EQ(search(opts("s", "alpha", 100)).page.ids, before);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the file was written again
}

// The engine is reopened with the flag set to false, which the test name calls opening without
// reload. The merged table must then be answered from its segment files, so at least one segment
// is scanned.
TEST_F(TableSearchTest, MergedTableOpenedWithoutReloadSearchesSegmentFiles) {
  merged("m", 50);
  testing::reopen_engine(engine_, root_, false);
  const TableSearchResult r = search(opts("m", "alpha", 10));
  EXPECT_EQ(r.page.size(), 10u);
  EXPECT_GT(r.stats.segments_scanned, 0u);
}

// Each case reaches the deleted-id filter through a different retrieval step. The first ten hits
// are deleted, and a second search must still fill 20 places.
TEST_F(TableSearchTest, DeletedIdsLeaveEveryPath) {
  merged("m", 200, 8);
  segment_only("s", 2, 100);
  struct Case {
    std::string table;
    std::optional<std::string> strategy;
    bool vector;
    bool graph;
  };
  const Case cases[] = {
      {"s", std::nullopt, false, false},   // BM25 segment step
      {"m", "hnsw", true, false},          // dense segment step
      {"m", std::nullopt, false, true},    // graph expansion in tier 2
      {"m", "bm25", false, false},         // tier 1
  };
  for (const Case& c : cases) {
    // Both searches use identical options. The 8-value query vector matches the 8-dimensional
    // vectors of table "m".
    auto make = [&](uint32_t k) {
      TableSearchOptions o = opts(c.table, "alpha beta", k);
      o.strategy = c.strategy;
      if (c.vector) o.query_vector = std::vector<float>{0.1f, 0.5f, -0.2f, 0.3f, 0.0f, 0.4f, 0.2f, -0.1f};
      o.graph_expand = c.graph;
      return o;
    };
    const TableSearchResult before = search(make(20));
    ASSERT_EQ(before.page.size(), 20u) << c.table;
    // The first ten ids are the top half of the first page. The other ten should move up into
    // their places.
    const std::vector<uint64_t> doomed(before.page.ids.begin(), before.page.ids.begin() + 10);
    ASSERT_TRUE(engine_->delete_by_ids(c.table, doomed));
    const TableSearchResult after = search(make(20));
    EXPECT_EQ(after.page.size(), 20u) << c.table;  // the page stays full
    for (uint64_t id : after.page.ids) {
      EXPECT_EQ(std::count(doomed.begin(), doomed.end(), id), 0) << c.table << " " << id;
    }
    // The survivors of the first page keep their places at the top.
    EXPECT_EQ(std::vector<uint64_t>(after.page.ids.begin(), after.page.ids.begin() + 10),
              std::vector<uint64_t>(before.page.ids.begin() + 10, before.page.ids.end()))
        << c.table;
  }
}

// The three environment guards raise the compaction thresholds only until this block closes, so
// the six writes leave six segments for the first search.
TEST_F(TableSearchTest, DenseStepAfterCompactionLowersTheCountFindsTheSameHits) {
  {
    // No automatic compaction while the six segments are written.
    const testing::EnvGuard merge("NYVALO_COMPACT_MIN_MERGE", "1000");
    const testing::EnvGuard tiers("NYVALO_COMPACT_TIER_THRESHOLD", "1000");
    const testing::EnvGuard most("NYVALO_COMPACT_MAX_SEGMENTS", "1000");
    for (size_t b = 0; b < 6; ++b) ASSERT_TRUE(engine_->add_documents("m", scored_docs(40, b * 40, 8)));
  }
  // The shard count stays the same both before and after compaction, so the drop in the scan count
  // from 6 to 4 comes from the compaction alone.
  ASSERT_EQ(engine_->segment_parallelism("m"), persist::kTableShardCount);
  auto dense = [&] {
    TableSearchOptions o = opts("m", "alpha", 30);
    o.strategy = "hnsw";
    o.query_vector = std::vector<float>{0.3f, -0.1f, 0.2f, 0.4f, 0.1f, 0.0f, -0.3f, 0.2f};
    return search(std::move(o));
  };
  const TableSearchResult before = dense();
  ASSERT_EQ(before.stats.segments_scanned, 6u);
  ASSERT_TRUE(engine_->compact_table("m", true));
  ASSERT_EQ(engine_->segment_parallelism("m"), persist::kTableShardCount);
  const TableSearchResult after = dense();
  EXPECT_EQ(after.stats.segments_scanned, 4u);
  EXPECT_EQ(after.page.ids, before.page.ids);
}

// A merged table of 200 documents has a segment parallelism of 4. The corpus then rebuilds its
// segment HNSW with 8 shards.
TEST_F(TableSearchTest, DenseStepWalksTheShardsTheCorpusLastSplitInto) {
  merged("m", 200, 8);
  ASSERT_EQ(engine_->segment_parallelism("m"), 4u);
  engine_->corpus().rebuild_segment_hnsw("m", 8);  // shards 4..7 lie above the table's count
  TableSearchOptions o = opts("m", "alpha", 40);
  o.strategy = "hnsw";
  o.query_vector = std::vector<float>{0.3f, -0.1f, 0.2f, 0.4f, 0.1f, 0.0f, -0.3f, 0.2f};
  const TableSearchResult r = search(std::move(o));
  ASSERT_EQ(r.page.size(), 40u);
  // At least one hit must have an id modulo 8 of 4 or more. This shows the dense walk followed the
  // corpus's 8 shards and not only the table's count of 4.
  EXPECT_TRUE(std::any_of(r.page.ids.begin(), r.page.ids.end(), [](uint64_t id) { return id % 8 >= 4; }));
}

// The depth is close to the top of uint32_t, and graph expansion must still end with a full page
// of 10.
TEST_F(TableSearchTest, HugeDepthAndNaNQueryVectorsFinish) {
  merged("m", 120, 8);
  TableSearchOptions deep = opts("m", "alpha", 10);
  deep.graph_expand = true;
  deep.depth = 4'000'000'000u;
  EXPECT_EQ(search(std::move(deep)).page.size(), 10u);
  // A query vector that is not finite is refused; NaN boosts still finish.
  TableSearchOptions nan = opts("m", "alpha", 30);
  // Only element 0 is set to 1.0, so the first value that is not finite sits at index 1, which is
  // the position the message names.
  nan.query_vector = std::vector<float>(8, std::numeric_limits<float>::quiet_NaN());
  (*nan.query_vector)[0] = 1.0f;
  auto refused = run_table_search(*engine_, nan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "query vector value nan at position 1 is not a finite number");
  nan.query_vector = std::vector<float>(8, 0.5f);
  // Once the query vector is finite, a NaN boost weight is accepted, and the search still fills
  // all 30 places.
  nan.boosts = {{"cat", std::numeric_limits<float>::quiet_NaN()}};
  const TableSearchResult r = search(std::move(nan));
  EXPECT_EQ(r.page.size(), 30u);
}

// Table search refuses while bulk mode is open. The DAG run on a batch prints the same reason once
// to stderr, returns zero stats and leaves the candidate list as it came in.
TEST_F(TableSearchTest, RefusesDuringBulkIngest) {
  ASSERT_TRUE(engine_->begin_bulk_ingest("b"));
  auto r = run_table_search(*engine_, opts("b", "alpha"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bulk ingest in progress for table b");
  core::Batch batch;
  batch.table = "b";
  batch.candidates.push(5, 1.0f);
  ::testing::internal::CaptureStderr();
  const DagRunStats stats = engine_->run(batch, {10, 10, 10}).value();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nyvalo: bulk ingest in progress for table b\n");
  EXPECT_EQ(stats, DagRunStats{});
  EXPECT_EQ(batch.candidates.ids, std::vector<uint64_t>{5});
}

// The refusal of a table kept in segments follows its build status through every writer of
// build_status.json while the engine keeps the status it read: each step's search (and the SQL
// path's admission) answers as a fresh read of the file says. A merged table is never refused.
TEST_F(TableSearchTest, RefusalsFollowTheBuildStatusAcrossWritersAndReopens) {
  namespace ibs = index_build_status;
  segment_only("s", 2, 30);
  merged("m", 30);
  const std::string building = "index build in progress for table s; resume_index_build(\"s\") completes it";
  const std::string bulk = "bulk ingest in progress for table s";
  auto write_state = [&](ibs::IndexBuildState state, std::optional<ibs::IndexBuildPhase> phase) {
    // The returned closure writes a status with the given state and phase. The steps either store
    // it or call it at once inside a larger action.
    return [=, this] { ASSERT_TRUE(ibs::write_index_build_status(root_, "s", {state, phase, 0, 2, std::nullopt, 1})); };
  };
  const auto kBuilding = ibs::IndexBuildState::kBuilding;
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string refusal;  // empty: the search runs
  };
  const Step steps[] = {
      {"ready after the finish", [] {}, ""},
      {"waits for a resume", write_state(kBuilding, std::nullopt), building},
      {"resumed", [&] { ASSERT_TRUE(engine_->resume_index_build("s", false)); }, ""},
      {"a running build", [&] { ASSERT_TRUE(ibs::mark_index_building(root_, "s", ibs::IndexBuildPhase::kMergeBm25, 1, 2)); },
       building},
      {"failed", [&] { ASSERT_TRUE(ibs::mark_index_failed(root_, "s", "disk full")); }, ""},
      {"building again", write_state(kBuilding, ibs::IndexBuildPhase::kSegmentBm25), building},
      {"status removed", [&] { ASSERT_TRUE(ibs::clear_index_build_status(root_, "s")); }, ""},
      {"a resume that fails",
       [&] {
         // The status is first set to building, and then the resume is made to fail at
         // finalize.segment_files. After that failed resume, the search is still admitted.
         write_state(kBuilding, std::nullopt)();
         testing::EnvGuard fail("NYVALO_TEST_FAIL_AT", "finalize.segment_files");
         ASSERT_FALSE(engine_->resume_index_build("s", false));
       },
       ""},
      {"bulk mode", [&] { ASSERT_TRUE(engine_->begin_bulk_ingest("s")); }, bulk},
      {"a finish that fails",
       [&] {
         // A finish that fails leaves the table in bulk mode, so the bulk refusal stays.
         testing::EnvGuard fail("NYVALO_TEST_FAIL_AT", "finalize.segment_files");
         ASSERT_FALSE(engine_->finish_bulk_ingest("s", false));
       },
       bulk},
      {"finished", [&] { ASSERT_TRUE(engine_->finish_bulk_ingest("s", false)); }, ""},
      {"left waiting by a crash, found at open",
       [&] {
         // A building status with no phase, found when the engine opens, is left waiting, so the
         // table stays refused until a resume.
         write_state(kBuilding, std::nullopt)();
         testing::reopen_engine(engine_, root_);
       },
       building},
      {"resumed after the open", [&] { ASSERT_TRUE(engine_->resume_index_build("s", false)); }, ""},
      {"left running by a crash, completed at open",
       [&] {
         // With the phase set to kTableIndexes, opening the engine completes the build, so
         // searches run right after the reopen.
         write_state(kBuilding, ibs::IndexBuildPhase::kTableIndexes)();
         testing::reopen_engine(engine_, root_);
       },
       ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    // Each step searches twice, so a status cached by the first search cannot answer the second
    // one wrongly. The SQL admission check must give the same answer as the search.
    for (int again = 0; again < 2; ++again) {
      auto found = run_table_search(*engine_, opts("s", "alpha", 5));
      const Status admitted = engine_->ensure_table_queryable("s");
      if (step.refusal.empty()) {
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(found->page.size(), 5u);
        EXPECT_TRUE(admitted);
      } else {
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message, step.refusal);
        EXPECT_EQ(admitted.error().message, step.refusal);
      }
    }
    const auto status = ibs::read_index_build_status(root_, "s");
    // The building refusal is given exactly when the file on disk says building. Bulk mode and
    // failed builds do not write that state.
    EXPECT_EQ(step.refusal == building, status && status->state == kBuilding);
  }
  // A merged table marked as building is still searched.
  ASSERT_TRUE(ibs::mark_index_building(root_, "m", ibs::IndexBuildPhase::kSegmentBm25, 0, 1));
  EXPECT_TRUE(run_table_search(*engine_, opts("m", "alpha", 5)));
}

// Id 4 is deleted, the dense step is off, and the budgets are 3, 3 and 2.
TEST_F(TableSearchTest, PipelineTierOneCountAfterDeletesAndDrops) {
  merged("m", 40);
  ASSERT_TRUE(engine_->delete_by_ids("m", std::vector<uint64_t>{4}));
  core::Batch batch;
  batch.table = "m";
  batch.query = "alpha";
  batch.use_dense = false;
  batch.provenance = core::ProvenanceCollector{{}, true};
  const DagRunStats stats = engine_->run(batch, {3, 3, 2}).value();
  // Tier 1 is asked for the fusion depth, 20 (more than the budget of 3), + 1 (room for the
  // deleted id); id 4 goes.
  EXPECT_EQ(stats.tier1, 20u);
  EXPECT_EQ(stats.tier2, 3u);
  EXPECT_EQ(stats.tier3, 2u);
  // Tier 2 holds 3 candidates and tier 3 keeps 2, so exactly one drop is recorded, at the tier2 to
  // tier3 cut.
  const auto& drops = batch.provenance->record.tier2.drops;
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].stage, core::DropStage::Tier2BudgetCut);
  EXPECT_EQ(drops[0].reason, "cut at tier2\u2192tier3 budget");
  EXPECT_EQ(batch.provenance->record.tier2.rrf_merged.size(), 3u);
}

// Facets, ranking knobs and snippets on a table kept in segments read only metadata (and the
// page's texts) from the segment files; they answer as the whole rows do.
TEST_F(TableSearchTest, SegmentOnlyFacetsKnobsAndSnippetsMatchTheWholeRows) {
  // Three bulk batches of 40 are written. Every third global id gets a "tag" of t0 or t1, and each
  // text gains "alpha" again. Since every document contains alpha, the top 1000 is all 120 of
  // them.
  ASSERT_TRUE(engine_->begin_bulk_ingest("s"));
  for (size_t b = 0; b < 3; ++b) {
    std::vector<index::IngestDoc> docs = scored_docs(40, b * 40, 8);
    for (size_t i = 0; i < docs.size(); ++i) {
      if ((b * 40 + i) % 3 == 0) docs[i].metadata["tag"] = base::format_text("t{}", i % 2);
      docs[i].text += base::format_text(" tail{} alpha", i);
    }
    ASSERT_TRUE(engine_->add_documents("s", std::move(docs)));
  }
  ASSERT_TRUE(engine_->finish_bulk_ingest("s", false));
  const index::TableCorpus* held = engine_->corpus().table("s");
  // After the finish, the corpus holds no rows for the table, so everything below must come from
  // the segment files.
  ASSERT_TRUE(held == nullptr || held->doc_count() == 0);

  // "missing" and "ID" are fields that no document sets, placed beside two real ones.
  const std::vector<std::string> fields = {"cat", "tag", "missing", "ID"};
  TableSearchOptions plain = opts("s", "alpha word3", 1000);
  plain.facets = fields;
  const TableSearchResult before = search(std::move(plain));
  ASSERT_EQ(before.page.size(), 120u);
  auto whole = engine_->fetch_documents("s", before.page.ids);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->size(), 120u);
  DocumentMap documents;
  // Each DocRef points into `whole`, which must outlive `documents`. Both live until the end of
  // the test.
  for (const auto& [id, doc] : *whole) documents.emplace(id, DocRef{doc.text, &doc.metadata});
  EXPECT_EQ(before.facets, olap::count_facets_for_ids(fields, documents, before.page.ids, kDefaultFacetTopN));

  const std::vector<std::pair<std::string, float>> boosts = {{"tag", 3.0f}, {"cat", 0.5f}};
  core::CandidateSet expected = before.page;
  rerank::apply_ranking_knobs_with_docs(expected, documents, boosts, std::nullopt, 0, nullptr);
  // The expected order comes from applying the knobs to the unboosted page using whole rows. The
  // assertion makes sure the boosts actually change that order.
  ASSERT_NE(expected.ids, before.page.ids);  // the knobs reorder
  const snippets::TokenSet tokens = snippets::snippet_query_tokens("alpha word3");
  for (const auto& [top_k, offset] : {std::pair<uint32_t, uint32_t>{1000, 0}, {5, 3}}) {
    TableSearchOptions o = opts("s", "alpha word3", top_k, offset);
    o.facets = fields;
    o.boosts = boosts;
    o.highlight = true;
    o.snippet_len = 24;
    const TableSearchResult r = search(std::move(o));
    // The pair (5, 3) takes ranked positions 3 to 7 of the boosted list, and (1000, 0) takes all
    // of it.
    const core::CandidateSet page = expected.slice_range(offset, top_k);
    EXPECT_EQ(r.page.ids, page.ids);
    EXPECT_EQ(r.page.scores, page.scores);
    // Facets are counted over every ranked candidate, not over the page, so both pages expect the
    // same facets.
    EXPECT_EQ(r.facets, olap::count_facets_for_ids(fields, documents, expected.ids, kDefaultFacetTopN));
    ASSERT_EQ(r.snippets.size(), page.size());
    for (size_t i = 0; i < page.size(); ++i) {
      // Each snippet must equal one generated from the whole row's text, with the same tokens,
      // length 24 and em tags.
      EXPECT_EQ(r.snippets[i], snippets::generate_snippet(documents.at(page.ids[i]).text, tokens, 24, "<em>", "</em>"));
    }
  }
}

// A search without explain writes no provenance and no log line, so the log file must not exist
// yet.
TEST_F(TableSearchTest, ProvenanceSearchLogFacetsAndSnippets) {
  merged("m", 60);
  const persist::Path log = persist::search_log_path(root_, "m");
  (void)search(opts("m", "alpha"));
  EXPECT_FALSE(persist::is_present(log));  // no explanation: no record, no log line

  // Offset 2 with a page of 5, two facets, highlighting and a boost on "cat" are all served
  // together in one search.
  TableSearchOptions o = opts("m", "alpha", 5, 2);
  o.explain = true;
  o.facets = {"cat", "missing"};
  o.highlight = true;
  o.boosts = {{"cat", 2.0f}};
  const TableSearchResult r = search(std::move(o));
  ASSERT_TRUE(r.provenance);
  EXPECT_EQ(r.page.size(), 5u);
  ASSERT_EQ(r.facets.size(), 2u);
  uint64_t counted = 0;
  for (const auto& v : r.facets[0].values) counted += v.count;
  // The "cat" counts add up to the tier-3 count, and the score breakdown has one entry per tier-3
  // candidate.
  EXPECT_EQ(counted, r.stats.tier3);  // every ranked candidate, not only the page
  EXPECT_EQ(r.facets[1].values.size(), 1u);
  EXPECT_EQ(r.provenance->facets, r.facets);
  EXPECT_EQ(r.provenance->score_breakdown.size(), r.stats.tier3);
  ASSERT_EQ(r.snippets.size(), 5u);
  for (const std::string& s : r.snippets) EXPECT_NE(s.find("<em>alpha</em>"), std::string::npos) << s;
  // Only the explained search appended to the log, so it holds exactly one line.
  std::ifstream in(log);
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, 1u);

  // An offset of 10000 lies past every candidate. The page and snippets come back empty, but
  // facets are still counted from the ranked candidates.
  TableSearchOptions past = opts("m", "alpha", 5, 10'000);
  past.facets = {"cat"};
  past.highlight = true;
  const TableSearchResult empty = search(std::move(past));
  EXPECT_TRUE(empty.page.empty());
  EXPECT_TRUE(empty.snippets.empty());
  EXPECT_FALSE(empty.facets[0].values.empty());
}

}  // namespace
}  // namespace nyvalo::engine
