// NLEX segment lexicon: the sorted, distinct terms of one segment, written beside its posting
// file so a query can tell whether the segment may hold one of its terms.
#pragma once

#include <cstdint>
#include <optional>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/sparse/bm25.h"  // terms_from_posting_keys: a snapshot's terms as a lexicon's list

namespace nyvalo::index::sparse {

// Image of a lexicon: "NLEX", u32 term count, then per term a u16 byte length and the bytes.
// Terms longer than 65535 bytes keep their first 65535 bytes. With an `owner` (a segment's file:
// its table and segment) the magic is "NLX2" and an 8-byte trailer follows: the base::checksum64
// of every byte before it xor the checksum of the owner's name.
std::vector<uint8_t> encode_lexicon(const std::vector<std::string>& terms, std::string_view owner = {});
// The same image of terms held elsewhere (not keyed).
std::vector<uint8_t> encode_lexicon_views(std::span<const std::string_view> terms);
// Turns an "NLEX" image into the "NLX2" image of `owner`.
void key_lexicon_image(std::vector<uint8_t>& image, std::string_view owner);

// Encodes and writes the lexicon through "<path minus last extension>.lex.tmp" and a rename.
Status write_lexicon_file(const std::filesystem::path& path, const std::vector<std::string>& terms,
                          std::string_view owner = {});

// Parsed lexicon image. The term slices borrow the image, which must outlive the view.
struct Bm25LexiconView {
  std::vector<std::string_view> terms;  // in file order (ascending by bytes)
  // Of an "NLX2" image: its trailer xor the checksum of its bytes, the checksum of the owner's
  // name when the bytes are the ones written. None for an "NLEX" image.
  std::optional<uint64_t> owner_key;

  // Validates the image and records its term slices; no term bytes are copied.
  static Result<Bm25LexiconView> parse(std::span<const uint8_t> image);

  // Whether a keyed image was written for `owner` with these bytes (a flipped byte, another
  // segment's or table's file answer false). An "NLEX" image has no check: it answers true, unless
  // `keyed_recorded` (the owner's entry records that its files were written keyed, so an unkeyed
  // image is one rewritten since).
  bool written_for(std::string_view owner, bool keyed_recorded) const;

  // Binary search in byte order.
  bool contains_term(std::string_view term) const;
};

// Describes the first invalid UTF-8 sequence of `text` ("invalid utf-8 sequence of {} bytes from
// index {}" or "incomplete utf-8 byte sequence from index {}"); empty when the text is valid.
std::string utf8_error_text(std::string_view text);

}  // namespace nyvalo::index::sparse
