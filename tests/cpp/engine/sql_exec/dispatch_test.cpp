// The SQL statement dispatcher: the status text of each statement kind, the exception kinds of
// failures, the catalog rules and streaming pages.
#include "engine/sql_exec/dispatch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/dag_test_util.h"
#include "engine/sql_exec/sql_exec_test_util.h"

namespace nyvalo::engine {
namespace {

using sql_dispatch::StatementKind;

// A refused statement: its failure and the kind of statement it was.
struct Refusal {
  // The failure text returned by execute_sql.
  std::string message;
  // Filled through execute_sql's out-parameter; parse errors and the unknown-view refusal below
  // leave it at kOther.
  StatementKind statement = StatementKind::kOther;
};

// Every test gets a fresh engine and binder opened on its own root_.
class SqlDispatchTest : public testing::RootDir {
 protected:
  // The base SetUp runs first so root_ exists before the engine and the catalog binder open on it.
  void SetUp() override {
    RootDir::SetUp();
    engine_ = testing::open_engine(root_);
    binder_ = sql::Binder::open(root_);
  }

  // Runs a statement that must succeed with a string result. Any failure or non-string result is
  // recorded, and an empty string is returned.
  std::string text(std::string_view sql) {
    auto outcome = sql_dispatch::execute_sql(*engine_, binder_, root_, sql);
    EXPECT_TRUE(outcome) << sql << ": " << (outcome ? "" : outcome.error().message);
    if (!outcome) return {};
    const auto* s = std::get_if<std::string>(&*outcome);
    EXPECT_NE(s, nullptr) << sql;
    return s != nullptr ? *s : std::string();
  }

  // Runs a statement that must fail, capturing its message and the kind execute_sql reported. An
  // unexpected success returns an empty Refusal.
  Refusal failure(std::string_view sql) {
    StatementKind statement = StatementKind::kOther;
    auto outcome = sql_dispatch::execute_sql(*engine_, binder_, root_, sql, statement);
    EXPECT_FALSE(outcome) << sql;
    return outcome ? Refusal{} : Refusal{outcome.error().message, statement};
  }

  std::unique_ptr<DagRunner> engine_;
  sql::Binder binder_;
};

// A batch answers with a statement count ("ok:2 stmts", or "ok:0 stmts" for empty input), while a
// single statement gets its own text. Table and column names are lower-cased, and USING HYBRID
// appears when none was given.
TEST_F(SqlDispatchTest, StatusTexts) {
  EXPECT_EQ(text(""), "ok:0 stmts");
  EXPECT_EQ(text("CREATE TABLE x (a INT); CREATE TABLE y (b TEXT)"), "ok:2 stmts");
  // The two-statement batch has written no catalog file yet; the single CREATE TABLE below does.
  EXPECT_FALSE(std::filesystem::exists(root_ / "catalog.json"));
  EXPECT_EQ(text("CREATE TABLE Docs (Price INT, title TEXT)"), "ok: created table docs");
  EXPECT_TRUE(std::filesystem::exists(root_ / "catalog.json"));
  EXPECT_EQ(text("SHOW CREATE TABLE docs"), "CREATE TABLE docs (price int, title text) USING HYBRID");
  ASSERT_EQ(engine_->add_documents("docs", testing::docs(6)).value_or(0), 6u);
  // Of ids 1, 2 and 40 only the two present among the six documents are deleted, leaving the four
  // rows DESCRIBE reports.
  EXPECT_EQ(text("DELETE FROM Docs WHERE id = 1 OR id IN (2, 40)"), "ok: deleted 2 rows from docs");
  EXPECT_EQ(text("ALTER TABLE Docs SET SEGMENT_WORKERS = 3"), "ok: set segment_workers=3 on docs");
  const std::string compacted = text("COMPACT TABLE Docs");
  // Only the prefix is checked, since the merge count that follows may vary.
  EXPECT_EQ(compacted.rfind("ok: compacted docs merges=", 0), 0u) << compacted;
  EXPECT_EQ(failure("SHOW INDEXES FROM nothing").message, "unknown table nothing");
  EXPECT_NE(text("SHOW INDEXES FROM docs").find("indexes on docs: bm25"), std::string::npos);
  EXPECT_NE(text("DESCRIBE docs").find("rows: 4"), std::string::npos);
  EXPECT_EQ(text("CREATE MATERIALIZED VIEW V AS SELECT * FROM docs SPARSE SEARCH text BM25('number')"),
            "ok: created materialized view v (4 rows)");
  EXPECT_EQ(text("REFRESH MATERIALIZED VIEW v"), "ok: refreshed materialized view v (4 rows)");
  EXPECT_EQ(text("DESCRIBE v"), "materialized_view: v\nrows: 4\nsource: cached search results");
  EXPECT_EQ(text("DROP MATERIALIZED VIEW v"), "ok: dropped materialized view v");
  EXPECT_EQ(text("DROP TABLE Docs"), "ok: dropped table docs");
  // DROP TABLE leaves the table's catalog definition in place.
  EXPECT_EQ(text("SHOW CREATE TABLE docs").rfind("CREATE TABLE docs", 0), 0u);  // the catalog entry stays

  // SHOW TABLES answers with an aggregate table, not a string, so it bypasses text().
  auto tables = sql_dispatch::execute_sql(*engine_, binder_, root_, "SHOW TABLES");
  ASSERT_TRUE(tables);
  EXPECT_EQ(std::get<olap::AggregateTable>(*tables).group_columns, (std::vector<std::string>{"table"}));
}

TEST_F(SqlDispatchTest, FailuresAndTheirKinds) {
  EXPECT_EQ(failure("SHOW CREATE TABLE nope").message, "unknown table nope");
  EXPECT_EQ(failure("STREAM EXPLAIN SELECT * FROM t").message, "EXPLAIN does not support STREAM");
  // A statement that fails to parse reports the kind kOther.
  EXPECT_EQ(failure("SELECT * FROM t WHERE").statement, StatementKind::kOther);
  EXPECT_EQ(failure("DELETE FROM t").message, "DELETE requires a WHERE clause (use DROP TABLE to remove all rows)");
  EXPECT_EQ(failure("REFRESH MATERIALIZED VIEW none").statement, StatementKind::kOther);

  // A runner created without a root directory refuses every materialized-view statement.
  auto memory = DagRunner::create();
  sql::Binder binder;
  const auto refused = sql_dispatch::execute_sql(*memory, binder, root_, "SHOW MATERIALIZED VIEWS");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "materialized views require a local on-disk database");
}

// A date the calendar does not hold is refused wherever it enters, naming the field and the value:
// an added value, an Arrow cell, a literal compared with the column in a WHERE. Real leap days
// are taken, and a literal of no date form still only matches nothing.
TEST_F(SqlDispatchTest, DatesAreCheckedAgainstTheCalendar) {
  // Each value is checked three ways: as document metadata, as an Arrow string cell, and as a
  // literal compared with the column. All three must give the same refusal text. The cases cover
  // leap rules (2024 and 2000 taken; 1900 and 2023 refused), day and month ranges, and the
  // space-separated timestamp form.
  text("CREATE TABLE t (d DATE, ts TIMESTAMP)");
  struct Case {
    const char* field;
    const char* value;
    std::optional<std::string> refusal;  // none: taken
  };
  // Builds the exact refusal text, which names the field, the value and the type.
  const auto refused = [](const char* field, const char* value, const char* type) {
    return base::format_text("field '{}' value '{}' is not a valid {}", field, value, type);
  };
  const Case cases[] = {
      {"d", "2024-02-29", std::nullopt},
      {"d", "2000-02-29", std::nullopt},
      {"d", "1900-02-29", refused("d", "1900-02-29", "date")},
      {"d", "2023-02-29", refused("d", "2023-02-29", "date")},
      {"d", "2023-02-31", refused("d", "2023-02-31", "date")},
      {"d", "2023-13-01", refused("d", "2023-13-01", "date")},
      {"d", "2023-01-00", refused("d", "2023-01-00", "date")},
      {"ts", "2024-02-29T12:00:00", std::nullopt},
      {"ts", "2023-02-29T12:00:00", refused("ts", "2023-02-29T12:00:00", "timestamp")},
      {"ts", "2023-04-31 00:00", refused("ts", "2023-04-31 00:00", "timestamp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::format_text("{} {}", c.field, c.value));
    // One document whose metadata holds the field as a string, checked against the table's
    // declared type.
    std::vector<index::IngestDoc> docs(1);
    docs[0].text = "row";
    docs[0].metadata.emplace(c.field, c.value);
    const Status added = engine_->canonicalize_documents("t", docs);
    arrow::StringBuilder texts;
    arrow::StringBuilder values;
    ASSERT_TRUE(texts.Append("row").ok() && values.Append(c.value).ok());
    // Both columns are utf8, so the date arrives as text that check_record_batch_values must
    // parse.
    const auto batch = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("text", arrow::utf8()), arrow::field(c.field, arrow::utf8())}), 1,
        {texts.Finish().ValueOrDie(), values.Finish().ValueOrDie()});
    const Status arrow = engine_->check_record_batch_values("t", *batch);
    // The value appears in the WHERE as a quoted literal compared with >=, so the check covers
    // comparison literals too.
    auto where = sql_dispatch::execute_sql(*engine_, binder_, root_,
                                           base::format_text("SELECT id FROM t WHERE {} >= '{}'", c.field, c.value));
    if (c.refusal) {
      EXPECT_EQ(added.error().message, *c.refusal);
      EXPECT_EQ(arrow.error().message, *c.refusal);
      ASSERT_FALSE(where);
      EXPECT_EQ(where.error().message, *c.refusal);
    } else {
      EXPECT_TRUE(added) << added.error().message;
      EXPECT_TRUE(arrow) << arrow.error().message;
      EXPECT_TRUE(where) << where.error().message;
    }
  }
  // "soon" has no date form, yet the query is not refused.
  EXPECT_TRUE(sql_dispatch::execute_sql(*engine_, binder_, root_, "SELECT id FROM t WHERE d = 'soon'"));
}

// A mixed batch is refused whole, and no table from it reaches the catalog. Two definitions
// together are accepted.
TEST_F(SqlDispatchTest, OnlyDefinitionsGoTogether) {
  const auto refused = failure("CREATE TABLE a (x INT); DROP TABLE a");
  EXPECT_EQ(refused.message, "only CREATE TABLE and CREATE INDEX can be sent together");
  EXPECT_EQ(binder_.catalog().get("a"), nullptr);  // nothing bound either
  EXPECT_EQ(text("CREATE TABLE a (x INT); CREATE INDEX i ON a (x) USING BM25"), "ok:2 stmts");
}

TEST_F(SqlDispatchTest, CatalogWrites) {
  EXPECT_EQ(text("CREATE TABLE docs (year INT) USING HYBRID"), "ok: created table docs");
  ASSERT_EQ(engine_->add_documents("docs", testing::docs(4)).value_or(0), 4u);
  // The reported text spells the index and column names in upper case, while the table stays docs.
  EXPECT_EQ(text("CREATE INDEX ix ON docs (text) USING BM25"), "ok: created index IX on docs (TEXT) USING BM25");
  // A binder opened fresh from disk already sees the index, so CREATE INDEX writes the catalog at
  // once. A BM25 index sets the table's mode to Text.
  const sql::Binder reopened = sql::Binder::open(root_);
  const core::TableManifest* saved = reopened.catalog().get("docs");  // saved at once
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->index_mode, core::IndexMode::Text);

  {
    // The inner scope closes and flushes the stream before Binder::open reads the file.
    std::ofstream(root_ / "catalog.json") << "{not json";
  }
  // Opening a damaged catalog does not fail; the binder keeps the error in load_error().
  binder_ = sql::Binder::open(root_);
  ASSERT_TRUE(binder_.load_error());
  // Every catalog write is then refused with that error. No table directory is created, and the
  // damaged file keeps its bytes.
  const auto refused = failure("CREATE TABLE fresh (x INT)");
  EXPECT_EQ(refused.message, *binder_.load_error());
  EXPECT_EQ(refused.statement, StatementKind::kOther);
  EXPECT_FALSE(std::filesystem::exists(root_ / "fresh"));
  std::ifstream in(root_ / "catalog.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
}

TEST_F(SqlDispatchTest, StreamPages) {
  ASSERT_EQ(engine_->add_documents("docs", testing::docs(10)).value_or(0), 10u);
  // The script is accepted though a DELETE follows the SELECT; the prepared statement keeps the
  // OFFSET of 2.
  auto stmt = sql_dispatch::prepare_stream("SELECT id FROM docs LIMIT 3 OFFSET 2; DELETE FROM docs WHERE id = 1");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(stmt->offset, 2u);
  sql_exec::RankingCursor cursor;
  auto page = sql_dispatch::run_stream_page(*engine_, *stmt, 4, 8, cursor);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->candidates.ids, (std::vector<uint64_t>{8, 9}));

  EXPECT_EQ(sql_dispatch::prepare_stream("").error().message, "expected a single SELECT");
  EXPECT_EQ(sql_dispatch::prepare_stream("SHOW TABLES").error().message, "sql_stream requires a retrieval SELECT");
  // With both EXPLAIN and GROUP BY present, the GROUP BY refusal is the one reported.
  EXPECT_EQ(sql_dispatch::prepare_stream("EXPLAIN SELECT k, COUNT(*) FROM t GROUP BY k").error().message,
            "sql_stream does not support GROUP BY");
  EXPECT_EQ(sql_dispatch::prepare_stream("EXPLAIN SELECT * FROM t").error().message,
            "sql_stream does not support EXPLAIN");
  // COUNT(*) passes prepare_stream, but running a page refuses it as not a retrieval SELECT.
  auto count = sql_dispatch::prepare_stream("SELECT COUNT(*) FROM docs");
  ASSERT_TRUE(count);
  sql_exec::RankingCursor count_cursor;
  EXPECT_EQ(sql_dispatch::run_stream_page(*engine_, *count, 5, 0, count_cursor).error().message,
            "sql_stream requires a retrieval SELECT");
}

}  // namespace
}  // namespace nyvalo::engine
