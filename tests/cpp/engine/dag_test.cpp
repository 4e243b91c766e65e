// The engine handle: opening, the automatic resume of index builds, table operations and their
// refusals, deletes, counts, drops and per-table settings.
#include "engine/dag_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/file_io.h"
#include "dag_test_util.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/build_status.h"
#include "engine/persist/view_store.h"
#include "engine/persist/tombstones.h"
#include "storage/manifest.h"

namespace nyvalo::engine {
namespace {

using testing::docs;
using testing::EnvGuard;
using testing::open_engine;
namespace ibs = index_build_status;

// Fixture over the shared root directory; its files() helper lets a test check that a refused call
// left nothing on disk.
class DagTest : public testing::RootDir {
 protected:
  // Every file under the root, relative to it, but the lock file an open engine holds.
  std::set<std::string> files() const {
    std::set<std::string> out;
    // The walk lists folders as well as files, so an empty table folder created by a refused call
    // also shows up.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
      if (entry.path() == root_ / persist::kLockFileName) continue;
      // Paths are kept relative to the root so that a failing check names the file without the
      // test's root prefix.
      out.insert(std::filesystem::relative(entry.path(), root_).string());
    }
    return out;
  }
};

// The parents a/b are missing on purpose: a reloading open has to create the whole chain before it
// can use the folder.
TEST_F(DagTest, OpenCreatesParentsAndRefusesAFile) {
  const auto nested = root_ / "a" / "b" / "db";
  auto opened = DagRunner::open_with_reload(nested, true);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_EQ((*opened)->db_path, nested);

  write(root_ / "plain", "x");
  auto refused = DagRunner::open_with_reload(root_ / "plain", true);
  ASSERT_FALSE(refused);
  // Either text is accepted because the check does not pin which file system error comes back when
  // the path is a plain file.
  EXPECT_TRUE(refused.error().message == "File exists" || refused.error().message == "Not a directory") << refused.error().message;
}

TEST_F(DagTest, ReopenLoadsRowsOnlyWithReload) {
  {
    auto engine = open_engine(root_);
    ASSERT_EQ(engine->add_documents("t", docs(5)).value_or(0), 5u);
  }
  // With reload, the five rows (ids 0..4) come back into memory, so the next id the corpus hands
  // out is 5.
  EXPECT_EQ(open_engine(root_, true)->corpus().next_id("t"), 5u);
  auto cold = open_engine(root_, false);
  EXPECT_EQ(cold->corpus().table("t"), nullptr);
  EXPECT_EQ(cold->table_row_count("t").value_or(0), 5u);  // read from the segments
}

// A table kept in segments that waits for a resume ("building" without a phase, or a failed
// build over a segment without its files) is resumed at open exactly when the switch is "1" or
// "true" in any case; a build the engine was running ("building" with a phase) or a "ready" table
// with a segment missing its files is completed at open whatever the switch; a reload-free open
// does the same.
TEST_F(DagTest, AutoResumeFollowsTheSwitchAndTheState) {
  {
    // The bulk ingest is never finished: the engine closes with the table still marked as building
    // and with seg_00001 written, which is the starting point every case below rewrites.
    auto engine = open_engine(root_);
    ASSERT_TRUE(engine->begin_bulk_ingest("t"));
    ASSERT_TRUE(engine->add_documents("t", docs(20)));
  }
  // value is the NYVALO_AUTO_RESUME_INDEX switch, with nullopt standing for unset; resumed is
  // whether the open must finish the build.
  struct Case {
    std::optional<std::string> value;
    ibs::IndexBuildState state;
    std::optional<ibs::IndexBuildPhase> phase;
    bool resumed;
  };
  constexpr auto kBuilding = ibs::IndexBuildState::kBuilding;
  const Case cases[] = {
      {"TRUE", kBuilding, std::nullopt, true},
      {"1", kBuilding, std::nullopt, true},
      {"yes", kBuilding, std::nullopt, false},
      {"0", kBuilding, std::nullopt, false},
      {std::nullopt, kBuilding, std::nullopt, false},
      {std::nullopt, kBuilding, ibs::IndexBuildPhase::kMergeBm25, true},
      {std::nullopt, ibs::IndexBuildState::kReady, std::nullopt, true},
      {"true", ibs::IndexBuildState::kFailed, std::nullopt, true},
      {std::nullopt, ibs::IndexBuildState::kFailed, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Each case is run twice, once with a reloading open and once without, and both must give the
    // same result.
    for (const bool reload : {true, false}) {
      SCOPED_TRACE(c.value.value_or("unset") + (reload ? " reload" : " no reload") + " " +
                   std::string(ibs::state_name(c.state)));
      ibs::IndexBuildStatus status;
      status.state = c.state;
      status.phase = c.phase;
      status.message = "left";
      // The status is written fresh on every pass, so whatever state an earlier pass's open left
      // behind does not carry over.
      ASSERT_TRUE(ibs::write_index_build_status(root_, "t", status));
      // Removing the first segment's BM25 file gives every pass a segment without its files; a
      // build that runs recreates it, which the last check reads back.
      std::filesystem::remove(persist::segment_bm25_bin_path(root_, "t", "seg_00001.parquet"));
      EnvGuard env("NYVALO_AUTO_RESUME_INDEX", c.value);
      auto engine = open_engine(root_, reload);
      const auto after = ibs::read_index_build_status(root_, "t");
      ASSERT_TRUE(after);
      // The "left" message written above survives only when no build ran, so a cleared message
      // together with ready marks a resume.
      EXPECT_EQ(after->state == ibs::IndexBuildState::kReady && !after->message, c.resumed);
      EXPECT_EQ(after->state, c.resumed ? ibs::IndexBuildState::kReady : kBuilding);
      EXPECT_EQ(std::filesystem::exists(persist::segment_bm25_bin_path(root_, "t", "seg_00001.parquet")), c.resumed);
    }
  }
}

TEST_F(DagTest, CreateIndexUpperCasesTheType) {
  auto engine = open_engine(root_);
  // The table has never been written, so the request is refused before anything looks at the index
  // type.
  auto missing = engine->create_index("t", "bm25");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "table t not found or has no documents");
  // The third argument of docs gives the rows vectors of that length, as vector_dim shows in the
  // in-memory test, so the vector index requests below have vectors to work on.
  ASSERT_TRUE(engine->add_documents("t", docs(40, "alpha", 4)));
  EXPECT_TRUE(engine->create_index("t", "hnsw")) << "hnsw";
  EXPECT_TRUE(engine->create_index("t", "Hybrid"));
  auto ivf = engine->create_index("t", "ivf");
  ASSERT_FALSE(ivf);
  // The type is upper-cased before it is checked, which is why the refusal names IVF although
  // "ivf" was asked.
  EXPECT_EQ(ivf.error().message, "unsupported index type IVF");

  auto memory = DagRunner::create();
  ASSERT_TRUE(memory->add_documents("m", docs(3)));
  // An in-memory engine takes create_index as well; only the on-disk checks differ.
  EXPECT_TRUE(memory->create_index("m", "text"));
}

TEST_F(DagTest, SegmentParallelismAndWorkers) {
  auto memory = DagRunner::create();
  // An in-memory engine, and below an on-disk engine asked about an unknown table, both answer 4.
  EXPECT_EQ(memory->segment_parallelism("t"), 4u);
  EXPECT_GE(memory->segment_worker_count("t"), 1u);

  auto engine = open_engine(root_);
  EXPECT_EQ(engine->segment_parallelism("none"), 4u);
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  // Nine bulk adds of two documents each, each add writing its own segment.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(engine->add_documents("t", docs(2)));
  }
  // The shard count does not follow the segment count (9 segments): a flush never re-splits.
  EXPECT_EQ(engine->segment_parallelism("t"), persist::kTableShardCount);

  ASSERT_TRUE(engine->set_segment_workers("t", 3));
  EXPECT_EQ(engine->segment_worker_count("t"), 3u);
  // Zero workers is refused.
  EXPECT_FALSE(engine->set_segment_workers("t", 0));
  auto refused = memory->set_segment_workers("t", 2);
  ASSERT_FALSE(refused);
  // Worker counts are stored per table on disk, so an engine without a directory refuses them.
  EXPECT_EQ(refused.error().message, "segment_workers requires a local on-disk database");
}

TEST_F(DagTest, QueryableRefusesBulkAndRunningBuilds) {
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("t", docs(3)));
  EXPECT_TRUE(engine->ensure_table_queryable("t"));
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  // Bulk mode blocks queries until finish_bulk_ingest returns.
  EXPECT_EQ(engine->ensure_table_queryable("t").error().message, "bulk ingest in progress for table t");
  ASSERT_TRUE(engine->finish_bulk_ingest("t", false));
  EXPECT_TRUE(engine->ensure_table_queryable("t"));
  // A build marked as running in its segment BM25 phase blocks queries even though no build is
  // actually running.
  ASSERT_TRUE(ibs::mark_index_building(root_, "t", ibs::IndexBuildPhase::kSegmentBm25, 0, 1));
  EXPECT_EQ(engine->ensure_table_queryable("t").error().message,
            "index build in progress for table t; resume_index_build(\"t\") completes it");
  // Written by hand, behind the engine's file routines: announced as they announce their changes.
  write(ibs::build_status_path(root_, "t"), "{not json");
  base::note_file_change();
  // A status file that no longer parses does not block queries.
  EXPECT_TRUE(engine->ensure_table_queryable("t"));
  // A merged table is searched in memory: a build status never refuses it.
  ASSERT_TRUE(engine->add_documents("u", docs(3)));
  ASSERT_TRUE(ibs::mark_index_building(root_, "u", ibs::IndexBuildPhase::kSegmentBm25, 0, 1));
  EXPECT_TRUE(engine->ensure_table_queryable("u"));
}

// Refusals on names and unknown tables touch nothing on disk.
TEST_F(DagTest, BadNamesAndUnknownTablesLeaveNoFile) {
  auto engine = open_engine(root_);
  // The empty name is refused too, like the names that would climb out of the root or into a
  // subfolder.
  for (const char* name : {"..", "a/b", ""}) {
    SCOPED_TRACE(name);
    const std::string expected = base::format_text("invalid table name {}", name);
    const uint64_t ids[] = {1};
    EXPECT_EQ(engine->delete_by_ids(name, ids).error().message, expected);
    EXPECT_EQ(engine->add_documents(name, docs(1)).error().message, expected);
    EXPECT_EQ(engine->begin_bulk_ingest(name).error().message, expected);
    EXPECT_EQ(engine->drop_table(name).error().message, expected);
    EXPECT_EQ(engine->compact_table(name, false).error().message, expected);
    EXPECT_EQ(engine->resume_index_build(name, false).error().message, expected);
    EXPECT_EQ(engine->fetch_documents(name, ids).error().message, expected);
    EXPECT_EQ(engine->scan_table_id_metadata(name, [](uint64_t, const auto&) {}).error().message, expected);
  }
  const uint64_t ids[] = {1, 2};
  // A valid name that is not a table is refused as unknown, and nothing is created for it.
  EXPECT_EQ(engine->delete_by_ids("ghost", ids).error().message, "unknown table ghost");
  // The streamed message is built only when the check fails, so begin() is dereferenced only when
  // the set is non-empty.
  EXPECT_TRUE(files().empty()) << *files().begin();
}

TEST_F(DagTest, DeleteCountsOnlyHeldIds) {
  auto memory = DagRunner::create();
  // An empty id list answers 0 at once, before the in-memory engine's on-disk requirement refuses
  // a real delete.
  EXPECT_EQ(memory->delete_by_ids("t", {}).value_or(9), 0u);
  const uint64_t one[] = {1};
  EXPECT_EQ(memory->delete_by_ids("t", one).error().message, "DELETE requires a local on-disk database");

  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("m", docs(10)));  // ids 0..9 in memory
  // Ids 2 and 3 are held; 50 is past the last id and the repeated 3 counts once, giving 2.
  const uint64_t mixed[] = {2, 3, 50, 3};
  EXPECT_EQ(engine->delete_by_ids("m", mixed).value_or(0), 2u);
  EXPECT_EQ(persist::read_tombstones(root_, "m").value(), (std::set<uint64_t>{2, 3}));
  // This read caches the deleted set in the engine, so the next delete must update that cache and
  // not only the file.
  EXPECT_EQ((*engine->deleted_ids("m").value()), (std::set<uint64_t>{2, 3}));  // cached from here on
  const uint64_t again[] = {3, 4};
  // Id 3 is already deleted, so only 4 counts.
  EXPECT_EQ(engine->delete_by_ids("m", again).value_or(0), 1u);
  EXPECT_EQ((*engine->deleted_ids("m").value()), (std::set<uint64_t>{2, 3, 4}));

  // A table kept in segments only: the ids are looked up in the covering segments.
  ASSERT_TRUE(engine->begin_bulk_ingest("s"));
  ASSERT_TRUE(engine->add_documents("s", docs(5)));  // 0..4
  ASSERT_TRUE(engine->add_documents("s", docs(5)));  // 5..9
  ASSERT_TRUE(engine->finish_bulk_ingest("s", false));
  // The two bulk adds hold ids 0..9, so 1 and 7 are found in their segments while 10 and 999 match
  // no row; 10 rows less 2 leaves 8.
  const uint64_t on_disk[] = {1, 7, 10, 999};
  EXPECT_EQ(engine->delete_by_ids("s", on_disk).value_or(0), 2u);
  EXPECT_EQ(persist::read_tombstones(root_, "s").value(), (std::set<uint64_t>{1, 7}));
  EXPECT_EQ(engine->table_row_count("s").value_or(0), 8u);
  const uint64_t nothing[] = {500};
  // An id that matches nothing is not an error; it simply counts zero.
  EXPECT_EQ(engine->delete_by_ids("s", nothing).value_or(9), 0u);
}

TEST_F(DagTest, RowCountIgnoresTombstonesOfUnknownIds) {
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("t", docs(10)));
  // Twelve tombstones, but only 0 and 1 name rows of the ten; 100..109 belong to no row.
  ASSERT_TRUE(persist::save_tombstones(root_, "t", {0, 1, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
  // Ids the table gave to rows merged away since: the manifest keeps the largest.
  const persist::Path manifest_path = storage::TableManifestFile::path_for_table(root_, "t");
  auto manifest = storage::TableManifestFile::load(manifest_path);
  ASSERT_TRUE(manifest);
  // Recording 109 as assigned makes ids up to 109 ones the table could have given out, yet the
  // count still subtracts only tombstones of rows that exist.
  manifest->note_assigned_id(109);
  ASSERT_TRUE(manifest->save(manifest_path));
  // 10 rows less the 2 tombstones that match rows gives 8.
  EXPECT_EQ(engine->table_row_count("t").value_or(0), 8u);
  // A table an in-memory engine has never seen counts 0 rather than being refused.
  EXPECT_EQ(DagRunner::create()->table_row_count("t").value_or(9), 0u);
}

// Rows held in memory before a bulk ingest are only part of a table kept in segments from then on.
TEST_F(DagTest, RowCountOfATableBulkIngestedAfterRowsInMemory) {
  auto engine = open_engine(root_);
  ASSERT_EQ(engine->add_documents("t", docs(3)).value_or(0), 3u);
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  // These five get ids 3..7, continuing after the three rows already in memory.
  ASSERT_EQ(engine->add_documents("t", docs(5, "beta")).value_or(0), 5u);
  ASSERT_TRUE(engine->finish_bulk_ingest("t", false));
  EXPECT_EQ(engine->table_row_count("t").value_or(0), 8u);
  ASSERT_EQ(engine->add_documents("t", docs(1, "gamma")).value_or(0), 1u);
  // Id 0 is one of the rows held in memory before the bulk ingest and id 4 one of the bulk rows,
  // so the delete reaches both kinds; 9 rows less 2 gives 7.
  const uint64_t del[] = {0, 4};
  ASSERT_EQ(engine->delete_by_ids("t", del).value_or(0), 2u);
  EXPECT_EQ(engine->table_row_count("t").value_or(0), 7u);
  // Closing and reopening checks that the count is rebuilt from disk and tombstones, not only from
  // engine state.
  engine.reset();
  EXPECT_EQ(open_engine(root_)->table_row_count("t").value_or(0), 7u);
}

TEST_F(DagTest, FetchLeavesOutDeletedIdsOnDiskOnly) {
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("t", docs(4)));
  const uint64_t del[] = {1};
  ASSERT_TRUE(engine->delete_by_ids("t", del));
  // Id 1 is deleted and 42 was never given, so only 3 and 0 come back, in the order they were
  // asked.
  const uint64_t ids[] = {3, 1, 0, 42};
  auto fetched = engine->fetch_documents("t", ids);
  ASSERT_TRUE(fetched) << fetched.error().message;
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0].first, 3u);
  EXPECT_EQ((*fetched)[1].first, 0u);
  EXPECT_EQ((*fetched)[0].second.text, "alpha text number 3");

  // The in-memory engine cannot delete, so 3, 1 and 0 all come back and only 42 is left out.
  auto memory = DagRunner::create();
  ASSERT_TRUE(memory->add_documents("t", docs(4)));
  EXPECT_EQ(memory->fetch_documents("t", ids).value().size(), 3u);
}

// A dropped table forgets its engine state and cached files: re-created, it starts at the same
// ids and shows only its new rows.
TEST_F(DagTest, DropThenRecreate) {
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("t", docs(3, "old")));
  const uint64_t gone[] = {0, 1};
  ASSERT_EQ(engine->delete_by_ids("t", gone).value_or(0), 2u);
  EXPECT_EQ((*engine->deleted_ids("t").value()), (std::set<uint64_t>{0, 1}));  // cached from here on
  // The table is in bulk mode when dropped, so the drop must clear that state as well.
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  ASSERT_TRUE(engine->drop_table("t"));
  EXPECT_FALSE(engine->bulk_ingest_active("t"));
  EXPECT_TRUE((*engine->deleted_ids("t").value()).empty());
  EXPECT_FALSE(std::filesystem::exists(root_ / "t"));
  EXPECT_EQ(engine->table_row_count("t").value_or(9), 0u);

  // The re-created table starts again at id 0, so the new rows reuse ids the old table had
  // deleted.
  ASSERT_EQ(engine->add_documents("t", docs(2, "new")).value_or(0), 2u);
  const uint64_t ids[] = {0, 1, 2};
  auto fetched = engine->fetch_documents("t", ids);
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0].second.text, "new text number 0");
  EXPECT_EQ((*fetched)[1].second.text, "new text number 1");
  EXPECT_EQ(engine->table_row_count("t").value_or(0), 2u);
  engine.reset();
  // A reopen reads the new rows from disk, with no tombstone of the old table hiding ids 0 and 1.
  auto reopened = open_engine(root_);
  EXPECT_EQ(reopened->fetch_documents("t", ids).value().size(), 2u);
  EXPECT_EQ(testing::segment_ids(root_, "t"), (std::vector<uint64_t>{0, 1}));
}

// The same for a table kept in segments only, whose rows are read through the segment cache: the
// re-created table's first segment has the old one's file name and ids.
TEST_F(DagTest, DropThenRecreateSegmentOnly) {
  auto engine = open_engine(root_);
  const uint64_t ids[] = {0, 1};
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  ASSERT_TRUE(engine->add_documents("t", docs(2, "old")));
  ASSERT_TRUE(engine->finish_bulk_ingest("t", false));
  // This fetch reads the old segment through the cache; the later fetch of the same ids and file
  // name would see "old" text if the drop left that entry behind.
  ASSERT_EQ(engine->fetch_documents("t", ids).value().at(0).second.text, "old text number 0");
  ASSERT_TRUE(engine->drop_table("t"));
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  ASSERT_TRUE(engine->add_documents("t", docs(2, "new")));
  ASSERT_TRUE(engine->finish_bulk_ingest("t", false));
  auto fetched = engine->fetch_documents("t", ids);
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0].second.text, "new text number 0");
  EXPECT_EQ(testing::segment_ids(root_, "t"), (std::vector<uint64_t>{0, 1}));
}

TEST_F(DagTest, DroppingAViewKeepsTheTable) {
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("v", docs(2)));
  // The name is now both a table with rows and a materialized view.
  ASSERT_TRUE(materialized::write_view(root_, "v", {"SELECT 1", {1}, {0.5f}}));
  // The view is dropped first; the table's rows and manifest stay in place.
  ASSERT_TRUE(engine->drop_table("v"));
  EXPECT_FALSE(materialized::is_materialized_view(root_, "v"));
  EXPECT_NE(engine->corpus().table("v"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(root_ / "v" / "manifest.json"));
}

TEST_F(DagTest, InMemoryEngineAnswersEmptyOrRefuses) {
  auto engine = DagRunner::create();
  // db_path is empty, which is what makes every on-disk operation below refuse or answer empty.
  EXPECT_FALSE(engine->db_path);
  EXPECT_TRUE(engine->list_tables().value().empty());
  EXPECT_TRUE(engine->column_types_for("t").value().empty());
  EXPECT_TRUE(engine->table_index_sidecars("t").value().empty());
  EXPECT_EQ(engine->compact_table("t", false).error().message, "COMPACT TABLE requires a local on-disk database");
  // Reloading with no directory loads nothing and reports 0 rather than failing.
  EXPECT_EQ(engine->reload_from_disk().value_or(9), 0u);
  ASSERT_TRUE(engine->add_documents("t", docs(3, "alpha", 2)));
  EXPECT_EQ(engine->vector_dim("t"), 2u);
  size_t seen = 0;
  ASSERT_TRUE(engine->scan_table_id_metadata("t", [&](uint64_t, const auto&) { ++seen; }));
  EXPECT_EQ(seen, 3u);
}

TEST_F(DagTest, ListsTablesAndScansLiveRows) {
  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->add_documents("b", docs(3)));
  ASSERT_TRUE(engine->add_documents("a", docs(3)));
  // Tables are listed by name, not in the order they were created.
  EXPECT_EQ(engine->list_tables().value(), (std::vector<std::string>{"a", "b"}));
  const uint64_t del[] = {1};
  ASSERT_TRUE(engine->delete_by_ids("a", del));
  std::set<uint64_t> seen;
  ASSERT_TRUE(engine->scan_table_id_metadata("a", [&](uint64_t id, const auto&) { seen.insert(id); }));
  // The scan skips the deleted id 1 and reports only live rows.
  EXPECT_EQ(seen, (std::set<uint64_t>{0, 2}));
}

}  // namespace
}  // namespace nyvalo::engine
