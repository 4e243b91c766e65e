/*
 * Cuts a term to its longest whole, valid UTF-8 prefix within a byte limit, decoding it character
 * by character.
 */
#include "index/sparse/stored_term.h"

#include "base/utf8.h"

namespace nyvalo::index::sparse {

std::string_view cut_term_on_boundary(std::string_view term, size_t max_bytes) {
  if (term.size() <= max_bytes && base::utf8::is_valid(term)) return term;
  size_t good = 0;
  size_t pos = 0;
  while (pos < term.size()) {
    size_t next = pos;
    // A character ending past max_bytes is dropped whole: with max_bytes 4, a two-byte character
    // at bytes 3..4 ends at 5, leaving 3.
    if (base::utf8::decode_next(term, next) == base::utf8::kInvalid || next > max_bytes) break;
    pos = next;
    good = pos;
  }
  return term.substr(0, good);
}

}  // namespace nyvalo::index::sparse
