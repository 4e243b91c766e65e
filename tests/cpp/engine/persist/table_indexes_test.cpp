/*
 * Tests that drive save_table_indexes, build_bm25_route_index, rebuild_segment_id_ranges and
 * reload_table_texts_from_segments against a fresh root directory. Each test checks which index
 * files sit under table "t" afterwards, whether those files load again, and what the manifest
 * records. The route_for helper reads the table's BM25 route file and returns the segment
 * positions that a single-term query would visit.
 */
#include "engine/index_build/table_indexes.h"

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "engine/persist/engine_test_util.h"
#include "engine/persist/flush.h"
#include "engine/persist/flush_test_util.h"
#include "engine/index_build/index_files.h"
#include "index/sparse/bm25_lexicon.h"
#include "index/sparse/bm25_route.h"
#include "storage/columnar/writer.h"

namespace nyvalo::engine::persist {
namespace {

using namespace persist::testing;

constexpr const char* kTable = "t";

class TableIndexes : public engine::testing::RootDir {
 protected:

  // Reads the route file and opens a view over it. If either step fails, it records a non-fatal
  // failure and returns an empty list, so the caller's comparison also fails instead of
  // dereferencing an error.
  std::vector<uint32_t> route_for(const std::string& term) const {
    auto bytes = base::read_file(table_bm25_route_path(root_, kTable));
    EXPECT_TRUE(bytes) << bytes.error().message;
    if (!bytes) return {};
    auto route = index::sparse::Bm25RouteView::open(*bytes);
    EXPECT_TRUE(route) << route.error().message;
    return route ? route->segments_for_query(std::vector<std::string>{term}) : std::vector<uint32_t>{};
  }
};

// Saving an empty corpus writes no index file, yet it registers the table. A second save of that
// known but empty table leaves readable sidecars.
TEST_F(TableIndexes, WhatTheCorpusYieldsIsWrittenAndNothingElse) {
  index::CorpusStore corpus;
  ASSERT_TRUE(save_table_indexes(root_, kTable, corpus, 4));
  EXPECT_TRUE(index_file_names(root_, kTable).empty());
  ASSERT_NE(corpus.table(kTable), nullptr);  // registered empty

  // A known but empty table: what is written reads back.
  ASSERT_TRUE(save_table_indexes(root_, kTable, corpus, 4));
  // The nullptr argument is passed as the tests elsewhere pass it. Both the BM25 and
  // learned-sparse loaders must succeed on whatever the second save left.
  auto bm25 = load_bm25_sidecar(root_, kTable, nullptr);
  ASSERT_TRUE(bm25) << bm25.error().message;
  auto learned = load_sparse_sidecar(root_, kTable, nullptr);
  ASSERT_TRUE(learned) << learned.error().message;

  // Five ingested documents yield only bm25.bin and table_indexes.json. No graph or vector file
  // appears for them.
  ASSERT_EQ(corpus.add_documents(kTable, ingest_docs(5), 4, {}), 5u);
  ASSERT_TRUE(save_table_indexes(root_, kTable, corpus, 4));
  EXPECT_EQ(index_file_names(root_, kTable), (std::vector<std::string>{"bm25.bin", "table_indexes.json"}));
}

// Stale shard files 7 and 123 lie outside shards 0..3, which a save with count 4 writes. The exact
// listing afterwards proves the save deletes them.
TEST_F(TableIndexes, StaleVectorAndShardFilesAreRemoved) {
  index::CorpusStore corpus;
  ASSERT_EQ(corpus.add_documents(kTable, ingest_docs(60, 4), 4, {}), 60u);
  write(segment_hnsw_shard_path(root_, kTable, 7), "old");
  write(segment_hnsw_shard_path(root_, kTable, 123), "old");
  ASSERT_TRUE(save_table_indexes(root_, kTable, corpus, 4));
  // The table graph and the DiskANN graph are one graph: stored once, in diskann.bin. Without a
  // manifest no segment holds the vectors: vectors.bin does.
  EXPECT_EQ(index_file_names(root_, kTable), (std::vector<std::string>{"bm25.bin", "diskann.bin", "shard_00.hnsw.bin",
                                                     "shard_01.hnsw.bin", "shard_02.hnsw.bin", "shard_03.hnsw.bin",
                                                     "table_indexes.json", "vectors.bin"}));
  // Every file written reads back, the graphs with the table's rows (they hold no vectors).
  for (uint32_t shard = 0; shard < 4; ++shard) {
    const Path path = segment_hnsw_shard_path(root_, kTable, shard);
    // A shard graph loads only when given the table's rows. The plain HNSW loader, given no table,
    // must reject the same file.
    EXPECT_TRUE(load_graph_mmap(path, index::index_blob::kMagicHnsw, nullptr, corpus.table(kTable)));
    EXPECT_FALSE(load_hnsw_index_mmap(path, nullptr));
  }
  // value() makes an error result abort the test. The loaded result must then also be truthy.
  EXPECT_TRUE(load_table_diskann_sidecar(root_, kTable, nullptr, corpus.table(kTable)).value());
  EXPECT_TRUE(load_table_vector_sidecar(root_, kTable, nullptr));

  // A vector of another length: no raw-vector file any more, the graphs are still written.
  auto odd = ingest_docs(1, 5);
  // The one added row carries five values against the four of the other 60 rows, so the table's
  // vectors no longer share one length.
  ASSERT_EQ(corpus.add_documents(kTable, std::move(odd), 4, {}), 1u);
  // The shard count drops from 4 to 2. shard_02 and shard_03 vanish while shard_01 stays, so the
  // save's count decides which shard files remain.
  ASSERT_TRUE(save_table_indexes(root_, kTable, corpus, 2));
  const std::vector<std::string> files = index_file_names(root_, kTable);
  for (const char* gone : {"vectors.bin", "shard_02.hnsw.bin", "shard_03.hnsw.bin"}) {
    EXPECT_EQ(std::count(files.begin(), files.end(), gone), 0) << gone;
  }
  EXPECT_EQ(std::count(files.begin(), files.end(), "shard_01.hnsw.bin"), 1);
  EXPECT_EQ(std::count(files.begin(), files.end(), "diskann.bin"), 1);
}

// Three flushes of two rows each make three segments at positions 0, 1 and 2. The first row of
// segment i gets the text "term<i> shared".
TEST_F(TableIndexes, RouteListsPositionsAndTurnsRoutedFromEightSegments) {
  for (int i = 0; i < 3; ++i) {
    std::vector<ColumnarDoc> docs = rows(10 * i, 2);
    docs[0].text = base::format_text("term{} shared", i);
    ASSERT_TRUE(flush_batch_with_opts(root_, kTable, docs, 10 * i, {}));
  }
  // Without the lexicon of the middle segment, position 1 drops out of the route: "shared" routes
  // to {0, 2}, not {0, 1, 2}.
  std::filesystem::remove(segment_bm25_lex_path(root_, kTable, "seg_00002.parquet"));
  ASSERT_TRUE(build_bm25_route_index(root_, kTable));
  EXPECT_EQ(route_for("shared"), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(route_for("term2"), std::vector<uint32_t>{2});
  EXPECT_EQ(manifest_of(root_, kTable).query_mode, storage::QueryMode::segment_fanout);

  // Five more flushes bring the table to eight segments, and at that count the manifest switches
  // the query mode to routed.
  for (int i = 3; i < 8; ++i) ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(10 * i, 1), 10 * i, {}));
  ASSERT_TRUE(build_bm25_route_index(root_, kTable));
  EXPECT_EQ(manifest_of(root_, kTable).query_mode, storage::QueryMode::routed);

  // A lexicon that does not parse fails the build and leaves no new route file.
  write(segment_bm25_lex_path(root_, kTable, "seg_00001.parquet"), "junk");
  // The old route file is removed first, so the existence check below proves that the failed build
  // wrote no new one.
  std::filesystem::remove(table_bm25_route_path(root_, kTable));
  EXPECT_FALSE(build_bm25_route_index(root_, kTable));
  EXPECT_FALSE(std::filesystem::exists(table_bm25_route_path(root_, kTable)));
  // Without a manifest nothing happens.
  EXPECT_TRUE(build_bm25_route_index(root_, "other"));
  EXPECT_TRUE(rebuild_segment_id_ranges(root_, "other"));
}

// The rows carry ids 100..102 and 7..8, while the flushes are told start ids 0 and 5. The rebuild
// must read the ranges from the segment files.
TEST_F(TableIndexes, IdRangesComeFromTheFilesNotTheLog) {
  // Bulk flushes whose ids came from an Arrow column: the log says since 0 / since 5.
  std::vector<ColumnarDoc> first = rows(100, 3);
  std::vector<ColumnarDoc> second = rows(7, 2);
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, first, 0, index::IngestFlags::all()));
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, second, 5, index::IngestFlags::all()));
  TableManifestFile manifest = manifest_of(root_, kTable);
  // Overwriting segment 0's range with 0..2 mimics an older record. The rebuild must replace it
  // with 100 from the file.
  manifest.segment_meta[0].min_id = 0;  // as an older flush recorded it
  manifest.segment_meta[0].max_id = 2;
  save_manifest(root_, kTable, manifest);
  ASSERT_TRUE(rebuild_segment_id_ranges(root_, kTable));
  manifest = manifest_of(root_, kTable);
  EXPECT_EQ(manifest.segment_id_ranges,
            (std::vector<storage::SegmentIdRange>{{"seg_00001.parquet", 100, 102}, {"seg_00002.parquet", 7, 8}}));
  EXPECT_EQ(manifest.segment_meta[0].min_id, 100u);
}

// Three segments hold ids 0..2, 3..6 and 7..8; only the first rows carry two-value vectors.
// Deleting the second segment leaves 3 + 2 = 5 reloaded texts, and id 4 is absent.
TEST_F(TableIndexes, ReloadingTextsSkipsMissingSegments) {
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(0, 3, 2), 0, {}));
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(3, 4), 3, {}));
  ASSERT_TRUE(flush_batch_with_opts(root_, kTable, rows(7, 2), 7, {}));
  std::filesystem::remove(segment_path(root_, kTable, "seg_00002.parquet"));
  index::CorpusStore corpus;
  auto stored = reload_table_texts_from_segments(root_, kTable, corpus, 4);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(*stored, 5u);
  auto view = corpus.document_view(kTable, 1);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->text, "doc 1 pear");
  EXPECT_EQ(view->vector.size(), 2u);
  EXPECT_FALSE(corpus.document_view(kTable, 4));
}

}  // namespace
}  // namespace nyvalo::engine::persist
