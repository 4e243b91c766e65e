/*
 * Checks how SQL syntax-tree values name themselves and print. It covers the alias of a function
 * call, the output name each select item yields, and the debug text of expressions, sort keys,
 * optionals, string lists and escaped strings. It also checks that copying a statement duplicates
 * the queries of its CTEs.
 */
#include "sql/ast.h"

#include <gtest/gtest.h>

namespace {

using namespace nyvalo::sql;

// These builders wrap each node kind in an Expr, so a case can be written as nested calls such as
// call("upper", {call("lower", {col("a")})}).
Expr col(std::string name) { return Expr{Expr::Column{std::move(name)}}; }
Expr lit(std::string text) { return Expr{Expr::Literal{std::move(text)}}; }
Expr call(std::string name, std::vector<Expr> args) { return Expr{Expr::Func{std::move(name), std::move(args)}}; }

TEST(Ast, AliasesAndOutputNames) {
  // An alias is the function name followed by its argument aliases, joined by commas with no
  // spaces. A call with no arguments still gets "()", literals appear bare, and nesting recurses.
  EXPECT_EQ(call("now", {}).alias(), "now()");
  EXPECT_EQ(call("substr", {col("title"), lit("1"), lit("3")}).alias(), "substr(title,1,3)");
  EXPECT_EQ(call("concat", {col("a"), lit("x")}).alias(), "concat(a,x)");
  EXPECT_EQ(call("upper", {call("lower", {col("a")})}).alias(), "upper(lower(a))");

  // Star and Aggregate items give no output name, even when the aggregate carries an alias ("n").
  // Columns and expressions use their alias when set; otherwise they fall back to the column name
  // or the expression's alias.
  EXPECT_EQ(SelectExpr{SelectExpr::Star{}}.output_name(), std::nullopt);
  EXPECT_EQ((SelectExpr{SelectExpr::Aggregate{AggFunc::Count, std::nullopt, "n"}}.output_name()), std::nullopt);
  EXPECT_EQ((SelectExpr{SelectExpr::Column{"title", "t"}}.output_name()), "t");
  EXPECT_EQ((SelectExpr{SelectExpr::Column{"title", std::nullopt}}.output_name()), "title");
  EXPECT_EQ((SelectExpr{SelectExpr::Expression{call("lower", {col("title")}), std::nullopt}}.output_name()),
            "lower(title)");
  EXPECT_EQ((SelectExpr{SelectExpr::Expression{call("lower", {col("title")}), "l"}}.output_name()), "l");
}

TEST(Ast, DebugTexts) {
  // An empty optional prints as None and a filled one as Some(...) around the value's own text.
  // Strings inside print quoted, and struct fields print as name: value.
  EXPECT_EQ(debug_text(std::optional<OrderBy>{}), "None");
  EXPECT_EQ(debug_text(std::optional<OrderBy>{OrderBy{"score", true, std::nullopt}}),
            "Some(OrderBy { column: \"score\", descending: true, key: None })");
  EXPECT_EQ(debug_text(OrderBy{"lower(t)", false, call("lower", {col("t")})}),
            "OrderBy { column: \"lower(t)\", descending: false, key: Some(Func { name: \"lower\", "
            "args: [Column(\"t\")] }) }");
  EXPECT_EQ(debug_text(call("now", {})), "Func { name: \"now\", args: [] }");
  EXPECT_EQ(debug_text(call("concat", {lit("a"), col("b")})),
            "Func { name: \"concat\", args: [Literal(\"a\"), Column(\"b\")] }");
  const std::vector<std::string> none;
  EXPECT_EQ(debug_text(none), "[]");
  const std::vector<std::string> names = {"a", "lower(b)"};
  EXPECT_EQ(debug_text(names), "[\"a\", \"lower(b)\"]");

  struct Case {
    std::string_view text;
    std::string_view debug;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string_view("nul\0", 4), "\"nul\\0\""},
      {"bell\x07" "del\x7f", "\"bell\\u{7}del\\u{7f}\""},
      {"esc\x1b", "\"esc\\u{1b}\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"zw\xe2\x80\x8bsp", "\"zw\\u{200b}sp\""},
      {"c1\xc2\x85", "\"c1\\u{85}\""},
      {"bad\xff", "\"bad\\u{fffd}\""},
      {"nb\xc2\xa0sp\xe3\x80\x80", "\"nb\\u{a0}sp\\u{3000}\""},
      {"unassigned\xcd\xb8", "\"unassigned\\u{378}\""},
      {"surrogate\xed\xa0\x80", "\"surrogate\\u{fffd}\\u{fffd}\\u{fffd}\""},
      {"kept \xc3\xa9\xe4\xb8\x80\xf0\x9f\x98\x80", "\"kept \xc3\xa9\xe4\xb8\x80\xf0\x9f\x98\x80\""},
      {"it's", "\"it's\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.text), c.debug) << c.debug;
}

TEST(Ast, DeepCopyOfCtes) {
  SelectStmt inner;
  inner.table = "docs";
  inner.limit = 5;
  SelectStmt outer;
  outer.table = "a";
  outer.ctes.push_back(Cte{"a", inner});
  SelectStmt copy = outer;
  EXPECT_EQ(copy, outer);
  // The CTE query is reached through a pointer, yet copying the statement gave the copy its own
  // query. Raising the copy's limit to 7 leaves the outer one at 5, and == compares contents, not
  // addresses.
  copy.ctes[0].query->limit = 7;
  EXPECT_EQ(outer.ctes[0].query->limit, 5u);
  EXPECT_NE(copy, outer);
  SelectStmt moved = std::move(copy);
  EXPECT_EQ(moved.ctes[0].query->limit, 7u);

  // A default-built statement returns 20 rows from offset 0, with graph depth 1 and fusion
  // constant 60.
  SelectStmt defaults;
  EXPECT_EQ(defaults.limit, 20u);
  EXPECT_EQ(defaults.offset, 0u);
  EXPECT_EQ(defaults.graph_depth, 1u);
  EXPECT_EQ(defaults.fusion_k, 60u);
}

}  // namespace
