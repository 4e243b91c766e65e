/*
 * Decodes, encodes, validates, trims and repairs UTF-8, and changes ASCII case. decode_next is the
 * decoder that validation, trimming and repair are built on.
 */
#include "base/utf8.h"

#include <cstring>

namespace nyvalo::base::utf8 {

// Requires pos < s.size(). On success pos moves past the sequence; on any invalid input it moves
// one byte, so callers resume at the next byte. Example: E2 82 AC builds 2, then 0x82, then
// 0x20AC.
int32_t decode_next(std::string_view s, size_t& pos) {
  const size_t n = s.size();
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kInvalid;
  }
  // A lead byte whose sequence would run past the end is invalid, so no byte beyond s is read.
  if (n - pos < len) {
    ++pos;
    return kInvalid;
  }
  for (size_t i = 1; i < len; ++i) {
    const uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values
  // past 0x10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kInvalid;
  }
  pos += len;
  return cp;
}

void append(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(int32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_valid(std::string_view s) {
  // ASCII eight bytes at a time; the rest (from the word holding the first non-ASCII byte) decoded.
  size_t pos = 0;
  // A word with any high bit set stops the scan at its start. Decoding then resumes at that word
  // and also covers the tail of fewer than 8 bytes.
  for (; pos + 8 <= s.size(); pos += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + pos, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (pos < s.size()) {
    if (decode_next(s, pos) == kInvalid) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white_space(decode_next(s, next))) break;
    begin = next;
  }
  // Walk forward once more and remember where the last non-white-space code point ended.
  size_t end = begin;
  size_t pos = begin;
  while (pos < s.size()) {
    // end only moves after a non-white code point, so trailing white space is left out. Two
    // spaces, ab, a space and a tab give begin 2 and end 4; all-white input gives an empty view.
    if (!is_white_space(decode_next(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return out;
}

void append_valid(std::string& out, std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    if (decode_next(s, pos) == kInvalid) {
      // One replacement sequence is written per refused byte, since decode_next skips one byte at
      // a time.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
}

std::string to_valid(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  append_valid(out, s);
  return out;
}

}  // namespace nyvalo::base::utf8
