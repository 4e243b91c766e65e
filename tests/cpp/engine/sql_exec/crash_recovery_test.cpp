// What a caller sees after a crash, through the engine handle, search and SQL: a writer (this
// program re-run with the CrashWriter filter) adds batches with vectors (compacted after
// flushes), deletes through SQL, compacts FULL and bulk-ingests a second table finished with
// compaction; it is killed with SIGKILL at one step of flush, replay, compaction, DELETE or bulk
// finalisation. The reopened database must answer every acknowledged row as the top dense hit for
// its own vector and find it by its own word, return no acknowledged delete through dense,
// hybrid, BM25 or SQL, count with COUNT(*) the rows a SELECT answers, and take the workload on.
// Also: failures after an add's commit, and the dense pages of a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/crash_child.h"
#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/dag_test_util.h"
#include "engine/index_build/build_status.h"
#include "engine/persist/table_settings.h"
#include "engine/search/table_search.h"
#include "engine/sql_exec/dispatch.h"
#include "engine/sql_exec/select.h"
#include "sql/binder.h"
#include "sql/parser.h"

namespace nyvalo::engine {
namespace {

using testing::EnvGuard;
using testing::open_engine;

// ---- the checks ----------------------------------------------------------------------------------

constexpr size_t kCrashDim = 8;

// The unit vector of a row: drawn from the id alone, so no two rows share one.
std::vector<float> crash_row_vector(uint64_t id) {
  std::vector<float> v(kCrashDim);
  uint64_t state = id * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  double norm = 0;
  for (float& x : v) {
    state ^= state >> 31;
    state *= 0xBF58476D1CE4E5B9ULL;
    state ^= state >> 29;
    x = static_cast<float>(static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5);
    norm += static_cast<double>(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// The row's text: its own word "w<id>" and one word every row shares.
std::string crash_row_text(uint64_t id) { return base::format_text("row w{} common", id); }

// What a writer acknowledged for one table.
struct AckedTable {
  std::set<uint64_t> rows;
  std::set<uint64_t> deleted;
  std::set<uint64_t> deleting;  // asked for, maybe not done
};

// Per table name.
using Acked = std::map<std::string, AckedTable>;

// Reads "rows <table> <first> <count>", "deleting <table> <ids...>" and "deleted <table> <ids...>"
// lines; other lines are left to the caller.
void parse_acked_line(const std::string& kind, std::istream& words, Acked& acked) {
  std::string table;
  words >> table;
  uint64_t a = 0;
  uint64_t b = 0;
  if (kind == "rows") {
    words >> a >> b;
    for (uint64_t id = a; id < a + b; ++id) acked[table].rows.insert(id);
  } else if (kind == "deleting") {
    while (words >> a) acked[table].deleting.insert(a);
  } else if (kind == "deleted") {
    while (words >> a) acked[table].deleted.insert(a);
  }
}

std::vector<uint64_t> search_ids(DagRunner& engine, const std::string& table, const std::string& strategy,
                                        const std::string& query, std::optional<std::vector<float>> vector,
                                        uint32_t top_k) {
  TableSearchOptions options;
  options.table = table;
  options.query = query;
  options.strategy = strategy;
  options.top_k = top_k;
  options.query_vector = std::move(vector);
  auto found = run_table_search(engine, std::move(options));
  EXPECT_TRUE(found) << strategy << " " << query << ": " << (found ? "" : found.error().message);
  return found ? found->page.ids : std::vector<uint64_t>{};
}

Result<sql_exec::SqlSelectResult> run_sql_select(DagRunner& engine, const std::string& text) {
  auto parsed = sql::parser::parse(text);
  if (!parsed) return Err(parsed.error().message);
  if (parsed->size() != 1 || !std::holds_alternative<sql::SelectStmt>(parsed->front().node)) {
    return Err("not one SELECT: " + text);
  }
  return sql_exec::run_select(engine, std::get<sql::SelectStmt>(parsed->front().node));
}

std::vector<uint64_t> sql_ids(DagRunner& engine, const std::string& text) {
  auto result = run_sql_select(engine, text);
  EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error().message);
  if (!result) return {};
  const auto* rows = std::get_if<sql_exec::SqlSearchResult>(&*result);
  EXPECT_NE(rows, nullptr) << text;
  return rows != nullptr ? rows->candidates.ids : std::vector<uint64_t>{};
}

double sql_count(DagRunner& engine, const std::string& table) {
  const std::string text = "SELECT COUNT(*) FROM " + table;
  auto result = run_sql_select(engine, text);
  EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error().message);
  if (!result) return -1;
  const auto* aggregate = std::get_if<olap::AggregateTable>(&*result);
  if (aggregate == nullptr || aggregate->values.empty() || aggregate->values[0].empty()) {
    ADD_FAILURE() << text << " answered no count";
    return -1;
  }
  return aggregate->values[0][0];
}

// The vector literal of an ANN clause, each value written so that it reads back exactly.
std::string ann_literal(const std::vector<float>& v) {
  std::string out;
  for (const float x : v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s%.9g", out.empty() ? "" : ", ", static_cast<double>(x));
    out += buffer;
  }
  return out;
}

// The checks of one table of the opened engine: a table kept in segments that waits for its build
// is resumed first; then SELECT, COUNT(*), every acknowledged row by its word (and, when `vectors`
// says the rows carry crash_row_vector(id) and the table is searched in memory, as the top dense
// hit for its vector), and every acknowledged delete through every path.
void check_table_after_crash(DagRunner& engine, const std::string& table, const AckedTable& acked, bool vectors) {
  SCOPED_TRACE("table " + table);
  namespace ibs = index_build_status;
  if (!engine.ensure_table_queryable(table)) {
    // Only a table kept in segments waits for a build; the resume makes it searchable.
    const auto status = ibs::read_index_build_status(*engine.root(), table);
    ASSERT_TRUE(status && status->state == ibs::IndexBuildState::kBuilding);
    ASSERT_TRUE(engine.resume_index_build(table, false));
    ASSERT_TRUE(engine.ensure_table_queryable(table));
  }
  if (const auto status = ibs::read_index_build_status(*engine.root(), table)) {
    EXPECT_EQ(status->state, ibs::IndexBuildState::kReady);
  }
  const auto mode = persist::table_index_mode(*engine.root(), table);
  ASSERT_TRUE(mode) << mode.error().message;
  const bool dense = vectors && *mode == storage::manifest::IndexMode::merged;

  const std::vector<uint64_t> scanned = sql_ids(engine, "SELECT id FROM " + table + " LIMIT 100000");
  const std::set<uint64_t> rows(scanned.begin(), scanned.end());
  EXPECT_EQ(rows.size(), scanned.size()) << "a row answered twice";
  EXPECT_EQ(sql_count(engine, table), static_cast<double>(scanned.size())) << "COUNT(*) against SELECT";

  for (const uint64_t id : acked.rows) {
    if (acked.deleted.contains(id) || acked.deleting.contains(id)) continue;
    EXPECT_TRUE(rows.contains(id)) << "acknowledged row " << id << " missing from SELECT";
    const std::string word = base::format_text("w{}", id);
    const std::vector<uint64_t> bm25 = search_ids(engine, table, "bm25", word, std::nullopt, 3);
    EXPECT_TRUE(!bm25.empty() && bm25.front() == id) << "row " << id << " not found by its word";
    if (dense) {
      const std::vector<uint64_t> hits = search_ids(engine, table, "dense", word, crash_row_vector(id), 1);
      EXPECT_TRUE(!hits.empty() && hits.front() == id) << "row " << id << " not the top dense hit for its vector";
    }
  }
  for (const uint64_t id : acked.deleted) {
    const std::string word = base::format_text("w{}", id);
    auto absent = [&](const std::vector<uint64_t>& ids, const char* path) {
      EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << "deleted row " << id << " back through " << path;
    };
    absent(scanned, "SELECT");
    absent(search_ids(engine, table, "bm25", word, std::nullopt, 10), "BM25");
    absent(sql_ids(engine, "SELECT id FROM " + table + " SPARSE SEARCH text BM25('" + word + "')"), "SQL BM25");
    if (vectors) {
      absent(search_ids(engine, table, "dense", word, crash_row_vector(id), 10), "dense");
      absent(search_ids(engine, table, "hybrid", word, crash_row_vector(id), 10), "hybrid");
      if (dense) {
        absent(sql_ids(engine, "SELECT id FROM " + table + " VECTOR SEARCH embedding ANN('" +
                                   ann_literal(crash_row_vector(id)) + "') LIMIT 10"),
               "SQL ANN");
      }
    }
  }
}

// ---- the writer ----------------------------------------------------------------------------------

constexpr const char* kMerged = "m";
constexpr const char* kBulk = "b";
constexpr const char* kFirstLarge = "z";  // its first add is large enough for every shard graph
constexpr uint64_t kRowsPerAdd = 4;
constexpr uint64_t kLargeFirstAdd = 48;

// Rows with their own words and vectors (none for `text_only`), ids from `first` on.
std::vector<index::IngestDoc> crash_rows(uint64_t first, uint64_t count, bool text_only) {
  std::vector<index::IngestDoc> out(count);
  for (uint64_t i = 0; i < count; ++i) {
    out[i].text = crash_row_text(first + i);
    if (!text_only) out[i].vector = crash_row_vector(first + i);
  }
  return out;
}

void add_rows(DagRunner& engine, const std::string& table, bool text_only, int fd, uint64_t count = kRowsPerAdd) {
  auto first = engine.next_document_id(table);
  CRASH_WRITER_OK(first);
  CRASH_WRITER_OK(engine.add_documents(table, crash_rows(*first, count, text_only)));
  base::testing::acknowledge(fd, base::format_text("rows {} {} {}", table, *first, count));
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
  ASSERT_TRUE(opened) << opened.error().message;
  DagRunner& engine = **opened;
  sql::Binder binder = sql::Binder::open(args->root);
  const int fd = args->fd;

  // A merged table: adds (compacted after flushes), deletes, a FULL compaction, one more add. A
  // continuing run makes fewer adds (NYVALO_CRASH_WRITER_ADDS), so that no shard graph of the
  // table grows past 17 rows, where a graph may leave a row unreachable.
  const char* adds_text = std::getenv("NYVALO_CRASH_WRITER_ADDS");
  const int adds = adds_text != nullptr ? std::atoi(adds_text) : 10;
  for (int add = 0; add < adds; ++add) {
    add_rows(engine, kMerged, false, fd);
    if (add % 3 == 1) {
      auto next = engine.next_document_id(kMerged);
      CRASH_WRITER_OK(next);
      delete_rows(engine, binder, args->root, kMerged, *next - 1, *next - kRowsPerAdd - 2, fd);
    }
  }
  // Rows deleted since the last rewrite of the table-level files, dropped by the FULL compaction.
  auto before_full = engine.next_document_id(kMerged);
  CRASH_WRITER_OK(before_full);
  delete_rows(engine, binder, args->root, kMerged, *before_full - 2, *before_full - 3, fd);
  CRASH_WRITER_OK(engine.compact_table(kMerged, true));
  add_rows(engine, kMerged, false, fd);

  // A bulk-ingested table, finished with compaction, then a delete.
  CRASH_WRITER_OK(engine.begin_bulk_ingest(kBulk));
  for (int add = 0; add < 3; ++add) add_rows(engine, kBulk, true, fd);
  CRASH_WRITER_OK(engine.finish_bulk_ingest(kBulk, true));
  auto next = engine.next_document_id(kBulk);
  CRASH_WRITER_OK(next);
  delete_rows(engine, binder, args->root, kBulk, *next - 1, *next - 8, fd);

  // A table whose first add holds enough rows for a graph in every shard: that add writes the
  // table-level files without the shard graphs, which the close builds and writes. Then a smaller
  // add and a delete.
  add_rows(engine, kFirstLarge, false, fd, kLargeFirstAdd);
  add_rows(engine, kFirstLarge, false, fd);
  auto large_next = engine.next_document_id(kFirstLarge);
  CRASH_WRITER_OK(large_next);
  delete_rows(engine, binder, args->root, kFirstLarge, *large_next - 1, *large_next - 9, fd);
}

// ---- the tests -----------------------------------------------------------------------------------

class DagCrashPoints : public testing::RootDir {
 protected:
  // Reopens the database and checks both tables against what the writers acknowledged.
  void check(const Acked& acked) {
    auto engine = open_engine(root_ / run_);
    for (const char* table : {kMerged, kBulk, kFirstLarge}) {
      if (!acked.contains(table)) continue;
      check_table_after_crash(*engine, table, acked.at(table), std::string(table) != kBulk);
    }
  }

  void parse(const std::string& reports, Acked& acked) {
    base::testing::for_each_acknowledgement(
        reports, [&](const std::string& kind, std::istream& words) { parse_acked_line(kind, words, acked); });
  }

  std::string run_;
};

TEST_F(DagCrashPoints, EveryAcknowledgedRowIsFoundAndNoDeletedRowComesBack) {
  // Steps of flush (a segment written but not logged; a logged segment the manifest does not
  // list, replayed at open; a commit before the table-level files; a flush leaving them to a
  // checkpoint, and the checkpoints, at a flush and at close), the flush-time compactions
  // (passes 1 and 2), DELETE, COMPACT FULL (pass 3; killed between its member removals, before
  // the deleted-id file forgets the rows it dropped), bulk finalisation and the compaction that
  // ends it (pass 4).
  const std::vector<std::string> steps = {
      "flush.segment_written:3",      "wal.flush.appended:4",          "flush.manifest_saved:2",
      "compaction.saved",             "compact.index_files_deleted",   "compaction.saved:2",
      "compact.index_files_deleted:2", "tombstones.write:2",           "compaction.saved:3",
      "compaction.member_removed:10", "compact.index_files_deleted:3", "finalize.segments_synced",
      "compaction.saved:4",           "compact.index_files_deleted:4",
      // A merged segment's own files written (without a graph while the table is searched in
      // memory, with one for the bulk table) before the compaction is logged.
      "compact.segment_files_written", "compact.segment_files_written:3", "compact.segment_files_written:4",
      // The table-level files: a flush that leaves them to a checkpoint, the writes of a
      // checkpoint (at the first flush, once a DiskANN graph appears, at COMPACT FULL) and the
      // checkpoint at close.
      "flush.table_files_deferred:3", "table_indexes.text_written",    "table_indexes.graphs_written:2",
      "table_indexes.text_written:3", "checkpoint.table_files",
      // A checkpoint killed once it extended and wrote the segment graphs the adds left behind,
      // before the table graph and the coverage record.
      "table_indexes.shards_written", "table_indexes.shards_written:3",
      // A new table's first add, killed once it wrote the table-level files without the shard
      // graphs it left unbuilt; and the close, killed before that table's checkpoint builds them.
      "flush.shard_graphs_deferred", "checkpoint.table_files:2",
      // An add whose segment write and compaction offer ran beside its corpus update, killed once
      // both are done, before the table-level files.
      "flush.add_joined:3",
  };
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    run_ = base::format_text("run{}", &step - steps.data());
    std::filesystem::create_directories(root_ / run_);
    Acked acked;
    auto [reports, killed] = base::testing::run_crash_writer(root_ / run_, step, {{}, true});
    EXPECT_TRUE(killed) << "the writer never reached the step";
    parse(reports, acked);
    check(acked);
    // The workload goes on from what is on disk, and what it adds holds as well.
    auto [rest, stopped] = base::testing::run_crash_writer(root_ / run_, "", {{"NYVALO_CRASH_WRITER_ADDS=2"}, true});
    EXPECT_FALSE(stopped);
    parse(rest, acked);
    check(acked);
  }
}

// A failure at each step after the commit: the add answers success with one "nyvalo: " line, its
// rows are found in this process and after a reopen, and the next add goes on.
TEST_F(DagCrashPoints, FailuresAfterTheCommitAnswerSuccess) {
  EnvGuard max_segments("NYVALO_COMPACT_MAX_SEGMENTS", "2");
  EnvGuard min_merge("NYVALO_COMPACT_MIN_MERGE", "2");
  const char* steps[] = {"flush.checkpoint", "flush.table_indexes", "flush.compact", "compact.segment_files",
                         "compact.table_indexes"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    const persist::Path root = root_ / step;
    AckedTable acked;
    auto add = [&](DagRunner& engine) {
      const uint64_t first = engine.next_document_id("t").value_or(0);
      std::vector<index::IngestDoc> rows(3);
      for (uint64_t i = 0; i < 3; ++i) {
        rows[i].text = crash_row_text(first + i);
        rows[i].vector = crash_row_vector(first + i);
        acked.rows.insert(first + i);
      }
      EXPECT_EQ(engine.add_documents("t", std::move(rows)).value_or(0), 3u);
    };
    {
      auto engine = open_engine(root);
      add(*engine);
      EnvGuard fail("NYVALO_TEST_FAIL_AT", step);
      ::testing::internal::CaptureStderr();
      add(*engine);
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(said.find(std::string("nyvalo: ") + "documents added to table t are stored"), std::string::npos) << said;
      EXPECT_NE(said.find(std::string("injected failure at ") + step), std::string::npos) << said;
      check_table_after_crash(*engine, "t", acked, true);
    }
    auto engine = open_engine(root);
    check_table_after_crash(*engine, "t", acked, true);
    add(*engine);
    check_table_after_crash(*engine, "t", acked, true);
    const std::vector<uint64_t> ids = testing::segment_ids(root, "t");
    EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), 9u);
    EXPECT_EQ(ids.size(), 9u);
  }
}

// A failure before an add's segment is committed (its file or its log record not written): the add
// fails, and its rows are found by no path, in this process or after a reopen, whether the add was
// the table's first (which then fixes no vector length) or a later one; the next add goes on.
TEST_F(DagCrashPoints, FailuresBeforeTheCommitLeaveNoRow) {
  struct Case {
    const char* step;
    bool first_add;  // the failing add is the table's first
  };
  const Case cases[] = {{"flush.segment", false}, {"flush.log", false}, {"flush.segment", true}, {"flush.log", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(base::format_text("{} first add {}", c.step, c.first_add));
    const persist::Path root = root_ / base::format_text("{}{}", c.step, c.first_add ? "_first" : "");
    AckedTable acked;
    auto add = [&](DagRunner& engine, size_t count, bool acknowledged) {
      const uint64_t first = engine.next_document_id("t").value_or(0);
      std::vector<index::IngestDoc> rows(count);
      for (uint64_t i = 0; i < count; ++i) {
        rows[i].text = crash_row_text(first + i);
        rows[i].vector = crash_row_vector(first + i);
        (acknowledged ? acked.rows : acked.deleted).insert(first + i);
      }
      return engine.add_documents("t", std::move(rows));
    };
    {
      auto engine = open_engine(root);
      // Large enough for the table graph, so the failing add extends it beside its write.
      if (!c.first_add) {
        ASSERT_TRUE(add(*engine, 40, true));
      }
      {
        EnvGuard fail("NYVALO_TEST_FAIL_AT", c.step);
        const auto failed = add(*engine, 40, false);
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().message.find(std::string("injected failure at ") + c.step), std::string::npos)
            << failed.error().message;
      }
      if (c.first_add) {
        EXPECT_EQ(engine->vector_dim("t"), std::nullopt);
        EXPECT_EQ(engine->corpus().table("t")->doc_count(), 0u);
      }
      ASSERT_TRUE(add(*engine, 3, true));
      check_table_after_crash(*engine, "t", acked, true);
    }
    auto engine = open_engine(root);
    check_table_after_crash(*engine, "t", acked, true);
    ASSERT_TRUE(add(*engine, 3, true));
    check_table_after_crash(*engine, "t", acked, true);
  }
}

// Fourteen adds of three rows leave as many segments as shards: the dense pages after a reopen
// are the pages before it (the graphs on disk are those of the shards a load splits the rows into).
TEST_F(DagCrashPoints, DensePagesAreTheSameAfterAReopen) {
  std::vector<std::vector<uint64_t>> before;
  auto pages = [&](DagRunner& engine) {
    std::vector<std::vector<uint64_t>> out;
    for (uint64_t id = 0; id < 42; id += 5) {
      out.push_back(search_ids(engine, "t", "dense", "", crash_row_vector(id), 10));
    }
    return out;
  };
  {
    auto engine = open_engine(root_);
    for (uint64_t add = 0; add < 14; ++add) {
      std::vector<index::IngestDoc> rows(3);
      for (uint64_t i = 0; i < 3; ++i) {
        rows[i].text = crash_row_text(3 * add + i);
        rows[i].vector = crash_row_vector(3 * add + i);
      }
      ASSERT_EQ(engine->add_documents("t", std::move(rows)).value_or(0), 3u);
    }
    before = pages(*engine);
  }
  for (size_t q = 0; q < before.size(); ++q) EXPECT_EQ(before[q].front(), 5 * q) << "query " << q;
  auto engine = open_engine(root_);
  EXPECT_EQ(pages(*engine), before);
}

}  // namespace
}  // namespace nyvalo::engine
