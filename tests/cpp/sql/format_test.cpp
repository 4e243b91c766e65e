/*
 * Checks that the SELECT formatter turns a parsed statement into one canonical text that parses
 * back to an equal statement. Fixed cases pin the exact output, f32_text must read back through
 * the lexer as the same float, and older stored texts must still parse. A seeded Generator then
 * writes thousands of random statements from the grammar, and each one goes through parse, format,
 * reparse, compare and format again. The last test does the same for expressions nested to the
 * parser's limit.
 */
#include "sql/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "parser_test_util.h"

namespace {

using namespace nyvalo::sql;
using namespace nyvalo::sql::testing;

// Parses with the shared helper and returns the formatter's text, so each case states only its
// input and its expected output.
std::string formatted(std::string_view sql) { return format::format_select(parse_select(sql)); }

// The sparse column prints as body and the vector column as embedding, whatever was written. A
// quoted ANN number list prints as a bracket list, with 2e3 becoming 2000. ANN('') and an empty
// BM25 query stay as written. GRAPH EXPAND without a number prints its default 1, and ORDER BY
// score without a direction prints DESC.
TEST(Format, CanonicalText) {
  struct Case {
    std::string_view sql;
    std::string_view text;
  };
  // Keywords come out upper case and table names lower case. LIMIT 20 is added when missing and
  // OFFSET 0 is dropped. BOOST entries are sorted by column, so z then a prints as a then z.
  // Numbers in predicates print as quoted strings, so 2.50 becomes '2.5'. A bare word on the right
  // of a comparison becomes a lower-cased literal. COUNT prints as COUNT(*) and every alias gets
  // AS. Clauses follow one fixed order, with HYDE, CRAG, DISTRIBUTED, STREAM and EXPLAIN after
  // LIMIT.
  const Case cases[] = {
      {"select * from T", "SELECT * FROM t LIMIT 20"},
      {"SELECT FROM t", "SELECT FROM t LIMIT 20"},
      {"SELECT DISTINCT FROM t", "SELECT DISTINCT FROM t LIMIT 20"},
      {"SELECT * FROM t SPARSE SEARCH content splade('cats', b=0.5) ORDER BY year DESC BOOST(z, 1) "
       "BOOST(a, 2.5) OFFSET 10",
       "SELECT * FROM t SPARSE SEARCH body SPLADE('cats', b=0.5) ORDER BY year DESC BOOST(a, 2.5) "
       "BOOST(z, 1) LIMIT 20 OFFSET 10"},
      {"SELECT * FROM t VECTOR SEARCH e ANN()", "SELECT * FROM t VECTOR SEARCH embedding ANN() LIMIT 20"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('')", "SELECT * FROM t VECTOR SEARCH embedding ANN('') LIMIT 20"},
      {"SELECT * FROM t VECTOR SEARCH e ANN([1, 0.5])", "SELECT * FROM t VECTOR SEARCH embedding ANN([1, 0.5]) LIMIT 20"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('-1.5, 2e3')", "SELECT * FROM t VECTOR SEARCH embedding ANN([-1.5, 2000]) LIMIT 20"},
      {"SELECT * FROM t VECTOR SEARCH e ANN('it''s')", "SELECT * FROM t VECTOR SEARCH embedding ANN('it''s') LIMIT 20"},
      {"SELECT * FROM t HIGHLIGHT(80)", "SELECT * FROM t HIGHLIGHT(80) LIMIT 20"},
      {"SELECT * FROM t HIGHLIGHT", "SELECT * FROM t HIGHLIGHT LIMIT 20"},
      {"SELECT * FROM t OFFSET 0", "SELECT * FROM t LIMIT 20"},
      {"SELECT * FROM t SPARSE SEARCH", "SELECT * FROM t SPARSE SEARCH body BM25() LIMIT 20"},
      {"SELECT * FROM t SPARSE SEARCH body bm25(, k1=1.2)", "SELECT * FROM t SPARSE SEARCH body BM25(, k1=1.2) LIMIT 20"},
      {"SELECT * FROM t SPARSE SEARCH body bm25('o''k', k1=-2, b=0.75)",
       "SELECT * FROM t SPARSE SEARCH body BM25('o''k', k1=-2, b=0.75) LIMIT 20"},
      {"SELECT a t, b AS u, lower(c), COUNT, sum(d) s, max(substr(e, 1, 3)) FROM x JOIN y ON x.id = y.ref",
       "SELECT a AS t, b AS u, lower(c), COUNT(*), SUM(d) AS s, MAX(substr(e, '1', '3')) FROM x JOIN y ON x.id = y.ref LIMIT 20"},
      {"SELECT * FROM t WHERE a = 1 AND b = 'x' OR c = 2", "SELECT * FROM t WHERE a = '1' AND b = 'x' OR c = '2' LIMIT 20"},
      {"SELECT * FROM t WHERE (a = 1 OR b = 2) AND c IN (1, 'it''s') AND d NOT BETWEEN -1 AND 2.50",
       "SELECT * FROM t WHERE (a = '1' OR b = '2') AND c IN ('1', 'it''s') AND d NOT BETWEEN '-1' AND '2.5' LIMIT 20"},
      {"SELECT * FROM t WHERE a = 1 AND (b = 2 AND c LIKE 'x%') AND (limit = 3)",
       "SELECT * FROM t WHERE a = '1' AND (b = '2' AND c LIKE 'x%') AND (limit = '3') LIMIT 20"},
      {"SELECT * FROM t WHERE lower(a) != Active", "SELECT * FROM t WHERE lower(a) != 'active' LIMIT 20"},
      {"SELECT * FROM t FUSION K 5 GRAPH EXPAND HYDE CRAG DISTRIBUTED STREAM EXPLAIN FACETS (a, b) "
       "DECAY(ts, half_life=0.5) GROUP BY a, lower(b) HAVING a > 1 ORDER BY score",
       "SELECT * FROM t FUSION K 5 GRAPH EXPAND 1 ORDER BY score DESC GROUP BY a, lower(b) HAVING a > '1' "
       "FACETS (a, b) DECAY(ts, half_life=0.5) LIMIT 20 HYDE CRAG DISTRIBUTED STREAM EXPLAIN"},
      {"SELECT * FROM t ORDER BY concat(a, 'x y') ASC", "SELECT * FROM t ORDER BY concat(a, 'x y') ASC LIMIT 20"},
      {"WITH a AS (SELECT title FROM docs LIMIT 5) SELECT * FROM a",
       "WITH a AS (SELECT title FROM docs LIMIT 5) SELECT * FROM a LIMIT 20"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatted(c.sql), c.text) << c.sql;
}

// In these cases f32_text prints plain digits rather than exponent form, so 1e-10f gives
// 0.0000000001. Any text whose digits would pass the lexer's integer limit of 18446744073709551615
// gets a trailing .0 so it lexes as a float instead of being refused. So 2^64 prints as
// 18446744000000000000.0, while 18446743000000000000 is below the limit and stays bare.
TEST(Format, F32Text) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {2.0f, "2"},
      {0.1f, "0.1"},
      {-1.5f, "-1.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1e-10f, "0.0000000001"},
      {16777216.0f, "16777216"},
      {1.5e20f, "150000000000000000000.0"},
      {18446744073709551616.0f, "18446744000000000000.0"},
      {18446742974197923840.0f, "18446743000000000000"},
      {-3e30f, "-3000000000000000000000000000000.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format::f32_text(c.value), c.text);
    // Every text reads back through the lexer and the f32 positions as the same float.
    const SelectStmt s = parse_select("SELECT * FROM t BOOST(x, " + std::string(c.text) + ")");
    // BOOST takes an f32 value, so each text is parsed there and must give back exactly the float
    // it came from.
    EXPECT_EQ(s.boosts.at("x"), c.value) << c.text;
    // -0.0f compares equal to 0.0f, so only this sign-bit check shows that -0 keeps its sign.
    EXPECT_EQ(std::signbit(s.boosts.at("x")), std::signbit(c.value)) << c.text;
  }
}

TEST(Format, StoredTextsStillParse) {
  // Texts written before the formatter printed every field.
  SelectStmt s = parse_select("SELECT id FROM docs VECTOR SEARCH embedding ANN('') LIMIT 20");
  EXPECT_EQ(s.select_list, (std::vector<SelectExpr>{SelectExpr{SelectExpr::Column{"id", std::nullopt}}}));
  EXPECT_TRUE(s.vector_search);
  EXPECT_EQ(s.vector_text, "");
  s = parse_select("SELECT id FROM docs SPARSE SEARCH body BM25('solar', k1=1.2) ORDER BY score DESC LIMIT 500 OFFSET 5");
  EXPECT_EQ(s.sparse_query, "solar");
  // k1 is read into a float, so it is compared with 1.2f rather than the double 1.2.
  EXPECT_EQ(s.k1, 1.2f);
  EXPECT_EQ(s.limit, 500u);
  EXPECT_EQ(s.offset, 5u);
}

// Random statements from the dialect's grammar, as text.
class Generator {
 public:
  // A fixed seed makes every run produce the same sequence of statements, so a failure reproduces
  // from the printed sql.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // allow_with permits a WITH list and a STREAM or EXPLAIN prefix. The CTE bodies are built with
  // false, so WITH never nests. Clauses come in random order and may repeat or clash, so the
  // parser refuses some outputs, and the test counts those.
  std::string select(bool allow_with) {
    std::string out;
    if (allow_with && chance(0.2)) {
      out += "WITH ";
      const int n = range(1, 2);
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += ", ";
        out += name() + " AS (" + select(false) + ")";
      }
      out += ' ';
    }
    // The prefix goes in front of any WITH list, a position where Parser.StatementLoop shows
    // EXPLAIN is accepted.
    if (allow_with && chance(0.1)) out = (chance(0.5) ? "STREAM " : "EXPLAIN ") + out;
    out += "SELECT ";
    if (chance(0.2)) out += "DISTINCT ";
    const int items = range(0, 4);
    // With no items and no star the list is empty, giving SELECT FROM, a form the canonical cases
    // accept.
    if (items == 0 && chance(0.5)) {
      out += "* ";
    } else {
      for (int i = 0; i < items; ++i) {
        if (i > 0) out += ", ";
        out += select_item();
      }
      if (items > 0) out += ' ';
    }
    out += "FROM " + (chance(0.2) ? name() + "." : "") + name();
    if (chance(0.15)) {
      const std::string joined = name();
      // The left side must name the FROM table: take the name the statement ended with.
      const std::string from = out.substr(out.rfind(' ') + 1);
      const std::string from_table = from.substr(from.find('.') == std::string::npos ? 0 : from.find('.') + 1);
      out += " JOIN " + joined + " ON " + from_table + "." + name() + " = " + joined + "." + name();
    }
    // Up to seven clauses are drawn independently, so a clause can appear twice and in any order.
    const int clauses = range(0, 7);
    for (int i = 0; i < clauses; ++i) out += ' ' + clause();
    if (chance(0.3)) out += ';';
    return out;
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  const T& pick(std::initializer_list<T> items) {
    return items.begin()[range(0, static_cast<int>(items.size()) - 1)];
  }

  // The names include mixed case and words the grammar also uses as keywords (limit, and, select,
  // desc, where). This makes the round trip cover names that collide with clause words.
  std::string name() {
    return std::string(pick<std::string_view>({"a", "title", "Body", "_x1", "year", "score", "limit", "and", "or",
                                              "not", "in", "if", "select", "desc", "k", "Emb", "t2", "where"}));
  }

  // These cover doubled quotes, comment markers, a comma, a non-ASCII character, a single blank
  // and the empty literal. The formatter has to reproduce each one for the reparse to compare
  // equal.
  std::string quoted() {
    return std::string(pick<std::string_view>({"''", "'x'", "'it''s'", "'''q'''", "'Mixed Case'", "'a,b'",
                                              "'-- no comment'", "'/* nor */'", "'\xc3\xa9t\xc3\xa9'", "' '"}));
  }

  // Integer and decimal literals at the edges: the lexer's integer limit 18446744073709551615 with
  // both signs, a trailing zero in 1.50 that the formatter drops, and a 30-digit decimal that
  // lexes only as a float.
  std::string number() {
    switch (range(0, 7)) {
      case 0: return std::to_string(range(0, 1000));
      case 1: return "-" + std::to_string(range(0, 1000));
      case 2: return "18446744073709551615";
      case 3: return "-18446744073709551615";
      case 4: return "19.999999";
      case 5: return "-0.125";
      case 6: return "1.50";
      default: return "123456789012345678901234567890.5";
    }
  }

  // 16777217 is 2^24 + 1, which a float cannot hold exactly, so it rounds to 16777216. -0.0 checks
  // that the sign of zero survives. Case 1 gives texts such as -7.42.
  std::string f32_number() {
    switch (range(0, 5)) {
      case 0: return std::to_string(range(0, 100));
      case 1: return "-" + std::to_string(range(0, 100)) + "." + std::to_string(range(0, 99));
      case 2: return "0.1";
      case 3: return "16777217";
      case 4: return "123456789012345678901234567890.5";
      default: return "-0.0";
    }
  }

  // The bare-word choice is one the formatter prints back as a lower-cased quoted literal.
  std::string literal() {
    switch (range(0, 2)) {
      case 0: return quoted();
      case 1: return number();
      default: return name();
    }
  }

  // Each level becomes a call with probability 0.35, and calls stop nesting once depth reaches 3.
  std::string expr(int depth) {
    if (depth < 3 && chance(0.35)) return call(depth + 1);
    switch (range(0, 2)) {
      case 0: return name();
      case 1: return number();
      default: return quoted();
    }
  }

  // The argument count stays within each function's min and max, so now always gets none and mod
  // always two.
  std::string call(int depth) {
    struct F {
      std::string_view name;
      int min;
      int max;
    };
    const F f = pick<F>({{"lower", 1, 1}, {"UPPER", 1, 1}, {"substr", 2, 3}, {"concat", 1, 4}, {"now", 0, 0},
                         {"round", 1, 2}, {"coalesce", 1, 3}, {"mod", 2, 2}});
    std::string out = std::string(f.name) + "(";
    const int n = range(f.min, f.max);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ", ";
      out += expr(depth);
    }
    return out + ")";
  }

  // COUNT appears bare, with a star and with empty parentheses; the bare form prints as COUNT(*).
  // An alias follows 30% of the time, written with or without AS.
  std::string select_item() {
    std::string out;
    switch (range(0, 3)) {
      case 0: out = name(); break;
      case 1: out = call(1); break;
      case 2: out = pick<std::string_view>({"COUNT", "count(*)", "COUNT()"}); break;
      default: out = std::string(pick<std::string_view>({"SUM", "avg", "MIN", "max", "count"})) + "(" + expr(1) + ")"; break;
    }
    if (chance(0.3)) out += (chance(0.5) ? " AS " : " ") + name();
    return out;
  }

  // One comparison on a random column. An IN list sometimes ends in a trailing comma, and the
  // round-trip test handles either an accept or a refusal.
  std::string leaf() {
    const std::string column = name();
    switch (range(0, 6)) {
      case 0: return column + " " + std::string(pick<std::string_view>({"=", "!=", "<", "<=", ">", ">="})) + " " + literal();
      case 1: {
        std::string out = column + " IN (";
        const int n = range(1, 3);
        for (int i = 0; i < n; ++i) out += (i > 0 ? ", " : "") + literal();
        return out + (chance(0.2) ? ",)" : ")");
      }
      case 2: return column + (chance(0.5) ? " NOT" : "") + " BETWEEN " + literal() + " AND " + literal();
      case 3: return column + (chance(0.5) ? " NOT" : "") + " LIKE " + literal();
      case 4: return call(1) + " >= " + literal();
      default: return column + " = " + literal();
    }
  }

  // Joins one to three sub-predicates with random AND and OR and random parentheses, stopping at
  // depth 4. Precedence and grouping therefore have to survive formatting for the reparse to
  // compare equal.
  std::string predicate(int depth) {
    if (depth >= 4 || chance(0.4)) return chance(0.15) ? "(" + leaf() + ")" : leaf();
    std::string out = predicate(depth + 1);
    const int n = range(1, 3);
    for (int i = 0; i < n; ++i) {
      out += chance(0.5) ? " AND " : " OR ";
      const std::string next = predicate(depth + 1);
      out += chance(0.5) ? "(" + next + ")" : next;
    }
    return chance(0.3) ? "(" + out + ")" : out;
  }

  std::string vector_clause() {
    // The column words run into the method word or the parenthesis, giving heads such as
    // "embedding (" with no method, "e ann(" or "dot(".
    std::string out = "VECTOR SEARCH " + std::string(pick<std::string_view>({"embedding ", "e ann", "v HNSW", "dot"})) + "(";
    switch (range(0, 4)) {
      case 0: {
        out += "[";
        const int n = range(1, 4);
        for (int i = 0; i < n; ++i) out += (i > 0 ? (chance(0.5) ? ", " : " ") : "") + f32_number();
        out += "]";
        break;
      }
      case 1: out += "'-1.5, 2e3 , +0.25, 1e-50'"; break;
      case 2: out += quoted(); break;
      case 3: break;
      default: out += "''"; break;
    }
    return out + ")";
  }

  // Each part is optional: the column, the method word, the argument list and each argument inside
  // it. b is written without an = sign.
  std::string sparse_clause() {
    std::string out = "SPARSE SEARCH";
    if (chance(0.8)) out += " body";
    if (chance(0.7)) out += " " + std::string(pick<std::string_view>({"bm25", "splade", "Seismic"}));
    if (chance(0.8)) {
      out += "(";
      if (chance(0.8)) out += quoted();
      if (chance(0.4)) out += ", k1=" + f32_number();
      if (chance(0.4)) out += ", b " + f32_number();
      out += ")";
    }
    return out;
  }

  // Twenty clause kinds are drawn uniformly. LIMIT 4294967295 is the largest 32-bit value. The
  // last kind is a line comment whose newline ends it, so the text after it still lexes.
  std::string clause() {
    switch (range(0, 19)) {
      case 0: return "WHERE " + predicate(0);
      case 1: return sparse_clause();
      case 2: return vector_clause();
      case 3: return "FUSION K " + std::string(chance(0.5) ? "= " : "") + std::to_string(range(0, 100));
      case 4: return "GRAPH EXPAND" + (chance(0.6) ? " " + std::to_string(range(0, 5)) : "");
      case 5: return "ORDER BY " + (chance(0.3) ? call(1) : name()) + std::string(pick<std::string_view>({"", " ASC", " DESC"}));
      case 6: {
        std::string out = "GROUP BY ";
        const int n = range(1, 3);
        for (int i = 0; i < n; ++i) out += (i > 0 ? ", " : "") + (chance(0.3) ? call(1) : name());
        return out;
      }
      case 7: return "HAVING " + predicate(1);
      case 8: return "FACETS (" + name() + (chance(0.5) ? ", " + name() : "") + ")";
      case 9: return "BOOST(" + name() + ", " + f32_number() + ")";
      case 10: return "DECAY(" + name() + ", " + (chance(0.5) ? "half_life=" : "") + f32_number() + ")";
      case 11: return chance(0.5) ? "HIGHLIGHT" : "HIGHLIGHT(" + std::to_string(range(0, 500)) + ")";
      case 12: return "LIMIT " + std::to_string(range(0, 1000));
      case 13: return "OFFSET " + std::to_string(range(0, 1000));
      case 14: return "HYDE";
      case 15: return "CRAG";
      case 16: return "DISTRIBUTED";
      case 17: return chance(0.5) ? "STREAM" : "EXPLAIN";
      case 18: return "LIMIT 4294967295";
      default: return "-- note\n";
    }
  }

  // Every draw comes from this one engine, so adding or reordering any draw shifts every later
  // statement for the same seed.
  std::mt19937 rng_;
};

// Each accepted statement must format, reparse to one SELECT equal to the first parse, and format
// again to the same text. Refused statements are only counted.
TEST(Format, RoundTripOfGeneratedStatements) {
  Generator gen(20261213);
  int parsed = 0;
  int refused = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string sql = gen.select(true);
    auto stmts = parser::parse(sql);
    if (!stmts) {
      ++refused;  // e.g. a random GROUP BY of a literal; the message is all there is to check
      continue;
    }
    // A clause word out of place can end the SELECT early; the first statement is still one
    // the parser produced.
    ASSERT_FALSE(stmts->empty()) << sql;
    const auto* select = std::get_if<SelectStmt>(&(*stmts)[0].node);
    ASSERT_NE(select, nullptr) << sql;
    ++parsed;
    const std::string text = format::format_select(*select);
    auto again = parser::parse(text);
    ASSERT_TRUE(again) << again.error().message << "\n  sql:  " << sql << "\n  text: " << text;
    // The formatted text must read as exactly one statement.
    ASSERT_EQ(again->size(), 1u) << text;
    const auto* back = std::get_if<SelectStmt>(&(*again)[0].node);
    ASSERT_NE(back, nullptr) << text;
    // Struct equality catches any field the text loses; the second format then checks that the
    // output is a fixed point.
    ASSERT_TRUE(*back == *select) << "sql:  " << sql << "\n  text: " << text << "\n  back: " << format::format_select(*back);
    ASSERT_EQ(format::format_select(*back), text);
  }
  // More than three quarters of the 4000 statements must parse, so a generator that drifts into
  // mostly refused text fails here.
  EXPECT_GT(parsed, 3000) << "refused " << refused;
  // Setting the variable to a seed prints eight formatted statements from a second generator, plus
  // the counts, as sample output; it asserts nothing.
  if (const char* show = std::getenv("NYVALO_SHOW_ROUND_TRIP")) {
    Generator sample(static_cast<uint32_t>(std::atoi(show)));
    for (int i = 0; i < 8; ++i) {
      auto stmts = parser::parse(sample.select(true));
      if (stmts && !stmts->empty() && std::holds_alternative<SelectStmt>((*stmts)[0].node)) {
        std::printf("%s\n", format::format_select(std::get<SelectStmt>((*stmts)[0].node)).c_str());
      }
    }
    std::printf("parsed %d refused %d\n", parsed, refused);
  }
}

TEST(Format, RoundTripAtTheNestingLimit) {
  // A predicate and a call nested exactly to the limit print within it.
  // Alternating groups, so that every level keeps its node.
  std::string alternating = "x = 1";
  // After two steps the text reads x = 1 OR (x = 0 AND (x = 1)); the loop adds 128 such groups.
  for (int i = 0; i < 128; ++i) {
    alternating = "x = " + std::to_string(i) + (i % 2 == 0 ? " AND (" : " OR (") + alternating + ")";
  }
  std::string calls = "a";
  // 127 wraps give lower(...lower(a)...) with 127 calls; the GROUP BY adds one more level.
  for (int i = 0; i < 127; ++i) calls = "lower(" + calls + ")";
  for (const std::string& text : {"SELECT * FROM t WHERE " + alternating,
                                  "SELECT * FROM t WHERE (" + calls.substr(0, calls.size()) + " = 1) ORDER BY " + calls,
                                  "SELECT " + calls + " FROM t GROUP BY lower(" + calls + ")"}) {
    const SelectStmt s = parse_select(text);
    const std::string out = format::format_select(s);
    auto back = parser::parse(out);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(std::get<SelectStmt>((*back)[0].node), s);
  }
}

}  // namespace
