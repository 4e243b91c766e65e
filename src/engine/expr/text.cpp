/*
 * Counts, slices and trims text by code point through base::utf8, scanning first for pure ASCII so
 * the byte-indexed path can serve those strings directly.
 */
#include "engine/expr/text.h"

#include <algorithm>

#include "base/utf8.h"

namespace nyvalo::engine::scalar {

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string_view trim_text(std::string_view s) {
  const auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D);
  };
  // When both end bytes are ASCII and neither is a space nor 0x09–0x0D, there is nothing to trim.
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  return base::utf8::trim(s);
}

uint64_t char_count(std::string_view s) {
  if (is_ascii(s)) return s.size();
  uint64_t count = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    base::utf8::decode_next(s, pos);
    ++count;
  }
  return count;
}

std::string_view char_slice(std::string_view s, uint64_t first, uint64_t count) {
  if (is_ascii(s)) {
    // A start past the end gives empty; substr clips count to the end.
    if (first >= s.size()) return {};
    return s.substr(first, count);
  }
  size_t pos = 0;
  // Both walks stop at the end of s, so an oversized first or count clips instead of overrunning.
  for (uint64_t i = 0; i < first && pos < s.size(); ++i) base::utf8::decode_next(s, pos);
  const size_t begin = pos;
  for (uint64_t i = 0; i < count && pos < s.size(); ++i) base::utf8::decode_next(s, pos);
  return s.substr(begin, pos - begin);
}

}  // namespace nyvalo::engine::scalar
