// Random input never crashes, hangs or reads out of bounds (run this in the sanitizer build
// too): every text parses or answers a message, and every SELECT it yields prints back to itself.
#include <gtest/gtest.h>

#include <random>

#include "sql/format.h"
#include "sql/parser.h"

namespace {

using namespace nyvalo::sql;

// Parses `sql`; on success checks the round trip of every SELECT among the statements.
void check(const std::string& sql) {
  // A failed parse must still carry a non-empty message. An ASSERT here returns only from check,
  // so callers test HasFatalFailure themselves.
  auto stmts = parser::parse(sql);
  if (!stmts) {
    ASSERT_FALSE(stmts.error().message.empty()) << sql;
    return;
  }
  for (const Stmt& stmt : *stmts) {
    const SelectStmt* select = std::get_if<SelectStmt>(&stmt.node);
    // A materialized view's query gets the same round-trip check as a top-level SELECT.
    if (const auto* view = std::get_if<Stmt::CreateMaterializedView>(&stmt.node)) select = &view->query;
    if (select == nullptr) continue;
    // The printed text must parse to exactly one statement equal to the original. std::get throws
    // if that statement is of another kind.
    const std::string text = format::format_select(*select);
    auto again = parser::parse(text);
    ASSERT_TRUE(again) << again.error().message << "\n  sql:  " << sql << "\n  text: " << text;
    ASSERT_EQ(again->size(), 1u) << text;
    ASSERT_TRUE(std::get<SelectStmt>((*again)[0].node) == *select) << "sql:  " << sql << "\n  text: " << text;
  }
}

TEST(Robustness, RandomBytes) {
  // A fixed seed draws the same inputs on every run, so any failure reproduces.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 120);
  // Bytes drawn mostly from the characters the lexer gives meaning to.
  const std::string_view meaningful = "SELECT*FROMtWHERE=<>!()[],.;'-/ 0123456789_aZ\n";
  for (int i = 0; i < 20000; ++i) {
    std::string sql(static_cast<size_t>(length(rng)), ' ');
    for (char& ch : sql) {
      // Draws below 200 (200 of 256) take a meaningful character, using a second draw for the
      // index. The rest become any byte, including NUL and values above 127.
      ch = (byte(rng) < 200) ? meaningful[static_cast<size_t>(byte(rng)) % meaningful.size()]
                             : static_cast<char>(byte(rng));
    }
    check(sql);
    // Stops the loop at the first fatal failure in check instead of piling up thousands more.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Robustness, RandomTokenSequences) {
  // The words include broken tokens such as an unterminated quote and comment openers. They also
  // include integers just past the 32-bit limit and at the 64-bit one.
  static constexpr std::string_view kWords[] = {
      "SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "IN", "LIKE", "BETWEEN", "WITH", "AS", "JOIN", "ON",
      "ORDER", "BY", "GROUP", "HAVING", "LIMIT", "OFFSET", "DISTINCT", "COUNT", "SUM", "MAX", "lower",
      "substr", "concat", "now", "SPARSE", "VECTOR", "SEARCH", "ANN", "bm25", "k1", "b", "FUSION", "K",
      "GRAPH", "EXPAND", "BOOST", "DECAY", "half_life", "HIGHLIGHT", "FACETS", "HYDE", "CRAG",
      "DISTRIBUTED", "STREAM", "EXPLAIN", "CREATE", "TABLE", "INDEX", "MATERIALIZED", "VIEW", "DROP",
      "IF", "EXISTS", "ALTER", "SET", "SEGMENT_WORKERS", "COLUMN", "TYPE", "COMPACT", "DELETE", "SHOW",
      "TABLES", "DESCRIBE", "USING", "t", "docs", "title", "score", "ASC", "DESC", "(", ")", "[", "]",
      ",", ".", ";", "=", "!=", "<", "<=", ">", ">=", "*", "-", "1", "-5", "0.5", "-0.25", "4294967295",
      "4294967296", "18446744073709551615", "'x'", "'it''s'", "'1, 2'", "''", "'a", "--", "/*", "*/",
  };
  std::mt19937 rng(11);
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int i = 0; i < 30000; ++i) {
    // Even iterations start from a valid SELECT prefix so that random words reach clause parsing,
    // while odd ones start bare.
    std::string sql = (i % 2 == 0) ? "SELECT * FROM t " : "";
    const int n = length(rng);
    for (int j = 0; j < n; ++j) {
      sql += kWords[word(rng)];
      // Each word with j divisible by 3 is glued to the next one, producing fused tokens such as
      // "1-5" or "ANDOR".
      sql += (j % 3 == 0) ? "" : " ";
    }
    check(sql);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Robustness, NestingFarBeyondTheLimit) {
  const size_t deep = 200000;
  const std::string opens(deep, '(');
  std::string calls;
  // deep / 8 gives 25000 lower( calls, far beyond the limit of 128.
  for (size_t i = 0; i < deep / 8; ++i) calls += "lower(";
  const std::string too_deep = "statement nested too deeply (limit 128)";
  // Each input is cut off mid-nesting in a different clause. Bracket runs are refused at their
  // first bad token rather than counted as nesting, while 50000 parentheses before minus signs
  // still trip the depth limit.
  const struct {
    std::string sql;
    std::string message;
  } cases[] = {
      {"SELECT * FROM t WHERE " + opens, too_deep},
      {"DELETE FROM t WHERE " + opens + "a = 1", too_deep},
      {"SELECT * FROM t HAVING " + calls + "a", too_deep},
      {"SELECT " + calls + "a FROM t", too_deep},
      {"SELECT COUNT(" + calls + "a) FROM t", too_deep},
      {"SELECT * FROM t ORDER BY " + calls, too_deep},
      {"SELECT * FROM t GROUP BY a, " + calls, too_deep},
      {"SELECT * FROM t WHERE " + calls + "a", too_deep},
      {"SELECT * FROM t VECTOR SEARCH e ANN(" + std::string(deep, '['), "expected number in vector literal"},
      {"SELECT * FROM t " + opens, "unexpected ( at line 1, column 17"},
      {std::string(deep, ')') + std::string(deep, '['), "unexpected ) at line 1, column 1"},
      {"CREATE TABLE t (a " + std::string(deep, '['), "unexpected [ at line 1, column 20"},
      {"SELECT * FROM t WHERE " + std::string(deep / 4, '(') + std::string(deep / 4, '-'), too_deep},
  };
  for (const auto& c : cases) {
    auto result = parser::parse(c.sql);
    // Only the first 40 characters of an input go into the failure message.
    EXPECT_EQ(result ? std::string("<parsed>") : result.error().message, c.message) << c.sql.substr(0, 40);
  }
  // A long flat predicate is a list, not a nesting.
  std::string flat = "SELECT * FROM t WHERE a = 0";
  // 20000 comparisons alternating AND and OR must parse and print back through check without
  // reaching the nesting limit.
  for (int i = 1; i < 20000; ++i) flat += (i % 2 ? " AND a = " : " OR a = ") + std::to_string(i);
  check(flat);
}

}  // namespace
