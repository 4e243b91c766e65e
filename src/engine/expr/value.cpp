/*
 * Renders ScalarValue as text, reads it as a double or as a timestamp, and saturates doubles into
 * int64. Rendering goes through append_string, so as_string and ts_millis's fallback produce the
 * same text.
 */
#include "engine/expr/value.h"

#include <charconv>
#include <cmath>

#include "base/json_number.h"
#include "core/typed_compare.h"

namespace nyvalo::engine::scalar {

namespace {

void append_int(std::string& out, int64_t v) {
  char buf[24];
  // 24 bytes is enough for any int64, whose longest form is 20 characters with its sign.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_float(std::string& out, double v) {
  // Whole finite values below 1e15 in magnitude print as integers: 3.0 gives "3", while 2.5 and
  // 1e15 go to plain_f64_text.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e15) {
    append_int(out, static_cast<int64_t>(v));  // -0.0 prints as "0"
    return;
  }
  out += base::json::plain_f64_text(v);
}

}  // namespace

bool ScalarValue::append_string(std::string& out) const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Text: out += text_value(); return true;
    case Kind::Int: append_int(out, int_value()); return true;
    case Kind::Float: append_float(out, float_value()); return true;
    case Kind::Bool: out += bool_value() ? "true" : "false"; return true;
  }
  return false;
}

std::optional<std::string> ScalarValue::as_string() const {
  if (kind() == Kind::Text) return text_value();
  std::string out;
  if (!append_string(out)) return std::nullopt;
  return out;
}

std::optional<double> ScalarValue::as_f64() const {
  switch (kind()) {
    case Kind::Null: return std::nullopt;
    case Kind::Text: return read_number(text_value());
    case Kind::Int: return static_cast<double>(int_value());
    case Kind::Float: return float_value();
    case Kind::Bool: return bool_value() ? 1.0 : 0.0;
  }
  return std::nullopt;
}

int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable as a double while INT64_MAX is not, so any value from 2^63 up
  // saturates.
  if (v >= 9223372036854775808.0) return INT64_MAX;
  // −2^63 equals INT64_MIN exactly, so this test at equality gives the same result the cast would.
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);  // truncates toward zero; in range here
}

std::optional<double> read_number(std::string_view s) { return core::parse_float_value(s); }

std::optional<int64_t> ts_millis(const ScalarValue& value) {
  switch (value.kind()) {
    case ScalarValue::Kind::Null: return std::nullopt;
    case ScalarValue::Kind::Int: return value.int_value();
    case ScalarValue::Kind::Text: return core::parse_timestamp_millis(value.text_value());
    // Float and Bool are rendered as text first and then parsed as timestamps, so true is read as
    // the text "true".
    default: {
      std::string text;
      value.append_string(text);
      return core::parse_timestamp_millis(text);
    }
  }
}

}  // namespace nyvalo::engine::scalar
