// How the index files store a term: its UTF-8 bytes behind a u16 length, so at most 65535 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nyvalo::index::sparse {

inline constexpr size_t kMaxStoredTermBytes = 65535;

// Largest prefix of `term` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence, so a cut term still reads back as valid UTF-8 (bytes that are not UTF-8 are cut
// plainly).
inline std::string_view cut_term_on_boundary(std::string_view term, size_t max_bytes = kMaxStoredTermBytes) {
  if (term.size() <= max_bytes) return term;
  const auto is_continuation = [&](size_t i) { return (static_cast<uint8_t>(term[i]) & 0xC0) == 0x80; };
  size_t length = max_bytes;
  for (int steps = 0; steps < 3 && length > 0 && is_continuation(length); ++steps) --length;
  if (is_continuation(length)) length = max_bytes;
  return term.substr(0, length);
}

}  // namespace nyvalo::index::sparse
