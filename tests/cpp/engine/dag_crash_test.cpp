// The engine handle killed with SIGKILL in the middle of its writes. A bulk ingest killed between
// batches: the reopened database finishes the index build, takes more bulk writes, and no id is
// ever given twice. A writer (this program re-run with the CrashWriter filter) that adds batches
// with vectors (compacted after flushes), deletes through SQL, compacts FULL and bulk-ingests a
// second table finished with compaction, killed at one step of each: the reopened database
// passes the checks of crash_checks.h and the workload goes on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/crash_child.h"
#include "dag_test_util.h"
#include "engine/crash_checks.h"
#include "engine/dag_runner.h"
#include "engine/persist/build_status.h"
#include "engine/sql_exec/dispatch.h"
#include "sql/binder.h"

namespace nyvalo::engine {
namespace {

using testing::arrow_batch;
using testing::docs;
using testing::open_engine;
using testing::texts;

constexpr size_t kBatch = 50;

// The child: bulk writes until killed, one byte on `out` after each acknowledged batch.
[[noreturn]] void bulk_forever(const persist::Path& root, int out) {
  auto engine = DagRunner::open_with_reload(root, true);
  if (!engine) ::_exit(2);
  if (!(*engine)->begin_bulk_ingest("t")) ::_exit(3);
  for (size_t i = 0;; ++i) {
    const bool ok = i % 2 == 0 ? (*engine)->add_documents("t", docs(kBatch, "child")).has_value()
                               : (*engine)->ingest_record_batch("t", *arrow_batch(texts(kBatch, "arrow"))).has_value();
    if (!ok) ::_exit(4);
    const char byte = 1;
    if (::write(out, &byte, 1) != 1) ::_exit(5);
  }
}

class DagCrashTest : public testing::RootDir {};

TEST_F(DagCrashTest, KilledBulkIngestResumesWithFreshIds) {
  // Forked before this process starts any thread.
  const base::testing::CrashChild child =
      base::testing::start_crash_child(base::testing::open_ack_pipe(), [&](int out) { bulk_forever(root_, out); });
  ASSERT_GE(child.pid, 0);
  size_t acknowledged = 0;
  char byte = 0;
  while (acknowledged < 7 && ::read(child.read_fd, &byte, 1) == 1) ++acknowledged;
  const int status = base::testing::kill_crash_child(child);
  ASSERT_EQ(acknowledged, 7u) << "child stopped early, status " << status;
  ASSERT_TRUE(WIFSIGNALED(status));

  auto engine = open_engine(root_);
  ASSERT_TRUE(engine->resume_index_build("t", false));
  EXPECT_EQ(index_build_status::read_index_build_status(root_, "t")->state, index_build_status::IndexBuildState::kReady);
  ASSERT_TRUE(engine->begin_bulk_ingest("t"));
  ASSERT_TRUE(engine->add_documents("t", docs(kBatch, "after")));
  ASSERT_TRUE(engine->ingest_record_batch("t", *arrow_batch(texts(kBatch, "after"))));
  ASSERT_TRUE(engine->finish_bulk_ingest("t", false));

  const std::vector<uint64_t> ids = testing::segment_ids(root_, "t");
  const std::set<uint64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size()) << "an id repeats";
  // Every acknowledged batch is there (ids 0.. in order), plus the two written after the reopen.
  EXPECT_GE(ids.size(), (acknowledged + 2) * kBatch);
  for (uint64_t id = 0; id < acknowledged * kBatch; ++id) EXPECT_TRUE(distinct.contains(id)) << id;
  EXPECT_EQ(engine->table_row_count("t").value_or(0), ids.size());
}

// ---- the writer of the kill-point table ------------------------------------------------------

constexpr const char* kMerged = "m";
constexpr const char* kBulk = "b";
constexpr uint64_t kRowsPerAdd = 4;

// Rows with their own words and vectors (none for `text_only`), ids from `first` on.
std::vector<index::IngestDoc> crash_rows(uint64_t first, uint64_t count, bool text_only) {
  std::vector<index::IngestDoc> out(count);
  for (uint64_t i = 0; i < count; ++i) {
    out[i].text = testing::crash_row_text(first + i);
    if (!text_only) out[i].vector = testing::crash_row_vector(first + i);
  }
  return out;
}

void add_rows(DagRunner& engine, const std::string& table, bool text_only, int fd) {
  auto first = engine.next_document_id(table);
  CRASH_WRITER_OK(first);
  CRASH_WRITER_OK(engine.add_documents(table, crash_rows(*first, kRowsPerAdd, text_only)));
  base::testing::acknowledge(fd, base::format_text("rows {} {} {}", table, *first, kRowsPerAdd));
}

void delete_rows(DagRunner& engine, sql::Binder& binder, const persist::Path& root, const std::string& table,
                 uint64_t a, uint64_t b, int fd) {
  base::testing::acknowledge(fd, base::format_text("deleting {} {} {}", table, a, b));
  auto deleted = sql_dispatch::execute_sql(engine, binder, root,
                                           base::format_text("DELETE FROM {} WHERE id IN ({}, {})", table, a, b));
  ASSERT_TRUE(deleted) << deleted.error().message;
  base::testing::acknowledge(fd, base::format_text("deleted {} {} {}", table, a, b));
}

TEST(CrashWriter, Run) {
  const auto args = base::testing::crash_writer_args();
  if (!args) GTEST_SKIP() << "run by the crash test";
  ::setenv("NYVALO_INGEST_THREADS", "2", 1);
  ::setenv("NYVALO_COMPACT_MAX_SEGMENTS", "6", 1);
  ::setenv("NYVALO_COMPACT_MIN_MERGE", "2", 1);
  auto opened = DagRunner::open_with_reload(args->root, true);
  ASSERT_TRUE(opened) << opened.error();
  DagRunner& engine = **opened;
  sql::Binder binder = sql::Binder::open(args->root);
  const int fd = args->fd;

  // A merged table: adds (compacted after flushes), deletes, a FULL compaction, one more add.
  for (int add = 0; add < 7; ++add) {
    add_rows(engine, kMerged, false, fd);
    if (add % 3 == 1) {
      auto next = engine.next_document_id(kMerged);
      CRASH_WRITER_OK(next);
      delete_rows(engine, binder, args->root, kMerged, *next - 1, *next - kRowsPerAdd - 2, fd);
    }
  }
  CRASH_WRITER_OK(engine.compact_table(kMerged, true));
  add_rows(engine, kMerged, false, fd);

  // A bulk-ingested table, finished with compaction, then a delete.
  CRASH_WRITER_OK(engine.begin_bulk_ingest(kBulk));
  for (int add = 0; add < 3; ++add) add_rows(engine, kBulk, true, fd);
  CRASH_WRITER_OK(engine.finish_bulk_ingest(kBulk, true));
  auto next = engine.next_document_id(kBulk);
  CRASH_WRITER_OK(next);
  delete_rows(engine, binder, args->root, kBulk, *next - 1, *next - 8, fd);
}

// ---- the kill-point table ------------------------------------------------------------------------

class DagCrashPoints : public testing::RootDir {
 protected:
  // Reopens the database and checks both tables against what the writers acknowledged.
  void check(const testing::Acked& acked) {
    auto engine = testing::open_engine(root_ / run_);
    for (const char* table : {kMerged, kBulk}) {
      if (!acked.contains(table)) continue;
      testing::check_table_after_crash(*engine, table, acked.at(table), std::string(table) == kMerged);
    }
  }

  void parse(const std::string& reports, testing::Acked& acked) {
    base::testing::for_each_acknowledgement(
        reports, [&](const std::string& kind, std::istream& words) { testing::parse_acked_line(kind, words, acked); });
  }

  std::string run_;
};

TEST_F(DagCrashPoints, EveryAcknowledgedRowIsFoundAndNoDeletedRowComesBack) {
  // Steps of flush (a logged segment the manifest does not list; commits before the table-level
  // files, with four and with more segments), the flush-time compaction (pass 1), DELETE, COMPACT
  // FULL (pass 2), bulk finalisation and the compaction that ends it (pass 3).
  const std::vector<std::string> steps = {
      "wal.flush.appended:4",        "flush.manifest_saved:2",        "flush.manifest_saved:6",
      "compaction.saved",            "compact.index_files_deleted",   "compact.logged",
      "tombstones.write:2",          "compaction.saved:2",            "compact.index_files_deleted:2",
      "finalize.segments_synced",    "compaction.saved:3",            "compact.index_files_deleted:3",
  };
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    run_ = base::format_text("run{}", &step - steps.data());
    std::filesystem::create_directories(root_ / run_);
    testing::Acked acked;
    auto [reports, killed] = base::testing::run_crash_writer(root_ / run_, step, {{}, true});
    EXPECT_TRUE(killed) << "the writer never reached the step";
    parse(reports, acked);
    check(acked);
    // The workload goes on from what is on disk, and what it adds holds as well.
    auto [rest, stopped] = base::testing::run_crash_writer(root_ / run_, "", {{}, true});
    EXPECT_FALSE(stopped);
    parse(rest, acked);
    check(acked);
  }
}

}  // namespace
}  // namespace nyvalo::engine
