// How the index files store a term: its UTF-8 bytes behind a u16 length, so at most 65535 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nyvalo::index::sparse {

inline constexpr size_t kMaxStoredTermBytes = 65535;

// Longest prefix of `term` of at most `max_bytes` bytes that is whole, valid UTF-8: a long term is
// cut on a character boundary, and a term with invalid bytes keeps only what precedes them, so
// the readers (which refuse invalid terms) can always load what the writers stored.
std::string_view cut_term_on_boundary(std::string_view term, size_t max_bytes = kMaxStoredTermBytes);

}  // namespace nyvalo::index::sparse
