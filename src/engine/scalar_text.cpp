/*
 * Converts case, trims, and counts or slices text by UTF-8 character, each with a byte-wise
 * shortcut for plain ASCII input. Both case directions share one template, and the
 * string-returning forms append into an empty string.
 */
#include "engine/scalar_text.h"

#include <algorithm>

#include "base/utf8.h"
#include "engine/scalar_case_table.h"

namespace nyvalo::engine::scalar {

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

template <bool kUpper>
void append_mapped(std::string& out, std::string_view s) {
  // One byte is reserved per input byte; mapped sequences of another length may still grow the
  // string.
  out.reserve(out.size() + s.size());
  const auto mappings = kUpper ? case_table::upper_mappings() : case_table::lower_mappings();
  const char* pool = kUpper ? case_table::upper_pool() : case_table::lower_pool();
  size_t pos = 0;
  while (pos < s.size()) {
    const auto byte = static_cast<unsigned char>(s[pos]);
    if (byte < 0x80) {
      char c = static_cast<char>(byte);
      if (kUpper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!kUpper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(c);
      ++pos;
      continue;
    }
    const size_t start = pos;
    const int32_t cp = base::utf8::decode_next(s, pos);
    if (cp != base::utf8::kInvalid) {
      // Binary search by code point, which needs the mappings sorted ascending; a hit copies
      // `length` pool bytes starting at `offset`.
      const auto it = std::lower_bound(
          mappings.begin(), mappings.end(), static_cast<uint32_t>(cp),
          [](const case_table::CaseMapping& m, uint32_t key) { return m.code_point < key; });
      if (it != mappings.end() && it->code_point == static_cast<uint32_t>(cp)) {
        out.append(pool + it->offset, it->length);
        continue;
      }
    }
    // An invalid sequence or an unmapped code point is copied as the exact bytes decode_next
    // consumed.
    out.append(s.substr(start, pos - start));
  }
}

}  // namespace

void append_lower(std::string& out, std::string_view s) { append_mapped<false>(out, s); }
void append_upper(std::string& out, std::string_view s) { append_mapped<true>(out, s); }

std::string to_lower(std::string_view s) {
  std::string out;
  append_lower(out, s);
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out;
  append_upper(out, s);
  return out;
}

std::string_view trim_text(std::string_view s) {
  const auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D);
  };
  // ASCII ends that are neither a space nor a tab-to-carriage-return control cannot be trimmed, so
  // the view returns unchanged; any other end goes to the UTF-8 trim, since it may be Unicode
  // white space.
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
    if (first >= s.size()) return {};
    // substr clamps count: "abcdef" with first 4 and count 9 gives "ef".
    return s.substr(first, count);
  }
  size_t pos = 0;
  // Both walks stop at the end, so an out-of-range slice comes back shorter or empty rather than
  // failing.
  for (uint64_t i = 0; i < first && pos < s.size(); ++i) base::utf8::decode_next(s, pos);
  const size_t begin = pos;
  for (uint64_t i = 0; i < count && pos < s.size(); ++i) base::utf8::decode_next(s, pos);
  return s.substr(begin, pos - begin);
}

}  // namespace nyvalo::engine::scalar
