/*
 * Parses decimal text digit by digit and reads environment variables through that parser.
 */
#include "base/env_number.h"

#include <cstdlib>

namespace nyvalo::base {

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Overflow is checked before multiplying: with value 1844674407370955161, digit 5 passes
    // (giving 2^64-1) and digit 6 returns nullopt.
    if (value > (~uint64_t{0} - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint64_t> env_u64(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return parse_decimal_u64(raw);
}

}  // namespace nyvalo::base
