/*
 * Pins the table storage layout. Every path helper is checked against a literal path under root
 * "/db" and table "t". Numbered segment and shard names are formatted, then parsed back, with
 * malformed and overflowing names giving no number. The owner of a segment's BM25 file is
 * recovered from its path alone.
 */
#include "storage/table_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nyvalo::storage {
namespace {

// The on-disk layout is what stored databases rely on: every name is pinned here.
TEST(TablePaths, EveryFileOfTheLayout) {
  // A fixed absolute root keeps every expected path literal, with no dependence on where the test
  // runs.
  const Path root = "/db";
  const struct {
    Path got;
    const char* want;
  } cases[] = {
      {table_dir(root, "t"), "/db/t"},
      {manifest_path(root, "t"), "/db/t/manifest.json"},
      {segments_dir(root, "t"), "/db/t/segments"},
      {search_log_path(root, "t"), "/db/t/_search_log.ndjson"},
      {wal_dir(root, "t"), "/db/t/wal"},
      {flush_log_path(root, "t"), "/db/t/wal/flush.jsonl"},
      {compaction_log_path(root, "t"), "/db/t/wal/compaction.jsonl"},
      {checkpoint_path(root, "t"), "/db/t/wal/checkpoint.json"},
      {indexes_dir(root, "t"), "/db/t/indexes"},
      {tombstones_path(root, "t"), "/db/t/indexes/tombstones.bin"},
      {build_status_path(root, "t"), "/db/t/indexes/build_status.json"},
      {build_manifest_path(root, "t"), "/db/t/indexes/build_manifest.json"},
      {table_index_coverage_path(root, "t"), "/db/t/indexes/table_indexes.json"},
      {bm25_table_bin_path(root, "t"), "/db/t/indexes/bm25.bin"},
      {sparse_table_bin_path(root, "t"), "/db/t/indexes/sparse.bin"},
      {table_vectors_bin_path(root, "t"), "/db/t/indexes/vectors.bin"},
      {table_hnsw_bin_path(root, "t"), "/db/t/indexes/hnsw.bin"},
      {table_diskann_bin_path(root, "t"), "/db/t/indexes/diskann.bin"},
      {table_bm25_route_path(root, "t"), "/db/t/indexes/bm25.route.bin"},
      {segment_hnsw_shard_path(root, "t", 7), "/db/t/indexes/shard_07.hnsw.bin"},
      {segment_bm25_bin_path(root, "t", "seg_00002.parquet"), "/db/t/indexes/seg_00002.bm25.bin"},
      {segment_bm25_lex_path(root, "t", "seg_00002.parquet"), "/db/t/indexes/seg_00002.bm25.lex.bin"},
      {segment_vectors_bin_path(root, "t", "seg_00002.parquet"), "/db/t/indexes/seg_00002.vectors.bin"},
      {segment_quant_bin_path(root, "t", "seg_00002.parquet"), "/db/t/indexes/seg_00002.vectors.q.bin"},
      {segment_turboquant_bin_path(root, "t", "seg_00002.parquet"), "/db/t/indexes/seg_00002.vectors.tq.bin"},
      {segment_graph_bin_path(root, "t", "seg_00002.parquet"), "/db/t/indexes/seg_00002.vectors.hnsw.bin"},
      {views_dir(root), "/db/_views"},
      {view_data_path(root, "v"), "/db/_views/v/data.json"},
  };
  // Each case compares as a path, so a helper is held to the exact separators and names of its
  // expected text.
  for (const auto& c : cases) EXPECT_EQ(c.got, Path(c.want));
  EXPECT_EQ(kLockFileName, "nyvalo.lock");
}

TEST(TablePaths, NumberedNamesReadBack) {
  EXPECT_EQ(segment_file_name(1), "seg_00001.parquet");
  // The five digits are a minimum width, not a cap: 123456 keeps all six digits. Shard names pad
  // to two digits instead, so 7 gives "shard_07" above and 100 gives "shard_100".
  EXPECT_EQ(segment_file_name(123456), "seg_123456.parquet");
  EXPECT_EQ(shard_graph_file_name(100), "shard_100.hnsw.bin");
  const struct {
    const char* name;
    std::optional<uint32_t> segment;
    std::optional<uint32_t> shard;
  } cases[] = {
      {"seg_00042.parquet", 42, std::nullopt},
      {"shard_03.hnsw.bin", std::nullopt, 3},
      {"seg_.parquet", std::nullopt, std::nullopt},
      {"seg_x1.parquet", std::nullopt, std::nullopt},
      {"shard_1.hnsw", std::nullopt, std::nullopt},
      {"seg_4294967296.parquet", std::nullopt, std::nullopt},
  };
  // Each name goes through both parsers, so a segment name must give no shard number and a shard
  // name no segment number. "seg_4294967296" is one past the uint32_t maximum of 4294967295, so it
  // reads as no number rather than a wrapped value.
  for (const auto& c : cases) {
    EXPECT_EQ(segment_file_number(c.name), c.segment) << c.name;
    EXPECT_EQ(shard_graph_file_number(c.name), c.shard) << c.name;
  }
  // The form check is looser than the number parse: "seg_.parquet" has the form, though
  // segment_file_number gives nothing for it, while a trailing ".tmp" breaks the form.
  EXPECT_TRUE(has_segment_file_form("seg_.parquet"));
  EXPECT_FALSE(has_segment_file_form("seg_1.parquet.tmp"));
}

// segment_of_bm25_bin_path inverts segment_bm25_bin_path and hands back the root, the table and
// the segment's ".parquet" name.
TEST(TablePaths, Bm25FileOwnerReadsTheLayoutBack) {
  auto owner = segment_of_bm25_bin_path(segment_bm25_bin_path("/db", "t", "seg_00009.parquet"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->root, Path("/db"));
  EXPECT_EQ(owner->table, "t");
  EXPECT_EQ(owner->segment, "seg_00009.parquet");
  // An owner is found only for a path in the indexes layout. A BM25 file in another folder has
  // none, and neither does the table-wide route file, which belongs to no segment.
  EXPECT_FALSE(segment_of_bm25_bin_path("/db/t/other/seg_00009.bm25.bin"));
  EXPECT_FALSE(segment_of_bm25_bin_path("/db/t/indexes/bm25.route.bin"));
}

}  // namespace
}  // namespace nyvalo::storage
