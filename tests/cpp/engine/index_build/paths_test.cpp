/*
 * Tests how a table's files are placed under root/table. Segment index files go in indexes/ and
 * are named after the segment name without its .parquet ending. HNSW shards are numbered with at
 * least two digits. The search log sits beside indexes/. The name checks refuse names that are
 * empty, dots, hold a slash, backslash or NUL, start at the root, or are reserved, and the error
 * message quotes the name.
 */
#include "engine/index_build/paths.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace nyvalo::engine::persist {
namespace {

TEST(Paths, SegmentFilesAreNamedAfterTheStem) {
  const Path root = "/db";
  EXPECT_EQ(segment_bm25_bin_path(root, "t", "seg_1"), Path("/db/t/indexes/seg_1.bm25.bin"));
  EXPECT_EQ(segment_bm25_bin_path(root, "t", "seg_00003.parquet"), Path("/db/t/indexes/seg_00003.bm25.bin"));
  EXPECT_EQ(segment_bm25_lex_path(root, "t", "seg_00003.parquet"), Path("/db/t/indexes/seg_00003.bm25.lex.bin"));
  EXPECT_EQ(segment_vectors_bin_path(root, "t", "seg_00003.parquet"), Path("/db/t/indexes/seg_00003.vectors.bin"));
  EXPECT_EQ(segment_quant_bin_path(root, "t", "seg_00003.parquet"), Path("/db/t/indexes/seg_00003.vectors.q.bin"));
  EXPECT_EQ(segment_turboquant_bin_path(root, "t", "seg_00003.parquet"),
            Path("/db/t/indexes/seg_00003.vectors.tq.bin"));
  // A segment named only ".parquet" leaves an empty stem, so the file name starts with a dot.
  EXPECT_EQ(segment_bm25_bin_path(root, "t", ".parquet"), Path("/db/t/indexes/.bm25.bin"));
  EXPECT_EQ(segment_hnsw_shard_path(root, "t", 3), Path("/db/t/indexes/shard_03.hnsw.bin"));
  EXPECT_EQ(segment_hnsw_shard_path(root, "t", 123), Path("/db/t/indexes/shard_123.hnsw.bin"));
  EXPECT_EQ(tombstones_path(root, "t"), Path("/db/t/indexes/tombstones.bin"));
  EXPECT_EQ(table_bm25_route_path(root, "t"), Path("/db/t/indexes/bm25.route.bin"));
  EXPECT_EQ(search_log_path(root, "t"), Path("/db/t/_search_log.ndjson"));
}

TEST(Paths, NameCheckRefusesNamesThatLeaveTheTableFolder) {
  // The NUL case is built with an explicit length; a plain literal would stop at the NUL and test
  // just "a".
  for (const std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a/b", "/abs", "a\\b", "_views", "catalog.json",
                                     "_search_log.ndjson", std::string_view("a\0b", 3)}) {
    auto status = check_table_name(bad);
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error().message, "invalid table name " + std::string(bad));
    EXPECT_EQ(check_view_name(bad).error().message, "invalid view name " + std::string(bad));
  }
  // Dots inside a longer name and "views" without its underscore are allowed.
  for (const std::string_view good : {"t", "docs_2024", "My Table", "..x", "a.b", "views"}) {
    EXPECT_TRUE(check_table_name(good)) << good;
  }
}

}  // namespace
}  // namespace nyvalo::engine::persist
