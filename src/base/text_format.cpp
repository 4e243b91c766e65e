/*
 * Renders integers and doubles with std::to_chars and scans patterns for the next placeholder;
 * format_text joins these pieces.
 */
#include "base/text_format.h"

#include <charconv>

namespace nyvalo::base::text_format_detail {

void append_integer(std::string& out, bool negative, uint64_t magnitude, size_t zero_pad) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), magnitude).ptr;
  const size_t count = static_cast<size_t>(end - digits);
  if (negative) out.push_back('-');
  // Padding counts digits only and follows the sign: -42 with pad 5 gives -00042.
  if (zero_pad > count) out.append(zero_pad - count, '0');
  out.append(digits, count);
}

void append_double(std::string& out, double v) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof(buf), v).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

bool next_placeholder(std::string& out, std::string_view& pattern, size_t& zero_pad) {
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    // A doubled brace emits one brace; a lone } is copied as it stands.
    if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
      out.push_back(c);
      i += 2;
      continue;
    }
    if (c == '{') {
      const size_t close = pattern.find('}', i);
      if (close != std::string_view::npos) {
        const std::string_view spec = pattern.substr(i + 1, close - i - 1);
        size_t pad = 0;
        // A spec is accepted only when it is empty, or :0 followed by digits only. Anything else,
        // such as {:0} or {x}, is copied as text from its brace on.
        bool ok = spec.empty();
        if (spec.size() >= 3 && spec[0] == ':' && spec[1] == '0') {
          ok = true;
          for (char d : spec.substr(2)) {
            if (d < '0' || d > '9') ok = false;
            pad = pad * 10 + static_cast<size_t>(d - '0');
          }
        }
        if (ok) {
          zero_pad = pad;
          // Example: the pattern a{}b leaves a in out and b in pattern.
          pattern.remove_prefix(close + 1);
          return true;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  pattern = {};
  return false;
}

}  // namespace nyvalo::base::text_format_detail
