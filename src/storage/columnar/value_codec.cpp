#include "storage/columnar/value_codec.h"

#include <charconv>
#include <system_error>

#include "base/json.h"
#include "core/civil_time.h"
#include "core/typed_compare.h"
#include "base/utf8.h"

namespace nyvalo::storage::columnar::metadata_codec {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A fixed-width signed field: `width` bytes that are all digits, or a sign followed by digits.
std::optional<int64_t> parse_fixed_field(std::string_view field) {
  if (field.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (field[0] == '+' || field[0] == '-') {
    negative = field[0] == '-';
    i = 1;
  }
  if (i == field.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < field.size(); ++i) {
    if (!is_digit(field[i])) return std::nullopt;
    value = value * 10 + (field[i] - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<bool> parse_bool(std::string_view s) { return core::parse_bool(s); }

std::optional<int32_t> parse_date_days(std::string_view s) {
  std::optional<int64_t> days = core::parse_date_days(s);
  if (!days || *days < INT32_MIN || *days > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*days);
}

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  return core::days_from_civil(year, month, day);
}

std::optional<int64_t> parse_timestamp_millis(std::string_view s) {
  std::string_view t = base::utf8::trim(s);
  while (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
  if (t.size() < 4) return std::nullopt;
  std::optional<int64_t> year = parse_fixed_field(t.substr(0, 4));
  if (!year || t.size() < 10) return std::nullopt;
  std::optional<int64_t> month = parse_fixed_field(t.substr(5, 2));
  std::optional<int64_t> day = parse_fixed_field(t.substr(8, 2));
  if (!month || !day) return std::nullopt;
  // Fields are at most four bytes, so the day number and its milliseconds stay far from overflow.
  const uint64_t base = static_cast<uint64_t>(days_from_civil(*year, *month, *day) * 86400000);
  if (t.size() == 10) return static_cast<int64_t>(base);
  if (t[10] != 'T' && t[10] != ' ') return std::nullopt;

  std::string_view rest = t.substr(11);
  std::string_view pieces[3];
  size_t count = 0;
  while (count < 3) {
    size_t colon = rest.find(':');
    pieces[count++] = rest.substr(0, colon);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (count < 2) return std::nullopt;
  // parse_int trims; these pieces must be bare integers, so white space is refused here.
  auto bare = [](std::string_view p) { return base::utf8::trim(p).size() == p.size(); };
  std::optional<int64_t> hour = parse_int(pieces[0]);
  std::optional<int64_t> minute = parse_int(pieces[1]);
  if (!hour || !minute || !bare(pieces[0]) || !bare(pieces[1])) return std::nullopt;
  uint64_t total = base + static_cast<uint64_t>(*hour) * 3600000u + static_cast<uint64_t>(*minute) * 60000u;
  if (count == 3) {
    std::string_view third = pieces[2];
    size_t dot = third.find('.');
    std::string_view seconds_text = third.substr(0, dot);
    std::optional<int64_t> seconds = parse_int(seconds_text);
    if (!seconds || !bare(seconds_text)) return std::nullopt;
    int64_t millis = 0;
    if (dot != std::string_view::npos) {
      std::string_view fraction = third.substr(dot + 1);
      fraction = fraction.substr(0, fraction.find('.'));
      char digits[3] = {'0', '0', '0'};
      for (size_t i = 0; i < 3 && i < fraction.size(); ++i) digits[i] = fraction[i];
      for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        millis = millis * 10 + (c - '0');
      }
    }
    total += static_cast<uint64_t>(*seconds) * 1000u + static_cast<uint64_t>(millis);
  }
  return static_cast<int64_t>(total);
}

std::optional<int64_t> parse_int(std::string_view s) { return core::parse_int_value(s); }

std::optional<double> parse_float(std::string_view s) { return core::parse_float_value(s); }

std::optional<float> parse_float32(std::string_view s) {
  std::optional<double> wide = core::parse_float_value(s);
  if (!wide) return std::nullopt;
  // The grammar is settled; read the same text again straight to the nearest 32-bit float.
  std::string_view t = base::utf8::trim(s);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  float value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec == std::errc() && end == t.data() + t.size()) return value;
  return static_cast<float>(*wide);  // out of range: infinity or zero, as the wide value says
}

void parse_vector_value(std::string_view s, std::vector<float>& out) {
  const size_t start = out.size();
  Status whole = base::json::read_document(s, [&](base::json::Cursor& c) -> Status {
    return base::json::read_vector_into<float>(c, out, base::json::read_f32);
  });
  if (whole) return;
  out.resize(start);
  while (true) {
    size_t comma = s.find(',');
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
    case core::ColumnType::Vector:
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      return canonical_value(type, value).has_value();
  }
  return false;
}

void append_vector_value(std::string& out, std::span<const float> values) {
  base::json::append_vector_text(out, values);
}

}  // namespace nyvalo::storage::columnar::metadata_codec
