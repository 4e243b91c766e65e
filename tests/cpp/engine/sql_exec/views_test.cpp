// Materialized views: create, reopen, query, refresh (the filter kept), a failed write that keeps
// the old file, and the clauses a query on cached rows refuses.
#include "engine/sql_exec/views.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "engine/dag_test_util.h"
#include "engine/sql_exec/select.h"
#include "engine/sql_exec/sql_exec_test_util.h"

namespace nyvalo::engine {
namespace {

using testing::doc_of;
using testing::select_of;
using testing::text_column;
using Ids = std::vector<uint64_t>;

// Each test opens engines over root_, the fixture's directory, so a view created through one
// engine can be read back by a second engine opened later on the same root.
class SqlMaterializedTest : public testing::RootDir {
 protected:
  // "docs": 30 documents about "solar", with years 1990 + i.
  void fill(DagRunner& runner) {
    std::vector<index::IngestDoc> docs;
    for (int i = 0; i < 30; ++i) {
      // Every third document (i = 0, 3, ..., 27) repeats "solar", so BM25 scores differ between
      // the two texts; title tN goes with year 1990 + N.
      docs.push_back(doc_of(i % 3 == 0 ? "solar solar power" : "solar wind", {{"year", std::to_string(1990 + i)},
                                                                             {"title", base::format_text("t{}", i)}}));
    }
    // value_or(0) turns a failed add into a count mismatch, so the assertion fails either way; an
    // ASSERT in this helper returns only from fill, not from the calling test.
    ASSERT_EQ(runner.add_documents("docs", std::move(docs)).value_or(0), 30u);
  }

  // Runs a SELECT that must succeed; on error it records a failure and returns an empty result, so
  // the caller's checks fail instead of reading a missing value.
  sql_exec::SqlSearchResult query(DagRunner& runner, std::string_view sql) {
    auto result = sql_exec::run_select(runner, select_of(sql));
    EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().message);
    return result ? std::get<sql_exec::SqlSearchResult>(*result) : sql_exec::SqlSearchResult{};
  }
};

TEST_F(SqlMaterializedTest, RoundTrip) {
  // Declared outside the first engine's scope so the second engine's answers can be compared with
  // the ids the view stored.
  materialized::MaterializedViewFile created;
  {
    auto engine = testing::open_engine(root_);
    fill(*engine);
    // LIMIT 30 is above the 19 matching rows, so the WHERE alone decides how many rows are kept.
    const auto count = materialized::create_materialized_view(
        *engine, root_, "Top", select_of("SELECT * FROM docs SPARSE SEARCH text BM25('solar') WHERE year > 2000 LIMIT 30"));
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(*count, 19u);  // years 2001 .. 2019
    // Created as "Top" and loaded as "top": the stored view is found under the lower-case name.
    created = materialized::load_view(root_, "top").value();
    EXPECT_EQ(created.ids.size(), 19u);
    // This relies on id i having year 1990 + i: year > 2000 means i >= 11.
    for (const uint64_t id : created.ids) EXPECT_GT(id, 10u);
    // The stored query text writes the number 2000 as the quoted literal '2000'.
    EXPECT_NE(created.query.find("WHERE year > '2000'"), std::string::npos) << created.query;

    // LIMIT 500 is above the 30 documents, so every document is kept.
    const auto again = materialized::create_materialized_view(
        *engine, root_, "big", select_of("SELECT * FROM docs SPARSE SEARCH text BM25('solar') LIMIT 500"));
    EXPECT_EQ(again.value_or(0), 30u);
  }

  // A fresh engine on the same root finds the view on disk and queries "top" like a table.
  auto engine = testing::open_engine(root_);
  const auto page = query(*engine, "SELECT id, title, score FROM top LIMIT 5 OFFSET 5");
  // LIMIT 5 OFFSET 5 skips cached rows 0..4 and returns rows 5..9 in stored order.
  EXPECT_EQ(page.candidates.ids, Ids(created.ids.begin() + 5, created.ids.begin() + 10));
  ASSERT_EQ(text_column(page, "title").size(), 5u);
  // Titles come from the source documents: document id N has title tN, so row 5's title is t
  // followed by ids[5].
  EXPECT_EQ(text_column(page, "title")[0], base::format_text("t{}", created.ids[5]));
  // LIMIT 100 is above the 19 rows, so all of them come back, reordered by ascending score.
  const auto ascending = query(*engine, "SELECT id FROM top ORDER BY score ASC LIMIT 100");
  EXPECT_EQ(ascending.candidates.size(), 19u);
  EXPECT_LE(ascending.candidates.scores.front(), ascending.candidates.scores.back());

  // REFRESH re-runs the stored text, filter included, after the table changed.
  ASSERT_TRUE(engine->delete_by_ids("docs", std::vector<uint64_t>{created.ids[0]}));
  const auto refreshed = materialized::refresh_materialized_view(*engine, root_, "top");
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  // One of the 19 rows was deleted, so re-running the filter gives 18.
  EXPECT_EQ(*refreshed, 18u);
  // A refresh keeps the stored query text as it was.
  EXPECT_EQ(materialized::load_view(root_, "top")->query, created.query);

  // A write that fails keeps the previous file whole.
  const std::string before = read(materialized::view_path(root_, "top"));
  {
    // Files may grow to one byte only (binds root too): the temporary file's write fails.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ keeps a write past the size limit from ending the test process; the write
    // fails with an error instead.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The limit and handler are restored right after this call and before any check, so no later
    // write runs under the one-byte limit.
    const auto refused = materialized::refresh_materialized_view(*engine, root_, "top");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(refused);
  }
  EXPECT_EQ(read(materialized::view_path(root_, "top")), before);
  for (const auto& entry : std::filesystem::directory_iterator(materialized::view_path(root_, "top").parent_path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();  // the failed write left nothing
  }

  // Refreshing a view that was never created reports the system's file-not-found text.
  const auto missing = materialized::refresh_materialized_view(*engine, root_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos) << missing.error().message;
}

TEST_F(SqlMaterializedTest, RefusalsAndNothingWrittenOnFailure) {
  auto engine = testing::open_engine(root_);
  fill(*engine);
  // A SELECT without SPARSE or VECTOR SEARCH is refused by the retrieval path, and no view file is
  // left behind.
  const auto plain = materialized::create_materialized_view(*engine, root_, "v", select_of("SELECT * FROM docs"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message,
            "SELECT retrieval requires SPARSE SEARCH ... BM25('query') and/or VECTOR SEARCH ... ANN([...])");
  EXPECT_FALSE(materialized::is_materialized_view(root_, "v"));
  // GROUP BY is refused with a message specific to materialized views.
  EXPECT_EQ(materialized::create_materialized_view(*engine, root_, "v",
                                                    select_of("SELECT year, COUNT(*) FROM docs GROUP BY year"))
                .error().message,
            "materialized views support retrieval SELECT only (no GROUP BY)");

  // A valid view named v, so that every case below reads cached rows.
  ASSERT_TRUE(materialized::create_materialized_view(*engine, root_, "v",
                                                     select_of("SELECT * FROM docs SPARSE SEARCH text BM25('power')")));
  struct Case {
    const char* sql;
    const char* error;
  };
  // Each query is refused with this exact message; WHERE is refused even on a column the source
  // documents hold.
  const Case cases[] = {
      {"SELECT * FROM v GROUP BY year", "SELECT from materialized view does not support GROUP BY"},
      {"SELECT * FROM v SPARSE SEARCH text BM25('x')",
       "SELECT from materialized view reads cached rows; omit SPARSE/VECTOR clauses"},
      {"SELECT * FROM v WHERE year > 2000", "SELECT from materialized view does not support WHERE (cached rows)"},
      {"SELECT DISTINCT * FROM v", "SELECT from materialized view does not support DISTINCT (cached rows)"},
      {"SELECT * FROM v FACETS (year)", "SELECT from materialized view does not support FACETS (cached rows)"},
      {"SELECT * FROM v ORDER BY lower(title)",
       "ORDER BY <function> is not supported on materialized views (cached rows lack source columns)"},
      {"SELECT * FROM v ORDER BY title",
       "ORDER BY title is not supported on materialized views (cached rows are ordered by score only)"},
      {"SELECT COUNT(*) FROM v", "aggregates require GROUP BY (analytics path)"},
  };
  for (const Case& c : cases) {
    const auto result = sql_exec::run_select(*engine, select_of(c.sql));
    // ASSERT stops the test at the first case that unexpectedly succeeds, since result.error() may
    // not be read on a success.
    ASSERT_FALSE(result) << c.sql;
    EXPECT_EQ(result.error().message, c.error) << c.sql;
  }
  // HIGHLIGHT is accepted on cached rows and adds a snippet column after the selected ones.
  const auto highlighted = query(*engine, "SELECT id FROM v HIGHLIGHT(20) LIMIT 1");
  EXPECT_EQ(testing::column_names(highlighted), (std::vector<std::string>{"id", "snippet"}));
}

}  // namespace
}  // namespace nyvalo::engine
