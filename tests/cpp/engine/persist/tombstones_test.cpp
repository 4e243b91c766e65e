#include "engine/persist/tombstones.h"

#include <gtest/gtest.h>

#include "engine/persist/engine_test_util.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {
namespace {

using storage::TableManifestFile;

class Tombstones : public testing::RootDir {};

TEST_F(Tombstones, AddCountsNewIdsAndRaisesTheManifestCounts) {
  TableManifestFile manifest;
  manifest.push_segment_meta({"seg_00001.parquet", 1, 10, 0, 1, 0, 100, 10, 0});
  manifest.push_segment_meta({"seg_00002.parquet", 11, 20, 0, 1, 0, 100, 10, 0});
  const Path manifest_path = TableManifestFile::path_for_table(root_, "t");
  ASSERT_TRUE(manifest.save(manifest_path));

  const std::vector<uint64_t> first = {5, 5, 9};
  EXPECT_EQ(add_tombstones(root_, "t", first).value(), 2u);
  EXPECT_EQ(read(tombstones_path(root_, "t")), "[5,9]");
  EXPECT_EQ(TableManifestFile::load(manifest_path)->segment_meta[0].deleted_count, 2u);
  const auto before = std::filesystem::last_write_time(tombstones_path(root_, "t"));
  const std::vector<uint64_t> again = {5};
  EXPECT_EQ(add_tombstones(root_, "t", again).value(), 0u);
  EXPECT_EQ(std::filesystem::last_write_time(tombstones_path(root_, "t")), before);
  const std::vector<uint64_t> beyond = {15, 99};
  EXPECT_EQ(add_tombstones(root_, "t", beyond).value(), 2u);
  const auto counts = TableManifestFile::load(manifest_path)->segment_meta;
  EXPECT_EQ(counts[0].deleted_count, 2u);
  EXPECT_EQ(counts[1].deleted_count, 1u);
  EXPECT_EQ(read_tombstones(root_, "t").value(), (std::set<uint64_t>{5, 9, 15, 99}));
}

TEST_F(Tombstones, ADamagedFileRefusesNamingItselfAndIsNeverReplaced) {
  const Path path = tombstones_path(root_, "t");
  const std::string expected =
      path.string() + ": damaged deleted-id file (";
  for (const std::string damaged : {"[1,2,x]", "[1,2", "[5,3,9]", "[4,4]"}) {
    write(path, damaged);
    auto read_back = read_tombstones(root_, "t");
    ASSERT_FALSE(read_back) << damaged;
    EXPECT_EQ(read_back.error().message.rfind(expected, 0), 0u) << read_back.error().message;
    EXPECT_NE(read_back.error().message.find("removing it reads the table with no deletions"), std::string::npos);
    const std::vector<uint64_t> ids = {7};
    auto added = add_tombstones(root_, "t", ids);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, read_back.error().message);
    EXPECT_EQ(read(path), damaged);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(read_tombstones(root_, "t").value(), std::set<uint64_t>());
  const std::vector<uint64_t> ids = {7};
  EXPECT_EQ(add_tombstones(root_, "..", ids).error().message, "invalid table name ..");
}

}  // namespace
}  // namespace nyvalo::engine::persist
