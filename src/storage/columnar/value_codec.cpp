/*
 * Converts the metadata strings of documents to and from native values of typed segment columns.
 * The parsers defer to core's parsers and only narrow the range, to a 32-bit day number or a
 * 32-bit float. The formatters print the raw number when core gives no text. canonical_value
 * parses a value by its column type and prints it back. has_canonical_value answers the same
 * question, but for the scalar types it builds no string.
 */
#include "storage/columnar/value_codec.h"

#include <charconv>
#include <system_error>

#include "base/json.h"
#include "core/civil_time.h"
#include "core/typed_compare.h"
#include "base/utf8.h"

namespace nyvalo::storage::columnar::metadata_codec {

std::optional<bool> parse_bool(std::string_view s) { return core::parse_bool(s); }

std::optional<int32_t> parse_date_days(std::string_view s) {
  std::optional<int64_t> days = core::parse_date_days(s);
  // A day count that fits the 64-bit core result but not int32 is refused rather than cut down to
  // a different date.
  if (!days || *days < INT32_MIN || *days > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*days);
}

std::optional<int64_t> parse_int(std::string_view s) { return core::parse_int_value(s); }

std::optional<double> parse_float(std::string_view s) { return core::parse_float_value(s); }

std::optional<float> parse_float32(std::string_view s) {
  std::optional<double> wide = core::parse_float_value(s);
  if (!wide) return std::nullopt;
  // The grammar is settled; read the same text again straight to the nearest 32-bit float.
  std::string_view t = base::utf8::trim(s);
  // from_chars skips no spaces and takes no leading '+', both of which the core grammar allows, so
  // both are stripped: " +1.5 " reads as 1.5.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  float value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Only a match of the whole text counts; a range error falls through to narrowing the double.
  if (ec == std::errc() && end == t.data() + t.size()) return value;
  return static_cast<float>(*wide);  // out of range: infinity or zero, as the wide value says
}

void parse_vector_value(std::string_view s, std::vector<float>& out) {
  const size_t start = out.size();
  // The value is first tried as one JSON array of f32 numbers. If that fails, whatever it appended
  // is dropped by resizing back to `start`, and elements already in `out` are kept.
  Status whole = base::json::read_document(s, [&](base::json::Cursor& c) -> Status {
    return base::json::read_vector_into<float>(c, out, base::json::read_f32);
  });
  if (whole) return;
  out.resize(start);
  while (true) {
    size_t comma = s.find(',');
    // Each piece between commas is parsed alone and unreadable pieces are skipped, so "1, x, 3"
    // gives 1 and 3. The last piece has no comma, and npos as the substr length takes the rest of
    // the text.
    if (std::optional<float> v = parse_float32(s.substr(0, comma))) out.push_back(*v);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
}

std::string format_float(double v) { return base::json::value_f64_text(v); }

std::string format_date_days(int32_t days) {
  if (std::optional<std::string> text = core::date_text(days)) return *std::move(text);
  return std::to_string(days);
}

std::string format_timestamp_millis(int64_t millis) {
  if (std::optional<std::string> text = core::timestamp_text(millis)) return *std::move(text);
  return std::to_string(millis);
}

std::optional<std::string> canonical_value(core::ColumnType type, std::string_view value) {
  switch (type) {
    case core::ColumnType::Int:
      if (const std::optional<int64_t> v = parse_int(value)) return std::to_string(*v);
      return std::nullopt;
    case core::ColumnType::Float:
      if (const std::optional<double> v = parse_float(value)) return format_float(*v);
      return std::nullopt;
    case core::ColumnType::Bool:
      if (const std::optional<bool> v = parse_bool(value)) return std::string(*v ? "true" : "false");
      return std::nullopt;
    case core::ColumnType::Date:
      // date_text can give none, and that none becomes the result, so a date that parses but has
      // no printable text gets no canonical value.
      if (const std::optional<int32_t> v = parse_date_days(value)) return core::date_text(*v);
      return std::nullopt;
    case core::ColumnType::Timestamp:
      if (const std::optional<int64_t> v = parse_timestamp_millis(value)) return core::timestamp_text(*v);
      return std::nullopt;
    case core::ColumnType::Vector: {
      std::vector<float> numbers;
      parse_vector_value(value, numbers);
      if (numbers.empty()) return std::nullopt;  // stored like an absent value, so nothing to keep
      std::string out;
      append_vector_value(out, numbers);
      return out;
    }
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      if (!base::utf8::is_valid(value)) return std::nullopt;  // a text column holds UTF-8 only
      return std::string(value);
  }
  return std::nullopt;
}

bool has_canonical_value(core::ColumnType type, std::string_view value) {
  switch (type) {
    case core::ColumnType::Int:
      return parse_int(value).has_value();
    case core::ColumnType::Float:
      return parse_float(value).has_value();
    case core::ColumnType::Bool:
      return parse_bool(value).has_value();
    case core::ColumnType::Date:
      return parse_date_days(value).has_value();
    case core::ColumnType::Timestamp:
      return parse_timestamp_millis(value).has_value();
    // For these types the test is the full conversion (an array holding a number, or valid UTF-8),
    // so the text is built and thrown away.
    case core::ColumnType::Vector:
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      return canonical_value(type, value).has_value();
  }
  // Reached only for a value outside the enumerators.
  return false;
}

void append_vector_value(std::string& out, std::span<const float> values) {
  base::json::append_vector_text(out, values);
}

}  // namespace nyvalo::storage::columnar::metadata_codec
