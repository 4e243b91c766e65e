#include "engine/persist/index_files.h"

#include <gtest/gtest.h>

#include "engine/persist/engine_test_util.h"
#include "index/sparse/bm25_lexicon.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {
namespace {

using storage::TableManifestFile;

class IndexFiles : public testing::RootDir {};

index::dense::HnswIndex small_graph() {
  std::vector<std::vector<float>> vectors = {{1, 0}, {0, 1}, {1, 1}};
  return *index::dense::HnswIndex::build({1, 2, 3}, vectors);
}

TEST_F(IndexFiles, AbsentFilesAreNoneAndPresentOnesRoundTrip) {
  StorageCaches caches(4, 1 << 20);
  EXPECT_FALSE(load_bm25_sidecar(root_, "t", &caches).value());
  EXPECT_FALSE(load_table_hnsw_sidecar(root_, "t", nullptr).value());
  EXPECT_FALSE(load_segment_vector_sidecar(root_, "t", "seg_00001.parquet", nullptr).value());
  EXPECT_TRUE(load_turboquant_sidecars(root_, "t").value().empty());
  for (auto check : {table_has_segment_bm25_sidecars, table_has_segment_vector_sidecars, table_has_quant_sidecars,
                     table_has_turboquant_sidecars, table_has_segment_hnsw_sidecars}) {
    EXPECT_FALSE(check(root_, "t").value());
  }

  index::sparse::Bm25Builder builder;
  builder.add(1, "alpha beta");
  builder.add(2, "beta gamma");
  const auto snapshot = std::move(builder).finish();
  ASSERT_TRUE(save_segment_bm25_sidecar(root_, "t", "seg_00001.parquet", snapshot));
  EXPECT_TRUE(std::filesystem::exists(segment_bm25_lex_path(root_, "t", "seg_00001.parquet")));
  auto loaded = load_segment_bm25_sidecar(root_, "t", "seg_00001.parquet", &caches);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->doc_count, snapshot.doc_count);
  TableManifestFile manifest;
  manifest.push_segment("seg_00001.parquet");
  ASSERT_TRUE(manifest.save(TableManifestFile::path_for_table(root_, "t")));
  EXPECT_TRUE(table_has_segment_bm25_sidecars(root_, "t").value());
  EXPECT_FALSE(table_has_segment_vector_sidecars(root_, "t").value());

  ASSERT_TRUE(save_table_hnsw_sidecar(root_, "t", small_graph()));
  auto graph = load_table_hnsw_sidecar(root_, "t", &caches);
  ASSERT_TRUE(graph && *graph);
  EXPECT_EQ((*graph)->ids, small_graph().ids);
}

TEST_F(IndexFiles, ShardsAndDamagedFiles) {
  ShardGraphs shards;
  shards.emplace(0, small_graph());
  shards.emplace(2, small_graph());
  ASSERT_TRUE(save_segment_hnsw_shards(root_, "t", shards));
  auto loaded = load_segment_hnsw_shards(root_, "t", 4, nullptr);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_TRUE(loaded->contains(0) && loaded->contains(2));
  EXPECT_TRUE(table_has_segment_hnsw_sidecars(root_, "t").value());

  write(table_diskann_bin_path(root_, "t"), "not an index blob at all");
  EXPECT_TRUE(table_has_diskann_sidecar(root_, "t"));
  auto diskann = load_table_diskann_sidecar(root_, "t", nullptr);
  ASSERT_FALSE(diskann);
  EXPECT_NE(diskann.error().find("magic"), std::string::npos) << diskann.error();
}

}  // namespace
}  // namespace nyvalo::engine::persist
