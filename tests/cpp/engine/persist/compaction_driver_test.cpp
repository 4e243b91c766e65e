// The compaction driver around segment storage's merge: index files of merged-away segments,
// cache entries, the corpus's dropped rows, the new segments' files, the logs and the route file,
// a reopen after it, and the compaction offered after a flush.
#include "engine/persist/compaction_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "engine/persist/engine_test_util.h"
#include "engine/index_build/build_status.h"
#include "engine/persist/bulk_finalize.h"
#include "engine/persist/compaction_hook.h"
#include "engine/persist/load.h"
#include "engine/persist/segment_search.h"
#include "engine/persist/segment_table_util.h"
#include "engine/persist/table_settings.h"
#include "engine/persist/tombstones.h"
#include "storage/wal.h"

namespace nyvalo::engine::persist {
namespace {

namespace ibs = index_build_status;
using storage::CompactMode;
using storage::CompactPolicy;
using storage::cache::StorageCaches;
using testing::Row;

// Every helper and test uses this one table name.
constexpr const char* kTable = "t";

// The five per-segment index files of one segment, used to check that merged-away segments leave
// none behind.
std::vector<Path> per_segment_files(const Path& root, const std::string& name) {
  return {segment_bm25_bin_path(root, kTable, name), segment_bm25_lex_path(root, kTable, name),
          segment_vectors_bin_path(root, kTable, name), segment_quant_bin_path(root, kTable, name),
          segment_turboquant_bin_path(root, kTable, name)};
}

// Fixture holding a corpus shared with the flushes and the segment names read back after
// make_merged_table.
class CompactionDriver : public engine::testing::RootDir {
 protected:
  // Four flushed segments of five rows (ids 0..19) with vectors, in the corpus and on disk.
  void make_merged_table(StorageCaches* caches = nullptr) {
    // rows_of starts each batch at 0, yet the later range check expects 0..19, so the ids stored
    // run on across the four flushes; the vector's middle coordinate s*5+i follows that running
    // count.
    for (int s = 0; s < 4; ++s) {
      std::vector<Row> rows = testing::rows_of(0, 5, base::format_text("word{}", s));
      for (size_t i = 0; i < rows.size(); ++i) rows[i].vector = {1.0f, static_cast<float>(s * 5 + i), 0.25f};
      testing::add_and_flush(root_, kTable, corpus_, rows, caches);
    }
    // One segment per flush, in manifest order, later compared against the compaction report's
    // removed list.
    names_ = testing::manifest_of(root_, kTable).segments;
    ASSERT_EQ(names_.size(), 4u);
  }

  // Compacts kTable with the default policy; caches may be null.
  Result<storage::CompactReport> compact(CompactMode mode, StorageCaches* caches = nullptr) {
    return compact_table(root_, kTable, corpus_, mode, CompactPolicy{}, caches);
  }

  index::CorpusStore corpus_;
  std::vector<std::string> names_;
};

// A single segment gives nothing to merge: no build status, no compaction log, and the segment's
// BM25 file stays.
TEST_F(CompactionDriver, NothingToMergeTouchesNothing) {
  testing::add_and_flush(root_, kTable, corpus_, testing::rows_of(0, 3, "solo"));
  const auto name = testing::manifest_of(root_, kTable).segments.at(0);
  auto report = compact(CompactMode::Full);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->merges, 0u);
  EXPECT_FALSE(ibs::read_index_build_status(root_, kTable));
  EXPECT_FALSE(is_present(storage::wal::compaction_log_path(root_, kTable)));
  EXPECT_TRUE(is_present(segment_bm25_bin_path(root_, kTable, name)));
}

TEST_F(CompactionDriver, MergeReplacesFilesCachesAndDeletedRows) {
  StorageCaches caches(16, 1 << 22);
  make_merged_table(&caches);
  // Ids 1 and 7 are deleted before the merge; the merge drops their rows and reports them as
  // forgotten.
  ASSERT_TRUE(add_tombstones(root_, kTable, std::vector<uint64_t>{1, 7}));
  // Warm every cache with the old segments' files.
  for (const std::string& name : names_) {
    ASSERT_TRUE(search_segment_bm25_at_path(segment_bm25_bin_path(root_, kTable, name), "doc", 5, &caches));
    ASSERT_TRUE(storage::cache::read_segment_cached(storage::TableManifestFile::segments_dir(root_, kTable) / name,
                                                    &caches));
  }
  ASSERT_TRUE(filter_bm25_segment_indices(root_, kTable, 4, "word1", &caches));
  // One lexicon map per old segment, so the later check of zero shows all four were evicted.
  ASSERT_EQ(caches.lexicon_maps.read()->size(), 4u);

  auto report = compact(CompactMode::Full, &caches);
  ASSERT_TRUE(report) << report.error().message;
  // Full mode merges all four segments in one merge into one new segment.
  EXPECT_EQ(report->merges, 1u);
  EXPECT_EQ(report->removed, names_);
  ASSERT_EQ(report->added.size(), 1u);
  EXPECT_EQ(report->forgotten_ids, (std::vector<uint64_t>{1, 7}));

  for (const std::string& name : names_) {
    for (const Path& path : per_segment_files(root_, name)) EXPECT_FALSE(is_present(path)) << path;
  }
  const std::string added = report->added[0];
  EXPECT_TRUE(is_present(segment_bm25_bin_path(root_, kTable, added)));
  EXPECT_TRUE(is_present(segment_bm25_lex_path(root_, kTable, added)));
  EXPECT_TRUE(is_present(segment_vectors_bin_path(root_, kTable, added)));
  EXPECT_TRUE(is_present(segment_quant_bin_path(root_, kTable, added)));
  EXPECT_FALSE(is_present(storage::wal::compaction_log_path(root_, kTable)));
  EXPECT_EQ(ibs::read_index_build_status(root_, kTable)->state, ibs::IndexBuildState::kReady);
  const auto manifest = testing::manifest_of(root_, kTable);
  EXPECT_EQ(manifest.segments, report->added);
  ASSERT_EQ(manifest.segment_id_ranges.size(), 1u);
  // The merged range is 0..19, covering all rows written across the four segments.
  EXPECT_EQ(manifest.segment_id_ranges[0].min_id, 0u);
  EXPECT_EQ(manifest.segment_id_ranges[0].max_id, 19u);

  // No entry of a removed file stays in any cache.
  EXPECT_EQ(caches.bm25_cache.read()->size(), 0u);
  EXPECT_EQ(caches.lexicon_maps.read()->size(), 0u);
  EXPECT_EQ(caches.segment_cache.size(), 0u);

  // The corpus forgot the dropped rows, and so do the table-level files and a reopen.
  EXPECT_EQ(corpus_.table(kTable)->doc_count(), 18u);
  EXPECT_TRUE(corpus_.documents_by_ids(kTable, std::vector<uint64_t>{1, 7}).empty());
  EXPECT_FALSE(corpus_.table(kTable)->bm25.doc_length(7));
  EXPECT_TRUE(read_tombstones(root_, kTable).value().empty());
  index::CorpusStore reopened;
  // A fresh load from disk must agree with the live corpus: 18 documents, and no BM25 entry for a
  // deleted id.
  auto loaded = load_table(root_, kTable, reopened, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, 18u);
  const auto all = reopened.all_documents(kTable);
  ASSERT_EQ(all.size(), 18u);
  for (const auto& [id, doc] : all) EXPECT_TRUE(id != 1 && id != 7);
  EXPECT_FALSE(reopened.table(kTable)->bm25.doc_length(1));
  EXPECT_EQ(reopened.table(kTable)->bm25.doc_ids.size(), 18u);
}

TEST_F(CompactionDriver, RoutedBulkTableKeepsItsRouteCurrent) {
  std::vector<std::vector<Row>> segments;
  // Nine bulk segments, segment s holding ids s*10..s*10+2 with the term word{s}; nine is enough
  // for the finalize to choose routed mode.
  for (uint64_t s = 0; s < 9; ++s) segments.push_back(testing::rows_of(s * 10, 3, base::format_text("word{}", s)));
  testing::bulk_table(root_, kTable, segments);
  ASSERT_TRUE(finalize_bulk_table_indexes(root_, kTable, corpus_, 2, nullptr, false));
  ASSERT_EQ(testing::manifest_of(root_, kTable).query_mode, storage::QueryMode::routed);

  StorageCaches caches(16, 1 << 22);
  // Before compaction the route maps word8 to segment index 8.
  EXPECT_EQ(*filter_bm25_segment_indices(root_, kTable, 9, "word8", &caches), (std::vector<uint32_t>{8}));
  CompactPolicy policy;
  auto report = compact_table(root_, kTable, corpus_, CompactMode::Full, policy, &caches);
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->merges, 1u);
  // The route was rebuilt for the one segment left; the old mapping never answers.
  EXPECT_TRUE(is_present(table_bm25_route_path(root_, kTable)));
  // After the merge there is one segment, and word8 now routes to index 0; a cached lookup from
  // the old route would still answer 8.
  EXPECT_EQ(*filter_bm25_segment_indices(root_, kTable, 1, "word8", &caches), (std::vector<uint32_t>{0}));
  auto hits = search_segment_bm25_sidecar(root_, kTable, 0, "word8", 10, &caches);
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(hits->ids, (std::vector<uint64_t>{80, 81, 82}));
  // Index 1 no longer exists, and searching it gives an empty result rather than an error.
  EXPECT_TRUE(search_segment_bm25_sidecar(root_, kTable, 1, "word8", 10, &caches)->empty());
}

TEST_F(CompactionDriver, SegmentsWithoutIndexFilesCompact) {
  // Bulk segments that never had an index build can still be merged, and the merged segment gets
  // its BM25 file.
  testing::bulk_table(root_, kTable, {testing::rows_of(0, 3, "a"), testing::rows_of(3, 3, "b")});
  auto report = compact(CompactMode::Full);
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->merges, 1u);
  EXPECT_TRUE(is_present(segment_bm25_bin_path(root_, kTable, report->added.at(0))));
  EXPECT_EQ(search_segment_bm25_sidecar(root_, kTable, 0, "b", 10, nullptr)->size(), 3u);
}

TEST_F(CompactionDriver, CompactionAfterFlushFollowsTheTrigger) {
  // No table on disk: the call succeeds and reports no compaction.
  auto none = maybe_compact_after_flush(root_, kTable, corpus_, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  testing::add_and_flush(root_, kTable, corpus_, testing::rows_of(0, 3, "a"));
  testing::add_and_flush(root_, kTable, corpus_, testing::rows_of(0, 3, "b"));
  {
    // With the threshold raised to 9, two segments do not trigger a merge, and no build status is
    // written; the guard restores the variable when the block ends.
    testing::EnvGuard threshold("NYVALO_COMPACT_TIER_THRESHOLD", "9");
    auto quiet = maybe_compact_after_flush(root_, kTable, corpus_, nullptr);
    ASSERT_TRUE(quiet) << quiet.error().message;
    EXPECT_FALSE(*quiet);
    EXPECT_FALSE(ibs::read_index_build_status(root_, kTable));
  }
  // A limit of two segments and a minimum merge of two make the same two segments merge into one.
  testing::EnvGuard max_segments("NYVALO_COMPACT_MAX_SEGMENTS", "2");
  testing::EnvGuard min_merge("NYVALO_COMPACT_MIN_MERGE", "2");
  auto merged = maybe_compact_after_flush(root_, kTable, corpus_, nullptr);
  ASSERT_TRUE(merged) << merged.error().message;
  ASSERT_TRUE(*merged);
  EXPECT_EQ((*merged)->merges, 1u);
  EXPECT_EQ(testing::manifest_of(root_, kTable).segments.size(), 1u);

  // An unparsable manifest makes the trigger return an error instead of skipping.
  write(storage::TableManifestFile::path_for_table(root_, kTable), "{");
  EXPECT_FALSE(maybe_compact_after_flush(root_, kTable, corpus_, nullptr));
}

}  // namespace
}  // namespace nyvalo::engine::persist

namespace nyvalo::engine::persist {
namespace {

TEST_F(CompactionDriver, TheFlushLogIsCheckpointedBeforeAnyMemberCanGo) {
  make_merged_table();
  // A flush log still naming listed segments (as an unsynced bulk flush leaves it): a crash after
  // the merge's manifest save would let its replay list the merged-away members again.
  ASSERT_TRUE(storage::wal::append_flush(root_, kTable, names_[0], 0, 5, false));
  auto report = compact(CompactMode::Full);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->merges, 1u);
  EXPECT_FALSE(is_present(storage::wal::flush_log_path(root_, kTable)));

  // A log naming a present segment the manifest does not list is left for a reload to replay.
  const Path stray = storage::TableManifestFile::segments_dir(root_, kTable) / "seg_00099.parquet";
  std::filesystem::copy_file(storage::TableManifestFile::segments_dir(root_, kTable) / report->added[0], stray);
  ASSERT_TRUE(storage::wal::append_flush(root_, kTable, "seg_00099.parquet", 100, 5, false));
  // Compaction refuses while the log names an unlisted segment, and the error tells the caller to
  // reopen first.
  auto refused = compact(CompactMode::Full);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "flush log of table t names segments the manifest does not list; reopen the table before compacting");
}

}  // namespace
}  // namespace nyvalo::engine::persist

namespace nyvalo::engine::persist {
namespace {

TEST_F(CompactionDriver, ALaterCandidateFailingStillLeavesTheMergedSegmentsSearchable) {
  std::vector<std::vector<Row>> segments;
  // Eight bulk segments, segment s with ids s*10..s*10+2 and the term word{s}.
  for (uint64_t s = 0; s < 8; ++s) segments.push_back(testing::rows_of(s * 10, 3, base::format_text("word{}", s)));
  const std::vector<std::string> names = testing::bulk_table(root_, kTable, segments);
  ASSERT_TRUE(finalize_bulk_table_indexes(root_, kTable, corpus_, 2, nullptr, false));
  ASSERT_EQ(testing::manifest_of(root_, kTable).query_mode, storage::QueryMode::routed);

  // Two tier-0 groups of equal score, the older first; the younger one loses a member file.
  const Path manifest_path = storage::TableManifestFile::path_for_table(root_, kTable);
  auto manifest = testing::manifest_of(root_, kTable);
  for (storage::SegmentMeta& meta : manifest.segment_meta) {
    // Equal sizes and creation times for every segment produce the two equal-score groups the
    // comment describes, with the older segments first.
    meta.byte_size = 1 << 20;
    meta.created_at = 1000;
  }
  ASSERT_TRUE(manifest.save(manifest_path));
  std::filesystem::remove(storage::TableManifestFile::segments_dir(root_, kTable) / names[7]);

  StorageCaches caches(16, 1 << 22);
  // Forced mode attempts both groups; the second fails on names[7]'s missing file.
  auto report = compact_table(root_, kTable, corpus_, CompactMode::Forced, CompactPolicy{}, &caches);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, "missing segment file " + names[7]);

  // The first group was merged and saved: its rows are found through the route and the new
  // segment's own BM25 file, and the merged-away members left no index file behind.
  const auto after = testing::manifest_of(root_, kTable);
  // 8 segments minus the 4 merged away plus 1 new gives 5, with the new segment listed last.
  ASSERT_EQ(after.segments.size(), 5u);
  const std::string added = after.segments.back();
  EXPECT_TRUE(is_present(segment_bm25_bin_path(root_, kTable, added)));
  for (size_t s = 0; s < 4; ++s) {
    for (const Path& path : per_segment_files(root_, names[s])) EXPECT_FALSE(is_present(path)) << path;
  }
  // The route covers all five current segments; word0's rows 0..2 must come from the new segment.
  auto picked = filter_bm25_segment_indices(root_, kTable, 5, "word0", &caches);
  ASSERT_TRUE(picked) << picked.error().message;
  std::vector<uint64_t> found;
  for (uint32_t s : *picked) {
    auto hits = search_segment_bm25_sidecar(root_, kTable, s, "word0", 10, &caches);
    ASSERT_TRUE(hits) << hits.error().message;
    found.insert(found.end(), hits->ids.begin(), hits->ids.end());
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<uint64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace nyvalo::engine::persist

namespace nyvalo::engine::persist {
namespace {

// A merged segment's graph serves only the dense search over segment files: segment-only tables
// and tables whose vectors the process does not hold get one, a table searched in memory none.
TEST_F(CompactionDriver, MergedSegmentsGetAGraphWhereSegmentFilesAreSearched) {
  struct Case {
    const char* what;
    bool segment_only;
    bool vectors_held;
    bool graph;
  };
  // Each case gives what it stands for, whether the table is segment-only, whether the corpus
  // holds the vectors, and whether a graph file is expected.
  const Case cases[] = {{"searched in memory", false, true, false},
                        {"segment-only", true, true, true},
                        {"vectors not held", false, false, true}};
  for (const Case& c : cases) {
    // Each case starts from an empty root and a fresh corpus, so no files or rows from the
    // previous case remain.
    std::filesystem::remove_all(root_);
    corpus_ = index::CorpusStore();
    make_merged_table();
    if (c.segment_only) {
      ASSERT_TRUE(mark_table_segment_only(root_, kTable));
    }
    // Passing this empty corpus instead of corpus_ stands for a process that does not hold the
    // table's vectors.
    index::CorpusStore empty;
    auto report = compact_table(root_, kTable, c.vectors_held ? corpus_ : empty, CompactMode::Full, CompactPolicy{},
                                nullptr);
    ASSERT_TRUE(report) << report.error().message;
    ASSERT_EQ(report->added.size(), 1u) << c.what;
    const std::string& merged = report->added[0];
    EXPECT_EQ(is_present(segment_graph_bin_path(root_, kTable, merged)), c.graph) << c.what;
    EXPECT_TRUE(is_present(segment_vectors_bin_path(root_, kTable, merged))) << c.what;
    // The build record keeps the listed segment only, not the four merged away.
    std::vector<std::string> recorded;
    for (const auto& record : ibs::read_build_manifest(root_, kTable).segments) recorded.push_back(record.segment);
    EXPECT_EQ(recorded, report->added) << c.what;
  }
}

// 300 rows with vectors, enough for a table-level graph file, then five rows without vectors in a
// second segment.
TEST_F(CompactionDriver, GraphFilesOfRowsAllMergedAwayDoNotComeBack) {
  std::vector<Row> with_vectors = testing::rows_of(0, 300, "near");
  for (size_t i = 0; i < with_vectors.size(); ++i) with_vectors[i].vector = {1.0f, static_cast<float>(i), 0.5f};
  testing::add_and_flush(root_, kTable, corpus_, with_vectors);
  testing::add_and_flush(root_, kTable, corpus_, testing::rows_of(300, 5, "plain"));
  ASSERT_TRUE(is_present(table_diskann_bin_path(root_, kTable)));

  std::vector<uint64_t> deleted(300);
  // Fills the list with ids 0..299, every row that has a vector.
  std::iota(deleted.begin(), deleted.end(), uint64_t{0});
  ASSERT_TRUE(add_tombstones(root_, kTable, deleted));
  auto report = compact(CompactMode::Full);
  ASSERT_TRUE(report) << report.error().message;
  // All 300 ids are forgotten, so no graph may keep them once they have left the deleted-id file.
  ASSERT_EQ(report->forgotten_ids, deleted);

  // The deleted ids are no longer in the deleted-id file: no graph may still name them.
  index::CorpusStore reopened;
  auto loaded = load_table(root_, kTable, reopened, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, 5u);
  for (const auto& graph : {reopened.hnsw_snapshot(kTable), reopened.diskann_snapshot(kTable)}) {
    // Each table-level graph must be absent or empty after the reopen.
    EXPECT_TRUE(!graph || graph->size() == 0) << graph->size();
  }
  // Each segment graph must be empty too, since only the five rows without vectors remain.
  for (const auto& [shard, graph] : reopened.segment_hnsw_snapshot(kTable)) EXPECT_EQ(graph.size(), 0u) << shard;
}

}  // namespace
}  // namespace nyvalo::engine::persist
