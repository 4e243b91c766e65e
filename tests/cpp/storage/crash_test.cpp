// Crash test of the table write path. A writer (this program re-run with the CrashWriter filter)
// flushes segments, deletes ids and compacts in the order table persistence uses, and reports each
// commit on a pipe. NYVALO_TEST_CRASH_AT kills it with SIGKILL at one step; the test then replays
// the table's logs into its manifest and checks that it loads, that no acknowledged row is lost
// and that no deleted or merged-away row is back or doubled.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/clock.h"
#include "base/crash_child.h"
#include "base/text_format.h"
#include "storage/columnar/reader.h"
#include "storage/columnar/writer.h"
#include "storage/compaction.h"
#include "storage/crash_point.h"
#include "storage/manifest.h"
#include "storage/storage_test_util.h"
#include "storage/table_paths.h"
#include "storage/tombstones.h"
#include "storage/wal.h"

namespace nyvalo::storage {
namespace {

using base::testing::acknowledge;
constexpr const char* kTable = "t";
// Each flush writes this many consecutive ids, so nine flushes cover ids 0 to 179.
constexpr uint64_t kRowsPerFlush = 20;
constexpr int kFlushes = 9;

// ---- the writer --------------------------------------------------------------------------------

// One flush as table persistence does it: segment file, its sync, the log record, the manifest
// entry and save, the checkpoint.
void flush(const std::filesystem::path& root, uint64_t since, int fd) {
  // Loaded from disk on every call, so the segment list and next name reflect whatever earlier
  // flushes and compactions saved.
  auto manifest = TableManifestFile::load(TableManifestFile::path_for_table(root, kTable));
  ASSERT_TRUE(manifest) << manifest.error().message;
  const std::filesystem::path dir = TableManifestFile::segments_dir(root, kTable);
  auto name = compaction::next_segment_name(manifest->segments);
  ASSERT_TRUE(name);
  std::vector<columnar::ColumnarDoc> docs;
  // Ids run from since to since + 19; for since = 40 that is 40..59, each with the text "doc <id>"
  // and a field n holding the id.
  for (uint64_t id = since; id < since + kRowsPerFlush; ++id) {
    docs.push_back(columnar::ColumnarDoc{id, base::format_text("doc {}", id), {{"n", std::to_string(id)}}, std::nullopt});
  }
  const std::filesystem::path path = dir / *name;
  CRASH_WRITER_OK(columnar::writer::write_segment_with_compression(path, docs, manifest->compression, manifest->column_types));
  // A kill here or at the next step leaves a segment file that no log record names; replay only
  // considers logged segments, so the rows stay out and were never acknowledged.
  crash_point("writer.segment_written");
  CRASH_WRITER_OK(sync_written_file(path));
  crash_point("writer.segment_synced");
  // The log record comes before the manifest save, so a kill between the two still lets replay add
  // the segment because its file exists.
  CRASH_WRITER_OK(wal::append_flush(root, kTable, *name, since, kRowsPerFlush, true));
  SegmentMeta meta;
  meta.file = *name;
  meta.min_id = since;
  // The id range is inclusive: since = 40 gives max_id 59.
  meta.max_id = since + kRowsPerFlush - 1;
  meta.byte_size = std::filesystem::file_size(path);
  meta.tier = SegmentMeta::tier_for_bytes(meta.byte_size);
  meta.generation = manifest->next_generation();
  meta.created_at = base::unix_seconds_now();
  meta.row_count = kRowsPerFlush;
  manifest->push_segment_meta(meta);
  // Killed here, the manifest on disk lacks this segment and only the log record brings it back.
  crash_point("writer.manifest_save");
  CRASH_WRITER_OK(manifest->save(TableManifestFile::path_for_table(root, kTable)));
  crash_point("writer.manifest_saved");
  CRASH_WRITER_OK(wal::checkpoint_after_manifest(root, kTable, manifest->segments, dir));
  // Sent only after the checkpoint, so an acknowledged flush has passed every step above.
  acknowledge(fd, base::format_text("flush {}", since));
}

void delete_ids(const std::filesystem::path& root, const std::vector<uint64_t>& ids, int fd) {
  std::string line = "delete";
  for (uint64_t id : ids) line += base::format_text(" {}", id);
  // line is "delete 39 3", so substr(6) drops the word and this sends "deleting 39 3" before the
  // tombstones change; the test then accepts these ids either visible or gone.
  acknowledge(fd, "deleting" + line.substr(6));  // in flight: may or may not survive a crash
  const auto path = tombstones::path_for_table(root, kTable);
  auto current = tombstones::read(path);
  ASSERT_TRUE(current) << current.error().message;
  // A table with no tombstones yet reads as an empty list.
  std::vector<uint64_t> all = current->value_or(std::vector<uint64_t>{});
  // The new ids are appended to the stored ones and the whole list is written back; duplicates are
  // not removed.
  all.insert(all.end(), ids.begin(), ids.end());
  CRASH_WRITER_OK(tombstones::write(path, all));
  crash_point("writer.deleted");
  // Acknowledged only after the write, so these ids must be gone in any later run.
  acknowledge(fd, line);
}

void compact(const std::filesystem::path& root, CompactMode mode, int fd) {
  CompactPolicy policy;
  policy.tier_threshold = 2;
  policy.min_merge = 2;
  policy.batch_size = 7;
  // Crash points inside compaction fire within this call, before anything below logs the merge.
  auto done = compaction::compact_table_segments(root, kTable, policy, mode);
  ASSERT_TRUE(done) << done.error().message;
  // With no merge nothing is logged or checkpointed, but "compact" is still acknowledged;
  // parse_reports ignores that kind.
  if (done->merges > 0) {
    std::vector<uint8_t> tiers;
    // Tiers are taken in the iteration order of added_tiers and passed beside added.
    for (const auto& [name, tier] : done->added_tiers) tiers.push_back(tier);
    CRASH_WRITER_OK(wal::append_compaction(root, kTable, done->removed, done->added, tiers));
    crash_point("writer.compaction_logged");
    // Reloaded because the compaction changed the saved manifest, and the checkpoint must see its
    // segment list.
    auto manifest = TableManifestFile::load(TableManifestFile::path_for_table(root, kTable));
    ASSERT_TRUE(manifest) << manifest.error().message;
    CRASH_WRITER_OK(wal::checkpoint_after_manifest(root, kTable, manifest->segments,
                                             TableManifestFile::segments_dir(root, kTable)));
    // Compaction records are cut only after the checkpoint, so a kill before this leaves them for
    // replay to apply.
    CRASH_WRITER_OK(wal::truncate_compactions(root, kTable));
  }
  acknowledge(fd, "compact");
}

TEST(CrashWriter, Run) {
  const auto args = base::testing::crash_writer_args();
  // Only the child started by run_crash_writer has these arguments; in a plain test run this test
  // does nothing.
  if (!args) GTEST_SKIP() << "run by the crash test";
  const std::filesystem::path root = args->root;
  const int fd = args->fd;
  // An empty manifest is saved first so the load at the start of flush succeeds.
  CRASH_WRITER_OK(TableManifestFile{}.save(TableManifestFile::path_for_table(root, kTable)));
  uint64_t next_id = 0;
  for (int i = 1; i <= kFlushes; ++i) {
    flush(root, next_id, fd);
    next_id += kRowsPerFlush;
    // On every second flush this deletes the last id of that flush and the fourth id of the one
    // before: at i = 2, next_id is 40, deleting 39 and 3; at i = 4, 79 and 43.
    if (i % 2 == 0) delete_ids(root, {next_id - 1, next_id - 2 * kRowsPerFlush + 3}, fd);
    // Flushes 3 and 6 compact in Forced mode, the last flush (9) in Full mode.
    if (i % 3 == 0) compact(root, i == kFlushes ? CompactMode::Full : CompactMode::Forced, fd);
  }
}

// ---- the test ----------------------------------------------------------------------------------

// What the writer acknowledged before it died.
struct Acknowledged {
  // Every id of each acknowledged flush.
  std::set<uint64_t> rows;
  // Ids whose delete was acknowledged; they are also in deleting, since that report is sent first.
  std::set<uint64_t> deleted;
  std::set<uint64_t> deleting;  // asked for but not acknowledged
};

Acknowledged parse_reports(const std::string& text) {
  Acknowledged acked;
  base::testing::for_each_acknowledgement(text, [&](const std::string& kind, std::istream& words) {
    uint64_t id = 0;
    if (kind == "flush") {
      words >> id;
      // A "flush 40" report adds ids 40 to 59.
      for (uint64_t k = id; k < id + kRowsPerFlush; ++k) acked.rows.insert(k);
    } else if (kind == "delete") {
      while (words >> id) acked.deleted.insert(id);
    } else if (kind == "deleting") {
      while (words >> id) acked.deleting.insert(id);
    }
  });
  return acked;
}

// Replays the logs as loading a table does: logged segments that exist but are not listed are
// added, compaction records applied; the result is what a reopened table would hold.
void replay(const std::filesystem::path& root, TableManifestFile& manifest) {
  const std::filesystem::path dir = TableManifestFile::segments_dir(root, kTable);
  auto flushes = wal::read_flushes(root, kTable);
  ASSERT_TRUE(flushes) << flushes.error().message;
  // Flush records are applied before compaction records, so a flushed segment that a logged merge
  // later removed is taken out again below.
  for (const auto& record : *flushes) {
    auto path = segment_file_path(dir, record.segment);
    ASSERT_TRUE(path);
    const bool listed = std::find(manifest.segments.begin(), manifest.segments.end(), record.segment) !=
                        manifest.segments.end();
    // Only a segment that is logged, not listed and present on disk is added; a logged name whose
    // file is gone, such as one merged away, is skipped.
    if (!listed && std::filesystem::exists(*path)) {
      manifest.push_segment(record.segment);
      manifest.record_segment_id_range(record.segment, record.since_id, record.since_id + record.doc_count - 1);
    }
  }
  auto compactions = wal::read_compactions(root, kTable);
  ASSERT_TRUE(compactions) << compactions.error().message;
  for (const auto& record : *compactions) {
    for (const auto& name : record.removed) manifest.remove_segment(name);
    for (const auto& name : record.added) {
      // A merge output whose file does not exist is not listed, while the merge's inputs are still
      // removed.
      if (std::filesystem::exists(dir / name)) manifest.push_segment(name);
    }
  }
}

class Crash : public testing::TableDir {};

TEST_F(Crash, EveryStepLeavesALoadableTableWithEveryAcknowledgedRow) {
  const std::vector<std::string> steps = {
      "writer.segment_written",   "writer.segment_written:4",  "writer.segment_synced:2",
      "wal.flush.append",         "wal.flush.append:5",        "wal.flush.torn",
      "wal.flush.torn:3",         "wal.flush.torn:7",          "wal.flush.appended:2",
      "writer.manifest_save:3",   "writer.manifest_saved:4",   "wal.checkpoint.written",
      "wal.checkpoint.written:4", "wal.checkpoint.written:9",  "tombstones.write",
      "tombstones.write:2",       "tombstones.write:3",        "tombstones.write:5",
      "writer.deleted:2",         "compaction.output",         "compaction.output:2",
      "compaction.output:4",      "compaction.save",           "compaction.save:2",
      "compaction.saved",         "compaction.saved:3",        "compaction.member_removed",
      "compaction.member_removed:3", "compaction.member_removed:6", "wal.compaction.append",
      "wal.compaction.torn",      "wal.compaction.torn:2",     "wal.compaction.appended:2",
      "writer.compaction_logged", "writer.compaction_logged:3",
  };
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    // Each step gets its own directory named by its index in steps: run0, run1 and so on.
    const std::filesystem::path root = root_ / base::format_text("run{}", &step - steps.data());
    std::filesystem::create_directories(root);
    auto [reports, killed] = base::testing::run_crash_writer(root, step);
    // A step the writer never reaches means the run finished and the checks below cover a complete
    // table.
    EXPECT_TRUE(killed) << "the writer never reached the step";
    const Acknowledged acked = parse_reports(reports);

    auto loaded = TableManifestFile::load(TableManifestFile::path_for_table(root, kTable));
    ASSERT_TRUE(loaded) << loaded.error().message;
    TableManifestFile manifest = std::move(*loaded);
    // The loaded manifest is replayed, so the checks see what a reopened table would hold, not
    // just the saved file.
    replay(root, manifest);

    auto deleted = tombstones::read(tombstones::path_for_table(root, kTable));
    ASSERT_TRUE(deleted) << deleted.error().message;
    const std::vector<uint64_t> stored_deleted = deleted->value_or(std::vector<uint64_t>{});
    const std::set<uint64_t> tombstoned(stored_deleted.begin(), stored_deleted.end());

    // Counts how many listed segments hold each id, leaving out tombstoned ids.
    std::map<uint64_t, int> visible;
    for (const std::string& name : manifest.segments) {
      auto docs = columnar::reader::read_segment(TableManifestFile::segments_dir(root, kTable) / name);
      ASSERT_TRUE(docs) << name << ": " << docs.error().message;
      for (const auto& doc : *docs) {
        if (!tombstoned.contains(doc.id)) {
          ++visible[doc.id];
        }
      }
    }
    // A count of 2 would mean a merge output and one of its inputs are both listed.
    for (const auto& [id, count] : visible) EXPECT_EQ(count, 1) << "id " << id << " doubled";
    for (uint64_t id : acked.rows) {
      // Ids with a delete in flight or done are exempt from the lost check, since either outcome
      // is allowed for them.
      if (!acked.deleted.contains(id) && !acked.deleting.contains(id)) {
        EXPECT_TRUE(visible.contains(id)) << "acknowledged id " << id << " lost";
      }
    }
    for (uint64_t id : acked.deleted) EXPECT_FALSE(visible.contains(id)) << "deleted id " << id << " back";

    // The logs stay appendable: a torn last line is cut back by the next append.
    ASSERT_TRUE(wal::append_flush(root, kTable, "probe.parquet", 1, 1, true));
    auto flushes = wal::read_flushes(root, kTable);
    ASSERT_TRUE(flushes) << flushes.error().message;
    // The probe must read back as the last record, which shows the append landed after any torn
    // line the kill left.
    EXPECT_EQ(flushes->back().segment, "probe.parquet");
  }
}

}  // namespace
}  // namespace nyvalo::storage
