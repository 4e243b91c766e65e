// The per-segment index build and the index build after bulk ingest: files written per segment,
// build manifest and status file, skipped segments, failures, the flush log's end, and a
// bulk-ingested table searched through its segment files afterwards.
#include "engine/persist/bulk_finalize.h"

#include <gtest/gtest.h>

#include "engine/persist/engine_test_util.h"
#include "engine/index_build/build_status.h"
#include "engine/index_build/segment_rebuild.h"
#include "engine/persist/segment_search.h"
#include "engine/persist/segment_table_util.h"
#include "index/dense/vector_codec.h"
#include "storage/wal.h"

namespace nyvalo::engine::persist {
namespace {

namespace ibs = index_build_status;
using ibs::IndexBuildState;
using testing::Row;

constexpr const char* kTable = "t";

using testing::EnvGuard;

// Fixture whose helpers all work on kTable under the root_ directory inherited from RootDir;
// corpus_ is the in-memory store passed to finalize_bulk_table_indexes and stays empty unless a
// test inserts into it.
class BulkFinalize : public engine::testing::RootDir {
 protected:
  // Segment s gets rows_each rows starting at id s*100, all with the text word{s}, so each term
  // lives in exactly one segment; with 9 segments of 5 rows, segment 4 holds ids 400..404, which
  // the id-range checks below expect. Returns bulk_table's segment names, which the tests index in
  // the same order as the build manifest.
  std::vector<std::string> make_bulk(size_t segments, uint64_t rows_each = 5, bool vectors = false) {
    std::vector<std::vector<Row>> all;
    for (size_t s = 0; s < segments; ++s) {
      auto rows = testing::rows_of(s * 100, rows_each, base::format_text("word{}", s));
      if (vectors) {
        // Three-dimensional vectors whose middle coordinate is the row id, so rows differ and the
        // per-segment vector files have something to index.
        for (Row& row : rows) row.vector = {1.0f, static_cast<float>(row.id), 0.5f};
      }
      all.push_back(std::move(rows));
    }
    return testing::bulk_table(root_, kTable, all);
  }

  // A failed read is flagged through EXPECT_TRUE, and the kFailed status with message "missing" is
  // returned in its place, so callers can keep reading fields and fail on them instead of touching
  // an empty result.
  ibs::IndexBuildStatus status() const {
    auto read = ibs::read_index_build_status(root_, kTable);
    EXPECT_TRUE(read);
    return read.value_or(ibs::IndexBuildStatus{IndexBuildState::kFailed, {}, 0, 0, "missing", 0});
  }

  // Raw tick count of the last write time; the tests only compare these for equality, so the
  // clock's unit does not matter.
  int64_t mtime_of(const Path& path) const {
    return std::filesystem::last_write_time(path).time_since_epoch().count();
  }

  index::CorpusStore corpus_;
};

// Nine segments with vectors; the flush log must exist before the call so its absence afterwards
// shows the finalize checkpointed it.
TEST_F(BulkFinalize, BulkTableBecomesSearchable) {
  const auto names = make_bulk(9, 5, /*vectors=*/true);
  ASSERT_TRUE(is_present(storage::wal::flush_log_path(root_, kTable)));
  // With false as the last argument the build ends in routed query mode with a route file; the
  // merged-table test passes true and gets a table-level BM25 file and no route file instead.
  ASSERT_TRUE(finalize_bulk_table_indexes(root_, kTable, corpus_, 2, nullptr, false));

  EXPECT_EQ(status().state, IndexBuildState::kReady);
  const auto built = ibs::read_build_manifest(root_, kTable);
  // One build record per segment, in the same order bulk_table returned the names.
  ASSERT_EQ(built.segments.size(), names.size());
  for (size_t s = 0; s < names.size(); ++s) {
    EXPECT_EQ(built.segments[s].segment, names[s]);
    EXPECT_TRUE(built.segments[s].sparse_done);
    EXPECT_TRUE(is_present(segment_bm25_bin_path(root_, kTable, names[s])));
    EXPECT_TRUE(is_present(segment_bm25_lex_path(root_, kTable, names[s])));
    // The segments' vector files are built from their rows, so dense search finds them.
    EXPECT_TRUE(is_present(segment_vectors_bin_path(root_, kTable, names[s])));
  }
  EXPECT_TRUE(is_present(table_bm25_route_path(root_, kTable)));
  // The flush log is gone and a checkpoint exists, so a reopen has no logged segments left to
  // replay.
  EXPECT_FALSE(is_present(storage::wal::flush_log_path(root_, kTable)));
  EXPECT_TRUE(is_present(storage::wal::checkpoint_path(root_, kTable)));
  const auto manifest = testing::manifest_of(root_, kTable);
  EXPECT_EQ(manifest.query_mode, storage::QueryMode::routed);
  ASSERT_EQ(manifest.segment_id_ranges.size(), names.size());
  // Segment 4's range is 4*100 to 4*100+5-1, taken from the rows actually written.
  EXPECT_EQ(manifest.segment_id_ranges[4].min_id, 400u);
  EXPECT_EQ(manifest.segment_id_ranges[4].max_id, 404u);

  // Searched through the segment files: the route picks the one segment holding the term.
  storage::cache::StorageCaches caches(8, 1 << 22);
  // 9 is the segment count; only segment 4 contains word4, so the route narrows the fan-out to
  // that single index.
  auto chosen = filter_bm25_segment_indices(root_, kTable, 9, "word4", &caches);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (std::vector<uint32_t>{4}));
  auto bins = list_segment_bm25_bins(root_, kTable);
  ASSERT_TRUE(bins);
  // One result slot per chosen index; the 5 hits are exactly the five rows of segment 4.
  auto hits = search_segments_bm25(root_, kTable, *bins, *chosen, "word4", 10, &caches, 4);
  ASSERT_EQ(hits.size(), 1u);
  ASSERT_TRUE(hits[0]);
  EXPECT_EQ(hits[0]->size(), 5u);
}

// Zero segments still end in kReady, with an empty build manifest written to disk and a route
// file, but in segment_fanout mode rather than the routed mode the nine-segment table got.
TEST_F(BulkFinalize, EmptySegmentOnlyTable) {
  make_bulk(0);
  ASSERT_TRUE(finalize_bulk_table_indexes(root_, kTable, corpus_, 1, nullptr, false));
  EXPECT_EQ(status().state, IndexBuildState::kReady);
  EXPECT_TRUE(ibs::read_build_manifest(root_, kTable).segments.empty());
  EXPECT_TRUE(is_present(ibs::build_manifest_path(root_, kTable)));
  EXPECT_TRUE(is_present(table_bm25_route_path(root_, kTable)));
  EXPECT_EQ(testing::manifest_of(root_, kTable).query_mode, storage::QueryMode::segment_fanout);
}

// A second run over already recorded segments must leave the build manifest equal and the BM25
// files' write times unchanged, showing they were skipped rather than rewritten.
TEST_F(BulkFinalize, SecondRunOnlyRecords) {
  const auto names = make_bulk(3);
  ASSERT_TRUE(finalize_bulk_table_indexes(root_, kTable, corpus_, 1, nullptr, false));
  const auto first = ibs::read_build_manifest(root_, kTable);
  std::vector<int64_t> times;
  for (const auto& name : names) times.push_back(mtime_of(segment_bm25_bin_path(root_, kTable, name)));
  ASSERT_TRUE(finalize_bulk_table_indexes(root_, kTable, corpus_, 1, nullptr, false));
  EXPECT_EQ(ibs::read_build_manifest(root_, kTable), first);
  for (size_t s = 0; s < names.size(); ++s) {
    EXPECT_EQ(mtime_of(segment_bm25_bin_path(root_, kTable, names[s])), times[s]);
  }
  EXPECT_EQ(status().state, IndexBuildState::kReady);
}

// Removing segment 2's file leaves four listed segments but only three to build: segments_total
// counts the listed four, segments_done and the build records count only the three built.
TEST_F(BulkFinalize, MissingSegmentGetsNoRecordAndNoCount) {
  const auto names = make_bulk(4);
  std::filesystem::remove(storage::TableManifestFile::segments_dir(root_, kTable) / names[2]);
  SegmentRebuildOptions options;
  // With mark_ready false the status stays kBuilding after a successful rebuild.
  options.mark_ready = false;
  ASSERT_TRUE(rebuild_segment_sidecars(root_, kTable, options));
  EXPECT_EQ(status().state, IndexBuildState::kBuilding);
  EXPECT_EQ(status().segments_done, 3u);
  EXPECT_EQ(status().segments_total, 4u);
  const auto built = ibs::read_build_manifest(root_, kTable);
  ASSERT_EQ(built.segments.size(), 3u);
  for (const auto& record : built.segments) EXPECT_NE(record.segment, names[2]);
}

TEST_F(BulkFinalize, ProgressNeverGoesBackwards) {
  // The same check runs with one and with eight ingest threads, so completion order varies between
  // tasks.
  for (const char* threads : {"1", "8"}) {
    EnvGuard env("NYVALO_INGEST_THREADS", threads);
    // Deleting the table directory makes the second iteration start from nothing instead of
    // finding up-to-date segments.
    std::filesystem::remove_all(root_ / kTable);
    make_bulk(24, 3);
    SegmentRebuildOptions options;
    options.mark_ready = false;
    ASSERT_TRUE(rebuild_segment_sidecars(root_, kTable, options));
    // The last count written is the final one, whatever order the tasks ended in.
    EXPECT_EQ(status().segments_done, 24u) << threads;
    EXPECT_EQ(status().state, IndexBuildState::kBuilding);
  }
}

// Two segments of four vector rows each: segment 1 holds ids 100..103.
TEST_F(BulkFinalize, VectorFilesFollowTheBm25Rebuild) {
  const auto names = make_bulk(2, 4, /*vectors=*/true);
  // Segment 0 is up to date but has no vector file; segment 1 has vector files of an older
  // segment of the same name.
  testing::write_segment_bm25(root_, kTable, names[0]);
  // A dimension-3 snapshot holding only id 999, so any rebuilt file for segment 1 can be told
  // apart from it.
  auto stale = index::dense::VectorSnapshot::from_pairs(3, std::vector<index::dense::VectorPair>{{999, {1, 2, 3}}});
  ASSERT_TRUE(stale);
  ASSERT_TRUE(save_segment_vector_sidecar(root_, kTable, names[1], *stale));
  // The quant file gets a marker text so the test can see whether the rebuild overwrote it.
  write(segment_quant_bin_path(root_, kTable, names[1]), "stale");

  ASSERT_TRUE(rebuild_segment_sidecars_with_progress(root_, kTable, true, true, true, true));
  // Current BM25 files do not stand for the missing vector file (a build stopped between them).
  EXPECT_TRUE(is_present(segment_vectors_bin_path(root_, kTable, names[0])));
  // The result distinguishes a read error from an absent file; the assertion message reports which
  // of the two happened.
  auto fresh = load_segment_vector_sidecar(root_, kTable, names[1], nullptr);
  ASSERT_TRUE(fresh && *fresh) << (fresh ? "absent" : fresh.error().message);
  // The stale id 999 was replaced by segment 1's own rows.
  EXPECT_EQ((*fresh)->ids, (std::vector<uint64_t>{100, 101, 102, 103}));
  EXPECT_NE(read(segment_quant_bin_path(root_, kTable, names[1])), "stale");
  EXPECT_EQ(status().state, IndexBuildState::kReady);

  // Without the up-to-date skip, the missing files of segment 0 are written.
  ASSERT_TRUE(rebuild_segment_sidecars_with_progress(root_, kTable, true, true, false, false));
  EXPECT_TRUE(is_present(segment_vectors_bin_path(root_, kTable, names[0])));
  EXPECT_TRUE(is_present(segment_quant_bin_path(root_, kTable, names[0])));
}

// The segment has no vectors (make_bulk's default), so a vectors file placed beforehand must be
// removed by the rebuild rather than kept.
TEST_F(BulkFinalize, RebuiltSegmentWithoutVectorsDropsOlderVectorFiles) {
  const auto names = make_bulk(1, 3);
  write(segment_vectors_bin_path(root_, kTable, names[0]), "older");
  ASSERT_TRUE(rebuild_segment_sidecars_with_progress(root_, kTable, true, true, true, false));
  EXPECT_FALSE(is_present(segment_vectors_bin_path(root_, kTable, names[0])));
}

TEST_F(BulkFinalize, FailingSegmentFailsTheBuild) {
  const auto names = make_bulk(3);
  // A build manifest with a single record for a segment that is not in the table, used to show
  // that a failed run leaves the manifest as it was.
  ASSERT_TRUE(ibs::write_build_manifest(root_, kTable, {{{"keep.parquet", true, 7}}}));
  // The lexicon cannot replace a directory.
  std::filesystem::create_directories(segment_bm25_lex_path(root_, kTable, names[1]) / "x");
  // Segment 1's lexicon cannot be written, so the whole finalize fails; its error message becomes
  // the status message.
  Status built = finalize_bulk_table_indexes(root_, kTable, corpus_, 1, nullptr, false);
  ASSERT_FALSE(built);
  EXPECT_EQ(status().state, IndexBuildState::kFailed);
  EXPECT_EQ(status().message, built.error().message);
  // The records of the segments built in the failed run were not saved: the manifest still holds
  // only the pre-written record.
  EXPECT_EQ(ibs::read_build_manifest(root_, kTable).segments,
            (std::vector<ibs::SegmentBuildRecord>{{"keep.parquet", true, 7}}));
  // The other segments were built and are found up to date by the next run.
  std::filesystem::remove_all(segment_bm25_lex_path(root_, kTable, names[1]));
  ASSERT_TRUE(finalize_bulk_table_indexes(root_, kTable, corpus_, 1, nullptr, false));
  // Four records: the pre-written one plus the three table segments.
  EXPECT_EQ(ibs::read_build_manifest(root_, kTable).segments.size(), 4u);
  EXPECT_EQ(status().state, IndexBuildState::kReady);
}

// A manifest containing only "{" does not parse; both calls fail, and no build status file is left
// behind.
TEST_F(BulkFinalize, ManifestThatDoesNotLoadWritesNoStatus) {
  write(storage::TableManifestFile::path_for_table(root_, kTable), "{");
  EXPECT_FALSE(finalize_bulk_table_indexes(root_, kTable, corpus_, 1, nullptr, false));
  EXPECT_FALSE(ibs::read_index_build_status(root_, kTable));
  EXPECT_FALSE(finalize_bulk_wal(root_, kTable));
}

// A one-segment table of six rows with two-dimensional vectors, and one document already stored in
// the corpus for id 0.
TEST_F(BulkFinalize, MergedTableGetsTableIndexesAndTexts) {
  ASSERT_TRUE(ensure_table_on_disk(root_, kTable));
  std::vector<Row> rows = testing::rows_of(0, 6, "merged");
  for (Row& row : rows) row.vector = {0.5f, static_cast<float>(row.id)};
  const std::string name = testing::bulk_segment(root_, kTable, rows);
  index::IngestDoc held;
  held.text = "merged doc 0";
  held.vector = std::vector<float>{0.5f, 0.0f};
  corpus_.insert_stored(kTable, 0, held, 4);

  // With true as the last argument the build writes table-level files and fills the corpus rather
  // than writing a route.
  ASSERT_TRUE(finalize_bulk_table_indexes(root_, kTable, corpus_, 4, nullptr, true));
  EXPECT_EQ(status().state, IndexBuildState::kReady);
  EXPECT_TRUE(is_present(segment_vectors_bin_path(root_, kTable, name)));
  EXPECT_TRUE(is_present(bm25_table_bin_path(root_, kTable)));
  EXPECT_FALSE(is_present(table_bm25_route_path(root_, kTable)));
  ASSERT_NE(corpus_.table(kTable), nullptr);
  // Six documents: the segment's ids 0..5, with the pre-stored id 0 counted once rather than added
  // as a seventh.
  EXPECT_EQ(corpus_.table(kTable)->doc_count(), 6u);
}

// A table with nothing on disk succeeds with no work; after a bulk ingest the flush log is
// replaced by a checkpoint.
TEST_F(BulkFinalize, WalIsSyncedAndCheckpointed) {
  EXPECT_TRUE(finalize_bulk_wal(root_, kTable));  // nothing there: nothing to do
  make_bulk(2);
  ASSERT_TRUE(finalize_bulk_wal(root_, kTable));
  EXPECT_FALSE(is_present(storage::wal::flush_log_path(root_, kTable)));
  EXPECT_TRUE(is_present(storage::wal::checkpoint_path(root_, kTable)));
}

}  // namespace
}  // namespace nyvalo::engine::persist
