// Compaction through the engine handle: the passes that end a bulk ingest, COMPACT TABLE on a
// routed table, and the searches through the segment files afterwards.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dag_test_util.h"
#include "engine/dag_runner.h"
#include "engine/index_build/paths.h"
#include "engine/persist/segment_search.h"
#include "storage/manifest.h"

namespace nyvalo::engine {
namespace {

using testing::docs;
using testing::EnvGuard;
using testing::open_engine;
using testing::segment_count;

class DagCompactTest : public testing::RootDir {
 protected:
  static std::string word(size_t segment) { return "only" + std::to_string(segment) + "here"; }

  // Bulk-writes `segments` segments of `rows` documents, segment i's texts holding word(i).
  void bulk_segments(DagRunner& engine, size_t segments, size_t rows) {
    ASSERT_TRUE(engine.begin_bulk_ingest("t"));
    for (size_t i = 0; i < segments; ++i) ASSERT_TRUE(engine.add_documents("t", docs(rows, word(i))));
  }

  // The ids a search of `term` finds through the segments' BM25 files, the way the segment step
  // picks them (route file or lexicons, through the engine's caches).
  std::set<uint64_t> find(DagRunner& engine, const std::string& term) {
    const size_t n = segment_count(root_, "t");
    auto picked = persist::filter_bm25_segment_indices(root_, "t", static_cast<uint32_t>(n), term, &engine.caches);
    EXPECT_TRUE(picked) << picked.error().message;
    auto bins = persist::list_segment_bm25_bins(root_, "t");
    EXPECT_TRUE(bins) << bins.error().message;
    std::set<uint64_t> ids;
    if (!picked || !bins) return ids;
    for (auto& hits : persist::search_segments_bm25(root_, "t", *bins, *picked, term, 1000, &engine.caches, 2)) {
      EXPECT_TRUE(hits) << hits.error().message;
      if (hits) ids.insert(hits->ids.begin(), hits->ids.end());
    }
    return ids;
  }

  void expect_every_word_found(DagRunner& engine, size_t segments, size_t rows) {
    for (size_t i = 0; i < segments; ++i) EXPECT_EQ(find(engine, word(i)).size(), rows) << word(i);
  }
};

TEST_F(DagCompactTest, FinishWithCompactionMergesDownAndFindsEverything) {
  auto engine = open_engine(root_);
  bulk_segments(*engine, 10, 6);
  ASSERT_TRUE(engine->finish_bulk_ingest("t", true));
  const size_t left = segment_count(root_, "t");
  EXPECT_GE(left, 1u);
  EXPECT_LT(left, 10u);
  expect_every_word_found(*engine, 10, 6);
  EXPECT_EQ(testing::segment_ids(root_, "t").size(), 60u);
}

// Thresholds under which not everything merges: the passes stop with two or more segments left,
// and every original segment's word is still found.
TEST_F(DagCompactTest, FinishWithCompactionLeavingSeveralSegments) {
  EnvGuard batch("NYVALO_COMPACT_MAX_SEGMENTS", "1000");
  EnvGuard small("NYVALO_COMPACT_SMALL_BYTES", "1");
  EnvGuard tier0("NYVALO_COMPACT_TIER0_BYTES", "6000");
  EnvGuard tier1("NYVALO_COMPACT_TIER1_BYTES", "7000");
  // Groups larger than the ten segments, so the first forced passes merge nothing.
  EnvGuard groups("NYVALO_COMPACT_TIER_THRESHOLD", "16");
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  for (size_t i = 0; i < 10; ++i) {
    // Half the segments small, half large: two tiers that never merge into each other.
    ASSERT_TRUE(engine->add_documents("t", docs(i % 2 == 0 ? 3 : 400, word(i))));
  }
  ASSERT_TRUE(engine->finish_bulk_ingest("t", true));
  const size_t left = segment_count(root_, "t");
  EXPECT_GE(left, 2u);
  EXPECT_LT(left, 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(find(*engine, word(i)).size(), i % 2 == 0 ? 3u : 400u) << word(i);
}

// A routed table (8 segments or more) compacted by COMPACT TABLE: the route file and its cached
// mapping follow the new segment list, so every word is found where it now lives.
TEST_F(DagCompactTest, CompactTableRebuildsTheRouteOfARoutedTable) {
  auto engine = open_engine(root_);
  bulk_segments(*engine, 9, 4);
  ASSERT_TRUE(engine->finish_bulk_ingest("t", false));
  auto manifest = storage::TableManifestFile::load(storage::TableManifestFile::path_for_table(root_, "t"));
  ASSERT_TRUE(manifest);
  ASSERT_EQ(manifest->query_mode, storage::QueryMode::routed);
  expect_every_word_found(*engine, 9, 4);  // maps the route file into the caches

  auto report = engine->compact_table("t", true);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_GT(report->merges, 0u);
  EXPECT_TRUE(std::filesystem::exists(persist::table_bm25_route_path(root_, "t")));
  expect_every_word_found(*engine, 9, 4);
  // A fresh engine reads the rebuilt route from disk the same way.
  engine.reset();
  auto reopened = open_engine(root_);
  expect_every_word_found(*reopened, 9, 4);
}

TEST_F(DagCompactTest, ResumeWithCompactionRunsTheTieredTrigger) {
  EnvGuard max("NYVALO_COMPACT_MAX_SEGMENTS", "4");
  auto engine = open_engine(root_);
  bulk_segments(*engine, 6, 3);
  ASSERT_TRUE(engine->finish_bulk_ingest("t", false));
  ASSERT_EQ(segment_count(root_, "t"), 6u);
  ASSERT_TRUE(engine->resume_index_build("t", true));
  EXPECT_LT(segment_count(root_, "t"), 6u);
  expect_every_word_found(*engine, 6, 3);
}

}  // namespace
}  // namespace nyvalo::engine
