// The table a search opens once: the name check, and the settings read from one snapshot of the
// manifest (missing, loaded, or present but not loading).
#include "engine/search/search_table.h"

#include <gtest/gtest.h>

#include "engine/dag_runner.h"
#include "engine/dag_test_util.h"
#include "engine/persist/build_settings.h"
#include "engine/persist/engine_test_util.h"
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
  EXPECT_EQ(bad.error(), "invalid table name a/b");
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
  EXPECT_FALSE(table->manifest);
  EXPECT_FALSE(table->segment_only());
  EXPECT_EQ(table->stored_segment_workers(), std::nullopt);
}

}  // namespace
}  // namespace nyvalo::engine
