#include "engine/index_build/vector_snapshots.h"

#include <gtest/gtest.h>

#include "engine/persist/engine_test_util.h"
#include "engine/persist/flush_test_util.h"
#include "storage/columnar/writer.h"

namespace nyvalo::engine::persist {
namespace {

class VectorSnapshots : public engine::testing::RootDir {};

// A segment file's vectors read from its columns equal those of its decoded rows, and so do the
// 8-bit codes made from them: rows without a vector (none, or empty) are skipped, row groups and
// several read batches keep their order, and two lengths give no snapshot at all.
TEST_F(VectorSnapshots, FileColumnsGiveTheSnapshotsOfTheRows) {
  storage::columnar::writer::set_segment_row_group_rows(7);
  struct Case {
    const char* name;
    size_t dim;
    std::vector<uint64_t> without;  // ids whose vector is left out
    std::vector<uint64_t> empty;    // ids whose vector is empty
    std::optional<uint64_t> longer;  // an id whose vector is one value longer
  };
  const std::vector<Case> cases = {
      {"every row", 5, {}, {}, std::nullopt},
      {"gaps", 3, {0, 4, 19}, {7, 8}, std::nullopt},
      {"no vector", 0, {}, {}, std::nullopt},
      {"two lengths", 4, {}, {}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ColumnarDoc> docs = testing::rows(100, 20, c.dim);
    for (ColumnarDoc& doc : docs) {
      const uint64_t k = doc.id - 100;
      if (std::find(c.without.begin(), c.without.end(), k) != c.without.end()) doc.embedding.reset();
      if (std::find(c.empty.begin(), c.empty.end(), k) != c.empty.end()) doc.embedding = std::vector<float>{};
      if (c.longer == k) doc.embedding->push_back(1.5f);
    }
    const std::filesystem::path path = root_ / (std::string(c.name) + ".parquet");
    ASSERT_TRUE(storage::columnar::writer::write_segment(path, docs, false, {}));

    const auto read = segment_file_vectors(path);
    ASSERT_TRUE(read) << read.error().message;
    const auto expected = snapshot_for_columnar_vectors(docs);
    ASSERT_EQ(read->has_value(), expected.has_value());
    if (!expected) continue;
    EXPECT_EQ(**read, *expected);
    EXPECT_EQ(expected->ids.size(), 20 - c.without.size() - c.empty.size());
    const auto quant = quant_for_vectors(**read);
    ASSERT_TRUE(quant);
    EXPECT_EQ(*quant, *snapshot_for_columnar_quant(docs));
  }
  storage::columnar::writer::set_segment_row_group_rows(0);
}

TEST_F(VectorSnapshots, AMissingFileFails) { EXPECT_FALSE(segment_file_vectors(root_ / "absent.parquet")); }

}  // namespace
}  // namespace nyvalo::engine::persist
