/*
 * Writes and reads the lexicon image: a 4-byte magic, a little-endian uint32 term count, then each
 * term as a uint16 byte length followed by its bytes, with each term cut to kMaxStoredTermBytes.
 * An image keyed to an owner gets the magic NLX2 and a trailing 64-bit value: its checksum XORed
 * with the owner's checksum. parse turns that value back into owner_key, and written_for compares
 * it with an owner. parse returns views into the given bytes and rejects truncation and invalid
 * UTF-8 term by term, giving the byte index where the bad sequence starts.
 */
#include "index/sparse/bm25_lexicon.h"

#include <algorithm>
#include <cstring>

#include "base/checksum.h"
#include "base/utf8.h"
#include "base/file_io.h"
#include "index/sparse/le_bytes.h"
#include "index/sparse/stored_term.h"

namespace nyvalo::index::sparse {

namespace {

bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of the invalid sequence that starts at s[pos], or 0 when the text ends before the
// sequence could complete (every byte present so far being acceptable).
size_t invalid_sequence_length(std::string_view s, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  const uint8_t first = at(0);
  size_t width = 0;
  uint8_t second_lo = 0x80, second_hi = 0xBF;
  // Lead bytes follow UTF-8's well-formed ranges: C2–DF start two bytes, E0–EF three and F0–F4
  // four. E0 and F0 raise the second byte's floor to exclude overlong forms, ED lowers its ceiling
  // to exclude surrogates, and F4 lowers it to stay at or below U+10FFFF. Any other lead byte is a
  // 1-byte invalid sequence.
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0) second_lo = 0xA0;
    if (first == 0xED) second_hi = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) second_lo = 0x90;
    if (first == 0xF4) second_hi = 0x8F;
  } else {
    return 1;
  }
  const size_t available = s.size() - pos;
  if (available < 2) return 0;
  // Example: E2 41 fails at the second byte, length 1; E2 82 41 stops at the third, length 2; E2
  // 82 at the end of the text returns 0, incomplete.
  if (at(1) < second_lo || at(1) > second_hi) return 1;
  for (size_t i = 2; i < width; ++i) {
    if (available <= i) return 0;
    if (!is_continuation(at(i))) return i;
  }
  return 1;  // not reached for a sequence that decode_next refused
}

}  // namespace

// Returns empty for valid UTF-8; otherwise a message naming the first bad sequence and its byte
// index.
std::string utf8_error_text(std::string_view text) {
  // Most terms are ASCII throughout: nothing to decode.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return {};
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    // decode_next moves pos past each valid character; at the first invalid one, the length is
    // measured from where it began.
    if (base::utf8::decode_next(text, pos) != base::utf8::kInvalid) continue;
    const size_t length = invalid_sequence_length(text, start);
    if (length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(start);
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
           std::to_string(start);
  }
  return {};
}

namespace {

uint64_t checksum_of(std::string_view bytes) {
  return base::checksum64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

template <class Terms>
std::vector<uint8_t> lexicon_image(const Terms& terms) {
  // 8 bytes of magic and count, 8 more for the key that key_lexicon_image may append, and for each
  // term its length field and stored bytes.
  size_t total = 16;
  for (const auto& term : terms) total += 2 + cut_term_on_boundary(term, kMaxStoredTermBytes).size();
  std::vector<uint8_t> out;
  out.reserve(total);
  le::append_bytes(out, "NLEX");
  le::append<uint32_t>(out, static_cast<uint32_t>(terms.size()));
  for (const auto& term : terms) {
    const std::string_view stored = cut_term_on_boundary(term, kMaxStoredTermBytes);
    le::append<uint16_t>(out, static_cast<uint16_t>(stored.size()));
    le::append_bytes(out, stored);
  }
  return out;
}

}  // namespace

void key_lexicon_image(std::vector<uint8_t>& image, std::string_view owner) {
  // An image shorter than the header, or one with no owner, stays unkeyed NLEX.
  if (image.size() < 8 || owner.empty()) return;
  std::memcpy(image.data(), "NLX2", 4);
  // The checksum covers the image with its new magic, so a keyed image whose bytes changed no
  // longer yields the owner's checksum.
  const uint64_t body = checksum_of(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  le::append<uint64_t>(image, body ^ checksum_of(owner));
}

std::vector<uint8_t> encode_lexicon(const std::vector<std::string>& terms, std::string_view owner) {
  std::vector<uint8_t> image = lexicon_image(terms);
  key_lexicon_image(image, owner);
  return image;
}

std::vector<uint8_t> encode_lexicon_views(std::span<const std::string_view> terms) { return lexicon_image(terms); }

Status write_lexicon_file(const std::filesystem::path& path, const std::vector<std::string>& terms,
                          std::string_view owner) {
  const std::vector<uint8_t> image = encode_lexicon(terms, owner);
  return base::write_file_via_temp(path, image, "lex.tmp");
}

Result<Bm25LexiconView> Bm25LexiconView::parse(std::span<const uint8_t> bytes_in) {
  std::string_view image(reinterpret_cast<const char*>(bytes_in.data()), bytes_in.size());
  if (image.size() < 8 || (image.substr(0, 4) != "NLEX" && image.substr(0, 4) != "NLX2")) {
    return Err("invalid bm25 lexicon magic");
  }
  Bm25LexiconView view;
  if (image.substr(0, 4) == "NLX2") {
    if (image.size() < 16) return Err("truncated lexicon checksum");
    // The key is removed before the terms are read, and XOR with the body's checksum gives back
    // checksum(owner) when the body is intact.
    image = image.substr(0, image.size() - 8);
    view.owner_key = le::load<uint64_t>(bytes_in.data() + image.size()) ^ checksum_of(image);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  const uint32_t count = le::load<uint32_t>(bytes + 4);
  // Each term takes at least its 2-byte length, so the image bounds the reservation.
  view.terms.reserve(std::min<size_t>(count, (image.size() - 8) / 2));
  size_t pos = 8;
  for (uint32_t i = 0; i < count; ++i) {
    // Bounds are checked by subtracting from the size, and pos never exceeds the size, so no sum
    // can overflow.
    if (image.size() - pos < 2) return Err("truncated lexicon");
    const uint16_t length = le::load<uint16_t>(bytes + pos);
    pos += 2;
    if (image.size() - pos < length) return Err("truncated lexicon term");
    const std::string_view term = image.substr(pos, length);
    if (std::string error = utf8_error_text(term); !error.empty()) return Err(std::move(error));
    // Terms are views into bytes_in, which must outlive the view.
    view.terms.push_back(term);
    pos += length;
  }
  // Only keyed images must end at their last term; an NLEX image may carry trailing bytes.
  if (view.owner_key && pos != image.size()) return Err("lexicon bytes after its last term");
  return view;
}

bool Bm25LexiconView::written_for(std::string_view owner, bool keyed_recorded) const {
  // An unkeyed image matches only when the caller has not recorded it as keyed.
  if (!owner_key) return !keyed_recorded;
  return *owner_key == checksum_of(owner);
}

// The answer is correct only if the terms are in ascending byte order; parse does not check that
// order.
bool Bm25LexiconView::contains_term(std::string_view term) const {
  // string_view compares as unsigned bytes through char_traits<char>::compare (memcmp).
  return std::binary_search(terms.begin(), terms.end(), term);
}

}  // namespace nyvalo::index::sparse
