// The value of one SQL expression (ScalarValue) and the conversions every caller of the scalar
// evaluator shares: its text, its number, its point in time, and the saturating float-to-integer
// conversion. Also the map of declared column types that filters, functions and aggregates read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/siphash.h"
#include "core/schema.h"

namespace nyvalo::engine::scalar {

// A table's declared column types by column name; an undeclared column has no entry.
using ColumnTypeMap = base::StringMap<core::ColumnType>;

// The value of an expression: Null, Text, Int, Float or Bool, in this order. Owns its text.
struct ScalarValue {
  enum class Kind : uint8_t { Null, Text, Int, Float, Bool };
  using Payload = std::variant<std::monostate, std::string, int64_t, double, bool>;

  Payload payload;

  static ScalarValue null() { return {}; }
  static ScalarValue text(std::string s) { return {Payload(std::in_place_index<1>, std::move(s))}; }
  static ScalarValue integer(int64_t v) { return {Payload(std::in_place_index<2>, v)}; }
  static ScalarValue real(double v) { return {Payload(std::in_place_index<3>, v)}; }
  static ScalarValue boolean(bool v) { return {Payload(std::in_place_index<4>, v)}; }

  Kind kind() const { return static_cast<Kind>(payload.index()); }
  bool is_null() const { return payload.index() == 0; }
  const std::string& text_value() const { return std::get<1>(payload); }
  int64_t int_value() const { return std::get<2>(payload); }
  double float_value() const { return std::get<3>(payload); }
  bool bool_value() const { return std::get<4>(payload); }

  // Null: none; Text: itself; Int: decimal; Float: integer digits when finite, whole and below
  // 1e15 in magnitude (-0.0 is "0"), else the shortest plain decimal ("NaN", "inf", "-inf");
  // Bool: "true" / "false".
  std::optional<std::string> as_string() const;
  // Appends the as_string text; false (nothing appended) for Null.
  bool append_string(std::string& out) const;
  // Null: none; Text: read as a number; Int, Float: the value; Bool: 1.0 / 0.0.
  std::optional<double> as_f64() const;

  bool operator==(const ScalarValue&) const = default;
};

// The float truncated toward zero into a signed 64-bit integer; NaN gives 0, values beyond the
// range give its nearest end.
int64_t saturating_i64(double v);

// Reading a number: Unicode White_Space trimmed, a decimal float (".5" and "5." included) or
// inf / infinity / nan in any letter case.
std::optional<double> read_number(std::string_view s);

// The point in time of a value in milliseconds: Int as itself, Null none, anything else its text
// read as a timestamp.
std::optional<int64_t> ts_millis(const ScalarValue& value);

}  // namespace nyvalo::engine::scalar
