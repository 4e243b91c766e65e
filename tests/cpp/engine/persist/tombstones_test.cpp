#include "engine/persist/tombstones.h"

#include <gtest/gtest.h>

#include "engine/persist/engine_test_util.h"
#include "storage/manifest.h"
#include "storage/tombstones.h"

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
  EXPECT_EQ(read_tombstones(root_, "t").value(), (std::set<uint64_t>{5, 9}));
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

// The file is tied to the table by the checksum the manifest records: only the engine's own last
// write (or the one after it, whose manifest save did not come) reads; a plain array of an earlier
// build reads only under a manifest that records no checksum, whose counts are not checked.
TEST_F(Tombstones, OnlyTheFileTheManifestRecordsOrTheOneAfterItReads) {
  TableManifestFile manifest;
  manifest.push_segment_meta({"seg_00001.parquet", 0, 49, 0, 1, 0, 100, 50, 0});
  manifest.note_assigned_id(49);
  const Path manifest_path = TableManifestFile::path_for_table(root_, "t");
  ASSERT_TRUE(manifest.save(manifest_path));
  const Path path = tombstones_path(root_, "t");
  ASSERT_TRUE(add_tombstones(root_, "t", std::vector<uint64_t>{2, 3}));
  const std::string first = read(path);
  ASSERT_TRUE(add_tombstones(root_, "t", std::vector<uint64_t>{40}));
  const std::string second = read(path);
  const auto recorded = TableManifestFile::load(manifest_path)->deleted_ids_checksum;
  ASSERT_TRUE(recorded);
  EXPECT_EQ(TableManifestFile::load(manifest_path)->segment_meta[0].deleted_count, 3u);
  EXPECT_EQ(read_tombstones(root_, "t").value(), (std::set<uint64_t>{2, 3, 40}));

  // One bit that moves an id inside its segment's range, with the checksum written again or not;
  // the plain array of earlier builds; the table's own earlier file.
  std::string flipped = second;
  flipped.replace(flipped.find("40"), 2, "41");
  const std::vector<uint64_t> moved = {2, 3, 41};
  const std::string rewritten = "{\"ids\":[2,3,41],\"checksum\":" +
                                std::to_string(storage::tombstones::ids_checksum(moved, std::nullopt)) + "}";
  for (const std::string& changed : {flipped, rewritten, std::string("[2,3,41]"), std::string("[2,3,40]"), first}) {
    write(path, changed);
    auto refused = read_tombstones(root_, "t");
    ASSERT_FALSE(refused) << changed;
    EXPECT_EQ(refused.error().message.rfind(path.string() + ": damaged deleted-id file (", 0), 0u)
        << refused.error().message;
    EXPECT_TRUE(refused.error().message.ends_with("; removing it reads the table with no deletions"));
    EXPECT_FALSE(add_tombstones(root_, "t", std::vector<uint64_t>{7}));
    EXPECT_EQ(read(path), changed);
  }

  // A write whose manifest save did not follow: it follows the checksum the manifest records.
  write(path, second);
  ASSERT_TRUE(save_tombstones(root_, "t", {2, 3, 40, 45}));
  EXPECT_EQ(read_tombstones(root_, "t").value(), (std::set<uint64_t>{2, 3, 40, 45}));
  EXPECT_EQ(TableManifestFile::load(manifest_path)->deleted_ids_checksum, recorded);

  // A manifest of an earlier build: no checksum, and counts that may name another segment.
  TableManifestFile older = *TableManifestFile::load(manifest_path);
  older.deleted_ids_checksum.reset();
  older.segment_meta[0].deleted_count = 9;
  ASSERT_TRUE(older.save(manifest_path));
  write(path, "[2,3]");
  EXPECT_EQ(read_tombstones(root_, "t").value(), (std::set<uint64_t>{2, 3}));
  write(path, "[2,3,77]");  // the id bound still holds
  EXPECT_FALSE(read_tombstones(root_, "t"));
  // Its first DELETE counts every id again by the segment that holds it.
  write(path, "[2,3]");
  ASSERT_TRUE(add_tombstones(root_, "t", std::vector<uint64_t>{4}));
  EXPECT_EQ(TableManifestFile::load(manifest_path)->segment_meta[0].deleted_count, 3u);
  EXPECT_TRUE(TableManifestFile::load(manifest_path)->deleted_ids_checksum);
}

}  // namespace
}  // namespace nyvalo::engine::persist
