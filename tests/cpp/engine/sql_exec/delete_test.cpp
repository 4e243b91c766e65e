// DELETE: the predicates that name ids, the id grammar, and the deletes through the engine.
#include "engine/sql_exec/delete.h"

#include <gtest/gtest.h>

#include "engine/dag_test_util.h"
#include "engine/index_build/paths.h"
#include "engine/persist/tombstones.h"
#include "engine/sql_exec/select.h"
#include "sql/parser.h"
#include "engine/sql_exec/sql_exec_test_util.h"

namespace nyvalo::engine {
namespace {

// The WHERE of "DELETE FROM t WHERE <pred>".
sql::WherePred where_of(const std::string& pred) {
  // The predicate is wrapped in a full DELETE so the parser yields it as a DELETE's WHERE; only
  // the first parsed statement is read.
  auto parsed = sql::parser::parse("DELETE FROM t WHERE " + pred);
  EXPECT_TRUE(parsed) << pred;
  const auto& del = std::get<sql::Stmt::Delete>(parsed->front().node);
  return *del.where_clause;
}

// Expected when id is compared with an operator other than =.
constexpr const char* kOperator = "DELETE only supports `id = N` or `id IN (...)`";
// Expected for every other predicate shape: AND, a column other than id, BETWEEN or LIKE.
constexpr const char* kKind = "DELETE WHERE supports only `id = N` or `id IN (...)` in this version";

// OR branches are flattened in order and duplicates stay, as in {3, 3}. Quoted values may carry
// surrounding spaces or a leading +. The full 64-bit range is taken up to 18446744073709551615,
// while one more is refused. Negatives, a bare + and an empty string fail. Any bad branch fails
// the whole predicate, naming the first bad value: 'y' is reported, not 'z'.
TEST(SqlDelete, PredicateTable) {
  struct Case {
    const char* pred;
    std::vector<uint64_t> ids;
    const char* error;
  };
  const Case cases[] = {
      {"id = 5", {5}, ""},
      {"id IN (1, 2, 3) OR id = 9", {1, 2, 3, 9}, ""},
      {"id IN (3, 3)", {3, 3}, ""},
      {"id = ' 42 '", {42}, ""},
      {"id = '+42'", {42}, ""},
      {"id = 4294967296", {4294967296ull}, ""},
      {"id = 18446744073709551615", {18446744073709551615ull}, ""},
      {"id > 5", {}, kOperator},
      {"id != 5", {}, kOperator},
      {"id = 5 AND id = 6", {}, kKind},
      {"category = 'x'", {}, kKind},
      {"category IN ('x')", {}, kKind},
      {"id BETWEEN 1 AND 2", {}, kKind},
      {"id LIKE '1%'", {}, kKind},
      {"id = 'abc'", {}, "DELETE id value must be an integer, got 'abc'"},
      {"id = '-1'", {}, "DELETE id value must be an integer, got '-1'"},
      {"id = -5", {}, "DELETE id value must be an integer, got '-5'"},
      {"id = '+'", {}, "DELETE id value must be an integer, got '+'"},
      {"id = ''", {}, "DELETE id value must be an integer, got ''"},
      {"id = '18446744073709551616'", {}, "DELETE id value must be an integer, got '18446744073709551616'"},
      {"id = 1 OR id = 'x'", {}, "DELETE id value must be an integer, got 'x'"},
      {"id IN (1, 'y', 'z')", {}, "DELETE id value must be an integer, got 'y'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pred);
    const auto ids = sql_exec::ids_from_delete_pred(where_of(c.pred));
    if (*c.error != '\0') {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error().message, c.error);
    } else {
      ASSERT_TRUE(ids) << ids.error().message;
      EXPECT_EQ(*ids, c.ids);
    }
  }
}

// The fixture supplies root_, the on-disk directory each engine in these tests is opened on.
class SqlDeleteEngine : public testing::RootDir {};

TEST_F(SqlDeleteEngine, DeletesNamedIdsOfTheLowerCasedTable) {
  auto engine = testing::open_engine(root_);
  ASSERT_EQ(engine->add_documents("t", testing::docs(5)).value_or(0), 5u);

  // A DELETE with no WHERE is refused rather than removing every row.
  const auto none = sql_exec::run_delete(*engine, "t", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "DELETE requires a WHERE clause (use DROP TABLE to remove all rows)");

  // A failing second OR branch deletes nothing.
  ASSERT_FALSE(sql_exec::run_delete(*engine, "t", where_of("id = 1 OR id = 'x'")));
  // The tombstone file is still empty, so ids are checked before any is written.
  EXPECT_TRUE(persist::read_tombstones(root_, "t").value().empty());

  // The upper-case "T" reaches table t. The count covers only ids the table holds: 1 and 3 are
  // counted, 77 is not.
  const auto deleted = sql_exec::run_delete(*engine, "T", where_of("id IN (1, 3) OR id = 77"));
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, 2u);  // 77 is no document of the table
  // Only the two existing ids are recorded as tombstones.
  EXPECT_EQ(persist::read_tombstones(root_, "t").value(), (std::set<uint64_t>{1, 3}));

  const auto unknown = sql_exec::run_delete(*engine, "nope", where_of("id = 1"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown table nope");

  // A runner from create() has no root directory. Even with table t present, the delete is refused
  // for that reason.
  auto memory = DagRunner::create();
  memory->corpus().ensure_table("t");
  const auto refused = sql_exec::run_delete(*memory, "t", where_of("id = 1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "DELETE requires a local on-disk database");
}

// A tombstone file that cannot be parsed fails the delete, and the file is left exactly as it was.
TEST_F(SqlDeleteEngine, DamagedTombstonesFailAndStay) {
  auto engine = testing::open_engine(root_);
  ASSERT_EQ(engine->add_documents("t", testing::docs(3)).value_or(0), 3u);
  const auto file = persist::tombstones_path(root_, "t");
  // "[1, 2" is an unterminated list, so reading the tombstones fails.
  write(file, "[1, 2");
  ASSERT_FALSE(sql_exec::run_delete(*engine, "t", where_of("id = 0")));
  // The delete does not overwrite the damaged file with a fresh set.
  EXPECT_EQ(read(file), "[1, 2");
}

}  // namespace
}  // namespace nyvalo::engine
