#include "engine/index_build/segment_vector_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/index_build/index_files.h"
#include "index/dense/snapshot_blob.h"

namespace nyvalo::engine::persist {
namespace {

namespace dense = index::dense;

class SegmentVectorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("nyvalo_segment_vector_file_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(indexes_dir(root_, "t"));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static dense::VectorSnapshot rows(float base) {
    dense::VectorSnapshot snapshot;
    snapshot.dim = 2;
    snapshot.ids = {1, 2};
    snapshot.data = {base, 1.0f, base + 1.0f, 2.0f};
    return snapshot;
  }

  Path root_;
};

// Every reader of a raw segment vector file holds one rule: the plain layout is read, the checked
// layout only by its owner. A file copied from another segment or table verifies for neither.
TEST_F(SegmentVectorFile, EveryReaderTakesAFileOnlyFromItsOwner) {
  ASSERT_TRUE(save_segment_vector_sidecar(root_, "t", "seg_00001.parquet", rows(0.5f)));
  ASSERT_TRUE(save_segment_vector_sidecar(root_, "u", "seg_00001.parquet", rows(0.5f)));
  ASSERT_TRUE(dense::vector_codec::write_snapshot_file(segment_vectors_bin_path(root_, "t", "seg_00003.parquet"),
                                                       rows(4.0f)));
  // seg_00002's file is seg_00001's, copied in.
  const Path own = segment_vectors_bin_path(root_, "t", "seg_00001.parquet");
  const Path copied = segment_vectors_bin_path(root_, "t", "seg_00002.parquet");
  std::filesystem::copy_file(own, copied);
  // Table u's file of the same segment name, put in table t's place.
  const Path foreign_table = segment_vectors_bin_path(root_, "t", "seg_00004.parquet");
  std::filesystem::copy_file(segment_vectors_bin_path(root_, "u", "seg_00001.parquet"), foreign_table);
  std::filesystem::rename(foreign_table, segment_vectors_bin_path(root_, "t", "seg_00001.parquet"));
  ASSERT_TRUE(save_segment_vector_sidecar(root_, "t", "seg_00004.parquet", rows(7.0f)));

  struct Case {
    const char* segment;
    bool owners;  // every reader takes its rows
    VectorFileOwnership ownership;
  };
  const Case cases[] = {
      {"seg_00001.parquet", false, VectorFileOwnership::kForeign},  // table u's
      {"seg_00002.parquet", false, VectorFileOwnership::kForeign},  // another segment's
      {"seg_00003.parquet", true, VectorFileOwnership::kPlain},
      {"seg_00004.parquet", true, VectorFileOwnership::kVerified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment);
    const Path path = segment_vectors_bin_path(root_, "t", c.segment);
    Result<SegmentVectorRows> in_place = read_segment_vector_rows(path, nullptr);
    ASSERT_TRUE(in_place);
    auto view = dense::vector_codec::view_snapshot(in_place->map.bytes());
    ASSERT_TRUE(view);
    EXPECT_EQ(ownership_of(*view, segment_file_owner("t", c.segment)), c.ownership);
    EXPECT_EQ(in_place->raw.has_value(), c.owners);
    EXPECT_EQ(in_place->dim(), c.owners ? std::optional<size_t>(2) : std::nullopt);
    auto copy = load_segment_vector_sidecar(root_, "t", c.segment, nullptr);
    EXPECT_EQ(copy.has_value(), c.owners);
    if (copy) {
      EXPECT_EQ((*copy)->ids.size(), 2u);
    }
  }
  // A path outside a table's layout names no owner to check.
  const Path loose = root_ / "loose.vectors.bin";
  std::filesystem::copy_file(copied, loose);
  Result<SegmentVectorRows> read = read_segment_vector_rows(loose, nullptr);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->raw.has_value());
  EXPECT_FALSE(load_segment_vector_sidecar(root_, "t", "seg_00009.parquet", nullptr)->has_value());
}

}  // namespace
}  // namespace nyvalo::engine::persist
