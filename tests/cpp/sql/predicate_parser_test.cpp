/*
 * Checks the WHERE-predicate grammar by parsing whole SELECT statements and comparing the
 * resulting predicate trees with trees built by small helper constructors. The tests cover AND/OR
 * precedence and flattening, each leaf form with the normalization of its value, the exact message
 * for each malformed predicate, and the function arity table read through parser::validate_func.
 * They also cover the shared nesting limit of 128 for parentheses and function calls. Every
 * predicate is wrapped in a fixed SELECT prefix, so each case also tests where the WHERE clause
 * ends.
 */
#include <gtest/gtest.h>

#include "parser_test_util.h"

namespace {

using namespace nyvalo::sql;
using namespace nyvalo::sql::testing;

// col, lit and call build Expr nodes for function arguments, and cmp, all and any build predicate
// nodes, so an expected tree reads like the SQL it stands for.
Expr col(std::string name) { return Expr{Expr::Column{std::move(name)}}; }
Expr lit(std::string text) { return Expr{Expr::Literal{std::move(text)}}; }
Expr call(std::string name, std::vector<Expr> args) { return Expr{Expr::Func{std::move(name), std::move(args)}}; }
WherePred cmp(std::string column, CompareOp op, std::string value) {
  return WherePred{WherePred::Compare{std::move(column), op, std::move(value)}};
}
WherePred all(std::vector<WherePred> members) { return WherePred{WherePred::And{std::move(members)}}; }
WherePred any(std::vector<WherePred> members) { return WherePred{WherePred::Or{std::move(members)}}; }

// When parsing fails, parse_select has already recorded the failure and returns a default
// SelectStmt with no WHERE. The empty comparison returned here only lets the caller's EXPECT_EQ
// run and fail.
WherePred where_of(std::string_view predicate) {
  const SelectStmt s = parse_select("SELECT * FROM t WHERE " + std::string(predicate));
  if (!s.where_clause) {
    ADD_FAILURE() << "no WHERE in " << predicate;
    return cmp("", CompareOp::Eq, "");
  }
  return *s.where_clause;
}

TEST(PredicateParser, Precedence) {
  const WherePred a = cmp("a", CompareOp::Eq, "1");
  const WherePred b = cmp("b", CompareOp::Eq, "2");
  const WherePred c = cmp("c", CompareOp::Eq, "3");
  // AND binds tighter than OR, so "a AND b OR c" becomes Or(And(a, b), c).
  EXPECT_EQ(where_of("a = 1 AND b = 2 OR c = 3"), any({all({a, b}), c}));
  EXPECT_EQ(where_of("(a = 1 OR b = 2) AND c = 3"), all({any({a, b}), c}));
  // A parenthesized group on the right stays nested as its own And, while the left-hand group on
  // the next line merges into one flat three-member list.
  EXPECT_EQ(where_of("a = 1 AND (b = 2 AND c = 3)"), all({a, all({b, c})}));
  EXPECT_EQ(where_of("(a = 1 AND b = 2) AND c = 3"), all({a, b, c}));
  EXPECT_EQ(where_of("a = 1 OR b = 2 OR c = 3"), any({a, b, c}));
  EXPECT_EQ(where_of("(a = 1 OR b = 2) OR c = 3"), any({a, b, c}));
  // Redundant parentheses vanish: four levels leave only the bare comparison.
  EXPECT_EQ(where_of("((((a = 1))))"), a);

  // AND before a clause word belongs to the SELECT.
  SelectStmt s = parse_select("SELECT * FROM t WHERE a = 1 AND LIMIT 5");
  // The trailing AND is dropped because LIMIT starts the next clause, so WHERE holds only a = 1
  // and LIMIT 5 is still read.
  EXPECT_EQ(s.where_clause, a);
  EXPECT_EQ(s.limit, 5u);
  // Inside parentheses "limit" is taken as a column name, not as the clause word.
  s = parse_select("SELECT * FROM t WHERE a = 1 AND (limit = 2) AND b = 2 LIMIT 7");
  EXPECT_EQ(s.where_clause, all({a, cmp("limit", CompareOp::Eq, "2"), b}));
  EXPECT_EQ(s.limit, 7u);
}

TEST(PredicateParser, Leaves) {
  struct Case {
    std::string_view text;
    WherePred pred;
  };
  // Unquoted words are lower-cased (Active, NULL and Not become active, null and not), while
  // quoted strings keep their case. Numbers lose leading and trailing zeros (007 to 7, 1.50 to
  // 1.5, 2.0 to 2), and an IN list may end with a comma.
  const Case cases[] = {
      {"status = Active", cmp("status", CompareOp::Eq, "active")},
      {"title = 'Active'", cmp("title", CompareOp::Eq, "Active")},
      {"price > 1.5", cmp("price", CompareOp::Gt, "1.5")},
      {"price = 19.999999", cmp("price", CompareOp::Eq, "19.999999")},
      {"price <= 1.50", cmp("price", CompareOp::LtEq, "1.5")},
      {"price >= 2.0", cmp("price", CompareOp::GtEq, "2")},
      {"price < 0.1", cmp("price", CompareOp::Lt, "0.1")},
      {"id = 7", cmp("id", CompareOp::Eq, "7")},
      {"id = 007", cmp("id", CompareOp::Eq, "7")},
      {"id = -5", cmp("id", CompareOp::Eq, "-5")},
      {"id != 18446744073709551615", cmp("id", CompareOp::NotEq, "18446744073709551615")},
      {"x = -0.25", cmp("x", CompareOp::Eq, "-0.25")},
      {"x = NULL", cmp("x", CompareOp::Eq, "null")},
      {"Not = 1", cmp("not", CompareOp::Eq, "1")},
      {"id IN (1, 2,)", WherePred{WherePred::In{"id", {"1", "2"}}}},
      {"id IN (1, 5000000000, 'x', -3)", WherePred{WherePred::In{"id", {"1", "5000000000", "x", "-3"}}}},
      {"year BETWEEN 2000 AND 2010", WherePred{WherePred::Between{"year", "2000", "2010", false}}},
      {"year NOT BETWEEN 1 AND 2", WherePred{WherePred::Between{"year", "1", "2", true}}},
      {"title LIKE 'a%'", WherePred{WherePred::Like{"title", "a%", false}}},
      {"title NOT LIKE 'a%'", WherePred{WherePred::Like{"title", "a%", true}}},
      {"lower(title) = 'x'", WherePred{WherePred::FuncCompare{call("lower", {col("title")}), CompareOp::Eq, "x"}}},
      {"substr(title, 1, 3) != 'abc'",
       WherePred{WherePred::FuncCompare{call("substr", {col("title"), lit("1"), lit("3")}), CompareOp::NotEq, "abc"}}},
      {"concat(a, 'X', 1.50, -2) = b",
       WherePred{WherePred::FuncCompare{call("concat", {col("a"), lit("X"), lit("1.5"), lit("-2")}), CompareOp::Eq, "b"}}},
      {"now() > 0", WherePred{WherePred::FuncCompare{call("now", {}), CompareOp::Gt, "0"}}},
  };
  // Streaming c.text into the expectation makes a mismatch name its input.
  for (const Case& c : cases) EXPECT_EQ(where_of(c.text), c.pred) << c.text;
}

TEST(PredicateParser, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Messages are compared exactly, so rewording a parser error breaks these cases. A minus must
  // touch its digits ("- 5" fails), and the left side must be a column or a known function. A
  // nested bad call reports the inner function.
  const Case cases[] = {
      {"id IN ()", "IN requires at least one value"},
      {"id IN 1", "IN requires ("},
      {"id IN (1 2)", "expected , or ) in IN list"},
      {"id IN (1,", "expected literal value"},
      {"a NOT IN (1)", "predicate requires comparison operator"},
      {"a NOT = 1", "predicate requires comparison operator"},
      {"a", "predicate requires comparison operator"},
      {"year BETWEEN 1 OR 2", "expected AND, got OR"},
      {"year BETWEEN 1", "expected AND"},
      {"lower(title) LIKE 'x'", "function predicate requires a comparison operator"},
      {"a =", "expected literal value"},
      {"a = - 5", "expected literal value"},
      {"a = (1)", "expected literal value"},
      {"5 = a", "predicate requires column name"},
      {"-a = 1", "predicate requires column name"},
      {"(a = 1", "expected ) after grouped predicate"},
      {"foo(x) = 1", "unknown function foo"},
      {"count(x) = 1", "unknown function count"},
      {"substr(a) = 1", "function substr expects 2..3 argument(s), got 1"},
      {"substr(a, 1, 2, 3) = 1", "function substr expects 2..3 argument(s), got 4"},
      {"concat() = 1", "function concat expects at least 1 argument(s), got 0"},
      {"now(1) = 1", "function now expects 0 argument(s), got 1"},
      {"lower(a, b) = 1", "function lower expects 1 argument(s), got 2"},
      {"upper(substr(a)) = 1", "function substr expects 2..3 argument(s), got 1"},
      {"lower(a b) = 1", "expected , or ) in function arguments"},
      {"lower(-) = 1", "expected expression"},
      {"lower(a", "expected , or ) in function arguments"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_error("SELECT * FROM t WHERE " + c.text), c.message) << c.text;
  }
  // A bare HAVING fails for want of a column, and DELETE's WHERE applies the same IN check as
  // SELECT.
  EXPECT_EQ(parse_error("SELECT * FROM t HAVING"), "predicate requires column name");
  EXPECT_EQ(parse_error("DELETE FROM t WHERE a IN ()"), "IN requires at least one value");
}

TEST(PredicateParser, FunctionTable) {
  struct Case {
    std::string_view name;
    size_t min;
    size_t max;  // SIZE_MAX: no maximum
  };
  const Case cases[] = {
      {"lower", 1, 1}, {"upper", 1, 1}, {"length", 1, 1}, {"trim", 1, 1}, {"substr", 2, 3},
      {"concat", 1, SIZE_MAX}, {"coalesce", 1, SIZE_MAX}, {"abs", 1, 1}, {"round", 1, 2},
      {"floor", 1, 1}, {"ceil", 1, 1}, {"mod", 2, 2}, {"now", 0, 0}, {"date_trunc", 2, 2},
      {"extract", 2, 2}, {"age", 1, 1}, {"nullif", 2, 2}, {"ifnull", 2, 2},
  };
  for (const Case& c : cases) {
    // Both ends of each arity range must pass; an unbounded maximum is probed with 40 arguments
    // instead.
    EXPECT_TRUE(parser::validate_func(c.name, c.min)) << c.name;
    EXPECT_TRUE(parser::validate_func(c.name, c.max == SIZE_MAX ? 40 : c.max)) << c.name;
    // The guard skips now, whose minimum 0 minus 1 would wrap to SIZE_MAX.
    if (c.min > 0) {
      EXPECT_FALSE(parser::validate_func(c.name, c.min - 1)) << c.name;
    }
    if (c.max != SIZE_MAX) {
      // Unbounded entries are skipped because SIZE_MAX + 1 would wrap to 0.
      EXPECT_FALSE(parser::validate_func(c.name, c.max + 1)) << c.name;
    }
  }
  // Aggregates are absent from the table, and validate_func matches names as given, so "LOWER"
  // fails here though a query accepts it.
  for (std::string_view name : {"count", "sum", "avg", "min", "max", "LOWER", "sqrt"}) {
    EXPECT_EQ(parser::validate_func(name, 1).error().message, "unknown function " + std::string(name));
  }
  // Names are matched after lower-casing.
  EXPECT_EQ(where_of("LOWER(Title) = 'x'"), (WherePred{WherePred::FuncCompare{call("lower", {col("title")}), CompareOp::Eq, "x"}}));
}

TEST(PredicateParser, NestingLimit) {
  // grouped wraps a = 1 in depth parentheses, and calls nests depth lower( calls, e.g. calls(2)
  // gives "lower(lower(a)) = 1".
  auto grouped = [](size_t depth) {
    return "SELECT * FROM t WHERE " + std::string(depth, '(') + "a = 1" + std::string(depth, ')');
  };
  auto calls = [](size_t depth) {
    std::string text = "SELECT * FROM t WHERE ";
    for (size_t i = 0; i < depth; ++i) text += "lower(";
    text += "a" + std::string(depth, ')') + " = 1";
    return text;
  };
  const std::string message = "statement nested too deeply (limit 128)";
  // Depth 128 parses and 129 is refused for both forms. Depth 100000 must get the same message
  // rather than fail in some other way.
  EXPECT_EQ(parse_error(grouped(128)), "<parsed>");
  EXPECT_EQ(parse_error(grouped(129)), message);
  EXPECT_EQ(parse_error(calls(128)), "<parsed>");
  EXPECT_EQ(parse_error(calls(129)), message);
  EXPECT_EQ(parse_error(grouped(100000)), message);
  EXPECT_EQ(parse_error(calls(100000)), message);
  // Parentheses and calls count together, in every position that nests.
  std::string mixed = "SELECT * FROM t WHERE " + std::string(64, '(');
  for (int i = 0; i < 65; ++i) mixed += "lower(";
  mixed += "a" + std::string(65, ')') + " = 1" + std::string(64, ')');
  EXPECT_EQ(parse_error(mixed), message);
  // ORDER BY and select-list expressions count as well. substr(25) strips the 25-character "SELECT
  // * FROM t ORDER BY " prefix, leaving only the 129 upper( calls.
  std::string order = "SELECT * FROM t ORDER BY ";
  for (int i = 0; i < 129; ++i) order += "upper(";
  EXPECT_EQ(parse_error(order + "a" + std::string(129, ')')), message);
  EXPECT_EQ(parse_error("SELECT " + order.substr(25) + "a" + std::string(129, ')') + " FROM t"), message);
  // Parentheses outside any rule are refused at the first one, however many follow.
  EXPECT_EQ(parse_error("SELECT * FROM t " + std::string(100000, '(')), "unexpected ( at line 1, column 17");
  EXPECT_EQ(parse_error("CREATE TABLE t (a INT" + std::string(100000, '(')), "unexpected ( at line 1, column 23");
}

}  // namespace
