// The table a search opens once: the name check, and the settings read from one snapshot of the
// manifest (missing, loaded, or present but not loading).
#include "engine/search/search_table.h"

#include <gtest/gtest.h>

#include "base/file_io.h"
#include "engine/dag_runner.h"
#include "engine/dag_test_util.h"
#include "engine/index_build/build_settings.h"
#include "engine/persist/engine_test_util.h"
#include "engine/search/pipeline.h"
#include "storage/table_paths.h"

namespace nyvalo::engine {
namespace {

class SearchTableTest : public testing::RootDir {
 protected:
  void SetUp() override { engine_ = testing::open_engine(root_); }
  std::unique_ptr<DagRunner> engine_;
};

TEST_F(SearchTableTest, RefusesABadNameAndReadsNothingForNoName) {
  auto bad = open_search_table(*engine_, "a/b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid table name a/b");
  auto unnamed = open_search_table(*engine_, "");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->loaded(), nullptr);
  EXPECT_FALSE(unnamed->segment_only());
}

TEST_F(SearchTableTest, SettingsComeFromTheManifestSnapshot) {
  index::IngestDoc doc;
  doc.text = "alpha";
  ASSERT_TRUE(engine_->add_documents("t", {doc}));
  ASSERT_TRUE(engine_->set_segment_workers("t", 3));
  auto table = open_search_table(*engine_, "t");
  ASSERT_TRUE(table);
  ASSERT_NE(table->loaded(), nullptr);
  EXPECT_EQ(table->root, engine_->root());
  EXPECT_FALSE(table->segment_only());
  EXPECT_EQ(table->stored_segment_workers(), 3u);
  EXPECT_EQ(table->column_type("missing"), std::nullopt);

  ASSERT_TRUE(engine_->begin_bulk_ingest("bulk"));
  ASSERT_TRUE(engine_->add_documents("bulk", {doc}));
  ASSERT_TRUE(engine_->finish_bulk_ingest("bulk", false));
  auto bulk = open_search_table(*engine_, "bulk");
  ASSERT_TRUE(bulk);
  EXPECT_TRUE(bulk->segment_only());

  auto absent = open_search_table(*engine_, "nothing_here");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->loaded(), nullptr);
  EXPECT_EQ(absent->stored_segment_workers(), persist::default_segment_workers());
}

TEST_F(SearchTableTest, AManifestThatDoesNotLoadReadsAsMergedWithNoStoredSettings) {
  write(storage::manifest_path(root_, "t"), "{not json");
  auto table = open_search_table(*engine_, "t");
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->manifest);
  EXPECT_FALSE(*table->manifest);
  EXPECT_FALSE(table->segment_only());
  EXPECT_EQ(table->stored_segment_workers(), std::nullopt);
}

// A search reuses the manifest and the index-file list an earlier search read only while no file
// changed: a setting stored through the engine, an index file removed, and a manifest replaced
// while the folder was closed (as another process may) are all seen by the next search.
TEST_F(SearchTableTest, ReusedReadsFollowEveryChangeOfTheFiles) {
  index::IngestDoc doc;
  doc.text = "alpha";
  ASSERT_TRUE(engine_->add_documents("t", {doc}));
  ASSERT_TRUE(engine_->set_segment_workers("t", 3));
  for (int repeat = 0; repeat < 2; ++repeat) EXPECT_EQ(open_search_table(*engine_, "t")->stored_segment_workers(), 3u);
  ASSERT_TRUE(engine_->set_segment_workers("t", 5));
  EXPECT_EQ(open_search_table(*engine_, "t")->stored_segment_workers(), 5u);

  auto table = open_search_table(*engine_, "t");
  ASSERT_TRUE(table && table->loaded());
  const std::shared_ptr<const TableDiskView> shared = read_table_disk_view(*engine_, *table);
  const TableDiskView& first = *shared;
  ASSERT_FALSE(first.bm25_bins.empty());
  ASSERT_TRUE(first.bm25_bins.front().has_value());
  // The next search shares the view and the manifest it was read from, with no copy made.
  const auto again = open_search_table(*engine_, "t");
  EXPECT_EQ(again->manifest, table->manifest);
  EXPECT_EQ(read_table_disk_view(*engine_, *again), shared);
  EXPECT_EQ(first.manifest.get(), table->loaded());
  ASSERT_TRUE(base::remove_file_if_present(*first.bm25_bins.front()));
  const TableDiskView after = *read_table_disk_view(*engine_, *open_search_table(*engine_, "t"));
  ASSERT_FALSE(after.bm25_bins.empty());
  EXPECT_FALSE(after.bm25_bins.front().has_value());

  // Edited by hand, the manifest drops its checksum.
  const std::string sealed = *base::read_text_if_exists(storage::manifest_path(root_, "t")).value();
  const std::string text = sealed.substr(0, sealed.rfind(",\n  \"checksum\"")) + "\n}";
  const size_t at = text.find("5");
  engine_.reset();
  write(storage::manifest_path(root_, "t"), text.substr(0, at) + "7" + text.substr(at + 1));
  engine_ = testing::open_engine(root_, false);
  EXPECT_EQ(open_search_table(*engine_, "t")->stored_segment_workers(), 7u);
}

}  // namespace
}  // namespace nyvalo::engine
