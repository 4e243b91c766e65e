/*
 * Maps UTF-8 text to lower or upper case. ASCII letters are shifted inline. Other code points are
 * found by binary search in the generated sorted tables and replaced by their pooled UTF-8 form.
 * Anything unmapped or undecodable is copied unchanged. The to_ forms wrap the append_ forms in a
 * fresh string.
 */
#include "base/unicode_case.h"

#include <algorithm>

#include "base/unicode_case_table.h"
#include "base/utf8.h"

namespace nyvalo::base::utf8 {

namespace {

template <bool kUpper>
void append_mapped(std::string& out, std::string_view s) {
  // Reserves only the input's size; a longer mapped form makes the string grow past it.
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
    const int32_t cp = decode_next(s, pos);
    if (cp != kInvalid) {
      const auto it = std::lower_bound(
          mappings.begin(), mappings.end(), static_cast<uint32_t>(cp),
          [](const case_table::CaseMapping& m, uint32_t key) { return m.code_point < key; });
      if (it != mappings.end() && it->code_point == static_cast<uint32_t>(cp)) {
        out.append(pool + it->offset, it->length);
        continue;
      }
    }
    // Unmapped code points and invalid bytes are copied from start. decode_next moves one byte on
    // an invalid sequence, so bad input is copied byte by byte.
    out.append(s.substr(start, pos - start));
  }
}

}  // namespace

void append_lower_unicode(std::string& out, std::string_view s) { append_mapped<false>(out, s); }
void append_upper_unicode(std::string& out, std::string_view s) { append_mapped<true>(out, s); }

std::string to_lower_unicode(std::string_view s) {
  std::string out;
  append_lower_unicode(out, s);
  return out;
}

std::string to_upper_unicode(std::string_view s) {
  std::string out;
  append_upper_unicode(out, s);
  return out;
}

}  // namespace nyvalo::base::utf8
