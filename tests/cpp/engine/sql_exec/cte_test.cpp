// WITH expansion: the entry the FROM names is inlined and the outer statement merged onto it;
// clauses never vanish silently.
#include "engine/sql_exec/cte.h"

#include <gtest/gtest.h>

#include "sql/format.h"
#include "engine/sql_exec/sql_exec_test_util.h"

namespace nyvalo::engine {
namespace {

using testing::select_of;

// One row of the table: the input, the statement the expansion should equal, and the exact refusal
// text.
struct MergeCase {
  const char* sql;
  const char* merged;  // the expanded statement, written as SQL; empty when refused
  // Empty when the expansion must succeed; any other text selects the refusal branch and must
  // match the message word for word.
  const char* error;
};

// Each row runs through expand_cte_select_depth at kCteDepth. The rows show the merge rules. Entry
// and outer WHERE clauses join with AND ("year > 2020 AND price < 5"). An outer SPARSE SEARCH
// replaces the entry's, so 'wind' wins over 'solar'. DISTINCT, ORDER BY, FACETS and HIGHLIGHT of
// the entry carry over when the outer adds none. With two entries named a, the first one (t1) is
// used. An entry LIMIT, OFFSET, GROUP BY or aggregate is always refused; ORDER BY, BOOST and JOIN
// are refused here only when both levels carry one.
TEST(SqlCte, MergeTable) {
  const MergeCase cases[] = {
      {"WITH recent AS (SELECT * FROM docs WHERE year > 2020) SELECT id FROM recent LIMIT 5",
       "SELECT id FROM docs WHERE year > 2020 LIMIT 5", ""},
      {"WITH r AS (SELECT * FROM docs WHERE year > 2020) SELECT id FROM r WHERE price < 5",
       "SELECT id FROM docs WHERE year > 2020 AND price < 5", ""},
      {"WITH hits AS (SELECT * FROM docs SPARSE SEARCH body BM25('solar')) SELECT id, score FROM hits ORDER BY score",
       "SELECT id, score FROM docs SPARSE SEARCH body BM25('solar') ORDER BY score", ""},
      {"WITH hits AS (SELECT * FROM docs SPARSE SEARCH body BM25('solar')) SELECT * FROM hits "
       "SPARSE SEARCH body BM25('wind')",
       "SELECT * FROM docs SPARSE SEARCH body BM25('wind')", ""},
      {"WITH h AS (SELECT * FROM docs ORDER BY year DESC FACETS (genre) HIGHLIGHT(40)) SELECT id FROM h",
       "SELECT id FROM docs ORDER BY year DESC FACETS (genre) HIGHLIGHT(40)", ""},
      {"WITH h AS (SELECT DISTINCT * FROM docs) SELECT title FROM h", "SELECT DISTINCT title FROM docs", ""},
      {"WITH a AS (SELECT * FROM t1), a AS (SELECT * FROM t2) SELECT * FROM a", "SELECT * FROM t1", ""},
      {"WITH a AS (SELECT * FROM t) SELECT * FROM b", "",
       "WITH currently supports selecting from a defined CTE table name only"},
      {"WITH a AS (SELECT * FROM t LIMIT 3) SELECT * FROM a", "", "WITH entry a has LIMIT that cannot be merged"},
      {"WITH a AS (SELECT * FROM t OFFSET 2) SELECT * FROM a", "", "WITH entry a has OFFSET that cannot be merged"},
      {"WITH a AS (SELECT * FROM t ORDER BY x) SELECT * FROM a ORDER BY y", "",
       "WITH entry a has ORDER BY that cannot be merged"},
      {"WITH a AS (SELECT genre FROM t GROUP BY genre) SELECT * FROM a", "",
       "WITH entry a has GROUP BY that cannot be merged"},
      {"WITH a AS (SELECT COUNT(*) FROM t) SELECT * FROM a", "", "WITH entry a has aggregates that cannot be merged"},
      {"WITH a AS (SELECT * FROM t BOOST (x, 2)) SELECT * FROM a BOOST (y, 3)", "",
       "WITH entry a has BOOST that cannot be merged"},
      {"WITH a AS (SELECT * FROM t JOIN u ON t.a = u.b) SELECT * FROM a JOIN v ON a.c = v.d", "",
       "WITH entry a has JOIN that cannot be merged"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.sql);
    // The result is used like an expected value: it tests true on success, and error() carries the
    // message on refusal.
    const auto merged = sql_exec::expand_cte_select_depth(select_of(c.sql), sql_exec::kCteDepth);
    if (*c.error != '\0') {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(merged) << merged.error().message;
    // Both sides go through format_select, so rows are compared by their printed statements rather
    // than by the raw strings of the table.
    EXPECT_EQ(sql::format::format_select(*merged), sql::format::format_select(select_of(c.merged)));
  }
}

// Depth is counted per WITH level: a plain statement passes even at depth 0, two nested lists pass
// at kCteDepth, and three are refused.
TEST(SqlCte, NestingDepthAndPlainStatements) {
  const auto plain = select_of("SELECT * FROM t WHERE a = 1");
  // With no WITH to expand, the statement comes back equal to its input.
  EXPECT_EQ(sql_exec::expand_cte_select_depth(plain, 0).value(), plain);

  // The parser reads no WITH inside an entry; nested lists are built by hand.
  const auto nest = [](sql::SelectStmt inner, const char* name, const char* outer_sql) {
    sql::SelectStmt outer = select_of(outer_sql);
    outer.ctes.push_back(sql::Cte{name, std::move(inner)});
    return outer;
  };
  // a's body itself holds a WITH b over t, so expansion must resolve a, then b, down to the base
  // table t.
  const auto two = nest(select_of("WITH b AS (SELECT * FROM t WHERE x = 1) SELECT * FROM b"), "a",
                        "SELECT id FROM a");
  const auto merged = sql_exec::expand_cte_select_depth(two, sql_exec::kCteDepth);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->table, "t");
  EXPECT_TRUE(merged->where_clause.has_value());
  // The expanded statement keeps no entries, so nothing is left to expand again.
  EXPECT_TRUE(merged->ctes.empty());

  // Three levels: a over b over c over t.
  const auto three = nest(nest(select_of("WITH c AS (SELECT * FROM t) SELECT * FROM c"), "b", "SELECT * FROM b"),
                          "a", "SELECT * FROM a");
  const auto refused = sql_exec::expand_cte_select_depth(three, sql_exec::kCteDepth);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "nested WITH depth exceeded");
}

}  // namespace
}  // namespace nyvalo::engine
