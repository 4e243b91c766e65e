#include "engine/index_build/index_files.h"

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "engine/persist/engine_test_util.h"
#include "engine/persist/flush_test_util.h"
#include "index/sparse/bm25_lexicon.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {
namespace {

using storage::TableManifestFile;

class IndexFiles : public engine::testing::RootDir {};

index::dense::HnswIndex small_graph() {
  std::vector<std::vector<float>> vectors = {{1, 0}, {0, 1}, {1, 1}};
  return *index::dense::HnswIndex::build({1, 2, 3}, vectors);
}

TEST_F(IndexFiles, AbsentFilesAreNoneAndPresentOnesRoundTrip) {
  StorageCaches caches(4, 1 << 20);
  EXPECT_FALSE(load_bm25_sidecar(root_, "t", &caches).value());
  EXPECT_FALSE(load_table_hnsw_sidecar(root_, "t", nullptr, nullptr).value());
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

  ASSERT_TRUE(save_table_hnsw_sidecar(root_, "t", small_graph(), index::dense::GraphFileRows::kInFile));
  auto graph = load_table_hnsw_sidecar(root_, "t", &caches, nullptr);
  ASSERT_TRUE(graph && *graph);
  EXPECT_EQ((*graph)->ids, small_graph().ids);
}

TEST_F(IndexFiles, ShardsAndDamagedFiles) {
  ShardGraphs shards;
  shards.emplace(0, small_graph());
  shards.emplace(2, small_graph());
  ASSERT_TRUE(save_segment_hnsw_shards(root_, "t", shards, index::dense::GraphFileRows::kInFile));
  auto loaded = load_segment_hnsw_shards(root_, "t", 4, nullptr, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_TRUE(loaded->contains(0) && loaded->contains(2));
  EXPECT_TRUE(table_has_segment_hnsw_sidecars(root_, "t").value());

  write(table_diskann_bin_path(root_, "t"), "not an index blob at all");
  EXPECT_TRUE(table_has_diskann_sidecar(root_, "t"));
  auto diskann = load_table_diskann_sidecar(root_, "t", nullptr, nullptr);
  ASSERT_FALSE(diskann);
  EXPECT_NE(diskann.error().message.find("magic"), std::string::npos) << diskann.error().message;
}

// A DiskANN graph of 40 rows saved without its vectors (the table-level graphs are written so
// and read with the table's rows), and the same 40 rows held again with row 23's vector
// overwritten since.
class SavedGraphFile : public IndexFiles {
 protected:
  void SetUp() override {
    ASSERT_EQ(written_.add_documents("t", persist::testing::ingest_docs(40, 8), 4, {}), 40u);
    written_.rebuild_hnsw("t");
    graph_ = written_.hnsw_snapshot("t").value();
    ASSERT_TRUE(save_table_diskann_sidecar(root_, "t", graph_, index::dense::GraphFileRows::kFromTable));
    auto docs = persist::testing::ingest_docs(40, 8);
    (*docs[23].vector)[0] += 1.0f;
    ASSERT_EQ(overwritten_.add_documents("t", std::move(docs), 4, {.defer_graphs = true}), 40u);
  }

  // Reads the saved file against `rows` (and the row hashes a load shares, if any).
  Result<index::dense::HnswIndex> read_with(const index::CorpusStore& rows,
                                            index::dense::RowHashMemo* hashes = nullptr) const {
    return load_graph_mmap(path_, index::index_blob::kMagicDiskann, nullptr, rows.table("t"), hashes);
  }

  static void expect_refused_for_row_23(const Result<index::dense::HnswIndex>& read) {
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find("graph node 23 was built with another vector"), std::string::npos)
        << read.error().message;
  }

  index::CorpusStore written_;
  index::dense::HnswIndex graph_;
  const Path path_ = table_diskann_bin_path(root_, "t");
  index::CorpusStore overwritten_;
};

// A file is taken while its nodes' rows are still the vectors it was built from (rows appended
// since leave it a prefix the next rebuild extends), refused once one of them was overwritten.
TEST_F(SavedGraphFile, GraphFilesWithoutVectorsTakeTheRowsTheyWereBuiltFrom) {
  EXPECT_EQ(base::read_file(path_).value()[4], index::index_blob::kVersionTableRowsWidth);

  auto same = load_table_diskann_sidecar(root_, "t", nullptr, written_.table("t"));
  ASSERT_TRUE(same && *same) << (same ? "absent" : same.error().message);
  EXPECT_EQ(**same, graph_);
  EXPECT_FALSE(load_table_diskann_sidecar(root_, "t", nullptr, nullptr));

  // Rows appended since: the file is a prefix of the table's graph, adopted and then extended.
  index::CorpusStore appended;
  ASSERT_EQ(appended.add_documents("t", persist::testing::ingest_docs(52, 8), 4, {.defer_graphs = true}), 52u);
  auto prefix = read_with(appended);
  ASSERT_TRUE(prefix) << prefix.error().message;
  index::TableCorpus& held = *appended.table("t");
  held.adopt_graph(std::nullopt, std::move(*prefix));
  EXPECT_TRUE(held.hnsw.built_here);
  EXPECT_EQ(held.hnsw.size(), 40u);
  held.rebuild_hnsw();
  EXPECT_EQ(held.hnsw.size(), 52u);
  EXPECT_EQ(std::vector<uint64_t>(held.hnsw.graph->ids.begin(), held.hnsw.graph->ids.begin() + 40), graph_.ids);

  // One row overwritten since (same ids, another vector): refused, whatever else still matches.
  expect_refused_for_row_23(read_with(overwritten_));
}

// A load that fills several graph files from the same rows hashes each row once (RowHashMemo),
// or takes the hashes it took as it read the rows (of all rows or of the first ones): every file
// read with the shared hashes is taken or refused as one read alone is.
TEST_F(SavedGraphFile, GraphFilesSharingRowHashesAreCheckedAsStrictly) {
  // The hashes of the first `count` rows, as a load takes them.
  const auto first_hashes = [](const index::TableCorpus& held, size_t count) {
    std::vector<uint64_t> out(count);
    index::dense::hnsw_codec::row_hashes_of(held.arena.table(), 0, count, out.data());
    return out;
  };
  for (const size_t given : {size_t{0}, size_t{20}, size_t{40}}) {
    SCOPED_TRACE(std::to_string(given) + " hashes given");
    index::dense::RowHashMemo hashes(written_.table("t")->arena.table(), first_hashes(*written_.table("t"), given));
    index::dense::RowHashMemo stale_hashes(overwritten_.table("t")->arena.table(),
                                           first_hashes(*overwritten_.table("t"), given));
    for (int read = 0; read < 2; ++read) {
      auto same = read_with(written_, &hashes);
      ASSERT_TRUE(same) << same.error().message;
      EXPECT_EQ(*same, graph_);
      expect_refused_for_row_23(read_with(overwritten_, &stale_hashes));
    }
  }
}

}  // namespace
}  // namespace nyvalo::engine::persist
