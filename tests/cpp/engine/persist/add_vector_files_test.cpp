// The vector files of the segments a table's adds write: which ones an add leaves to the merge,
// what an open makes of a table without them, and how they are completed when the table stops
// holding its vectors in memory.
#include <gtest/gtest.h>

#include <map>

#include "base/file_io.h"
#include "engine/index_build/table_indexes.h"
#include "engine/persist/engine_test_util.h"
#include "engine/persist/flush.h"
#include "engine/persist/flush_test_util.h"
#include "engine/persist/load.h"

namespace nyvalo::engine::persist {
namespace {

using namespace persist::testing;

constexpr const char* kTable = "t";

// The documents of a corpus table by id: text and vector.
std::map<uint64_t, std::pair<std::string, std::vector<float>>> contents(const index::CorpusStore& corpus) {
  std::map<uint64_t, std::pair<std::string, std::vector<float>>> out;
  for (const auto& [id, doc] : corpus.all_documents(kTable)) {
    out[id] = {doc.text, doc.vector.value_or(std::vector<float>{})};
  }
  return out;
}

class AddVectorFiles : public engine::testing::RootDir {
 protected:
  // One add as the engine makes it: the documents enter the corpus and their rows are written as
  // the table's next segment, followed by the compaction offer.
  void add(index::CorpusStore& corpus, std::vector<index::IngestDoc> docs) {
    const uint64_t since = corpus.next_id(kTable);
    const size_t count = docs.size();
    std::vector<ColumnarDoc> rows = rows_copied_from_documents(since, docs);
    ASSERT_EQ(corpus.add_documents(kTable, std::move(docs), 4, {}), count);
    AddSegmentWrite out;
    write_add_segment(root_, kTable, rows, since, {}, corpus.table(kTable)->has_vectors(), nullptr, out);
    ASSERT_TRUE(out.segment) << out.segment.error().message;
    ASSERT_TRUE(out.compacted) << out.compacted.error().message;
  }
};

TEST_F(AddVectorFiles, AnAddLeavesTheRawAnd8BitFilesToTheMergeOnlyWhenItsTableHoldsItsVectors) {
  struct Case {
    const char* name;
    FlushVectorFiles files;
    bool segment_only;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> all = {"seg_00001.bm25.bin", "seg_00001.bm25.lex.bin", "seg_00001.vectors.bin",
                                        "seg_00001.vectors.q.bin"};
  const std::vector<Case> cases = {
      {"not held in memory", FlushVectorFiles::kAll, false, all},
      {"held in memory", FlushVectorFiles::kLeftToMerge, false, {"seg_00001.bm25.bin", "seg_00001.bm25.lex.bin"}},
      // A table kept in segments searches its segments' vector files, whatever the add says.
      {"kept in segments", FlushVectorFiles::kLeftToMerge, true, all},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_ / kTable);
    if (c.segment_only) {
      TableManifestFile manifest;
      manifest.index_mode = storage::manifest::IndexMode::segment_only;
      save_manifest(root_, kTable, manifest);
    }
    auto name = flush_batch_with_opts(root_, kTable, rows(0, 5, 4), 0, {}, c.files);
    ASSERT_TRUE(name) << c.name << ": " << name.error().message;
    EXPECT_EQ(index_file_names(root_, kTable), c.expected) << c.name;
  }
}

// Segments without vector files open to the same rows, vectors and graphs (the rows' vectors come
// from the segment files), no table-level vectors.bin repeats them, and an open rewrites nothing.
TEST_F(AddVectorFiles, SegmentsWithoutVectorFilesReopenToTheSameRowsAndGraphs) {
  index::CorpusStore original;
  add(original, ingest_docs(70, 8));
  add(original, ingest_docs(12, 8, "beta"));
  // Rows without a vector beside rows with one, and a segment without any.
  std::vector<index::IngestDoc> mixed = ingest_docs(9, 8, "gamma");
  mixed[0].vector.reset();
  mixed[4].vector.reset();
  add(original, std::move(mixed));
  add(original, ingest_docs(5, 0, "delta"));
  ASSERT_TRUE(save_table_indexes(root_, kTable, original, 4));
  for (const std::string& name : index_file_names(root_, kTable)) {
    EXPECT_EQ(name.find("vectors"), std::string::npos) << name;
  }
  const auto before = index_file_times(root_, kTable);
  for (int pass = 0; pass < 2; ++pass) {
    index::CorpusStore loaded;
    auto count = load_all(root_, loaded, nullptr);
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(*count, 96u);
    EXPECT_EQ(contents(loaded), contents(original));
    EXPECT_EQ(loaded.hnsw_snapshot(kTable), original.hnsw_snapshot(kTable));
    EXPECT_EQ(loaded.diskann_snapshot(kTable), original.diskann_snapshot(kTable));
    EXPECT_EQ(loaded.segment_hnsw_snapshot(kTable), original.segment_hnsw_snapshot(kTable));
    EXPECT_EQ(index_file_times(root_, kTable), before) << "pass " << pass;
  }
}

// Completing the vector files of segments flushed without them writes the very files a flush
// writes; segments without vectors get none, and segments that have theirs are left alone.
TEST_F(AddVectorFiles, CompletedVectorFilesAreTheFilesAFlushWrites) {
  const Path flushed = root_ / "flushed";
  const Path completed = root_ / "completed";
  for (const Path& root : {flushed, completed}) {
    const FlushVectorFiles files = root == flushed ? FlushVectorFiles::kAll : FlushVectorFiles::kLeftToMerge;
    ASSERT_TRUE(flush_batch_with_opts(root, kTable, rows(0, 6, 4), 0, {}, files));
    ASSERT_TRUE(flush_batch_with_opts(root, kTable, rows(6, 2), 6, {}, files));  // no vectors
    ASSERT_TRUE(flush_batch_with_opts(root, kTable, rows(8, 3, 4), 8, {}, FlushVectorFiles::kAll));
  }
  const auto untouched = index_file_times(completed, kTable).at("seg_00003.vectors.bin");
  ASSERT_TRUE(complete_segment_vector_files(completed, kTable));
  ASSERT_EQ(index_file_names(completed, kTable), index_file_names(flushed, kTable));
  for (const std::string& name : index_file_names(flushed, kTable)) {
    EXPECT_EQ(read(indexes_dir(completed, kTable) / name), read(indexes_dir(flushed, kTable) / name)) << name;
  }
  EXPECT_EQ(index_file_times(completed, kTable).at("seg_00003.vectors.bin"), untouched);
}

}  // namespace
}  // namespace nyvalo::engine::persist
