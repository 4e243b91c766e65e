#include "engine/expr/calendar.h"

#include "core/typed_compare.h"

namespace nyvalo::engine::scalar {

namespace {

// A plain signed decimal integer: optional sign and digits only, nothing around them.
bool is_plain_integer(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<int64_t> read_date_days(std::string_view value) {
  if (is_plain_integer(value)) return core::parse_int_value(value);
  return core::parse_date_days(value);
}

std::optional<int64_t> read_timestamp_millis(std::string_view value) {
  if (is_plain_integer(value)) return core::parse_int_value(value);
  return core::parse_timestamp_millis(value);
}

}  // namespace nyvalo::engine::scalar
