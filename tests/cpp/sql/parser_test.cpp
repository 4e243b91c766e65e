/*
 * Checks the statement parser through the shared test helpers. It covers how statements split and
 * end, the exact message for each malformed statement, and refusal with a line and column for
 * anything it cannot read. It also checks the fields each statement kind fills, with most names
 * lower-cased. parse_type_at is also driven directly on a token cursor to check how it reads a
 * type and where it stops.
 */
#include "sql/parser.h"

#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace {

using namespace nyvalo::sql;
using namespace nyvalo::sql::testing;

// Statements need no separator: DROP TABLE a DROP TABLE b splits into two. Empty text or bare
// semicolons give none, and a trailing comment adds nothing. STREAM and EXPLAIN set their flags
// whether they come before SELECT, after it, or before a WITH.
TEST(Parser, StatementLoop) {
  EXPECT_TRUE(parse_ok("").empty());
  EXPECT_TRUE(parse_ok(";;;").empty());
  EXPECT_EQ(parse_ok("DROP TABLE a; DROP TABLE b").size(), 2u);
  const std::vector<Stmt> two = parse_ok("DROP TABLE a DROP TABLE b");
  ASSERT_EQ(two.size(), 2u);
  // The second statement still reads its own table name.
  EXPECT_EQ(std::get<Stmt::DropTable>(two[1].node).table, "b");
  EXPECT_EQ(parse_ok("SELECT * FROM t; SHOW TABLES; -- done").size(), 2u);

  const SelectStmt s = parse_select("STREAM EXPLAIN SELECT * FROM t");
  EXPECT_TRUE(s.stream);
  EXPECT_TRUE(s.explain);
  EXPECT_TRUE(parse_select("SELECT * FROM t STREAM").stream);
  EXPECT_TRUE(parse_select("EXPLAIN WITH a AS (SELECT * FROM t) SELECT * FROM a").explain);
}

// Each malformed statement must stop with its own message. SEGMENT_WORKERS refuses -1 and
// 4294967296, while MaintenanceStatements accepts 4294967295.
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

// What the parser cannot read is refused with the token and where it stands, so nothing of
// the text runs: unknown leading words, misspelled clauses, words after a complete statement,
// characters without a token and unterminated literals.
TEST(Parser, RefusesWhatItCannotRead) {
  struct Case {
    std::string_view sql;
    std::string_view message;
  };
  // Positions are 1-based line and column of the offending token. LIMIT after an unparenthesized
  // AND ends the predicate and starts the LIMIT clause, so limit = 2 fails at its = sign; inside
  // parentheses, as CanonicalText shows, limit reads as a column. DELETE takes no LIMIT, so the
  // same word fails there.
  const Case cases[] = {
      // Unknown statements.
      {"SELEC * FROM t", "unexpected SELEC at line 1, column 1"},
      {"DELET FROM t WHERE id = 5", "unexpected DELET at line 1, column 1"},
      {"DROP INDEX i", "unexpected INDEX at line 1, column 6"},
      {"DROP MATERIALIZED v", "unexpected V at line 1, column 19"},
      {"CREATE VIEW v AS SELECT * FROM t", "unexpected VIEW at line 1, column 8"},
      {"CREATE MATERIALIZED x", "unexpected X at line 1, column 21"},
      {"DROP", "unexpected end of text at line 1, column 5"},
      {"SELECT * FROM t; SELEC * FROM t", "unexpected SELEC at line 1, column 18"},
      {"(SELECT * FROM t)", "unexpected ( at line 1, column 1"},
      // Misspelled clauses and arguments a clause does not take.
      {"SELECT * FROM t LIMT 5", "unexpected LIMT at line 1, column 17"},
      {"SELECT * FROM t WHER x = 1", "unexpected WHER at line 1, column 17"},
      {"SELECT * FROM t\nWHERE x = 1\n  ORDR BY x", "unexpected ORDR at line 3, column 3"},
      {"SELECT * FROM t LIMIT 5.5", "unexpected 5.5 at line 1, column 23"},
      {"SELECT * FROM t OFFSET - 3", "unexpected - at line 1, column 24"},
      {"SELECT * FROM t FUSION K x", "unexpected X at line 1, column 26"},
      {"SELECT * FROM t WHERE a = 1 AND limit = 2", "unexpected = at line 1, column 39"},
      {"SELECT * FROM t WHERE a = 1 b = 2", "unexpected B at line 1, column 29"},
      {"SELECT * FROM t ORDER BY a, b", "unexpected , at line 1, column 27"},
      {"SELECT * FROM t VECTOR SEARCH embedding cosine([1]) LIMIT 5", "unexpected COSINE at line 1, column 41"},
      {"SELECT * FROM t VECTOR SEARCH e ANN(5)", "unexpected 5 at line 1, column 37"},
      {"SELECT * FROM t SPARSE SEARCH body bm25('q' 'r')", "unexpected 'r' at line 1, column 45"},
      {"SELECT * FROM t ) LIMIT 5", "unexpected ) at line 1, column 17"},
      {"SELECT * FROM t; LIMIT 5", "unexpected LIMIT at line 1, column 18"},
      {"SELECT * FROM t SELECT * FROM u", "unexpected SELECT at line 1, column 17"},
      {"WITH a AS (SELECT * FROM t LIMT 2) SELECT * FROM a", "unexpected LIMT at line 1, column 28"},
      {"CREATE MATERIALIZED VIEW v AS SELECT * FROM t SPARSE SEARCH body bm25('q') LIMT 5",
       "unexpected LIMT at line 1, column 76"},
      // Words after a complete statement, one per statement kind.
      {"CREATE TABLE t (a INT) x", "unexpected X at line 1, column 24"},
      {"CREATE TABLE if NOT (a)", "unexpected NOT at line 1, column 17"},
      {"CREATE INDEX i ON t (c) USING hnsw x", "unexpected X at line 1, column 36"},
      {"REFRESH MATERIALIZED VIEW v x", "unexpected X at line 1, column 29"},
      {"DROP MATERIALIZED VIEW v w", "unexpected W at line 1, column 26"},
      {"DROP TABLE my table", "unexpected TABLE at line 1, column 15"},
      {"DROP TABLE a.b.c", "DROP TABLE takes a table name without namespace, got a.b"},
      {"DROP TABLE t (x)", "unexpected ( at line 1, column 14"},
      {"ALTER TABLE t SET SEGMENT_WORKERS = 2 x", "unexpected X at line 1, column 39"},
      {"ALTER TABLE t ALTER COLUMN c TYPE int x", "unexpected X at line 1, column 39"},
      {"COMPACT TABLE t FULL x", "unexpected X at line 1, column 22"},
      {"DELETE FROM t WHERE id = 5 x", "unexpected X at line 1, column 28"},
      {"DELETE FROM t WHERE id = 5 LIMIT 1", "unexpected LIMIT at line 1, column 28"},
      {"DELETE FROM t WHERE id = 5 AND LIMIT 1", "unexpected LIMIT at line 1, column 32"},
      {"DELETE FROM t WHER id = 5", "unexpected WHER at line 1, column 15"},
      {"SHOW TABLES x", "unexpected X at line 1, column 13"},
      {"SHOW MATERIALIZED VIEWS x", "unexpected X at line 1, column 25"},
      {"SHOW INDEXES FROM t x", "unexpected X at line 1, column 21"},
      {"SHOW CREATE TABLE t x", "unexpected X at line 1, column 21"},
      {"DESCRIBE t x", "unexpected X at line 1, column 12"},
      {"SELECT * FROM t LIMIT 5 x", "unexpected X at line 1, column 25"},
      {"WITH a AS (SELECT * FROM t) SELECT * FROM a x", "unexpected X at line 1, column 45"},
      // USING and type suffixes take only what they read.
      {"CREATE TABLE t USING 5", "unexpected 5 at line 1, column 22"},
      {"CREATE TABLE t USING ; DROP TABLE t", "unexpected ; at line 1, column 22"},
      {"CREATE TABLE t USING", "unexpected end of text at line 1, column 21"},
      {"CREATE INDEX i ON t (c) USING", "unexpected end of text at line 1, column 30"},
      {"CREATE TABLE t (x INT(a 'q'))", "unexpected 'q' at line 1, column 25"},
      {"ALTER TABLE t ALTER COLUMN c TYPE VECTOR[3", "unexpected end of text at line 1, column 43"},
      // Characters without a token, outside quotes.
      {"DROP TABLE t\xc3\xa9", "unexpected character \xc3\xa9 (U+00E9) at line 1, column 13"},
      {"DROP TABLE t\xe2\x82\xac", "unexpected character \xe2\x82\xac (U+20AC) at line 1, column 13"},
      {"DROP TABLE \"t\xc3\xa4\"", "unexpected character \" at line 1, column 12"},
      {"CREATE TABLE \"a/b\" (x INT)", "unexpected character \" at line 1, column 14"},
      {"DROP TABLE a/b", "unexpected character / at line 1, column 13"},
      {"DELETE FROM t\xc3\xa9 WHERE id = 1", "unexpected character \xc3\xa9 (U+00E9) at line 1, column 14"},
      {"COMPACT TABLE t\xc3\xa9", "unexpected character \xc3\xa9 (U+00E9) at line 1, column 16"},
      {"SELECT * FROM t\xc3\xa9", "unexpected character \xc3\xa9 (U+00E9) at line 1, column 16"},
      {"SELECT titl\xc3\xa9 FROM t", "unexpected character \xc3\xa9 (U+00E9) at line 1, column 12"},
      {"CREATE TABLE t\xc3\xa9 (x INT)", "unexpected character \xc3\xa9 (U+00E9) at line 1, column 15"},
      {"CREATE MATERIALIZED VIEW v\xc3\xa9 AS SELECT * FROM t", "unexpected character \xc3\xa9 (U+00E9) at line 1, column 27"},
      {"DROP MATERIALIZED VIEW v\xc3\xa9", "unexpected character \xc3\xa9 (U+00E9) at line 1, column 25"},
      {"SELECT * FROM t WHERE a = 1 + 2", "unexpected character + at line 1, column 29"},
      {"SELECT * FROM t WHERE a # 1", "unexpected character # at line 1, column 25"},
      {"SELECT * FROM t WHERE a = '\xc3\xa9' LIMT 5", "unexpected LIMT at line 1, column 31"},
      // Unterminated literals and comments.
      {"SELECT * FROM t WHERE title = 'T1", "unexpected unterminated literal 'T1 at line 1, column 31"},
      {"DELETE FROM t WHERE title = 'it''s", "unexpected unterminated literal 'it''s at line 1, column 29"},
      {"DELETE FROM t /* WHERE id = 5", "unexpected unterminated comment at line 1, column 15"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.sql), c.message) << c.sql;

  // What stays accepted around them.
  const SelectStmt quoted = parse_select("SELECT * FROM t WHERE title = 'caf\xc3\xa9 \xe2\x82\xac \"x\" #'");
  EXPECT_EQ(std::get<WherePred::Compare>(quoted.where_clause->node).value, "caf\xc3\xa9 \xe2\x82\xac \"x\" #");
  // An AND followed directly by LIMIT is accepted, with LIMIT read as the clause.
  EXPECT_EQ(parse_select("SELECT * FROM t WHERE a = 1 AND LIMIT 5").limit, 5u);
  // A misspelling inside a comment is never read, and extra semicolons add no statements.
  EXPECT_EQ(parse_ok("SELECT * FROM t -- LIMT 5\n; /* LIMT */ SHOW TABLES;;").size(), 2u);
  // Three statements of different kinds in a row split without semicolons.
  EXPECT_EQ(parse_ok("DROP TABLE a DROP MATERIALIZED VIEW v CREATE TABLE b").size(), 3u);
}

// Table and column names come back lower-cased and types upper-cased, with spaces inside the
// arguments removed: decimal(10, 2) gives DECIMAL(10,2) and int (7) gives INT(7). A column without
// a type is TEXT, a missing USING is HYBRID, and a trailing comma in the column list is accepted.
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
  create = parse_one<Stmt::CreateTable>("create table t (v vector[384], d decimal(10, 2), x int (7), e) using Vector");
  EXPECT_EQ(create.columns, (std::vector<std::pair<std::string, std::string>>{
                                {"v", "VECTOR[384]"}, {"d", "DECIMAL(10,2)"}, {"x", "INT(7)"}, {"e", "TEXT"}}));
  EXPECT_EQ(create.using_word, "VECTOR");
  EXPECT_TRUE(parse_one<Stmt::CreateTable>("CREATE TABLE t ()").columns.empty());
  // A table may be named if.
  EXPECT_EQ(parse_one<Stmt::CreateTable>("CREATE TABLE if (a)").name, "if");

  // In CREATE INDEX the index and column names come back upper-cased, while the table is
  // lower-cased without its prefix. The test expects namespace_name empty even for app.docs. USING
  // defaults to HNSW.
  const auto index = parse_one<Stmt::CreateIndex>("CREATE INDEX idx ON app.docs (emb)");
  EXPECT_EQ(index.name, "IDX");
  EXPECT_EQ(index.table, "docs");
  EXPECT_EQ(index.column, "EMB");
  EXPECT_EQ(index.using_word, "HNSW");
  EXPECT_FALSE(index.namespace_name);
  EXPECT_EQ(parse_one<Stmt::CreateIndex>("CREATE INDEX i ON T (c) USING diskann").using_word, "DISKANN");
}

// Duplicate columns are found regardless of case, so X and x clash. VECTOR takes one numeric
// dimension up to 4294967295, and every type argument must be a number. CREATE TABLE messages show
// the type upper-cased, while ALTER COLUMN shows its lower-case form.
TEST(Parser, DeclaredColumnsAreChecked) {
  struct Case {
    std::string_view sql;
    std::string_view message;
  };
  const Case cases[] = {
      {"CREATE TABLE z (x NOTATYPE)", "column x: unknown type NOTATYPE"},
      {"CREATE TABLE z (x INT, x TEXT)", "column x is declared twice in CREATE TABLE"},
      {"CREATE TABLE z (X INT, y DATE, x INT)", "column x is declared twice in CREATE TABLE"},
      {"CREATE TABLE z (v VECTOR(3 4))", "unexpected 4 at line 1, column 28"},
      {"CREATE TABLE z (v VECTOR(3,4))", "column v: a vector takes one dimension up to 4294967295: VECTOR(3,4)"},
      {"CREATE TABLE z (v VECTOR(4294967296))",
       "column v: a vector takes one dimension up to 4294967295: VECTOR(4294967296)"},
      {"CREATE TABLE z (v VECTOR())", "column v: type arguments must be numbers: VECTOR()"},
      {"CREATE TABLE z (v VECTORS(3))", "column v: unknown type VECTORS(3)"},
      {"CREATE TABLE z (d DECIMAL(10,, 2))", "unexpected , at line 1, column 30"},
      {"CREATE TABLE z (d DECIMAL(, 2))", "unexpected , at line 1, column 27"},
      {"CREATE TABLE z (d DECIMAL(1, 2, 3))", "column d: too many type arguments: DECIMAL(1,2,3)"},
      {"CREATE TABLE z (s VARCHAR(max))", "column s: type arguments must be numbers: VARCHAR(MAX)"},
      {"CREATE TABLE z (s DOUBLE PRECISION)", "expected ',' or ')' in CREATE TABLE column list"},
      {"ALTER TABLE z ALTER COLUMN c TYPE notatype", "column c: unknown type notatype"},
      {"ALTER TABLE z ALTER COLUMN c TYPE vector(3 4)", "unexpected 4 at line 1, column 44"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.sql), c.message) << c.sql;
  // Every type word a column type reads, in any case, with number arguments.
  const auto create = parse_one<Stmt::CreateTable>(
      "CREATE TABLE t (a text, b VarChar(12), c char, d string, e graph, f int, g integer, h bigint, i smallint, "
      "j tinyint, k real, l float(53), m double, n decimal(10, 2), o numeric, p bool, q boolean, r date, "
      "s timestamp, u datetime, v json, w jsonb, x uuid, y vector, z vector[8])");
  // 25 columns, one for each letter from a to z except t.
  EXPECT_EQ(create.columns.size(), 25u);
  EXPECT_EQ(parse_one<Stmt::AlterColumnType>("ALTER TABLE t ALTER COLUMN c TYPE vector(8)").type_name, "vector(8)");
}

// DROP TABLE if names a table called if; IF EXISTS is read only when another name follows it. DROP
// TABLE refuses a namespace, while COMPACT TABLE keeps app.docs whole as its table string. The
// REWRITE word sets the last AlterColumnType field.
TEST(Parser, MaintenanceStatements) {
  EXPECT_EQ(parse_one<Stmt::DropTable>("DROP TABLE Docs").table, "docs");
  EXPECT_EQ(parse_one<Stmt::DropTable>("DROP TABLE IF EXISTS t"), (Stmt::DropTable{"t", true}));
  EXPECT_EQ(parse_one<Stmt::DropTable>("DROP TABLE if"), (Stmt::DropTable{"if", false}));
  EXPECT_EQ(parse_one<Stmt::DropTable>("DROP TABLE if exists if"), (Stmt::DropTable{"if", true}));
  // A namespace is refused, and IF EXISTS is never a table named "if".
  EXPECT_EQ(parse_error("DROP TABLE app.Docs"), "DROP TABLE takes a table name without namespace, got app.docs");
  EXPECT_EQ(parse_error("drop table if exists app.t"), "DROP TABLE takes a table name without namespace, got app.t");
  EXPECT_EQ(parse_error("DROP TABLE IF EXISTS"), "table name after DROP TABLE IF EXISTS");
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
  // IN values are kept as text, so 5000000000, beyond 32 bits, survives unchanged.
  EXPECT_EQ(std::get<WherePred::In>(del.where_clause->node).values,
            (std::vector<std::string>{"1", "5000000000"}));
  EXPECT_FALSE(parse_one<Stmt::Delete>("DELETE FROM t").where_clause);

  // Nothing is compared for these two statements; they only have to parse.
  parse_one<Stmt::ShowTables>("SHOW TABLES");
  parse_one<Stmt::ShowMaterializedViews>("show materialized views");
  // SHOW INDEX and SHOW INDEXES are accepted alike, as are DESC and DESCRIBE, and the namespace is
  // dropped from the table.
  EXPECT_EQ(parse_one<Stmt::ShowIndexes>("SHOW INDEX FROM app.T").table, "t");
  EXPECT_EQ(parse_one<Stmt::ShowIndexes>("SHOW INDEXES FROM t").table, "t");
  EXPECT_EQ(parse_one<Stmt::ShowCreateTable>("SHOW CREATE TABLE ns.T").table, "t");
  EXPECT_EQ(parse_one<Stmt::Describe>("DESC app.T").table, "t");
  EXPECT_EQ(parse_one<Stmt::Describe>("DESCRIBE t").table, "t");
}

// CTE names come back lower-cased, and each body is parsed as a full SELECT with its own LIMIT.
// The second body reads from the first by name, and the outer query reads from the second.
TEST(Parser, WithEntries) {
  const SelectStmt s = parse_select("WITH A AS (SELECT title FROM docs LIMIT 5), b AS (SELECT * FROM a) SELECT * FROM b");
  ASSERT_EQ(s.ctes.size(), 2u);
  EXPECT_EQ(s.ctes[0].name, "a");
  EXPECT_EQ(s.ctes[0].query->table, "docs");
  EXPECT_EQ(s.ctes[0].query->limit, 5u);
  EXPECT_EQ(s.ctes[1].query->table, "a");
  EXPECT_EQ(s.table, "b");
}

// parse_type_at reads one column type from a cursor over the whole token list, and each call
// continues where the last one stopped. It lower-cases the type, drops spaces inside the arguments
// and accepts words as bracket arguments, as in vector[3,x]. It fails at the first token that is
// neither a comma nor a closing bracket, here X at column 38.
TEST(Parser, TypeHelpers) {
  const std::string_view sql = "DECIMAL(10, 2) VECTOR[3, x] VECTOR[3 x";
  auto tokens = tokenize(sql);
  ASSERT_TRUE(tokens);
  parser::TokenCursor c{*tokens, 0, 0, sql};
  auto type = parser::parse_type_at(c);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "decimal(10,2)");
  type = parser::parse_type_at(c);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "vector[3,x]");
  type = parser::parse_type_at(c);
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().message, "unexpected X at line 1, column 38");
}

}  // namespace
