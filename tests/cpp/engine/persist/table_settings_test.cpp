/*
 * Tests for the per-table settings readers and writers. They cover defaults without a manifest,
 * stored segment worker counts, column types with lower-cased names, refusal to touch a manifest
 * that cannot be stat'ed, listing and dropping tables and views, and table-name checks on every
 * writer. The fixture loads and saves the manifest file directly to plant states that the writers
 * would not produce.
 */
#include "engine/persist/table_settings.h"

#include <gtest/gtest.h>

#include "engine/persist/engine_test_util.h"
#include "engine/persist/view_store.h"
#include "engine/index_build/build_settings.h"

namespace nyvalo::engine::persist {
namespace {

using storage::TableManifestFile;

class TableSettings : public testing::RootDir {
 protected:
  TableManifestFile manifest(std::string_view table) {
    // Assumes the table's manifest exists and parses, because value() is taken unchecked.
    return TableManifestFile::load(TableManifestFile::path_for_table(root_, table)).value();
  }
  void save(std::string_view table, const TableManifestFile& m) {
    ASSERT_TRUE(m.save(TableManifestFile::path_for_table(root_, table)));
  }
};

// Builds a column type spec whose second member is left empty.
core::ColumnTypeSpec spec(core::ColumnType t) { return {t, std::nullopt}; }

TEST_F(TableSettings, ReadersAnswerDefaultsWithoutAManifest) {
  EXPECT_EQ(table_index_mode(root_, "t").value(), storage::manifest::IndexMode::merged);
  EXPECT_EQ(table_query_mode(root_, "t").value(), storage::QueryMode::segment_fanout);
  // The default worker count is the processor count (4 if unknown) clamped to 1..32. For example,
  // 64 processors give 32 and a single processor gives 1.
  EXPECT_EQ(table_segment_workers(root_, "t").value(),
            std::clamp<size_t>(available_processors().value_or(4), 1, 32));
  EXPECT_TRUE(table_column_types(root_, "t").empty());
  EXPECT_FALSE(table_needs_typed_segment_rewrite(root_, "t").value());
  // A malformed manifest makes the index-mode and worker readers return errors, while the ordered
  // column-type reader returns an empty list.
  write(TableManifestFile::path_for_table(root_, "bad"), "{not json");
  EXPECT_FALSE(table_index_mode(root_, "bad"));
  EXPECT_FALSE(table_segment_workers(root_, "bad"));
  EXPECT_TRUE(table_column_types_ordered(root_, "bad").empty());
}

TEST_F(TableSettings, SegmentWorkersAreKeptAsStored) {
  // A zero count is rejected before the table is looked up. A missing table fails without creating
  // its directory.
  EXPECT_EQ(set_table_segment_workers(root_, "t", 0).error().message, "segment_workers must be >= 1");
  EXPECT_EQ(set_table_segment_workers(root_, "t", 4).error().message, "table t not found");
  EXPECT_FALSE(std::filesystem::exists(root_ / "t"));
  ASSERT_TRUE(ensure_table_on_disk(root_, "t"));
  // 64 is stored and read back unchanged, even though it lies above the default clamp of 32.
  ASSERT_TRUE(set_table_segment_workers(root_, "t", 64));
  EXPECT_EQ(table_segment_workers(root_, "t").value(), 64u);
  TableManifestFile m = manifest("t");
  m.segment_workers = 0;
  save("t", m);
  // A stored 0 reads back as 1. mark_table_segment_only leaves that stored 0 as it was.
  EXPECT_EQ(table_segment_workers(root_, "t").value(), 1u);
  ASSERT_TRUE(mark_table_segment_only(root_, "t"));
  EXPECT_EQ(table_index_mode(root_, "t").value(), storage::manifest::IndexMode::segment_only);
  EXPECT_EQ(manifest("t").segment_workers, std::optional<uint32_t>(0));
}

TEST_F(TableSettings, ColumnTypesAndAlter) {
  // An empty type list creates no table directory.
  ASSERT_TRUE(set_table_column_types(root_, "t", {}));
  EXPECT_FALSE(std::filesystem::exists(root_ / "t"));
  ASSERT_TRUE(set_table_column_types(root_, "t", {{"price", spec(core::ColumnType::Int)}}));
  // Names are lower-cased: "Price" replaces price's Int with Float, and "Qty" is appended as qty,
  // so insertion order is kept.
  ASSERT_TRUE(alter_table_column_type(root_, "t", "Price", spec(core::ColumnType::Float)));
  ASSERT_TRUE(alter_table_column_type(root_, "t", "Qty", spec(core::ColumnType::Int)));
  const ColumnTypeList want = {{"price", spec(core::ColumnType::Float)}, {"qty", spec(core::ColumnType::Int)}};
  EXPECT_EQ(table_column_types_ordered(root_, "t"), want);
  EXPECT_EQ(table_column_types(root_, "t").at("qty"), spec(core::ColumnType::Int));
}

TEST_F(TableSettings, EnsureNeverOverwritesAManifestItCannotStat) {
  std::filesystem::create_directories(root_ / "t");
  // The link named manifest.json points at itself, so any stat of it fails. Both writers must fail
  // and leave the link in place.
  std::filesystem::create_symlink("manifest.json", TableManifestFile::path_for_table(root_, "t"));  // a loop
  EXPECT_FALSE(ensure_table_on_disk(root_, "t"));
  EXPECT_FALSE(mark_table_segment_only(root_, "t"));
  EXPECT_TRUE(std::filesystem::is_symlink(TableManifestFile::path_for_table(root_, "t")));
}

TEST_F(TableSettings, ListAndDropTablesAndViews) {
  // A missing root lists as empty.
  EXPECT_TRUE(list_tables(root_ / "missing").value().empty());
  ASSERT_TRUE(ensure_table_on_disk(root_, "b"));
  ASSERT_TRUE(ensure_table_on_disk(root_, "a"));
  // A directory without manifest.json is not listed. A name that is both a table and a view ("a")
  // is listed once, and the names come out sorted.
  std::filesystem::create_directories(root_ / "no_manifest");
  ASSERT_TRUE(materialized::write_view(root_, "a", {"q", {}, {}}));
  ASSERT_TRUE(materialized::write_view(root_, "v", {"q", {}, {}}));
  EXPECT_EQ(list_tables(root_).value(), (std::vector<std::string>{"a", "b", "v"}));
  // For a name that is both a view and a table, the first drop removes only the view and the
  // second drop removes the table directory. Dropping an unknown name succeeds.
  ASSERT_TRUE(drop_table(root_, "a"));  // the view goes, the table stays
  EXPECT_TRUE(std::filesystem::exists(root_ / "a" / "manifest.json"));
  EXPECT_FALSE(materialized::is_materialized_view(root_, "a"));
  ASSERT_TRUE(drop_table(root_, "a"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "a"));
  ASSERT_TRUE(drop_table(root_, "missing"));
}

TEST_F(TableSettings, EveryWriterChecksTheName) {
  ASSERT_TRUE(materialized::write_view(root_, "v", {"q", {}, {}}));
  // "_views" is refused as a table name, so drop_table cannot delete the views directory, as the
  // check after the loop confirms.
  for (const std::string_view bad : {"_views", "..", "a/b", ""}) {
    const std::string want = "invalid table name " + std::string(bad);
    EXPECT_EQ(drop_table(root_, bad).error().message, want);
    EXPECT_EQ(ensure_table_on_disk(root_, bad).error().message, want);
    EXPECT_EQ(mark_table_segment_only(root_, bad).error().message, want);
    EXPECT_EQ(set_table_segment_workers(root_, bad, 2).error().message, want);
    EXPECT_EQ(set_table_column_types(root_, bad, {{"x", spec(core::ColumnType::Int)}}).error().message, want);
    EXPECT_EQ(alter_table_column_type(root_, bad, "x", spec(core::ColumnType::Int)).error().message, want);
  }
  EXPECT_TRUE(materialized::is_materialized_view(root_, "v"));
}

}  // namespace
}  // namespace nyvalo::engine::persist
