// Crash test of bulk finalisation and compaction. A writer (this program re-run with the
// CrashWriter filter) bulk-ingests a table kept in segments, builds its indexes, deletes and
// compacts; then fills a merged table by normal flushes (compacted after flushes), deletes and
// compacts it; it reports each commit on a pipe. NYVALO_TEST_CRASH_AT kills it with SIGKILL at
// one step. The test then reopens each table as the engine does and checks that every
// acknowledged row is there once, that no deleted row is visible, that a resumed index build ends
// "ready", and that the bulk table's segment files then find every row.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "base/crash_child.h"
#include "engine/persist/engine_test_util.h"
#include "engine/index_build/build_status.h"
#include "engine/persist/bulk_finalize.h"
#include "engine/persist/compaction_driver.h"
#include "engine/persist/load.h"
#include "engine/persist/segment_search.h"
#include "engine/persist/segment_table_util.h"
#include "engine/persist/tombstones.h"

namespace nyvalo::engine::persist {
namespace {

using base::testing::acknowledge;
namespace ibs = index_build_status;
using testing::Row;

constexpr const char* kBulk = "b";
constexpr const char* kMerged = "m";
constexpr uint64_t kBulkBatches = 6;
constexpr uint64_t kBulkRows = 15;
constexpr uint64_t kFlushes = 6;
constexpr uint64_t kFlushRows = 10;

std::string row_text(uint64_t id) { return base::format_text("row w{} common", id); }

// ---- the writer --------------------------------------------------------------------------------

void delete_ids(const Path& root, const std::string& table, const std::vector<uint64_t>& ids, int fd) {
  std::string list;
  for (uint64_t id : ids) list += base::format_text(" {}", id);
  acknowledge(fd, "deleting " + table + list);
  CRASH_WRITER_OK(add_tombstones(root, table, ids));
  acknowledge(fd, "deleted " + table + list);
}

TEST(CrashWriter, Run) {
  const auto args = base::testing::crash_writer_args();
  if (!args) GTEST_SKIP() << "run by the crash test";
  const Path root = args->root;
  const int fd = args->fd;
  ::setenv("NYVALO_INGEST_THREADS", "3", 1);
  ::setenv("NYVALO_COMPACT_MAX_SEGMENTS", "4", 1);
  ::setenv("NYVALO_COMPACT_MIN_MERGE", "2", 1);
  index::CorpusStore corpus;

  // A bulk-ingested table: segments only, then its index build, deletions and a compaction.
  CRASH_WRITER_OK(ensure_table_on_disk(root, kBulk));
  CRASH_WRITER_OK(mark_table_segment_only(root, kBulk));
  for (uint64_t b = 0; b < kBulkBatches; ++b) {
    std::vector<index::IngestDoc> docs(kBulkRows);
    for (uint64_t i = 0; i < kBulkRows; ++i) docs[i].text = row_text(b * kBulkRows + i);
    // Every other batch writes its BM25 files beside its segment, as a bulk batch without vectors
    // does; the index build must take them only when they are current.
    index::IngestFlags flags = index::IngestFlags::all();
    flags.skip_bm25 = b % 2 == 0;
    CRASH_WRITER_OK(flush_ingest_batch_disk_only(root, kBulk, b * kBulkRows, std::move(docs), flags));
    acknowledge(fd, base::format_text("rows {} {} {}", kBulk, b * kBulkRows, kBulkRows));
  }
  CRASH_WRITER_OK(finalize_bulk_table_indexes(root, kBulk, corpus, 2, nullptr, false));
  acknowledge(fd, "built b");
  delete_ids(root, kBulk, {3, 17, 44}, fd);
  storage::CompactPolicy policy;
  policy.tier_threshold = 2;
  policy.min_merge = 2;
  policy.batch_size = 7;
  CRASH_WRITER_OK(compact_table(root, kBulk, corpus, storage::CompactMode::Forced, policy, nullptr));
  acknowledge(fd, "compact b");

  // A merged table: flushed batch by batch (compacted when the trigger holds), deletions, FULL.
  storage::cache::StorageCaches caches(8, 1 << 22);
  for (uint64_t f = 0; f < kFlushes; ++f) {
    const uint64_t since = corpus.next_id(kMerged);
    std::vector<index::IngestDoc> docs(kFlushRows);
    for (uint64_t i = 0; i < kFlushRows; ++i) docs[i].text = row_text(since + i);
    corpus.add_documents(kMerged, std::move(docs), 4, {});
    CRASH_WRITER_OK(flush_new_docs(root, kMerged, corpus, since, 4, &caches, {}));
    acknowledge(fd, base::format_text("rows {} {} {}", kMerged, since, kFlushRows));
    if (f == 2) delete_ids(root, kMerged, {1, 12, 25}, fd);
  }
  delete_ids(root, kMerged, {40, 55}, fd);
  CRASH_WRITER_OK(compact_table(root, kMerged, corpus, storage::CompactMode::Full, storage::CompactPolicy{}, &caches));
  acknowledge(fd, "compact m");
}

// ---- the test ----------------------------------------------------------------------------------

// What the writer acknowledged before it died, per table.
struct Acknowledged {
  std::map<std::string, std::set<uint64_t>> rows;
  std::map<std::string, std::set<uint64_t>> deleted;
  std::map<std::string, std::set<uint64_t>> deleting;  // asked for, maybe not done
  bool built = false;
};

Acknowledged parse_reports(const std::string& text) {
  Acknowledged acked;
  base::testing::for_each_acknowledgement(text, [&](const std::string& kind, std::istream& words) {
    std::string table;
    words >> table;
    uint64_t id = 0, count = 0;
    if (kind == "rows") {
      words >> id >> count;
      for (uint64_t k = id; k < id + count; ++k) acked.rows[table].insert(k);
    } else if (kind == "deleted") {
      while (words >> id) acked.deleted[table].insert(id);
    } else if (kind == "deleting") {
      while (words >> id) acked.deleting[table].insert(id);
    } else if (kind == "built") {
      acked.built = true;
    }
  });
  return acked;
}

// The live rows of the reopened table's listed segments (deleted ids left out), with how often
// each is found.
std::map<uint64_t, int> visible_rows(const Path& root, const std::string& table) {
  const std::set<uint64_t> deleted = read_tombstones(root, table).value();
  std::map<uint64_t, int> visible;
  const auto manifest = testing::manifest_of(root, table);
  for (const std::string& name : manifest.segments) {
    auto docs = storage::columnar::reader::read_segment(storage::TableManifestFile::segments_dir(root, table) / name);
    EXPECT_TRUE(docs) << name << ": " << docs.error().message;
    if (!docs) continue;
    for (const auto& doc : *docs) {
      if (!deleted.contains(doc.id)) ++visible[doc.id];
    }
  }
  return visible;
}

void check_rows(const Acknowledged& acked, const std::string& table, const std::map<uint64_t, int>& visible) {
  SCOPED_TRACE(table);
  const auto rows = acked.rows.contains(table) ? acked.rows.at(table) : std::set<uint64_t>{};
  const auto deleted = acked.deleted.contains(table) ? acked.deleted.at(table) : std::set<uint64_t>{};
  const auto deleting = acked.deleting.contains(table) ? acked.deleting.at(table) : std::set<uint64_t>{};
  for (const auto& [id, count] : visible) EXPECT_EQ(count, 1) << "id " << id << " doubled";
  for (uint64_t id : rows) {
    if (!deleting.contains(id)) {
      EXPECT_TRUE(visible.contains(id)) << "acknowledged id " << id << " lost";
    }
  }
  for (uint64_t id : deleted) EXPECT_FALSE(visible.contains(id)) << "deleted id " << id << " back";
}

class Crash : public engine::testing::RootDir {};

TEST_F(Crash, EveryStepReopensWithEveryAcknowledgedRow) {
  const std::vector<std::string> steps = {
      "finalize.segments_synced",  "finalize.log_checkpointed",  "finalize.route_written",
      "finalize.ranges_rebuilt",   "tombstones.write",           "compaction.output",
      "compaction.saved",          "compaction.member_removed",  "compaction.member_removed:2",
      "compact.index_files_deleted", "compact.logged",           "compact.log_removed",
      "flush.segment_written:2",   "flush.manifest_saved:4",     "compaction.output:2",
      "compaction.saved:2",        "compaction.member_removed:5", "compact.index_files_deleted:2",
      "compact.logged:2",          "compact.log_removed:2",      "compaction.saved:3",
      "compact.index_files_deleted:3", "compact.logged:3",       "compact.log_removed:3",
      "flush.sidecars_written:2",
  };
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    const Path root = root_ / base::format_text("run{}", &step - steps.data());
    std::filesystem::create_directories(root);
    auto [reports, killed] = base::testing::run_crash_writer(root, step);
    EXPECT_TRUE(killed) << "the writer never reached the step";
    const Acknowledged acked = parse_reports(reports);

    // The bulk table: reopened, its rows intact, its index build resumed to "ready", and every
    // live row found through its segment files.
    index::CorpusStore corpus;
    auto bulk = load_table(root, kBulk, corpus, nullptr);
    ASSERT_TRUE(bulk) << bulk.error().message;
    const auto visible = visible_rows(root, kBulk);
    check_rows(acked, kBulk, visible);
    if (!acked.built) {
      auto status = ibs::read_index_build_status(root, kBulk);
      EXPECT_TRUE(!status || status->state != ibs::IndexBuildState::kReady) << "ready before the build ended";
    }
    ASSERT_TRUE(finalize_bulk_table_indexes(root, kBulk, corpus, 2, nullptr, false));
    EXPECT_EQ(ibs::read_index_build_status(root, kBulk)->state, ibs::IndexBuildState::kReady);
    const auto segments = testing::manifest_of(root, kBulk).segments.size();
    auto bins = list_segment_bm25_bins(root, kBulk);
    ASSERT_TRUE(bins) << bins.error().message;
    const std::set<uint64_t> tombstoned = read_tombstones(root, kBulk).value();
    for (uint64_t id = 0; id < kBulkBatches * kBulkRows; ++id) {
      const std::string term = base::format_text("w{}", id);
      auto chosen = filter_bm25_segment_indices(root, kBulk, static_cast<uint32_t>(segments), term, nullptr);
      ASSERT_TRUE(chosen) << chosen.error().message;
      bool found = false;
      for (auto& hits : search_segments_bm25(root, kBulk, *bins, *chosen, term, 10, nullptr, 2)) {
        ASSERT_TRUE(hits) << hits.error().message;
        for (uint64_t hit : hits->ids) found = found || (hit == id && !tombstoned.contains(hit));
      }
      EXPECT_EQ(found, visible.contains(id)) << "search of row " << id;
    }

    // The merged table: reopened into memory with exactly the live rows, and no index entry of
    // a row the segments no longer hold.
    if (!std::filesystem::exists(root / kMerged)) continue;
    auto merged = load_table(root, kMerged, corpus, nullptr);
    ASSERT_TRUE(merged) << merged.error().message;
    const auto merged_visible = visible_rows(root, kMerged);
    check_rows(acked, kMerged, merged_visible);
    const std::set<uint64_t> merged_deleted = read_tombstones(root, kMerged).value();
    std::set<uint64_t> held;
    for (const auto& [id, doc] : corpus.all_documents(kMerged)) {
      held.insert(id);
      if (!merged_deleted.contains(id)) {
        EXPECT_TRUE(merged_visible.contains(id)) << "row " << id << " in memory only";
      }
    }
    for (const auto& [id, count] : merged_visible) EXPECT_TRUE(held.contains(id)) << "row " << id << " not loaded";
    if (const index::TableCorpus* table = corpus.table(kMerged)) {
      for (const uint64_t id : table->bm25.doc_ids) {
        EXPECT_TRUE(held.contains(id)) << "BM25 entry of a row that is gone: " << id;
      }
    }
  }
}

}  // namespace
}  // namespace nyvalo::engine::persist
