// The scalar evaluator: every function over SQL text (where a literal is always Text), the same
// functions over typed argument values, the value conversions, the calendar at its edges, the
// full Unicode case mapping and the overflow cases that must give Null.
#include "engine/expr/functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/unicode_case.h"
#include "core/typed_compare.h"
#include "engine/expr/calendar.h"
#include "engine/expr/text.h"
#include "sql/parser.h"

namespace nyvalo::engine::scalar {
namespace {

using core::ColumnType;
using V = ScalarValue;

// Passed as the current time to every evaluation below, so now() returns it and age counts back
// from it: a timestamp one second earlier has age 1000.
constexpr int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// Wraps the expression in a one-column SELECT over t and takes back the parsed expression of the
// first select item.
sql::Expr parse_expr(const std::string& text) {
  auto stmts = sql::parser::parse("SELECT " + text + " FROM t");
  EXPECT_TRUE(stmts.has_value()) << text << ": " << (stmts ? "" : stmts.error().message);
  const auto& select = std::get<sql::SelectStmt>(stmts->at(0).node);
  return std::get<sql::SelectExpr::Expression>(select.select_list.at(0).node).expr;
}

// Builds the declared-type map a case evaluates against; a column left out stays undeclared, which
// keeps its value as Text.
ColumnTypeMap types_of(std::initializer_list<std::pair<const char*, ColumnType>> entries) {
  ColumnTypeMap types;
  for (const auto& [name, type] : entries) types.emplace(name, type);
  return types;
}

// Tests compare these printed forms, so a failure shows kind and value together; Float prints
// through as_string, so two floats match when their texts do, e.g. Float(1234.57).
std::string show(const V& v) {
  switch (v.kind()) {
    case V::Kind::Null: return "Null";
    case V::Kind::Text: return "Text(" + v.text_value() + ")";
    case V::Kind::Int: return "Int(" + std::to_string(v.int_value()) + ")";
    case V::Kind::Float: return "Float(" + *v.as_string() + ")";
    case V::Kind::Bool: return v.bool_value() ? "Bool(true)" : "Bool(false)";
  }
  return "?";
}

// One evaluation: the expression text, the row's metadata fields, the declared column types and
// the value it must give.
struct ExprCase {
  std::string expr;
  MetadataMap metadata;
  std::vector<std::pair<const char*, ColumnType>> types;
  V expected;
};

TEST(ScalarEval, FunctionsOverSqlText) {
  // Every case runs with row id 7 and no score or document text. Literals are Text: mod(7, 3)
  // takes the float path and gives Float(1.0), while two Int columns -7 and 3 give Int(-1). A
  // declared Int that fails to read, such as "4x2" or a value past the i64 range, stays Text; Bool
  // reads "yes" as true but keeps "maybe" as Text.
  const std::vector<ExprCase> cases = {
      // Column typing by declared type (coalesce hands its argument back unchanged).
      {"coalesce(a)", {{"a", "42"}}, {{"a", ColumnType::Int}}, V::integer(42)},
      {"coalesce(a)", {{"a", " +42 "}}, {{"a", ColumnType::Int}}, V::integer(42)},
      {"coalesce(a)", {{"a", "4x2"}}, {{"a", ColumnType::Int}}, V::text("4x2")},
      {"coalesce(a)", {{"a", "99999999999999999999"}}, {{"a", ColumnType::Int}}, V::text("99999999999999999999")},
      {"coalesce(a)", {{"a", "42"}}, {}, V::text("42")},
      {"coalesce(a)", {{"a", "2.5"}}, {{"a", ColumnType::Float}}, V::real(2.5)},
      {"coalesce(a)", {{"a", "yes"}}, {{"a", ColumnType::Bool}}, V::boolean(true)},
      {"coalesce(a)", {{"a", "maybe"}}, {{"a", ColumnType::Bool}}, V::text("maybe")},
      {"coalesce(missing, 'b')", {}, {}, V::text("b")},
      {"coalesce(missing)", {}, {}, V::null()},
      {"coalesce(id)", {{"id", "5"}}, {}, V::integer(7)},  // the row id, not the field
      // Text functions.
      {"lower('ÄBC ß')", {}, {}, V::text("äbc ß")},
      {"upper('straße')", {}, {}, V::text("STRASSE")},
      {"upper('ŉ')", {}, {}, V::text("ʼN")},
      {"lower('İ')", {}, {}, V::text("i̇")},
      {"lower('ΑΣ')", {}, {}, V::text("ασ")},  // no final-sigma context rule
      {"upper(a)", {{"a", "1.0"}}, {{"a", ColumnType::Float}}, V::text("1")},
      {"upper(missing)", {}, {}, V::null()},
      {"trim(a)", {{"a", "\u3000 x y\t"}}, {}, V::text("x y")},
      {"length('héllo')", {}, {}, V::integer(5)},
      {"length(a)", {{"a", ""}}, {}, V::integer(0)},
      {"length(missing)", {}, {}, V::null()},
      {"substr('hello', 2, 3)", {}, {}, V::text("ell")},
      {"substr('hello', 0)", {}, {}, V::text("hello")},
      {"substr('hello', 9)", {}, {}, V::text("")},
      {"substr('hello', 2, 0)", {}, {}, V::text("")},
      {"substr('héllo', 2, 2)", {}, {}, V::text("él")},
      {"substr('hello', 'x', 2)", {}, {}, V::text("he")},
      {"substr('hello', 4, 99)", {}, {}, V::text("lo")},
      {"substr('hello', 2, 'x')", {}, {}, V::text("")},
      {"substr(missing, 1)", {}, {}, V::null()},
      {"concat('a', missing, f)", {{"f", "1.0"}}, {{"f", ColumnType::Float}}, V::text("a1")},
      {"concat(missing)", {}, {}, V::text("")},
      // Numbers: a literal is Text, so mod of two literals is a float remainder.
      {"mod(7, 3)", {}, {}, V::real(1.0)},
      {"mod(a, 3)", {{"a", "-7"}}, {{"a", ColumnType::Int}}, V::real(-1.0)},
      {"mod(a, b)", {{"a", "-7"}, {"b", "3"}}, {{"a", ColumnType::Int}, {"b", ColumnType::Int}}, V::integer(-1)},
      {"mod(a, b)", {{"a", "7.5"}, {"b", "2"}}, {{"a", ColumnType::Float}, {"b", ColumnType::Float}}, V::real(1.5)},
      {"mod(7, 0)", {}, {}, V::null()},
      {"mod('7', 3)", {}, {}, V::real(1.0)},
      {"mod('x', 3)", {}, {}, V::null()},
      {"abs(a)", {{"a", "-5"}}, {{"a", ColumnType::Int}}, V::integer(5)},
      {"abs('-2.5')", {}, {}, V::real(2.5)},
      {"abs('x')", {}, {}, V::null()},
      {"abs(a)", {{"a", "-9223372036854775808"}}, {{"a", ColumnType::Int}}, V::integer(INT64_MAX)},
      {"round(2.5)", {}, {}, V::integer(3)},
      {"round(p)", {{"p", "-2.5"}}, {{"p", ColumnType::Float}}, V::integer(-3)},
      {"round(1234.5678, 2)", {}, {}, V::real(1234.57)},
      {"round(1234.5, d)", {{"d", "-2"}}, {{"d", ColumnType::Int}}, V::real(1200.0)},
      {"round(2.6, 'abc')", {}, {}, V::real(3.0)},
      {"round('x')", {}, {}, V::null()},
      {"floor('2.7')", {}, {}, V::integer(2)},
      {"ceil('-2.3')", {}, {}, V::integer(-2)},
      {"floor('1e300')", {}, {}, V::integer(INT64_MAX)},
      {"floor('-inf')", {}, {}, V::integer(INT64_MIN)},
      {"ceil('nan')", {}, {}, V::integer(0)},
      {"floor(missing)", {}, {}, V::null()},
      {"nullif(price, 5)", {{"price", "5.0"}}, {{"price", ColumnType::Float}}, V::null()},
      {"nullif(price, 6)", {{"price", "5.0"}}, {{"price", ColumnType::Float}}, V::real(5.0)},
      {"nullif('a', 'b')", {}, {}, V::text("a")},
      {"nullif('a', 'a')", {}, {}, V::null()},
      {"nullif('nan', 'nan')", {}, {}, V::text("nan")},
      {"nullif('a', missing)", {}, {}, V::text("a")},
      {"nullif(missing, 'a')", {}, {}, V::null()},
      {"ifnull(missing, 'x')", {}, {}, V::text("x")},
      {"ifnull('y', 'x')", {}, {}, V::text("y")},
      // Time.
      {"now()", {}, {}, V::integer(kNow)},
      {"age(created)", {{"created", "2023-11-14T22:13:19"}}, {}, V::integer(1000)},
      {"age(created)", {{"created", "soon"}}, {}, V::null()},
      {"extract('EPOCH', t)", {{"t", "-1500"}}, {{"t", ColumnType::Int}}, V::integer(-1)},
      {"extract('day', 0)", {}, {}, V::null()},  // the literal 0 is Text, not a timestamp
      {"extract('year', 0)", {}, {}, V::null()},
      {"extract('year', t)", {{"t", "0"}}, {{"t", ColumnType::Int}}, V::integer(1970)},
      {"extract('dow', t)", {{"t", "0"}}, {{"t", ColumnType::Int}}, V::null()},
      {"extract('Month', '2024-02-29T13:45:00')", {}, {}, V::integer(2)},
      {"extract('minute', '2024-02-29 13:45')", {}, {}, V::integer(45)},
      {"date_trunc('hour', t)", {{"t", "1700000000000"}}, {{"t", ColumnType::Int}}, V::text("2023-11-14T22:00:00")},
      {"date_trunc('month', '2024-02-29T13:45:00')", {}, {}, V::text("2024-02-01T00:00:00")},
      {"date_trunc('YEAR', '2024-02-29')", {}, {}, V::text("2024-01-01T00:00:00")},
      {"date_trunc('minute', '2024-02-29T13:45:59.999Z')", {}, {}, V::text("2024-02-29T13:45:00")},
      {"date_trunc('second', t)", {{"t", "0"}}, {{"t", ColumnType::Int}}, V::null()},
      {"date_trunc('week', '2024-02-29')", {}, {}, V::null()},
      // Nesting.
      {"upper(substr(name, 1, 5))", {{"name", "straßen"}}, {}, V::text("STRASS")},
      {"length(concat(a, b))", {{"a", "ab"}, {"b", "ç"}}, {}, V::integer(3)},
  };
  // Builds the declared types from the case's pairs, as types_of does for an initializer list.
  for (const auto& c : cases) {
    const ColumnTypeMap types = [&] {
      ColumnTypeMap t;
      for (const auto& [name, type] : c.types) t.emplace(name, type);
      return t;
    }();
    // The context carries no score, the case's metadata, row id 7 and no document text, so the id
    // column always reads 7 here whatever the metadata holds.
    const V got = eval_expr(parse_expr(c.expr), RowContext{std::nullopt, c.metadata, 7, std::nullopt},
                            types, kNow);
    EXPECT_EQ(show(got), show(c.expected)) << c.expr;
  }
}

// The score and text columns come from the row context when it has them and fall back to the
// metadata fields when it does not.
TEST(ScalarEval, ScoreTextAndIdColumns) {
  const MetadataMap metadata = {{"score", "9"}, {"text", "field text"}};
  const sql::Expr score{sql::Expr::Column{"score"}};
  const sql::Expr text{sql::Expr::Column{"text"}};
  const sql::Expr id{sql::Expr::Column{"id"}};
  const sql::Expr literal{sql::Expr::Literal{"12"}};
  const sql::Expr unknown{sql::Expr::Func{"nosuch", {}}};
  const ColumnTypeMap types = types_of({{"score", ColumnType::Int}});
  // Context fields in order: search score, metadata, row id, document text.
  const RowContext with{0.5f, metadata, 3, std::string_view("doc text")};
  const RowContext without{std::nullopt, metadata, 3, std::nullopt};
  // The context score 0.5 wins over the field "9" and comes back as a Float even though score is
  // declared Int; 0.5 is exact in float, so the comparison is exact.
  EXPECT_EQ(eval_expr(score, with, types, 0), V::real(0.5));
  EXPECT_EQ(eval_expr(score, without, types, 0), V::integer(9));  // falls through, typed
  EXPECT_EQ(eval_expr(text, with, types, 0), V::text("doc text"));
  EXPECT_EQ(eval_expr(text, without, types, 0), V::text("field text"));
  EXPECT_EQ(eval_expr(id, without, types, 0), V::integer(3));
  EXPECT_EQ(eval_expr(literal, without, types, 0), V::text("12"));
  // An unknown function name evaluates to Null rather than failing.
  EXPECT_EQ(eval_expr(unknown, without, types, 0), V::null());
}

// Decided: literals are Text in SQL; over Int values the functions keep integers.
TEST(ScalarEval, FunctionsOverTypedValues) {
  // Calls eval_function directly with already typed arguments, skipping the parser, and with its
  // own current time per case.
  struct Case {
    Function function;
    std::vector<V> args;
    int64_t now;
    V expected;
  };
  // Int arguments keep integer results while a Float or Bool argument moves to Float: mod(-7, 3)
  // is Int(-1) but mod(true, 2) is Float(1.0). Overflow gives Null: INT64_MIN mod -1, INT64_MAX
  // minus INT64_MIN in age, and a substr start plus length of 1e19. abs(INT64_MIN) saturates to
  // INT64_MAX instead. Bytes that are not valid UTF-8 count as one character each, so the four
  // stray bytes give length 4.
  const std::vector<Case> cases = {
      {Function::Mod, {V::integer(7), V::integer(3)}, 0, V::integer(1)},
      {Function::Mod, {V::integer(-7), V::integer(3)}, 0, V::integer(-1)},
      {Function::Mod, {V::integer(INT64_MIN), V::integer(-1)}, 0, V::null()},
      {Function::Mod, {V::integer(7), V::integer(0)}, 0, V::null()},
      {Function::Mod, {V::real(-7.5), V::integer(2)}, 0, V::real(-1.5)},
      {Function::Mod, {V::boolean(true), V::integer(2)}, 0, V::real(1.0)},
      {Function::Extract, {V::text("day"), V::integer(0)}, 0, V::integer(1)},
      {Function::Extract, {V::text("year"), V::integer(0)}, 0, V::integer(1970)},
      {Function::Extract, {V::null(), V::integer(0)}, 0, V::null()},
      {Function::Age, {V::integer(INT64_MIN)}, INT64_MAX, V::null()},
      {Function::Age, {V::integer(INT64_MAX)}, -2, V::null()},
      {Function::Age, {V::integer(-5)}, 10, V::integer(15)},
      {Function::Age, {V::null()}, 10, V::null()},
      {Function::Abs, {V::integer(INT64_MIN)}, 0, V::integer(INT64_MAX)},
      {Function::Abs, {V::boolean(true)}, 0, V::real(1.0)},
      {Function::Round, {V::text("inf")}, 0, V::integer(INT64_MAX)},
      {Function::Round, {V::text("-0.5")}, 0, V::integer(-1)},
      {Function::Round, {V::real(1.5), V::integer(400)}, 0, V::null()},   // 10^400 overflows
      {Function::Round, {V::real(1.5), V::integer(-400)}, 0, V::null()},  // 10^-400 is 0
      {Function::Round, {V::real(1e300), V::integer(10)}, 0, V::null()},  // x * 10^d overflows
      {Function::Round, {V::text("nan"), V::integer(2)}, 0, V::null()},
      {Function::Round, {V::real(0.125), V::integer(2)}, 0, V::real(0.13)},
      {Function::Round, {V::real(-1234.5), V::text("nan")}, 0, V::real(-1235.0)},
      {Function::Round, {V::real(1234.5), V::real(-2147483649e9)}, 0, V::null()},
      {Function::Substr, {V::text("abc"), V::integer(2), V::real(1e19)}, 0, V::null()},  // i + length overflows
      {Function::Substr, {V::text("abc"), V::integer(2), V::integer(INT64_MAX - 5000)}, 0, V::text("bc")},
      {Function::Substr, {V::integer(12345), V::integer(2), V::integer(2)}, 0, V::text("23")},
      {Function::Substr, {V::text("abc"), V::null(), V::integer(2)}, 0, V::text("ab")},
      {Function::Substr, {V::text("abc"), V::integer(-5)}, 0, V::text("abc")},
      {Function::Substr, {V::text("a\xff\xfe" "b"), V::integer(2), V::integer(2)}, 0, V::text("\xff\xfe")},
      {Function::Length, {V::text("\xff\xfe\xe2\x82")}, 0, V::integer(4)},
      {Function::Lower, {V::text("A\xc3")}, 0, V::text("a\xc3")},
      {Function::Upper, {V::boolean(false)}, 0, V::text("FALSE")},
      {Function::Concat, {V::integer(-3), V::real(0.5), V::boolean(true), V::null()}, 0, V::text("-30.5true")},
      {Function::Coalesce, {V::null(), V::real(2.0)}, 0, V::real(2.0)},
      {Function::Nullif, {V::integer(5), V::real(5.0)}, 0, V::null()},
      {Function::Nullif, {V::boolean(true), V::text("1")}, 0, V::null()},
      {Function::Ifnull, {V::null(), V::null()}, 0, V::null()},
      // Fewer arguments than the parser allows: no abort.
      {Function::Mod, {V::integer(1)}, 0, V::null()},
      {Function::Substr, {}, 0, V::null()},
      {Function::Extract, {V::text("year")}, 0, V::null()},
      {Function::DateTrunc, {}, 0, V::null()},
      {Function::Round, {}, 0, V::null()},
  };
  // The failure message shows the function's enum number and argument count, as there is no
  // printer for Function.
  for (const auto& c : cases) {
    EXPECT_EQ(show(eval_function(c.function, c.args, c.now)), show(c.expected))
        << static_cast<int>(c.function) << " with " << c.args.size() << " args";
  }
}

// as_string prints floats in plain positional form with no exponent and no trailing .0: 1e20
// becomes all 21 digits, 1e-7 becomes 0.0000001 and -0.0 becomes 0; Null has no text at all.
TEST(ScalarValueText, AsString) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<V, std::optional<std::string>>> cases = {
      {V::real(0.1), "0.1"},
      {V::real(1e20), "100000000000000000000"},
      {V::real(1e15), "1000000000000000"},
      {V::real(999999999999999.0), "999999999999999"},
      {V::real(123456789012345.5), "123456789012345.5"},
      {V::real(-0.0), "0"},
      {V::real(3.0), "3"},
      {V::real(-2.5), "-2.5"},
      {V::real(1e-7), "0.0000001"},
      {V::real(nan), "NaN"},
      {V::real(inf), "inf"},
      {V::real(-inf), "-inf"},
      {V::integer(INT64_MIN), "-9223372036854775808"},
      {V::boolean(true), "true"},
      {V::boolean(false), "false"},
      {V::text(""), ""},
      {V::null(), std::nullopt},
  };
  // Compares optionals, so an unexpected missing text fails as clearly as a wrong one.
  for (const auto& [value, expected] : cases) EXPECT_EQ(value.as_string(), expected) << show(value);
}

// as_f64 trims ASCII and Unicode spaces (U+00A0, U+2003) and accepts .5 and 5. but rejects
// trailing characters; ts_millis takes an Int or a date text but not digits in Text or a Float;
// saturating_i64 truncates toward zero, clamps at the i64 ends and turns NaN into 0.
TEST(ScalarValueText, NumberAndTimeReadings) {
  EXPECT_EQ(V::text(" .5 ").as_f64(), 0.5);
  EXPECT_EQ(V::text("5.").as_f64(), 5.0);
  EXPECT_EQ(V::text("\u00a05\u2003").as_f64(), 5.0);
  EXPECT_FALSE(V::text("5x").as_f64());
  EXPECT_TRUE(std::isinf(*V::text("-Infinity").as_f64()));
  EXPECT_EQ(V::boolean(true).as_f64(), 1.0);
  EXPECT_FALSE(V::null().as_f64());
  EXPECT_EQ(ts_millis(V::integer(-3)), -3);
  EXPECT_EQ(ts_millis(V::text("1970-01-02")), 86'400'000);
  EXPECT_FALSE(ts_millis(V::text("86400000")));
  EXPECT_FALSE(ts_millis(V::real(5.0)));
  EXPECT_FALSE(ts_millis(V::null()));
  EXPECT_EQ(saturating_i64(-2.9), -2);
  EXPECT_EQ(saturating_i64(9.3e18), INT64_MAX);
  EXPECT_EQ(saturating_i64(-9.3e18), INT64_MIN);
  EXPECT_EQ(saturating_i64(std::nan("")), 0);
}

// Return types by function name; a name the table does not know, such as nosuch, is typed Text.
TEST(ScalarTypes, ReturnTypes) {
  for (const char* name : {"now", "age", "ceil", "floor", "length", "extract"}) {
    EXPECT_EQ(func_return_type(name), ColumnType::Int) << name;
  }
  for (const char* name : {"abs", "mod", "round"}) EXPECT_EQ(func_return_type(name), ColumnType::Float) << name;
  for (const char* name : {"lower", "upper", "trim", "substr", "concat", "coalesce", "nullif",
                           "ifnull", "date_trunc", "nosuch"}) {
    EXPECT_EQ(func_return_type(name), ColumnType::Text) << name;
  }
}

// The calendar over its edges: before 1970, leap days, century years and the ends of i64.
TEST(ScalarCalendar, Edges) {
  // An instant in milliseconds and the calendar fields it must split into.
  struct Case {
    int64_t millis;
    CalendarFields expected;
  };
  // One day in milliseconds: 24 * 3600 * 1000 = 86,400,000.
  const int64_t day = 86'400'000;
  // -1 lands on the last millisecond of 1969, so negative instants round down to the earlier day
  // rather than toward zero. 2000 is a leap year and 1900 is not, so the millisecond before 1
  // March is 29 February in one and 28 February in the other.
  const std::vector<Case> cases = {
      {-1, {1969, 12, 31, 23, 59, 59, 999}},
      {0, {1970, 1, 1, 0, 0, 0, 0}},
      {core::days_from_civil(2000, 2, 29) * day + 1, {2000, 2, 29, 0, 0, 0, 1}},
      {core::days_from_civil(2000, 3, 1) * day - 1, {2000, 2, 29, 23, 59, 59, 999}},
      {core::days_from_civil(1900, 3, 1) * day, {1900, 3, 1, 0, 0, 0, 0}},
      {core::days_from_civil(1900, 3, 1) * day - 1, {1900, 2, 28, 23, 59, 59, 999}},
      {INT64_MAX, {292278994, 8, 17, 7, 12, 55, 807}},
      {INT64_MIN, {-292275055, 5, 16, 16, 47, 4, 192}},
  };
  // All seven fields compare as one vector, so a failure prints the whole date at once.
  for (const auto& c : cases) {
    const CalendarFields f = calendar_fields(c.millis);
    EXPECT_EQ(std::vector<int64_t>({f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond}),
              std::vector<int64_t>({c.expected.year, c.expected.month, c.expected.day, c.expected.hour,
                                    c.expected.minute, c.expected.second, c.expected.millisecond}))
        << c.millis;
  }
  // civil_from_days inverts days_from_civil across eras, negative years included.
  for (int64_t days = -800'000; days <= 800'000; days += 997) {
    // Steps of 997 days over plus and minus 800,000 days, about 2190 years each way, so the loop
    // crosses year 0 into negative years.
    int64_t y = 0, m = 0, d = 0;
    civil_from_days(days, y, m, d);
    EXPECT_EQ(core::days_from_civil(y, m, d), days);
  }
  // Calls date_trunc with the unit first and the instant second, at current time 0.
  const auto trunc = [](V t, const char* unit) {
    return show(eval_function(Function::DateTrunc, std::vector<V>{V::text(unit), std::move(t)}, 0));
  };
  // Truncating -1 goes back to the start of 31 December 1969, not forward to 1970.
  EXPECT_EQ(trunc(V::integer(-1), "day"), "Text(1969-12-31T00:00:00)");
  EXPECT_EQ(trunc(V::integer(INT64_MAX), "year"), "Text(292278994-01-01T00:00:00)");
  EXPECT_EQ(trunc(V::integer(INT64_MIN), "minute"), "Text(-292275055-05-16T16:47:00)");
  // A negative year prints with its sign and three zero-padded digits, -005.
  EXPECT_EQ(trunc(V::integer(core::days_from_civil(-5, 3, 1) * day), "month"), "Text(-005-03-01T00:00:00)");
  EXPECT_EQ(trunc(V::text("2000-02-29T12:00:00"), "day"), "Text(2000-02-29T00:00:00)");
  // Calls extract with the unit first and the instant second, at current time 0.
  const auto extract = [](V t, const char* unit) {
    return show(eval_function(Function::Extract, std::vector<V>{V::text(unit), std::move(t)}, 0));
  };
  // Epoch seconds truncate toward zero, unlike the calendar fields: -1 ms gives 0, and INT64_MIN
  // gives -9223372036854775 after dropping its last 808 ms.
  EXPECT_EQ(extract(V::integer(-1), "epoch"), "Int(0)");
  EXPECT_EQ(extract(V::integer(-1), "year"), "Int(1969)");
  EXPECT_EQ(extract(V::integer(INT64_MIN), "epoch"), "Int(-9223372036854775)");
  // Matches the seconds field of the INT64_MAX calendar case above.
  EXPECT_EQ(extract(V::integer(INT64_MAX), "second"), "Int(55)");
}

// A date reads either as a plain day count or as an ISO date, 19737 and 2024-01-15 being the same
// day, while trailing characters reject it. date_text gives nothing for year 10000, and
// timestamp_text adds milliseconds only when they are not zero.
TEST(ScalarCalendar, ReadBackTexts) {
  EXPECT_EQ(read_date_days("19737"), 19737);
  EXPECT_EQ(read_date_days("-3"), -3);
  EXPECT_EQ(read_date_days("2024-01-15"), 19737);
  EXPECT_FALSE(read_date_days(" 19737x"));
  EXPECT_EQ(read_timestamp_millis("1700000000000"), 1'700'000'000'000);
  EXPECT_EQ(read_timestamp_millis("2023-11-14T22:13:20Z"), 1'700'000'000'000);
  EXPECT_EQ(date_text(19737), "2024-01-15");
  EXPECT_EQ(date_text(core::days_from_civil(-5, 3, 1)), "-005-03-01");
  EXPECT_FALSE(date_text(core::days_from_civil(10000, 1, 1)));
  EXPECT_EQ(timestamp_text(1'700'000'000'000), "2023-11-14T22:13:20");
  EXPECT_EQ(timestamp_text(1'700'000'000'123), "2023-11-14T22:13:20.123");
  // Each text reads back as the same day or instant.
  EXPECT_EQ(core::parse_date_days(*date_text(core::days_from_civil(-5, 3, 1))), core::days_from_civil(-5, 3, 1));
  // The text for -1 keeps its milliseconds, so the instant before 1970 parses back exactly.
  EXPECT_EQ(core::parse_timestamp_millis(*timestamp_text(-1)), -1);
}

// A declared date or timestamp read back from a typed segment as a plain integer evaluates as the
// date or instant it stands for, so the date functions answer as they did on the written text.
TEST(ScalarEval, TypedReadBackOfDatesAndTimestamps) {
  // Declaring d as Date and ts as Timestamp is what makes the plain integers below read as a day
  // count and as milliseconds.
  const ColumnTypeMap types = types_of({{"d", ColumnType::Date}, {"ts", ColumnType::Timestamp}});
  const MetadataMap written = {{"d", "2024-01-15"}, {"ts", "2023-11-14T22:13:20.5Z"}};
  // The same values as stored numbers: 19737 is 2024-01-15 per ReadBackTexts, and 1700000000500 is
  // kNow plus 500 ms.
  const MetadataMap read_back = {{"d", "19737"}, {"ts", "1700000000500"}};
  for (const char* expr : {"extract('day', d)", "extract('year', d)", "date_trunc('month', d)",
                           "age(d)", "extract('epoch', ts)", "date_trunc('minute', ts)", "age(ts)",
                           "extract('second', ts)"}) {
    const sql::Expr e = parse_expr(expr);
    const V before = eval_expr(e, RowContext{std::nullopt, written, 1, std::nullopt}, types, kNow);
    const V after = eval_expr(e, RowContext{std::nullopt, read_back, 1, std::nullopt}, types, kNow);
    // Checking that the written form is not Null keeps the next comparison from passing on Null
    // against Null.
    EXPECT_FALSE(before.is_null()) << expr;
    EXPECT_EQ(show(before), show(after)) << expr;
  }
  // Out of the four-character year range the day stays reachable as milliseconds.
  const MetadataMap far = {{"d", "9000000"}};
  // Nine million days from 1970 is past what date_text can print, yet extract still reads the year
  // from the day count, 26611.
  EXPECT_EQ(show(eval_expr(parse_expr("extract('year', d)"), RowContext{std::nullopt, far, 1, std::nullopt},
                           types, kNow)),
            "Int(26611)");
  // Undeclared, the same digits stay text.
  EXPECT_EQ(show(eval_expr(parse_expr("extract('day', d)"), RowContext{std::nullopt, read_back, 1, std::nullopt},
                           {}, kNow)),
            "Null");
}

// Full case mapping can change length: the ﬁ ligature upper-cases to FI, ß to SS and ΐ to three
// code points, while titlecase ǅ lower-cases to ǆ and every Σ lower-cases to σ. char_slice here
// takes a character start counted from 0 and a count, and a start past the end gives an empty
// string; trim_text also removes U+2028.
TEST(ScalarText, CaseMappingAndSlicing) {
  EXPECT_EQ(base::utf8::to_upper_unicode("ﬁx ǆ"), "FIX Ǆ");
  EXPECT_EQ(base::utf8::to_lower_unicode("ǅ ΣΑΣ"), "ǆ σασ");
  EXPECT_EQ(base::utf8::to_upper_unicode("ß"), "SS");
  EXPECT_EQ(base::utf8::to_upper_unicode("ΐ"), "\u0399\u0308\u0301");
  EXPECT_EQ(base::utf8::to_lower_unicode("Hello, World"), "hello, world");
  EXPECT_EQ(base::utf8::to_upper_unicode("\xe2\x82"), "\xe2\x82");  // truncated sequence kept, never read past
  EXPECT_EQ(char_count("日本語"), 3u);
  EXPECT_EQ(char_slice("日本語", 1, 1), "本");
  EXPECT_EQ(char_slice("日本語", 5, 1), "");
  EXPECT_EQ(trim_text("  \u2028"), "");
}

}  // namespace
}  // namespace nyvalo::engine::scalar
