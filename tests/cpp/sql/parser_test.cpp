#include "sql/parser.h"

#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace {

using namespace nyvalo::sql;
using namespace nyvalo::sql::testing;

TEST(Parser, StatementLoop) {
  EXPECT_TRUE(parse_ok("").empty());
  EXPECT_TRUE(parse_ok(";;;").empty());
  EXPECT_TRUE(parse_ok("SELEC * FROM t").empty());
  EXPECT_TRUE(parse_ok("DROP INDEX i").empty());
  EXPECT_TRUE(parse_ok("CREATE VIEW v").empty());
  EXPECT_TRUE(parse_ok("CREATE MATERIALIZED x").empty());
  EXPECT_EQ(parse_ok("DROP TABLE a; DROP TABLE b").size(), 2u);
  const std::vector<Stmt> two = parse_ok("DROP TABLE a DROP TABLE b");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(std::get<Stmt::DropTable>(two[1].node).table, "b");
  EXPECT_EQ(parse_ok("SELECT * FROM t; SHOW TABLES; -- done").size(), 2u);

  const SelectStmt s = parse_select("STREAM EXPLAIN SELECT * FROM t");
  EXPECT_TRUE(s.stream);
  EXPECT_TRUE(s.explain);
  EXPECT_TRUE(parse_select("SELECT * FROM t STREAM").stream);
  EXPECT_TRUE(parse_select("EXPLAIN WITH a AS (SELECT * FROM t) SELECT * FROM a").explain);
}

TEST(Parser, Errors) {
  struct Case {
    std::string_view sql;
    std::string_view message;
  };
  const Case cases[] = {
      {"EXPLAIN DROP TABLE t", "EXPLAIN requires a SELECT statement"},
      {"EXPLAIN STREAM SELECT * FROM t", "EXPLAIN requires a SELECT statement"},
      {"STREAM DROP TABLE t", "STREAM requires a SELECT statement"},
      {"STREAM", "STREAM requires a SELECT statement"},
      {"CREATE TABLE", "expected table name"},
      {"CREATE TABLE app.", "expected table after namespace."},
      {"CREATE TABLE t (a, 5)", "expected column name in CREATE TABLE"},
      {"CREATE TABLE t (a b c)", "expected ',' or ')' in CREATE TABLE column list"},
      {"CREATE TABLE t (a", "expected ',' or ')' in CREATE TABLE column list"},
      {"CREATE TABLE IF NOT EXISTS t (a)", "CREATE TABLE IF NOT EXISTS is not supported"},
      {"CREATE INDEX", "index name after CREATE INDEX"},
      {"CREATE INDEX i t (c)", "CREATE INDEX requires ON table"},
      {"CREATE INDEX i ON", "expected table name"},
      {"CREATE INDEX i ON t c", "CREATE INDEX requires (column)"},
      {"CREATE INDEX i ON t (5)", "column name in CREATE INDEX"},
      {"CREATE INDEX i ON t (c", "CREATE INDEX missing closing paren"},
      {"CREATE MATERIALIZED VIEW 5 AS SELECT * FROM t", "materialized view name"},
      {"CREATE MATERIALIZED VIEW v SELECT * FROM t", "expected AS, got SELECT"},
      {"CREATE MATERIALIZED VIEW v AS", "expected SELECT"},
      {"REFRESH VIEW v", "expected MATERIALIZED, got VIEW"},
      {"REFRESH MATERIALIZED", "expected VIEW"},
      {"REFRESH MATERIALIZED VIEW", "materialized view name after REFRESH"},
      {"DROP MATERIALIZED VIEW ;", "materialized view name after DROP MATERIALIZED VIEW"},
      {"DROP TABLE", "table name after DROP TABLE"},
      {"DROP TABLE 'x'", "table name after DROP TABLE"},
      {"DROP TABLE app.", "expected table after namespace."},
      {"DROP TABLE a/b", "unexpected B after DROP TABLE a"},
      {"DROP TABLE \"a/b\"", "unexpected B after DROP TABLE a"},
      {"DROP TABLE my table", "unexpected TABLE after DROP TABLE my"},
      {"DROP TABLE a.b.c", "unexpected symbol after DROP TABLE a.b"},
      {"DROP TABLE t (x)", "unexpected symbol after DROP TABLE t"},
      {"DROP MATERIALIZED VIEW v w", "unexpected W after DROP MATERIALIZED VIEW v"},
      {"ALTER t", "expected TABLE, got T"},
      {"ALTER TABLE", "table name after ALTER TABLE"},
      {"ALTER TABLE t SET SEGMENT_WORKERS 4", "ALTER TABLE SET SEGMENT_WORKERS requires ="},
      {"ALTER TABLE t SET SEGMENT_WORKERS = many", "segment worker count after ="},
      {"ALTER TABLE t SET SEGMENT_WORKERS = -1", "SEGMENT_WORKERS value out of range: -1"},
      {"ALTER TABLE t SET SEGMENT_WORKERS = 4294967296", "SEGMENT_WORKERS value out of range: 4294967296"},
      {"ALTER TABLE t SET WORKERS = 4", "expected SEGMENT_WORKERS, got WORKERS"},
      {"ALTER TABLE t RESET", "expected SET, got RESET"},
      {"ALTER TABLE t ALTER c TYPE int", "expected COLUMN, got C"},
      {"ALTER TABLE t ALTER COLUMN 5", "column name after ALTER COLUMN"},
      {"ALTER TABLE t ALTER COLUMN c int", "expected TYPE, got INT"},
      {"ALTER TABLE t ALTER COLUMN c TYPE", "expected column type"},
      {"COMPACT t", "expected TABLE, got T"},
      {"COMPACT TABLE", "table name after COMPACT TABLE"},
      {"DELETE t", "expected FROM, got T"},
      {"DELETE FROM", "expected table name"},
      {"DELETE FROM t WHERE", "predicate requires column name"},
      {"SHOW VIEWS", "expected TABLES, INDEXES, CREATE TABLE, or MATERIALIZED VIEWS after SHOW"},
      {"SHOW", "expected TABLES, INDEXES, CREATE TABLE, or MATERIALIZED VIEWS after SHOW"},
      {"SHOW MATERIALIZED TABLES", "expected VIEWS, got TABLES"},
      {"SHOW INDEXES t", "expected FROM, got T"},
      {"SHOW CREATE t", "expected TABLE, got T"},
      {"DESCRIBE", "expected table name"},
      {"WITH a AS (SELECT * FROM t) DELETE FROM t", "WITH requires a trailing SELECT"},
      {"WITH 5", "CTE name after WITH"},
      {"WITH a AS (SELECT * FROM t),", "CTE name after WITH"},
      {"WITH a (SELECT * FROM t) SELECT * FROM a", "expected AS"},
      {"WITH a BY (SELECT * FROM t) SELECT * FROM a", "expected AS, got BY"},
      {"WITH a AS SELECT * FROM t", "CTE requires AS (<select>)"},
      {"WITH a AS (SELECT * FROM t", "CTE missing closing ')'"},
  };
  for (const Case& c : cases) {
    const std::string error = parse_error(c.sql);
    if (c.message.ends_with("got")) {
      EXPECT_TRUE(error.starts_with(c.message)) << c.sql << " -> " << error;
    } else {
      EXPECT_EQ(error, c.message) << c.sql;
    }
  }
}

TEST(Parser, CreateTableAndIndex) {
  auto create = parse_one<Stmt::CreateTable>("CREATE TABLE Docs (Title, Emb VECTOR(4)) USING text");
  EXPECT_EQ(create.name, "docs");
  EXPECT_EQ(create.using_word, "TEXT");
  EXPECT_FALSE(create.namespace_name);
  EXPECT_EQ(create.columns, (std::vector<std::pair<std::string, std::string>>{{"title", "TEXT"}, {"emb", "VECTOR(4)"}}));

  create = parse_one<Stmt::CreateTable>("CREATE TABLE app.docs");
  EXPECT_EQ(create.name, "docs");
  EXPECT_EQ(create.namespace_name, "app");
  EXPECT_TRUE(create.columns.empty());
  EXPECT_EQ(create.using_word, "HYBRID");

  create = parse_one<Stmt::CreateTable>("CREATE TABLE t (a,)");
  EXPECT_EQ(create.columns, (std::vector<std::pair<std::string, std::string>>{{"a", "TEXT"}}));
  create = parse_one<Stmt::CreateTable>("create table t (v vector[384], d decimal(10, 2), x int (a 'q' -1.5 7), e) using Vector");
  EXPECT_EQ(create.columns, (std::vector<std::pair<std::string, std::string>>{
                                {"v", "VECTOR[384]"}, {"d", "DECIMAL(10,2)"}, {"x", "INT(A7)"}, {"e", "TEXT"}}));
  EXPECT_EQ(create.using_word, "VECTOR");
  EXPECT_TRUE(parse_one<Stmt::CreateTable>("CREATE TABLE t ()").columns.empty());
  // USING moves two tokens on; the word after it is taken only when it is a word.
  EXPECT_EQ(parse_one<Stmt::CreateTable>("CREATE TABLE t USING 5").using_word, "HYBRID");
  EXPECT_EQ(parse_ok("CREATE TABLE t USING ; DROP TABLE t").size(), 2u);
  // A table may be named if.
  EXPECT_EQ(parse_one<Stmt::CreateTable>("CREATE TABLE if (a)").name, "if");
  EXPECT_EQ(parse_one<Stmt::CreateTable>("CREATE TABLE if NOT (a)").name, "if");

  const auto index = parse_one<Stmt::CreateIndex>("CREATE INDEX idx ON app.docs (emb)");
  EXPECT_EQ(index.name, "IDX");
  EXPECT_EQ(index.table, "docs");
  EXPECT_EQ(index.column, "EMB");
  EXPECT_EQ(index.using_word, "HNSW");
  EXPECT_FALSE(index.namespace_name);
  EXPECT_EQ(parse_one<Stmt::CreateIndex>("CREATE INDEX i ON T (c) USING diskann").using_word, "DISKANN");
  EXPECT_EQ(parse_one<Stmt::CreateIndex>("CREATE INDEX i ON T (c) USING").using_word, "HNSW");
}

TEST(Parser, MaintenanceStatements) {
  EXPECT_EQ(parse_one<Stmt::DropTable>("DROP TABLE Docs").table, "docs");
  EXPECT_EQ(parse_one<Stmt::DropTable>("DROP TABLE app.Docs").table, "app.docs");
  EXPECT_EQ(parse_one<Stmt::DropTable>("DROP TABLE IF EXISTS t").table, "t");
  EXPECT_EQ(parse_one<Stmt::DropTable>("drop table if exists app.t").table, "app.t");
  EXPECT_EQ(parse_one<Stmt::DropTable>("DROP TABLE if").table, "if");
  EXPECT_EQ(parse_one<Stmt::DropTable>("DROP TABLE IF EXISTS").table, "if");
  EXPECT_EQ(parse_one<Stmt::CompactTable>("COMPACT TABLE app.docs FULL"), (Stmt::CompactTable{"app.docs", true}));
  EXPECT_EQ(parse_one<Stmt::CompactTable>("COMPACT TABLE Docs"), (Stmt::CompactTable{"docs", false}));

  EXPECT_EQ(parse_one<Stmt::AlterColumnType>("ALTER TABLE t ALTER COLUMN C TYPE VECTOR[8] REWRITE"),
            (Stmt::AlterColumnType{"t", "c", "vector[8]", true}));
  EXPECT_EQ(parse_one<Stmt::AlterColumnType>("ALTER TABLE t ALTER COLUMN c TYPE Vector(384)"),
            (Stmt::AlterColumnType{"t", "c", "vector(384)", false}));
  EXPECT_EQ(parse_one<Stmt::SetSegmentWorkers>("ALTER TABLE T SET SEGMENT_WORKERS = 4294967295"),
            (Stmt::SetSegmentWorkers{"t", 4294967295u}));

  EXPECT_EQ(parse_one<Stmt::CreateMaterializedView>("CREATE MATERIALIZED VIEW Top AS SELECT * FROM docs").name, "top");
  EXPECT_EQ(parse_one<Stmt::RefreshMaterializedView>("REFRESH MATERIALIZED VIEW Top").name, "top");
  EXPECT_EQ(parse_one<Stmt::DropMaterializedView>("DROP MATERIALIZED VIEW Top").name, "top");

  const auto del = parse_one<Stmt::Delete>("DELETE FROM app.Docs WHERE id IN (1, 5000000000)");
  EXPECT_EQ(del.table, "docs");
  ASSERT_TRUE(del.where_clause);
  EXPECT_EQ(std::get<WherePred::In>(del.where_clause->node).values,
            (std::vector<std::string>{"1", "5000000000"}));
  EXPECT_FALSE(parse_one<Stmt::Delete>("DELETE FROM t").where_clause);

  parse_one<Stmt::ShowTables>("SHOW TABLES");
  parse_one<Stmt::ShowMaterializedViews>("show materialized views");
  EXPECT_EQ(parse_one<Stmt::ShowIndexes>("SHOW INDEX FROM app.T").table, "t");
  EXPECT_EQ(parse_one<Stmt::ShowIndexes>("SHOW INDEXES FROM t").table, "t");
  EXPECT_EQ(parse_one<Stmt::ShowCreateTable>("SHOW CREATE TABLE ns.T").table, "t");
  EXPECT_EQ(parse_one<Stmt::Describe>("DESC app.T").table, "t");
  EXPECT_EQ(parse_one<Stmt::Describe>("DESCRIBE t").table, "t");
}

TEST(Parser, WithEntries) {
  const SelectStmt s = parse_select("WITH A AS (SELECT title FROM docs LIMIT 5), b AS (SELECT * FROM a) SELECT * FROM b");
  ASSERT_EQ(s.ctes.size(), 2u);
  EXPECT_EQ(s.ctes[0].name, "a");
  EXPECT_EQ(s.ctes[0].query->table, "docs");
  EXPECT_EQ(s.ctes[0].query->limit, 5u);
  EXPECT_EQ(s.ctes[1].query->table, "a");
  EXPECT_EQ(s.table, "b");
}

TEST(Parser, TypeHelpers) {
  auto tokens = tokenize("DECIMAL(10, 2) VECTOR[3 x");
  ASSERT_TRUE(tokens);
  parser::TokenCursor c{*tokens, 0, 0};
  auto type = parser::parse_type_at(c);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "decimal(10,2)");
  type = parser::parse_type_at(c);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "vector[3x");
  EXPECT_TRUE(c.at(TokenKind::End));
}

}  // namespace
