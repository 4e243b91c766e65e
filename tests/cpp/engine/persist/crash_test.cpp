// Crash test of flushes, replays and deletions as the engine runs them. A writer (this program
// re-run with the CrashWriter filter) opens the database with load_all, adds batches through the
// corpus and flush_new_docs, deletes ids, and reports each operation on a pipe once it returned.
// NYVALO_TEST_CRASH_AT kills it with SIGKILL at one step; the test then reloads the table with
// load_all and checks that no acknowledged document is missing or stored twice, that no
// acknowledged deletion is undone, and that a further writer run continues cleanly.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/crash_child.h"
#include "base/text_format.h"
#include "engine/persist/engine_test_util.h"
#include "engine/persist/flush.h"
#include "engine/persist/flush_test_util.h"
#include "engine/persist/load.h"
#include "engine/persist/tombstones.h"
#include "storage/columnar/reader.h"
#include "storage/crash_point.h"

namespace nyvalo::engine::persist {
namespace {

using base::testing::acknowledge;
using namespace persist::testing;

constexpr const char* kTable = "t";
constexpr size_t kBatch = 12;
constexpr int kBatches = 5;

// ---- the writer --------------------------------------------------------------------------------

TEST(CrashWriter, Run) {
  const auto args = base::testing::crash_writer_args();
  if (!args) GTEST_SKIP() << "run by the crash test";
  const Path root = args->root;
  const int fd = args->fd;
  index::CorpusStore corpus;
  CRASH_WRITER_OK(load_all(root, corpus, nullptr));
  for (int batch = 1; batch <= kBatches; ++batch) {
    const uint64_t since = corpus.next_id(kTable);
    ASSERT_EQ(corpus.add_documents(kTable, ingest_docs(kBatch, 4), 4, {}), kBatch);
    CRASH_WRITER_OK(flush_new_docs(root, kTable, corpus, since, 4, nullptr, {}));
    acknowledge(fd, base::format_text("add {} {}", since, kBatch));
    if (batch % 2 == 0) {
      const std::vector<uint64_t> ids = {since + 1, since - 2};
      acknowledge(fd, base::format_text("deleting {} {}", ids[0], ids[1]));
      CRASH_WRITER_OK(add_tombstones(root, kTable, ids));
      storage::crash_point("writer.deleted");
      acknowledge(fd, base::format_text("delete {} {}", ids[0], ids[1]));
    }
  }
}

// ---- the test ----------------------------------------------------------------------------------

// Runs the writer with the crash step ("" for none), two ingest threads and no standard error.
base::testing::CrashWriterResult run_writer(const Path& root, const std::string& step) {
  return base::testing::run_crash_writer(root, step, {{"NYVALO_INGEST_THREADS=2"}, true});
}

// What the writers acknowledged before they died.
struct Acknowledged {
  std::set<uint64_t> rows;
  std::set<uint64_t> deleted;
  std::set<uint64_t> deleting;  // asked for, not acknowledged
};

void parse_reports(const std::string& text, Acknowledged& acked) {
  base::testing::for_each_acknowledgement(text, [&](const std::string& kind, std::istream& words) {
    uint64_t a = 0;
    uint64_t b = 0;
    if (kind == "add") {
      words >> a >> b;
      for (uint64_t id = a; id < a + b; ++id) acked.rows.insert(id);
    } else if (kind == "delete") {
      while (words >> a) acked.deleted.insert(a);
    } else if (kind == "deleting") {
      while (words >> a) acked.deleting.insert(a);
    }
  });
}

// Reloads the table as an open does and checks what the writers acknowledged.
void check_reloaded(const Path& root, const Acknowledged& acked) {
  index::CorpusStore corpus;
  auto loaded = load_all(root, corpus, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const std::set<uint64_t> deleted = read_tombstones(root, kTable).value();

  // No id is stored by two listed segments.
  std::map<uint64_t, int> stored;
  const bool has_manifest = std::filesystem::exists(TableManifestFile::path_for_table(root, kTable));
  for (const std::string& name : has_manifest ? manifest_of(root, kTable).segments : std::vector<std::string>{}) {
    auto docs = storage::columnar::reader::read_segment(segment_path(root, kTable, name));
    ASSERT_TRUE(docs) << name << ": " << docs.error().message;
    for (const auto& doc : *docs) ++stored[doc.id];
  }
  for (const auto& [id, count] : stored) EXPECT_EQ(count, 1) << "id " << id << " stored twice";

  for (uint64_t id : acked.rows) {
    if (acked.deleted.contains(id) || acked.deleting.contains(id)) continue;
    EXPECT_TRUE(corpus.document_view(kTable, id).has_value() && !deleted.contains(id))
        << "acknowledged id " << id << " lost";
  }
  // A deleted id stays hidden: still listed as deleted, or gone from the rows (compaction after a
  // flush drops deleted rows and forgets their ids).
  for (uint64_t id : acked.deleted) {
    EXPECT_TRUE(deleted.contains(id) || (!corpus.document_view(kTable, id).has_value() && !stored.contains(id)))
        << "deleted id " << id << " back";
  }
}

class Crash : public engine::testing::RootDir {};

TEST_F(Crash, EveryDurableStepOfFlushReplayAndDeleteLeavesAConsistentTable) {
  // (step of the first run, step of the second run): replay steps only run when a first run left
  // a logged segment the manifest does not list.
  const std::vector<std::pair<std::string, std::string>> plans = {
      {"flush.segment_written", ""},
      {"flush.segment_written:3", ""},
      {"flush.sidecars_written:2", ""},
      {"wal.flush.append", ""},
      {"wal.flush.torn:2", ""},
      {"wal.flush.appended:3", ""},
      {"flush.manifest_save", ""},
      {"flush.manifest_save:4", ""},
      {"flush.manifest_saved:2", ""},
      {"wal.checkpoint.written:3", ""},
      {"tombstones.write", ""},
      {"tombstones.write:2", ""},
      {"writer.deleted", ""},
      {"flush.manifest_save:2", "replay.sidecars_written"},
      {"flush.manifest_save:3", "replay.manifest_save"},
      {"wal.flush.appended:2", "replay.manifest_saved"},
      {"flush.manifest_save", "wal.checkpoint.written"},
      // The table-level files: written at the first flush, left to a checkpoint by later ones,
      // rebuilt by the open that finds them stale (killed while it writes them).
      {"table_indexes.graphs_written", ""},
      {"flush.table_files_deferred:2", ""},
      {"flush.table_files_deferred:3", "table_indexes.text_written"},
      // Segment graphs left behind by the adds, extended and written by a checkpoint killed
      // before the table graph; and by the open that rebuilds stale files.
      {"table_indexes.shards_written", ""},
      {"flush.table_files_deferred:3", "table_indexes.shards_written"},
  };
  for (const auto& [first, second] : plans) {
    SCOPED_TRACE(first + " then " + second);
    const Path root = root_ / base::format_text("run{}", &first - &plans.front().first);
    std::filesystem::create_directories(root);
    Acknowledged acked;
    auto [reports, killed] = run_writer(root, first);
    EXPECT_TRUE(killed) << "the writer never reached " << first;
    parse_reports(reports, acked);
    if (!second.empty()) {
      auto [more, killed_again] = run_writer(root, second);
      EXPECT_TRUE(killed_again) << "the writer never reached " << second;
      parse_reports(more, acked);
    }
    check_reloaded(root, acked);
    // A further run continues cleanly from what is on disk.
    auto [rest, stopped] = run_writer(root, "");
    EXPECT_FALSE(stopped);
    parse_reports(rest, acked);
    EXPECT_NE(rest.find("add"), std::string::npos);
    check_reloaded(root, acked);
  }
}

}  // namespace
}  // namespace nyvalo::engine::persist
