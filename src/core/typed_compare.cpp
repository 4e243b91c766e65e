#include "core/typed_compare.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/utf8.h"
#include "core/civil_time.h"

namespace nyvalo::core {

namespace {

constexpr int64_t kMillisPerDay = 86'400'000;
constexpr int64_t kMillisPerHour = 3'600'000;
constexpr int64_t kMillisPerMinute = 60'000;
constexpr int64_t kMillisPerSecond = 1'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An ASCII byte that is not white space: as the first or last byte of a text it is a whole code
// point that trimming keeps.
bool is_ascii_non_space(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D);
}

// Unicode White_Space trim with a fast path for the usual value that starts and ends with a
// printable ASCII character.
std::string_view trim_value(std::string_view s) {
  if (!s.empty() && is_ascii_non_space(s.front()) && is_ascii_non_space(s.back())) return s;
  return base::utf8::trim(s);
}

// Optional single "+" or "-", then one or more ASCII digits and nothing else; untrimmed.
std::optional<int64_t> parse_signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  if (s.size() <= 18) {  // at most 10^18 - 1: cannot overflow
    for (char c : s) {
      if (!is_digit(c)) return std::nullopt;
      magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  }
  // Magnitude limit: 2^63 for a negative value, 2^63 - 1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

bool equals_ascii_ignore_case(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Result of a decimal text whose value lies outside the double range: infinity when its order
// of magnitude is positive, zero otherwise. `mantissa` holds digits and at most one point,
// `exponent` the digits (with optional sign) after "e".
double out_of_range_value(std::string_view mantissa, std::string_view exponent, bool negative) {
  const size_t point = mantissa.find('.');
  const size_t int_digits = point == std::string_view::npos ? mantissa.size() : point;
  int64_t magnitude = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  for (size_t i = 0; i < mantissa.size() && !found; ++i) {
    if (mantissa[i] == '.' || mantissa[i] == '0') continue;
    found = true;
    magnitude = i < int_digits ? static_cast<int64_t>(int_digits - 1 - i)
                               : -static_cast<int64_t>(i - int_digits);
  }
  if (!found) return negative ? -0.0 : 0.0;
  // Clamp the exponent: anything beyond a few thousand decides the outcome already.
  bool exp_negative = false;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    exp_negative = exponent.front() == '-';
    exponent.remove_prefix(1);
  }
  int64_t exp_value = 0;
  for (char c : exponent) exp_value = std::min<int64_t>(exp_value * 10 + (c - '0'), 1'000'000);
  magnitude += exp_negative ? -exp_value : exp_value;
  const double huge = std::numeric_limits<double>::infinity();
  if (magnitude > 0) return negative ? -huge : huge;
  return negative ? -0.0 : 0.0;
}

std::strong_ordering order_of(auto a, auto b) {
  if (a < b) return std::strong_ordering::less;
  if (b < a) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::strong_ordering byte_order(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned char
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// One fixed-width date field: "+" or "-" and digits, or digits only.
std::optional<int64_t> parse_date_field(std::string_view field) {
  return parse_signed_decimal(field);
}

template <class Parse>
std::optional<std::strong_ordering> compare_parsed(std::string_view a, std::string_view b,
                                                   Parse parse) {
  const auto x = parse(a);
  if (!x) return std::nullopt;
  const auto y = parse(b);
  if (!y) return std::nullopt;
  return order_of(*x, *y);
}

}  // namespace

std::optional<int64_t> parse_int_value(std::string_view s) {
  return parse_signed_decimal(trim_value(s));
}

std::optional<double> parse_float_value(std::string_view s) {
  s = trim_value(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equals_ascii_ignore_case(s, "inf") || equals_ascii_ignore_case(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ascii_ignore_case(s, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  // Syntax: digits [ "." digits ] with digits on at least one side, then [ e|E [sign] digits ].
  size_t pos = 0;
  size_t int_digits = 0;
  while (pos < s.size() && is_digit(s[pos])) ++pos, ++int_digits;
  size_t frac_digits = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::string_view mantissa = s.substr(0, pos);
  std::string_view exponent;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    const size_t exp_start = pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    size_t exp_digits = 0;
    while (pos < s.size() && is_digit(s[pos])) ++pos, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
    exponent = s.substr(exp_start, pos - exp_start);
  }
  if (pos != s.size()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value,
                                         std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return out_of_range_value(mantissa, exponent, negative);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<bool> parse_bool(std::string_view s) {
  // Matching ASCII letters in any case is the same as lower-casing first: other bytes stay as
  // they are and never match these words.
  s = trim_value(s);
  for (std::string_view word : {"true", "t", "yes", "y", "1"}) {
    if (equals_ascii_ignore_case(s, word)) return true;
  }
  for (std::string_view word : {"false", "f", "no", "n", "0"}) {
    if (equals_ascii_ignore_case(s, word)) return false;
  }
  return std::nullopt;
}

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = month > 2 ? month - 3 : month + 9;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<DateFields> read_date_fields(std::string_view s) {
  s = trim_value(s);
  if (s.size() < 10) return std::nullopt;
  const char separator = s[4];
  if ((separator != '-' && separator != '/') || s[7] != separator) return std::nullopt;
  const auto year = parse_date_field(s.substr(0, 4));
  const auto month = parse_date_field(s.substr(5, 2));
  const auto day = parse_date_field(s.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  return DateFields{*year, *month, *day};
}

bool is_calendar_date(const DateFields& date) {
  return date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= days_in_month(date.year, date.month);
}

std::optional<int64_t> parse_date_days(std::string_view s) {
  const std::optional<DateFields> date = read_date_fields(s);
  if (!date || !is_calendar_date(*date)) return std::nullopt;
  return days_from_civil(date->year, date->month, date->day);
}

bool names_impossible_date(std::string_view s) {
  const std::optional<DateFields> date = read_date_fields(s);
  return date && !is_calendar_date(*date);
}

std::optional<int64_t> parse_timestamp_millis(std::string_view s) {
  s = trim_value(s);
  while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  const auto days = parse_date_days(s);
  if (!days) return std::nullopt;
  const int64_t base = *days * kMillisPerDay;
  if (s.size() <= 10) return base;
  if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
  std::string_view time = s.substr(11);

  // Pieces split at ":": hour, minute, optional seconds; further pieces are ignored.
  std::string_view pieces[3];
  size_t piece_count = 0;
  while (piece_count < 3) {
    const size_t colon = time.find(':');
    pieces[piece_count++] = time.substr(0, colon);
    if (colon == std::string_view::npos) break;
    time.remove_prefix(colon + 1);
  }
  if (piece_count < 2) return std::nullopt;
  const auto hour = parse_signed_decimal(pieces[0]);
  const auto minute = parse_signed_decimal(pieces[1]);
  if (!hour || !minute) return std::nullopt;

  int64_t seconds = 0;
  int64_t millis = 0;
  if (piece_count == 3) {
    const std::string_view seconds_text = pieces[2];
    const size_t dot = seconds_text.find('.');
    const auto whole = parse_signed_decimal(seconds_text.substr(0, dot));
    if (!whole) return std::nullopt;
    seconds = *whole;
    if (dot != std::string_view::npos) {
      std::string_view fraction = seconds_text.substr(dot + 1);
      fraction = fraction.substr(0, fraction.find('.'));
      // Exactly three bytes: cut longer fractions, pad shorter ones with "0". A cut inside a
      // multi-byte character leaves non-digits behind, which do not read.
      char digits[3] = {'0', '0', '0'};
      std::copy_n(fraction.data(), std::min<size_t>(fraction.size(), 3), digits);
      const auto parsed = parse_signed_decimal(std::string_view(digits, 3));
      if (!parsed) return std::nullopt;
      millis = *parsed;
    }
  }
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || seconds < 0 || seconds > 60) {
    return std::nullopt;
  }
  return base + *hour * kMillisPerHour + *minute * kMillisPerMinute + seconds * kMillisPerSecond +
         millis;
}

std::optional<std::strong_ordering> typed_cmp(ColumnType type, std::string_view a,
                                              std::string_view b) {
  switch (type) {
    case ColumnType::Int: return compare_parsed(a, b, parse_int_value);
    case ColumnType::Float: {
      const auto x = parse_float_value(a);
      if (!x || std::isnan(*x)) return std::nullopt;
      const auto y = parse_float_value(b);
      if (!y || std::isnan(*y)) return std::nullopt;
      return order_of(*x, *y);
    }
    case ColumnType::Bool: return compare_parsed(a, b, parse_bool);
    case ColumnType::Date: return compare_parsed(a, b, parse_date_days);
    case ColumnType::Timestamp: {
      const auto x = parse_timestamp_millis(a);
      const auto y = x ? parse_timestamp_millis(b) : std::nullopt;
      if (x && y) return order_of(*x, *y);
      return byte_order(a, b);
    }
    case ColumnType::Text:
    case ColumnType::Json:
    case ColumnType::Uuid:
    case ColumnType::Vector: return byte_order(a, b);
  }
  return byte_order(a, b);
}

namespace {

// Precomputed sort key of one value: parsed values first by their typed value, then the rest by
// bytes. Every field comparison below is a strict weak order (no NaN reaches `real`).
struct SortKey {
  bool parsed = false;
  int64_t integer = 0;
  double real = 0.0;
  size_t index = 0;  // position of the value in the input
};

SortKey sort_key_of(ColumnType type, std::string_view value) {
  SortKey key;
  switch (type) {
    case ColumnType::Int:
      if (auto v = parse_int_value(value)) key = {true, *v, 0.0, 0};
      break;
    case ColumnType::Float:
      if (auto v = parse_float_value(value); v && !std::isnan(*v)) key = {true, 0, *v + 0.0, 0};
      break;
    case ColumnType::Bool:
      if (auto v = parse_bool(value)) key = {true, *v ? 1 : 0, 0.0, 0};
      break;
    case ColumnType::Date:
      if (auto v = parse_date_days(value)) key = {true, *v, 0.0, 0};
      break;
    case ColumnType::Timestamp:
      if (auto v = parse_timestamp_millis(value)) key = {true, *v, 0.0, 0};
      break;
    case ColumnType::Text:
    case ColumnType::Json:
    case ColumnType::Uuid:
    case ColumnType::Vector: break;
  }
  return key;
}

bool text_like(ColumnType type) {
  return type == ColumnType::Text || type == ColumnType::Json || type == ColumnType::Uuid ||
         type == ColumnType::Vector;
}

}  // namespace

std::vector<size_t> typed_sort_order(ColumnType type, std::span<const std::string_view> values,
                                     bool descending) {
  const auto bytes_before = [&](size_t i, size_t j) {
    return descending ? values[j] < values[i] : values[i] < values[j];
  };
  std::vector<size_t> order(values.size());
  if (text_like(type)) {
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), bytes_before);
    return order;
  }
  // Sort the keys themselves (each carrying its position) so that comparisons stay in cache.
  std::vector<SortKey> keys;
  keys.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    SortKey key = sort_key_of(type, values[i]);
    key.index = i;
    keys.push_back(key);
  }
  std::stable_sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
    if (a.parsed != b.parsed) return a.parsed;
    if (!a.parsed) return bytes_before(a.index, b.index);
    if (a.integer != b.integer) return descending ? b.integer < a.integer : a.integer < b.integer;
    if (a.real != b.real) return descending ? b.real < a.real : a.real < b.real;
    return false;
  });
  for (size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].index;
  return order;
}

}  // namespace nyvalo::core
