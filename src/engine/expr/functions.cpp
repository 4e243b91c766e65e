/*
 * Compiles a parsed SQL expression once into a CompiledExpr tree, then evaluates that tree per
 * row. compile_expr maps each column name to a slot through FieldSlots and to its declared type,
 * and maps each function name to the Function enum. eval_compiled walks the tree and evaluates
 * every argument before dispatching to eval_function and its helpers. Field values arrive as
 * stored text and are typed by typed_field_value. eval_expr does both steps in one call over a
 * metadata map. A value that cannot be read or computed becomes Null rather than an error.
 */
#include "engine/expr/functions.h"

#include <array>
#include <cmath>

#include "base/unicode_case.h"
#include "core/typed_compare.h"
#include "engine/expr/calendar.h"
#include "engine/expr/text.h"

namespace nyvalo::engine::scalar {

namespace {

// function_of scans this table linearly with an exact, case-sensitive match. A name missing from
// it compiles to Unknown and evaluates to Null.
constexpr std::pair<std::string_view, Function> kFunctionNames[] = {
    {"lower", Function::Lower},       {"upper", Function::Upper},
    {"trim", Function::Trim},         {"length", Function::Length},
    {"substr", Function::Substr},     {"concat", Function::Concat},
    {"coalesce", Function::Coalesce}, {"abs", Function::Abs},
    {"round", Function::Round},       {"floor", Function::Floor},
    {"ceil", Function::Ceil},         {"mod", Function::Mod},
    {"now", Function::Now},           {"age", Function::Age},
    {"extract", Function::Extract},   {"date_trunc", Function::DateTrunc},
    {"nullif", Function::Nullif},     {"ifnull", Function::Ifnull},
};

// Missing arguments read as Null, so helpers can take a and b without checking the count. The
// static keeps the returned reference valid after the call.
const ScalarValue& arg_or_null(std::span<const ScalarValue> args, size_t i) {
  static const ScalarValue kNull;
  return i < args.size() ? args[i] : kNull;
}

// A non-text argument is rendered into scratch, and s views either the value's own text or
// scratch, both alive until return. Length reaches the default branch and returns char_count of
// that text.
ScalarValue text_function(const ScalarValue& a, Function function) {
  if (a.is_null()) return ScalarValue::null();
  std::string scratch;
  std::string_view s;
  if (a.kind() == ScalarValue::Kind::Text) {
    s = a.text_value();
  } else {
    a.append_string(scratch);
    s = scratch;
  }
  switch (function) {
    case Function::Lower: return ScalarValue::text(base::utf8::to_lower_unicode(s));
    case Function::Upper: return ScalarValue::text(base::utf8::to_upper_unicode(s));
    case Function::Trim: return ScalarValue::text(std::string(trim_text(s)));
    default: return ScalarValue::integer(static_cast<int64_t>(char_count(s)));
  }
}

// An Int goes through fabs on a double and back through saturating_i64 instead of being negated as
// an integer. Other kinds are read with as_f64 and become Null when unreadable.
ScalarValue abs_of(const ScalarValue& a) {
  switch (a.kind()) {
    case ScalarValue::Kind::Null: return ScalarValue::null();
    case ScalarValue::Kind::Int:
      return ScalarValue::integer(saturating_i64(std::fabs(static_cast<double>(a.int_value()))));
    default: {
      const auto x = a.as_f64();
      if (!x) return ScalarValue::null();
      return ScalarValue::real(std::fabs(*x));
    }
  }
}

// The zero-divisor test runs on the double forms, so it also covers two Ints. Integer % and fmod
// both keep the dividend's sign: mod(-7, 3) is -1, and mod(7.5, 2) is 1.5.
ScalarValue mod_of(const ScalarValue& a, const ScalarValue& b) {
  const auto x = a.as_f64();
  const auto y = b.as_f64();
  if (!x || !y || *y == 0.0) return ScalarValue::null();
  if (a.kind() == ScalarValue::Kind::Int && b.kind() == ScalarValue::Kind::Int) {
    // The remainder of the smallest integer by -1 does not fit a 64-bit remainder.
    if (a.int_value() == INT64_MIN && b.int_value() == -1) return ScalarValue::null();
    return ScalarValue::integer(a.int_value() % b.int_value());
  }
  return ScalarValue::real(std::fmod(*x, *y));
}

// When both values read as doubles they are compared as numbers, so text "1.0" against Int 1
// yields Null. Otherwise their string forms are compared.
ScalarValue nullif_of(const ScalarValue& a, const ScalarValue& b) {
  if (a.is_null()) return ScalarValue::null();
  if (b.is_null()) return a;
  const auto x = a.as_f64();
  const auto y = b.as_f64();
  if (x && y) return *x == *y ? ScalarValue::null() : a;  // NaN is never equal
  return a.as_string() == b.as_string() ? ScalarValue::null() : a;
}

// The unit is lower-cased so that 'YEAR' and 'year' select the same field.
std::optional<std::string> unit_of(const ScalarValue& u) {
  std::string text;
  if (!u.append_string(text)) return std::nullopt;
  return base::utf8::to_lower_unicode(text);
}

// Epoch is whole seconds by integer division, which truncates toward zero, so -1500 ms gives -1.
// An unrecognised unit yields Null.
ScalarValue extract_of(const ScalarValue& u, const ScalarValue& a) {
  const auto unit = unit_of(u);
  if (!unit) return ScalarValue::null();
  const auto t = ts_millis(a);
  if (!t) return ScalarValue::null();
  if (*unit == "epoch") return ScalarValue::integer(*t / 1000);
  const CalendarFields f = calendar_fields(*t);
  if (*unit == "year") return ScalarValue::integer(f.year);
  if (*unit == "month") return ScalarValue::integer(f.month);
  if (*unit == "day") return ScalarValue::integer(f.day);
  if (*unit == "hour") return ScalarValue::integer(f.hour);
  if (*unit == "minute") return ScalarValue::integer(f.minute);
  if (*unit == "second") return ScalarValue::integer(f.second);
  return ScalarValue::null();
}

// fields is the count of leading calendar fields that truncated_text keeps, from year = 1 to
// minute = 5. Any other unit, including second, yields Null. The result is text, not a number.
ScalarValue date_trunc_of(const ScalarValue& u, const ScalarValue& a) {
  const auto unit = unit_of(u);
  if (!unit) return ScalarValue::null();
  const auto t = ts_millis(a);
  if (!t) return ScalarValue::null();
  int fields = 0;
  if (*unit == "year") fields = 1;
  if (*unit == "month") fields = 2;
  if (*unit == "day") fields = 3;
  if (*unit == "hour") fields = 4;
  if (*unit == "minute") fields = 5;
  if (fields == 0) return ScalarValue::null();
  return ScalarValue::text(truncated_text(calendar_fields(*t), fields));
}

// A slot beyond this row's fields, or an absent value, reads as Null. Otherwise the stored text is
// typed by the column's declared type.
ScalarValue field_value(const CompiledExpr& expr, const FieldRow& row) {
  const auto& value = expr.slot < row.fields.size() ? row.fields[expr.slot] : std::nullopt;
  if (!value) return ScalarValue::null();
  return typed_field_value(expr.declared, *value);
}

}  // namespace

Function function_of(std::string_view name) {
  for (const auto& [text, function] : kFunctionNames) {
    if (text == name) return function;
  }
  return Function::Unknown;
}

// Goes through function_of, so a name must match the table's lower-case spelling to get Int or
// Float.
core::ColumnType func_return_type(std::string_view name) {
  switch (function_of(name)) {
    case Function::Now:
    case Function::Age:
    case Function::Ceil:
    case Function::Floor:
    case Function::Length:
    case Function::Extract: return core::ColumnType::Int;
    case Function::Abs:
    case Function::Mod:
    case Function::Round: return core::ColumnType::Float;
    default: return core::ColumnType::Text;
  }
}

// Linear search over the names seen so far. A new name is appended, so slots follow the order of
// first appearance: reading b, a, b gives b = 0 and a = 1.
uint32_t FieldSlots::slot_of(std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<uint32_t>(i);
  }
  names.emplace_back(name);
  return static_cast<uint32_t>(names.size() - 1);
}

// For int, float and bool, a stored value that fails to parse falls through to Text of the stored
// string.
ScalarValue typed_field_value(std::optional<core::ColumnType> declared, std::string_view stored) {
  if (declared) {
    switch (*declared) {
      case core::ColumnType::Int:
        if (const auto v = core::parse_int_value(stored)) return ScalarValue::integer(*v);
        break;
      case core::ColumnType::Float:
        if (const auto v = read_number(stored)) return ScalarValue::real(*v);
        break;
      case core::ColumnType::Bool:
        if (const auto v = core::parse_bool(stored)) return ScalarValue::boolean(*v);
        break;
      case core::ColumnType::Date:
        // A value that already parses as a date text keeps its stored form. Only other values,
        // such as a plain integer day number, are converted. When date_text cannot render the day
        // number, its milliseconds are returned as an Int. If that product overflows, the value
        // stays Text.
        if (!core::parse_date_days(stored)) {
          if (const auto days = read_date_days(stored)) {
            if (auto text = date_text(*days)) return ScalarValue::text(std::move(*text));
            int64_t millis = 0;
            if (!__builtin_mul_overflow(*days, int64_t{86'400'000}, &millis)) {
              return ScalarValue::integer(millis);
            }
          }
        }
        break;
      case core::ColumnType::Timestamp:
        // Same scheme as dates: an integer is rendered as timestamp text, or kept as Int
        // milliseconds when timestamp_text fails.
        if (!core::parse_timestamp_millis(stored)) {
          if (const auto millis = read_timestamp_millis(stored)) {
            if (auto text = timestamp_text(*millis)) return ScalarValue::text(std::move(*text));
            return ScalarValue::integer(*millis);
          }
        }
        break;
      default: break;
    }
  }
  return ScalarValue::text(std::string(stored));
}

// Literals are always stored as Text, even when they look numeric. Arguments of an unknown
// function are still compiled, so their columns still receive slots.
CompiledExpr compile_expr(const sql::Expr& expr, const ColumnTypeMap& types, FieldSlots& slots) {
  CompiledExpr out;
  if (const auto* literal = std::get_if<sql::Expr::Literal>(&expr.node)) {
    out.kind = CompiledExpr::Kind::Literal;
    out.literal = ScalarValue::text(literal->text);
  } else if (const auto* column = std::get_if<sql::Expr::Column>(&expr.node)) {
    out.kind = CompiledExpr::Kind::Column;
    out.column = column->name;
    // id takes the row id and gets no slot, so a metadata field named id is never read. score and
    // text do get a slot for the fallback below.
    if (column->name == "id") {
      out.role = CompiledExpr::Role::Id;
    } else {
      if (column->name == "score") out.role = CompiledExpr::Role::Score;
      if (column->name == "text") out.role = CompiledExpr::Role::Text;
      out.slot = slots.slot_of(column->name);
      if (const auto it = types.find(column->name); it != types.end()) out.declared = it->second;
    }
  } else {
    const auto& call = std::get<sql::Expr::Func>(expr.node);
    out.kind = CompiledExpr::Kind::Call;
    out.function = function_of(call.name);
    out.args.reserve(call.args.size());
    for (const auto& arg : call.args) out.args.push_back(compile_expr(arg, types, slots));
  }
  return out;
}

// Score and Text roles fall back to the metadata field when the row lacks its own value. For
// calls, every argument is evaluated before dispatch, including coalesce arguments after the first
// non-null one.
ScalarValue eval_compiled(const CompiledExpr& expr, const FieldRow& row, int64_t now_ms) {
  switch (expr.kind) {
    case CompiledExpr::Kind::Literal: return expr.literal;
    case CompiledExpr::Kind::Column:
      switch (expr.role) {
        case CompiledExpr::Role::Id: return ScalarValue::integer(static_cast<int64_t>(row.id));
        case CompiledExpr::Role::Score:
          if (row.score) return ScalarValue::real(*row.score);
          break;
        case CompiledExpr::Role::Text:
          if (row.text) return ScalarValue::text(std::string(*row.text));
          break;
        case CompiledExpr::Role::Field: break;
      }
      return field_value(expr, row);
    case CompiledExpr::Kind::Call: break;
  }
  // An unknown function returns Null without evaluating its arguments.
  if (expr.function == Function::Unknown) return ScalarValue::null();
  const size_t n = expr.args.size();
  // Up to four arguments live in a stack array, of which only the first n are passed through the
  // span. More than four use a vector.
  if (n <= 4) {
    std::array<ScalarValue, 4> args;
    for (size_t i = 0; i < n; ++i) args[i] = eval_compiled(expr.args[i], row, now_ms);
    return eval_function(expr.function, std::span<const ScalarValue>(args.data(), n), now_ms);
  }
  std::vector<ScalarValue> args;
  args.reserve(n);
  for (const auto& arg : expr.args) args.push_back(eval_compiled(arg, row, now_ms));
  return eval_function(expr.function, args, now_ms);
}

// Compiles on every call. The fields vector must outlive eval_compiled, because FieldRow only
// spans it.
ScalarValue eval_expr(const sql::Expr& expr, const RowContext& row, const ColumnTypeMap& types,
                      int64_t now_ms) {
  FieldSlots slots;
  const CompiledExpr compiled = compile_expr(expr, types, slots);
  std::vector<std::optional<std::string_view>> fields(slots.names.size());
  for (size_t i = 0; i < slots.names.size(); ++i) {
    if (const auto it = row.metadata.find(slots.names[i]); it != row.metadata.end()) {
      fields[i] = it->second;
    }
  }
  return eval_compiled(compiled, FieldRow{row.id, row.score, row.text, fields}, now_ms);
}

ScalarValue eval_function(Function function, std::span<const ScalarValue> args, int64_t now_ms) {
  const ScalarValue& a = arg_or_null(args, 0);
  const ScalarValue& b = arg_or_null(args, 1);
  switch (function) {
    case Function::Lower:
    case Function::Upper:
    case Function::Trim:
    case Function::Length: return text_function(a, function);
    case Function::Substr: return eval_substr(args);
    // Each argument's append_string output is joined in order.
    case Function::Concat: {
      std::string out;
      for (const auto& value : args) value.append_string(out);
      return ScalarValue::text(std::move(out));
    }
    case Function::Coalesce:
      for (const auto& value : args) {
        if (!value.is_null()) return value;
      }
      return ScalarValue::null();
    case Function::Abs: return abs_of(a);
    case Function::Round: return eval_round(args);
    case Function::Floor:
    case Function::Ceil: {
      const auto x = a.as_f64();
      if (!x) return ScalarValue::null();
      // Floor and Ceil return Int through saturating_i64 even for real input.
      return ScalarValue::integer(
          saturating_i64(function == Function::Floor ? std::floor(*x) : std::ceil(*x)));
    }
    case Function::Mod: return mod_of(a, b);
    case Function::Now: return ScalarValue::integer(now_ms);
    // The age is now_ms minus the timestamp: now 10000 and t 4000 give 6000. Subtraction overflow
    // yields Null.
    case Function::Age: {
      const auto t = ts_millis(a);
      int64_t age = 0;
      if (!t || __builtin_sub_overflow(now_ms, *t, &age)) return ScalarValue::null();
      return ScalarValue::integer(age);
    }
    case Function::Extract: return extract_of(a, b);
    case Function::DateTrunc: return date_trunc_of(a, b);
    case Function::Nullif: return nullif_of(a, b);
    // When only one argument is given, b is the static null, so a null a gives Null.
    case Function::Ifnull: return a.is_null() ? b : a;
    case Function::Unknown: break;
  }
  return ScalarValue::null();
}

// With one argument the result is an Int. With a digits argument it is Real. Digits are clamped to
// the int32 range, truncated toward zero (1.9 becomes 1), and NaN becomes 0. round(2.345, 2) uses
// factor 100: 234.5 rounds away from zero to 235, then 235/100. round(1234, -2) uses factor 0.01:
// 12.34 rounds to 12, then 12/0.01. A non-numeric digits argument keeps factor 1 but still returns
// Real.
ScalarValue eval_round(std::span<const ScalarValue> args) {
  const auto x = arg_or_null(args, 0).as_f64();
  if (!x) return ScalarValue::null();
  if (args.size() < 2) return ScalarValue::integer(saturating_i64(std::round(*x)));
  double factor = 1.0;
  if (const auto d = args[1].as_f64()) {
    const double clamped = std::isnan(*d) ? 0.0 : std::fmin(std::fmax(*d, -2147483648.0), 2147483647.0);
    factor = std::pow(10.0, static_cast<double>(static_cast<int32_t>(clamped)));
  }
  // A factor that overflows or underflows to 0, or a product that overflows, has no rounding.
  if (!std::isfinite(factor) || factor == 0.0) return ScalarValue::null();
  const double scaled = *x * factor;
  if (!std::isfinite(scaled)) return ScalarValue::null();
  return ScalarValue::real(std::round(scaled) / factor);
}

ScalarValue eval_substr(std::span<const ScalarValue> args) {
  const ScalarValue& first = arg_or_null(args, 0);
  if (first.is_null()) return ScalarValue::null();
  std::string scratch;
  std::string_view s;
  if (first.kind() == ScalarValue::Kind::Text) {
    s = first.text_value();
  } else {
    first.append_string(scratch);
    s = scratch;
  }
  // Positions are 1-based, default to 1, and clamp up to 1. So substr('hello', 0) returns all of
  // 'hello', while substr('hello', 2, 3) has index 1 and returns 'ell'.
  int64_t position = 1;
  if (const auto p = arg_or_null(args, 1).as_f64()) position = saturating_i64(*p);
  if (position < 1) position = 1;
  const uint64_t index = static_cast<uint64_t>(position - 1);
  const uint64_t n = char_count(s);
  // A start past the last character yields an empty text, not Null.
  if (index >= n) return ScalarValue::text("");
  if (args.size() < 3) return ScalarValue::text(std::string(char_slice(s, index, n - index)));
  const auto length_value = args[2].as_f64();
  if (!length_value) return ScalarValue::text("");
  const int64_t length = saturating_i64(*length_value);
  // A non-numeric length or a length below 1 yields an empty text.
  if (length < 1) return ScalarValue::text("");
  // index plus length must fit int64. A huge length such as 1e30 saturates, so substr(s, 2, 1e30)
  // yields Null.
  if (static_cast<int64_t>(index) > INT64_MAX - length) return ScalarValue::null();
  return ScalarValue::text(std::string(char_slice(s, index, static_cast<uint64_t>(length))));
}

}  // namespace nyvalo::engine::scalar
