/*
 * Turns a learned-sparse snapshot into an LSP1 image and back. The image holds a 16-byte header
 * (magic, version, three zero bytes, document count, term count), then one dictionary entry per
 * term (u16 length, term bytes, u32 offset and u32 length of its block), then the postings
 * section. Each block is a u32 count followed by varint id gaps, each with an f32 weight. Version
 * 2 ends with the owner table name, its u16 length and a 64-bit checksum of everything before that
 * checksum. Decoding checks the header, checksum and owner, then checks each dictionary and block
 * read against the bytes that remain.
 */
#include "index/sparse/learned_sparse.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "base/checksum.h"
#include "base/utf8.h"
#include "base/file_io.h"
#include "index/sparse/le_bytes.h"
#include "index/sparse/stored_term.h"

namespace nyvalo::index::sparse {

namespace {

constexpr uint8_t kMagic[4] = {'L', 'S', 'P', '1'};
constexpr uint8_t kVersion = 2;
constexpr uint8_t kVersionUnchecked = 1;  // written before the trailer
constexpr size_t kTrailerFixed = 2 + 8;   // owner length and checksum
// Magic, version, three zero bytes, the u32 document count and the u32 term count.
constexpr size_t kHeaderSize = 16;
// Smallest dictionary entry (empty term) and smallest posting (one varint byte and a weight):
// a stored count is trusted for reservations only up to what the image can hold.
constexpr size_t kMinDictEntry = 2 + 4 + 4;
constexpr size_t kMinPosting = 1 + 4;

// LEB128: seven bits at a time, low bits first, with the high bit set on every byte but the last.
// Example: 300 is written as 0xAC 0x02.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}


// Reads one LEB128 varint from block[pos, end); advances pos.
Result<uint64_t> read_varint(const uint8_t* block, size_t& pos, size_t end) {
  uint64_t value = 0;
  // A 64-bit value takes at most 10 bytes. After nine bytes 63 bits are filled, so the tenth byte
  // supplies only bit 63 from its lowest bit, and a set high bit on it is an overflow.
  for (int i = 0; i < 10; ++i) {
    if (pos >= end) return Err("varbyte: unexpected end");
    const uint8_t byte = block[pos++];
    if (i == 9) {
      if (byte & 0x80) return Err("varbyte: overflow");
      return value | (static_cast<uint64_t>(byte & 1) << 63);
    }
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return value;  // not reached
}

// A term's block, as a byte offset and length within the postings section.
struct DictEntry {
  uint32_t offset;
  uint32_t length;
};

}  // namespace

Result<std::vector<uint8_t>> encode_lsp1(const SparseSnapshot& snapshot, std::string_view owner) {
  // The owner's length must fit the u16 field of the trailer.
  if (owner.size() > UINT16_MAX) return Err("LSP1: table name too long");
  const std::vector<std::string>& terms = snapshot.interner.terms;
  std::vector<uint8_t> section;
  std::vector<DictEntry> blocks(terms.size());
  SparsePostingList sorted_copy;
  // Every term gets a block, even with no postings; such a block is just a zero count, 4 bytes.
  for (size_t i = 0; i < terms.size(); ++i) {
    const size_t start = section.size();
    const auto found = snapshot.postings.find(static_cast<uint32_t>(i));
    const SparsePostingList* list = found == snapshot.postings.end() ? nullptr : &found->second;
    // Gap coding needs ascending ids, so an unsorted list is sorted stably into a scratch copy
    // reused across terms; equal ids give a gap of 0.
    if (list != nullptr && !std::is_sorted(list->ids.begin(), list->ids.end())) {
      std::vector<std::pair<uint64_t, float>> pairs(list->size());
      for (size_t p = 0; p < list->size(); ++p) pairs[p] = {list->ids[p], list->weights[p]};
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      sorted_copy = {};
      for (const auto& [id, w] : pairs) sorted_copy.push(id, w);
      list = &sorted_copy;
    }
    const size_t count = list == nullptr ? 0 : list->size();
    le::append<uint32_t>(section, static_cast<uint32_t>(count));
    // The gap chain starts at 0, so the first stored gap is the first id itself.
    uint64_t previous = 0;
    for (size_t p = 0; p < count; ++p) {
      put_varint(section, list->ids[p] - previous);
      previous = list->ids[p];
      le::append<float>(section, list->weights[p]);
    }
    // Offsets and lengths are 32-bit: refuse an image they cannot address instead of wrapping.
    if (section.size() > UINT32_MAX) return Err("LSP1: postings section exceeds 4 GiB");
    blocks[i] = {static_cast<uint32_t>(start), static_cast<uint32_t>(section.size() - start)};
  }
  if (terms.size() > UINT32_MAX) return Err("LSP1: too many terms");

  std::vector<uint8_t> out;
  size_t dict_size = 0;
  // Sizes the reservation only. Each term takes the length cut_term_on_boundary gives, and just
  // that many leading bytes are written.
  for (const std::string& t : terms) dict_size += 2 + cut_term_on_boundary(t).size() + 8;
  out.reserve(kHeaderSize + dict_size + section.size());
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  out.push_back(kVersion);
  out.insert(out.end(), 3, 0);
  le::append<uint32_t>(out, snapshot.doc_count);
  le::append<uint32_t>(out, static_cast<uint32_t>(terms.size()));
  for (size_t i = 0; i < terms.size(); ++i) {
    const size_t len = cut_term_on_boundary(terms[i]).size();
    le::append<uint16_t>(out, static_cast<uint16_t>(len));
    out.insert(out.end(), terms[i].begin(), terms[i].begin() + static_cast<ptrdiff_t>(len));
    le::append<uint32_t>(out, blocks[i].offset);
    le::append<uint32_t>(out, blocks[i].length);
  }
  out.insert(out.end(), section.begin(), section.end());
  // Trailer: the owner bytes, their u16 length, then a checksum over every byte before it, owner
  // and length included.
  out.insert(out.end(), owner.begin(), owner.end());
  le::append<uint16_t>(out, static_cast<uint16_t>(owner.size()));
  le::append<uint64_t>(out, base::checksum64(out));
  return out;
}

Status write_lsp1_file(const std::filesystem::path& path, const SparseSnapshot& snapshot,
                       base::Durability durability, std::string_view owner) {
  // An encoding error is returned before any file is touched.
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint8_t> encoded, encode_lsp1(snapshot, owner));
  // The learned-sparse writer expects its directory to exist.
  return base::write_file_via_temp(path, encoded, "lsp1.tmp", base::ParentDirs::kMustExist, durability);
}

Result<SparseSnapshot> snapshot_from_lsp1(std::span<const uint8_t> image, std::optional<std::string_view> owner,
                                          bool checked_only) {
  // Twelve bytes are enough to check the magic and the version before the size that version needs.
  if (image.size() < 12) return Err("LSP1: file too small");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), image.begin())) {
    return Err("LSP1: bad magic");
  }
  if (image[4] != kVersion && image[4] != kVersionUnchecked) {
    return Err("LSP1: unsupported version " + std::to_string(image[4]));
  }
  if (image.size() < kHeaderSize) return Err("LSP1: file too small");
  // Version 1 images have no trailer and are accepted unless the caller requires the checked
  // format.
  if (checked_only && image[4] == kVersionUnchecked) {
    return Err("LSP1: version 1 (no checksum) where the file was written with its checksum");
  }
  if (image[4] == kVersion) {
    if (image.size() < kHeaderSize + kTrailerFixed) return Err("LSP1: file too small");
    // The checksum covers all but the last 8 bytes. The owner length sits in the 2 bytes before
    // it, and the owner name sits before that length. Example: a 30-byte image has checked = 22
    // and the length at byte 20; an owner of 4 bytes gives body = 16.
    const size_t checked = image.size() - 8;
    if (base::checksum64(image.first(checked)) != le::load<uint64_t>(image.data() + checked)) {
      return Err("LSP1: checksum does not match its contents");
    }
    const size_t owner_len = le::load<uint16_t>(image.data() + checked - 2);
    // The image is at least 26 bytes here, so this subtraction cannot wrap. The owner must leave
    // the whole header in front of it.
    if (checked - 2 - kHeaderSize < owner_len) return Err("LSP1: truncated table name");
    const size_t body = checked - 2 - owner_len;
    const std::string_view written_for(reinterpret_cast<const char*>(image.data() + body), owner_len);
    if (owner && *owner != written_for) return Err("LSP1: written for table " + std::string(written_for));
    // Later parsing sees only header, dictionary and postings; the trailer is cut off.
    image = image.first(body);
  }
  const uint8_t* data = image.data();
  const size_t size = image.size();

  SparseSnapshot snapshot;
  snapshot.doc_count = le::load<uint32_t>(data + 8);
  const uint32_t term_count = le::load<uint32_t>(data + 12);
  std::vector<DictEntry> blocks;
  // Each dictionary entry takes at least 10 bytes, so the stored term count bounds the
  // reservations only up to what the image can hold. Example: 1000 bytes after the header allow
  // 100 entries, however large the stored count.
  const size_t room = (size - kHeaderSize) / kMinDictEntry;
  blocks.reserve(std::min<size_t>(term_count, room));
  snapshot.interner.terms.reserve(std::min<size_t>(term_count, room));
  size_t pos = kHeaderSize;
  for (uint32_t i = 0; i < term_count; ++i) {
    // pos never passes size, so these differences cannot wrap. len + 8 covers the term bytes and
    // its offset and length.
    if (size - pos < 2) return Err("LSP1: truncated dict (len)");
    const size_t len = le::load<uint16_t>(data + pos);
    pos += 2;
    if (size - pos < len + 8) return Err("LSP1: truncated dict (term)");
    const std::string_view term(reinterpret_cast<const char*>(data + pos), len);
    // Terms must be valid UTF-8; one invalid term rejects the whole image.
    if (!base::utf8::is_valid(term)) return Err("LSP1: invalid utf8 term");
    snapshot.interner.terms.emplace_back(term);
    pos += len;
    blocks.push_back({le::load<uint32_t>(data + pos), le::load<uint32_t>(data + pos + 4)});
    pos += 8;
  }

  // The section is everything left after the dictionary, up to the trailer when one exists.
  const uint8_t* section = data + pos;
  const size_t section_size = size - pos;
  // Every posting takes at least 5 bytes of its block, and the blocks of a file this system
  // writes never share bytes, so the section bounds the postings decoded. A file whose
  // dictionary points many terms at the same block would otherwise decode it once per term,
  // far more memory than the file holds.
  const size_t section_postings = section_size / kMinPosting;
  size_t decoded = 0;
  for (uint32_t i = 0; i < term_count; ++i) {
    const DictEntry entry = blocks[i];
    // The sum is taken in 64 bits so a large offset plus length cannot wrap past the check.
    if (static_cast<uint64_t>(entry.offset) + entry.length > section_size) {
      return Err("LSP1: postings out of range");
    }
    if (entry.length < 4) return Err("LSP1: postings count missing");
    const uint8_t* block = section + entry.offset;
    const size_t end = entry.length;
    const uint32_t count = le::load<uint32_t>(block);
    // A zero count stores no list, matching how the encoder writes a term that has no postings.
    if (count == 0) continue;
    SparsePostingList list;
    // fits is the most postings the block's bytes could hold. Example: a 24-byte block holds at
    // most (24 - 4) / 5 = 4, whatever count it claims.
    const size_t fits = (end - 4) / kMinPosting;
    decoded += std::min<size_t>(count, fits);
    if (decoded > section_postings) return Err("LSP1: postings blocks overlap");
    list.ids.reserve(std::min<size_t>(count, fits));
    list.weights.reserve(std::min<size_t>(count, fits));
    size_t at = 4;
    uint64_t id = 0;
    // Ids rebuild from 0 in each block by adding each gap to the previous id.
    for (uint32_t p = 0; p < count; ++p) {
      NYVALO_ASSIGN_OR_RETURN(const uint64_t delta, read_varint(block, at, end));
      if (end - at < 4) return Err("LSP1: postings weight missing");
      id += delta;
      // The weight's bits are read as a u32 and bit_cast to float, so they are kept exactly as
      // stored, non-finite values included.
      list.push(id, std::bit_cast<float>(le::load<uint32_t>(block + at)));
      at += 4;
    }
    snapshot.postings.emplace(i, std::move(list));
  }

  // Term ids are dictionary positions; a term stored twice keeps both entries, and the name
  // maps to its later position.
  const std::vector<std::string>& terms = snapshot.interner.terms;
  snapshot.interner.ids.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    snapshot.interner.ids.insert_or_assign(terms[i], static_cast<uint32_t>(i));
  }
  return snapshot;
}

}  // namespace nyvalo::index::sparse
