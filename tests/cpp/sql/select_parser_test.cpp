/*
 * Checks SELECT parsing end to end: each test feeds statement text to parse_select, parse_error or
 * parse_ok and compares the resulting SelectStmt, or the exact error message, with a value built
 * by hand. The head tests cover the select list, the table name and JOIN. The clause tests cover
 * what follows FROM; the parser takes those clauses in any order, and a repeated clause replaces,
 * merges into or updates the earlier one. The search tests cover SPARSE SEARCH and VECTOR SEARCH
 * arguments. The last test pins how exponent-form numbers are read and normalized wherever a
 * number is allowed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "parser_test_util.h"

namespace {

using namespace nyvalo::sql;
using namespace nyvalo::sql::testing;

// Builds a bare column reference, the node the parser gives for an unqualified name inside a call,
// so expected trees below can be spelled out.
Expr col(std::string name) { return Expr{Expr::Column{std::move(name)}}; }
// Builds a call node from a lowercase function name and its argument expressions, matching what
// the parser gives for lower(x) and similar calls.
Expr call(std::string name, std::vector<Expr> args) { return Expr{Expr::Func{std::move(name), std::move(args)}}; }

TEST(SelectParser, HeadAndDefaults) {
  SelectStmt s = parse_select("SELECT FROM t");
  EXPECT_TRUE(s.select_list.empty());
  EXPECT_EQ(s.table, "t");
  // Comparing with a default statement that has only the table set shows that a bare SELECT FROM
  // touches no clause field.
  SelectStmt defaults;
  defaults.table = "t";
  EXPECT_EQ(s, defaults);  // every clause field at its default

  // The schema prefix is dropped and the name lowercased, so app.Docs becomes docs.
  s = parse_select("SELECT * FROM app.Docs");
  EXPECT_EQ(s.select_list, std::vector<SelectExpr>{SelectExpr{SelectExpr::Star{}}});
  EXPECT_EQ(s.table, "docs");

  // One list covers every head form. It has aliases with and without AS, with both name and alias
  // lowercased, and a call as a plain expression. Bare count becomes COUNT with no argument, and
  // COUNT(*) is aliased. There are aggregates over a column and over a nested call, and a trailing
  // comma before FROM, which is accepted.
  s = parse_select("SELECT DISTINCT Title t, body AS B, lower(x), count, COUNT(*) n, sum(price), max(lower(a)) AS m, a, FROM t");
  EXPECT_TRUE(s.distinct);
  const std::vector<SelectExpr> expected = {
      {SelectExpr::Column{"title", "t"}},
      {SelectExpr::Column{"body", "b"}},
      {SelectExpr::Expression{call("lower", {col("x")}), std::nullopt}},
      {SelectExpr::Aggregate{AggFunc::Count, std::nullopt, std::nullopt}},
      {SelectExpr::Aggregate{AggFunc::Count, std::nullopt, "n"}},
      {SelectExpr::Aggregate{AggFunc::Sum, col("price"), std::nullopt}},
      {SelectExpr::Aggregate{AggFunc::Max, call("lower", {col("a")}), "m"}},
      {SelectExpr::Column{"a", std::nullopt}},
  };
  EXPECT_EQ(s.select_list, expected);
  // An empty COUNT() parses the same as COUNT(*) and bare count; the error table shows SUM and MAX
  // refusing the same forms.
  EXPECT_EQ(parse_select("SELECT COUNT() FROM t").select_list[0],
            (SelectExpr{SelectExpr::Aggregate{AggFunc::Count, std::nullopt, std::nullopt}}));
}

// Each case pairs a malformed head with the exact message the parser must give.
TEST(SelectParser, HeadErrors) {
  struct Case {
    std::string_view sql;
    std::string_view message;
  };
  // Literals and unary minus are not select expressions, and AS refuses a quoted alias. In JOIN
  // ON, the left side must name the FROM table and the right side the joined table. The got part
  // of a message shows the token upper-cased, as A for a.
  const Case cases[] = {
      {"SELECT sum FROM t", "aggregate requires a column argument"},
      {"SELECT AVG(*) FROM t", "aggregate * only supported for COUNT"},
      {"SELECT MAX() FROM t", "aggregate requires column argument"},
      {"SELECT COUNT(a b) FROM t", "expected ) after aggregate"},
      {"SELECT MIN(-) FROM t", "expected expression"},
      {"SELECT 1 FROM t", "expected select expression"},
      {"SELECT -x FROM t", "expected select expression"},
      {"SELECT a b c FROM t", "expected comma or FROM in select list"},
      {"SELECT a AS FROM t", "AS requires an alias name"},
      {"SELECT a AS 'x' FROM t", "AS requires an alias name"},
      {"SELECT a,", "expected select expression"},
      {"SELECT a", "expected comma or FROM in select list"},
      {"SELECT foo(a) FROM t", "unknown function foo"},
      {"SELECT * t", "expected comma or FROM in select list"},
      {"SELECT * FROM", "expected table name"},
      {"SELECT * FROM 5", "expected table name"},
      {"SELECT * FROM a JOIN", "table name after JOIN"},
      {"SELECT * FROM a JOIN b a.x = b.y", "expected ON, got A"},
      {"SELECT * FROM a JOIN b ON 5", "expected table.column in JOIN ON"},
      {"SELECT * FROM a JOIN b ON a x", "expected . after table name in JOIN ON"},
      {"SELECT * FROM a JOIN b ON a.", "expected column after table. in JOIN ON"},
      {"SELECT * FROM a JOIN b ON a.x b.y", "JOIN ON requires ="},
      {"SELECT * FROM a JOIN b ON b.x = a.y", "JOIN ON left side must use a, got b"},
      {"SELECT * FROM a JOIN b ON a.x = c.y", "JOIN ON right side must use b, got c"},
  };
  // The SQL text is streamed into the failure output so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.sql), c.message) << c.sql;
}

TEST(SelectParser, Join) {
  // Table and column names in the JOIN are lowercased, and a clause after the JOIN is still read.
  const SelectStmt s = parse_select("SELECT * FROM A JOIN B ON a.Id = b.Doc_Id LIMIT 3");
  EXPECT_EQ(s.join, (JoinClause{"b", "id", "doc_id"}));
  EXPECT_EQ(s.limit, 3u);
}

TEST(SelectParser, ClauseLoop) {
  // Clauses may come in any order after FROM; ORDER BY year gets ascending order and no
  // expression.
  SelectStmt s = parse_select("SELECT * FROM t OFFSET 10 LIMIT 5 ORDER BY year");
  EXPECT_EQ(s.offset, 10u);
  EXPECT_EQ(s.limit, 5u);
  EXPECT_EQ(s.order_by, (OrderBy{"year", false, std::nullopt}));
  // Flag clauses only set booleans, and FUSION K takes an optional =. A LIMIT followed directly by
  // OFFSET, each with no number, is accepted and gives limit 20.
  s = parse_select("SELECT * FROM t HYDE CRAG DISTRIBUTED STREAM EXPLAIN GRAPH EXPAND 3 FUSION K = 10 LIMIT OFFSET");
  EXPECT_TRUE(s.hyde && s.crag && s.distributed && s.stream && s.explain && s.graph_expand);
  EXPECT_EQ(s.graph_depth, 3u);
  EXPECT_EQ(s.fusion_k, 10u);
  EXPECT_EQ(s.limit, 20u);
  // GRAPH EXPAND with no number gives depth 1. FUSION K 0 is kept as zero. 4294967295, the largest
  // unsigned 32-bit value, is a valid LIMIT.
  s = parse_select("SELECT * FROM t GRAPH EXPAND FUSION K 0 LIMIT 4294967295");
  EXPECT_TRUE(s.graph_expand);
  EXPECT_EQ(s.graph_depth, 1u);
  EXPECT_EQ(s.fusion_k, 0u);
  EXPECT_EQ(s.limit, 4294967295u);

  // ORDER BY score defaults to descending and every other column to ascending; an explicit ASC or
  // DESC overrides either.
  s = parse_select("SELECT * FROM t ORDER BY score");
  EXPECT_TRUE(s.order_by->descending);
  EXPECT_FALSE(parse_select("SELECT * FROM t ORDER BY title").order_by->descending);
  EXPECT_FALSE(parse_select("SELECT * FROM t ORDER BY score ASC").order_by->descending);
  EXPECT_TRUE(parse_select("SELECT * FROM t ORDER BY Title DESC").order_by->descending);
  // An ORDER BY expression keeps its source text as the name, alongside the parsed tree.
  s = parse_select("SELECT * FROM t ORDER BY lower(title) DESC");
  EXPECT_EQ(s.order_by, (OrderBy{"lower(title)", true, call("lower", {col("title")})}));

  // GROUP BY fills two parallel lists. One holds the names, lowercased or written back as text.
  // The other holds one optional expression per entry, empty for a plain column.
  s = parse_select("SELECT * FROM t GROUP BY a, lower(b), C");
  EXPECT_EQ(s.group_by, (std::vector<std::string>{"a", "lower(b)", "c"}));
  EXPECT_EQ(s.group_by_exprs, (std::vector<std::optional<Expr>>{std::nullopt, call("lower", {col("b")}), std::nullopt}));

  // A later FACETS replaces the whole earlier list, and a trailing comma inside the parentheses is
  // allowed.
  s = parse_select("SELECT * FROM t FACETS (Tag, year,) FACETS (a)");
  EXPECT_EQ(s.facets, std::vector<std::string>{"a"});
  // BOOST factors are keyed by lowercased field, so Year overwrites year's 2 with 3 and the map
  // ends with two entries; negative factors are kept.
  s = parse_select("SELECT * FROM t BOOST(year, 2) BOOST(Year, 3) BOOST(z, -1.5)");
  EXPECT_EQ(s.boosts.size(), 2u);
  EXPECT_EQ(s.boosts.at("year"), 3.0f);
  EXPECT_EQ(s.boosts.at("z"), -1.5f);
  // Only the last DECAY counts. half_life may be written with =, without = in any letter case, or
  // left out so that the bare number is the half-life.
  s = parse_select("SELECT * FROM t DECAY(ts, half_life=7) DECAY(created, HALF_LIFE 0.5) DECAY(x, 3)");
  EXPECT_EQ(s.decay, (std::pair<std::string, float>{"x", 3.0f}));
  s = parse_select("SELECT * FROM t HIGHLIGHT(50)");
  EXPECT_TRUE(s.highlight);
  EXPECT_EQ(s.snippet_len, 50u);
  // A later bare HIGHLIGHT keeps highlighting on but clears the snippet length set by
  // HIGHLIGHT(50).
  s = parse_select("SELECT * FROM t HIGHLIGHT(50) LIMIT 3 HIGHLIGHT");
  EXPECT_TRUE(s.highlight);
  EXPECT_FALSE(s.snippet_len);
  // A SELECT ends at ";".
  EXPECT_EQ(parse_ok("SELECT * FROM t LIMIT 5; SELECT * FROM u").size(), 2u);
}

// Messages for malformed clauses after FROM, including the range checks on integer and float
// arguments.
TEST(SelectParser, ClauseErrors) {
  // The fields are owned std::string, unlike HeadErrors' string_view, because two cases build
  // their text at run time.
  struct Case {
    std::string sql;
    std::string message;
  };
  // A minus set apart from its number is not a number for BOOST or a vector literal. ANN strings
  // reject a trailing comma, nan, inf, hex floats, values past float range such as 1e39, and
  // numbers split only by a space. 18446744073709551616, which is 2 to the 64th, fails as a number
  // before any clause sees it, even after the unknown word XYZ. 4294967296 reaches the clause's
  // own 32-bit check instead. OFFSET -0 shows that the sign alone is refused.
  const Case cases[] = {
      {"SELECT * FROM t ORDER year", "expected BY, got YEAR"},
      {"SELECT * FROM t ORDER BY 5", "ORDER BY requires a column name or SCORE"},
      {"SELECT * FROM t GROUP BY", "GROUP BY requires at least one column"},
      {"SELECT * FROM t GROUP BY a,", "GROUP BY requires at least one column"},
      {"SELECT * FROM t GRAPH 2", "expected EXPAND"},
      {"SELECT * FROM t FUSION 5", "expected K"},
      {"SELECT * FROM t FACETS a", "FACETS requires (col1, col2, ...)"},
      {"SELECT * FROM t FACETS (a b)", "expected , or ) in FACETS list"},
      {"SELECT * FROM t FACETS (5)", "FACETS requires column names"},
      {"SELECT * FROM t FACETS (a", "expected , or ) in FACETS list"},
      {"SELECT * FROM t FACETS (a,", "FACETS requires column names"},
      {"SELECT * FROM t FACETS ()", "FACETS requires at least one column"},
      {"SELECT * FROM t BOOST year", "BOOST requires (field, factor)"},
      {"SELECT * FROM t BOOST(5, 2)", "BOOST requires a field name"},
      {"SELECT * FROM t BOOST(year 2)", "BOOST requires (field, factor)"},
      {"SELECT * FROM t BOOST(year, high)", "BOOST factor must be a number"},
      {"SELECT * FROM t BOOST(year, - 2)", "BOOST factor must be a number"},
      {"SELECT * FROM t BOOST(year, 2", "BOOST requires closing )"},
      {"SELECT * FROM t DECAY ts", "DECAY requires (field, half_life=N)"},
      {"SELECT * FROM t DECAY('ts', 1)", "DECAY requires a field name"},
      {"SELECT * FROM t DECAY(ts 1)", "DECAY requires (field, half_life=N)"},
      {"SELECT * FROM t DECAY(ts, half_life=x)", "DECAY half_life must be a number"},
      {"SELECT * FROM t DECAY(ts, 1", "DECAY requires closing )"},
      {"SELECT * FROM t HIGHLIGHT(x)", "HIGHLIGHT(len) requires a number"},
      {"SELECT * FROM t HIGHLIGHT(5", "HIGHLIGHT requires closing )"},
      {"SELECT * FROM t SPARSE body", "expected SEARCH, got BODY"},
      {"SELECT * FROM t SPARSE SEARCH body bm25('q', k=1)", "BM25 only accepts k1= and b= params"},
      {"SELECT * FROM t SPARSE SEARCH body bm25('q', k1='1')", "BM25 k1/b requires a number"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('1,')", "invalid ANN vector string"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('1, nan')", "invalid ANN vector string"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('inf, 1')", "invalid ANN vector string"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('1e39, 1')", "invalid ANN vector string"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('0x1p3, 1')", "invalid ANN vector string"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('1 2, 3')", "invalid ANN vector string"},
      {"SELECT * FROM t VECTOR SEARCH e ANN([1, x])", "expected number in vector literal"},
      {"SELECT * FROM t VECTOR SEARCH e ANN([1, - 2])", "expected number in vector literal"},
      {"SELECT * FROM t VECTOR SEARCH e ANN([1, 2", "expected number in vector literal"},
      {"SELECT * FROM t VECTOR SEARCH e ANN([1e39])", "number out of range: 1e39"},
      {"SELECT * FROM t VECTOR SEARCH e ANN([1" + std::string(40, '0') + ".0])", "number out of range: 1" + std::string(40, '0') + ".0"},
      // Unsigned 32-bit positions refuse negative and larger values.
      {"SELECT * FROM t LIMIT -5", "LIMIT value out of range: -5"},
      {"SELECT * FROM t LIMIT 4294967296", "LIMIT value out of range: 4294967296"},
      {"SELECT * FROM t OFFSET -0", "OFFSET value out of range: -0"},
      {"SELECT * FROM t GRAPH EXPAND 99999999999", "GRAPH EXPAND value out of range: 99999999999"},
      {"SELECT * FROM t FUSION K = -1", "FUSION K value out of range: -1"},
      {"SELECT * FROM t HIGHLIGHT(4294967296)", "HIGHLIGHT value out of range: 4294967296"},
      {"SELECT * FROM t LIMIT 18446744073709551616", "number out of range: 18446744073709551616"},
      {"SELECT * FROM t XYZ 18446744073709551616", "number out of range: 18446744073709551616"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.sql), c.message) << c.sql;
}

TEST(SelectParser, SparseSearch) {
  // With no field before the function, the method stays bm25 although the quoted query is still
  // read.
  SelectStmt s = parse_select("SELECT * FROM t SPARSE SEARCH splade('q')");
  EXPECT_EQ(s.sparse_method, "bm25");
  EXPECT_EQ(s.sparse_query, "q");
  // A doubled quote inside the query stands for one quote, and parameters take either name=value
  // or name value.
  s = parse_select("SELECT * FROM t SPARSE SEARCH body splade('it''s', k1=1.5, b 0.5)");
  EXPECT_EQ(s.sparse_method, "splade");
  EXPECT_EQ(s.sparse_query, "it's");
  EXPECT_EQ(s.k1, 1.5f);
  EXPECT_EQ(s.b, 0.5f);
  // Later clauses keep k1 and b unless they give them; the query is replaced.
  s = parse_select("SELECT * FROM t SPARSE SEARCH body bm25('a', k1=-2, b=0.75) SPARSE SEARCH body bm25(, b=1)");
  // k1 is kept from the first clause and b replaced, while the empty first argument leaves no
  // query.
  EXPECT_EQ(s.k1, -2.0f);
  EXPECT_EQ(s.b, 1.0f);
  EXPECT_FALSE(s.sparse_query);
  // SPARSE SEARCH with nothing after it is accepted, with the bm25 method and no query.
  s = parse_select("SELECT * FROM t SPARSE SEARCH");
  EXPECT_EQ(s.sparse_method, "bm25");
  EXPECT_FALSE(s.sparse_query);
  // f32 positions read the written text directly.
  s = parse_select("SELECT * FROM t SPARSE SEARCH body bm25(, k1=0.1, b=16777217)");
  // 0.1f is the float nearest 0.1, and the test requires that exact value.
  EXPECT_EQ(s.k1, 0.1f);
  // 16777217 is 2 to the 24th plus one, which a float cannot hold, so it rounds to 16777216.
  EXPECT_EQ(s.b, 16777216.0f);
}

TEST(SelectParser, VectorSearch) {
  // A quoted ANN argument made of numbers becomes the literal vector.
  SelectStmt s = parse_select("SELECT * FROM t VECTOR SEARCH embedding ANN('0.1, 0.2')");
  EXPECT_TRUE(s.vector_search);
  EXPECT_EQ(s.vector_literal, (std::vector<float>{0.1f, 0.2f}));
  // Inside the string, spaces around entries, a leading plus, a missing leading or trailing digit
  // and an underflow are all accepted; 1e-50 becomes 0.
  s = parse_select("SELECT * FROM t VECTOR SEARCH embedding ANN(' -1.5e2 ,+2, .5, 3., 1e-50')");
  EXPECT_EQ(s.vector_literal, (std::vector<float>{-150.0f, 2.0f, 0.5f, 3.0f, 0.0f}));
  // A quoted argument that is not a number list is kept as text instead.
  s = parse_select("SELECT * FROM t VECTOR SEARCH embedding ANN('cats')");
  EXPECT_EQ(s.vector_text, "cats");
  EXPECT_FALSE(s.vector_literal);
  // Bracketed literals accept spaces without commas, unlike the quoted form, where '1 2, 3' is an
  // error.
  s = parse_select("SELECT * FROM t VECTOR SEARCH e ANN([1 2 3])");
  EXPECT_EQ(s.vector_literal, (std::vector<float>{1, 2, 3}));
  // Other function names such as dot take the same literal. -0.0 keeps its sign, which signbit
  // checks because -0.0 compares equal to 0.0.
  s = parse_select("SELECT * FROM t VECTOR SEARCH e dot([-1, 2.5, -0.0, 16777217])");
  EXPECT_EQ(s.vector_literal, (std::vector<float>{-1, 2.5f, -0.0f, 16777216.0f}));
  EXPECT_TRUE(std::signbit((*s.vector_literal)[2]));
  // Empty arguments still turn vector search on but leave neither a literal nor text.
  for (const char* sql : {"SELECT * FROM t VECTOR SEARCH e ANN()", "SELECT * FROM t VECTOR SEARCH e ANN([])"}) {
    s = parse_select(sql);
    EXPECT_TRUE(s.vector_search) << sql;
    EXPECT_FALSE(s.vector_literal) << sql;
    EXPECT_FALSE(s.vector_text) << sql;
  }
  // A later clause replaces the vector.
  s = parse_select("SELECT * FROM t VECTOR SEARCH e ANN([1]) VECTOR SEARCH e ANN('x')");
  EXPECT_FALSE(s.vector_literal);
  EXPECT_EQ(s.vector_text, "x");
}

// Every place that reads a number takes the exponent form, as Python's str() writes small floats.
TEST(SelectParser, NumbersTakeTheExponentForm) {
  // Exponents may carry a sign and an upper-case E; 1e-05 is the form Python's str() gives for
  // 0.00001.
  SelectStmt s = parse_select("SELECT * FROM t VECTOR SEARCH e ANN([0.5, 1e-05, -1.5e+3, 2.5E3])");
  EXPECT_EQ(s.vector_literal, (std::vector<float>{0.5f, 1e-05f, -1500.0f, 2500.0f}));
  // WHERE values are stored as plain decimal strings, so 2.5E3 is written back as 2500 and 1e-05
  // as 0.00001.
  s = parse_select("SELECT * FROM t WHERE x < 2.5E3");
  EXPECT_EQ(std::get<WherePred::Compare>(s.where_clause->node).value, "2500");
  s = parse_select("SELECT * FROM t WHERE x = 1e-05");
  EXPECT_EQ(std::get<WherePred::Compare>(s.where_clause->node).value, "0.00001");
  s = parse_select("SELECT * FROM t WHERE x IN (1e2, -1.5e+3)");
  EXPECT_EQ(std::get<WherePred::In>(s.where_clause->node).values, (std::vector<std::string>{"100", "-1500"}));
  s = parse_select("SELECT * FROM t WHERE x BETWEEN 1e1 AND 2E1");
  EXPECT_EQ(std::get<WherePred::Between>(s.where_clause->node).low, "10");
  EXPECT_EQ(std::get<WherePred::Between>(s.where_clause->node).high, "20");
  // The float parameters of BM25, BOOST and DECAY take the same form: 7.5e-1 is 0.75 and 3e1 is
  // 30.
  s = parse_select("SELECT * FROM t SPARSE SEARCH text BM25('x', k1=1.2e0, b=7.5e-1) BOOST(f, 2e0) DECAY(ts, half_life=3e1)");
  EXPECT_EQ(s.k1, 1.2f);
  EXPECT_EQ(s.b, 0.75f);
  EXPECT_EQ(s.boosts.at("f"), 2.0f);
  EXPECT_EQ(s.decay, (std::pair<std::string, float>{"ts", 30.0f}));
  // The alias is rebuilt from the parsed call without spaces, so 1e0 appears as 1.
  s = parse_select("SELECT round(x, 1e0) FROM t");
  EXPECT_EQ(std::get<SelectExpr::Expression>(s.select_list[0].node).expr.alias(), "round(x,1)");
  // An integer position takes integers only.
  EXPECT_EQ(parse_error("SELECT * FROM t LIMIT 1e3"), "unexpected 1e3 at line 1, column 23");
}

}  // namespace
