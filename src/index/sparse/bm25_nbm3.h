// NBM3 block-max posting file: the on-disk form of a BM25 snapshot. A 20-byte header, a
// dictionary of terms in byte order, per term a postings record of 128-posting blocks, and (from
// version 3) an 8-byte trailer: the base::checksum64 of every byte before it. Version 4 (a
// segment's file) is version 3 with the trailer keyed by the file's owner, its table and segment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/sparse/bm25.h"

namespace nyvalo::index::sparse {

inline constexpr uint8_t kNbm3Version = 3;
// Files written before the trailer; they still read, checked by their structure alone.
inline constexpr uint8_t kNbm3VersionUnchecked = 2;
// A segment's file: the trailer is the checksum of the bytes before it xor the checksum of the
// owner's name, so a file written for another table or segment does not verify.
inline constexpr uint8_t kNbm3VersionKeyed = 4;
inline constexpr uint64_t kNbm3ChecksumBytes = 8;
inline constexpr uint64_t kNbm3HeaderBytes = 20;

// One dictionary entry as parsed; offsets point into the image the entry was parsed from.
struct Nbm3DictEntry {
  uint64_t term_offset = 0;      // absolute offset of the term's bytes
  uint32_t doc_freq = 0;
  uint32_t postings_offset = 0;  // relative to the postings area
  uint32_t postings_len = 0;
  uint16_t term_len = 0;

  std::string_view term(std::span<const uint8_t> image) const {
    return {reinterpret_cast<const char*>(image.data()) + term_offset, term_len};
  }
};

// Parsed header and dictionary of an NBM3 image. The image stays with its owner (usually a
// mapped file kept beside this meta by the storage cache); no term bytes or postings are copied.
struct Bm25Nbm3Meta {
  std::vector<Nbm3DictEntry> entries;  // file order
  size_t postings_start = kNbm3HeaderBytes;
  uint32_t doc_count = 0;
  float avg_doc_len = 0.0f;
  uint32_t term_count = 0;
  // Open-addressing table of entry numbers by the TermHash of their terms (a power of two of at
  // least twice the entries; UINT32_MAX marks an empty slot), made by index_terms for a meta that
  // is searched many times. Empty: terms are found by binary search of the dictionary.
  std::vector<uint32_t> term_slots;

  // Fills term_slots from the terms of `image` (the one parsed). Of equal terms the first entry
  // is the one found, as the binary search finds it.
  void index_terms(std::span<const uint8_t> image);

  // The entry of `term` (whose TermHash is `hash`) in `image`; null when the dictionary lacks it.
  const Nbm3DictEntry* find(std::string_view term, uint64_t hash, std::span<const uint8_t> image) const;

  // Asks the processor for what find(term, hash, image) reads first, in two steps a caller runs
  // over all its terms before it finds them, so that their cache misses overlap: the slot, then
  // (once the slot is at hand) the entry it names, its term's bytes and its postings record.
  void prefetch_slot(uint64_t hash) const;
  void prefetch_entry(uint64_t hash, std::span<const uint8_t> image) const;

  // Checks the trailer of a version-3 or -4 image (reading the whole image once) and that every
  // record the dictionary names lies inside the image, so that a file cut short or damaged is
  // refused here rather than searched. A version-4 image verifies only for its `owner`; without
  // one it is refused.
  static Result<Bm25Nbm3Meta> parse(std::span<const uint8_t> image,
                                    std::optional<std::string_view> owner = std::nullopt);
};

// The complete file image of a snapshot. Fails when a term's postings cannot be stored: two
// consecutive ids of one block 2^32 or more apart, or a record or postings area of 4 GiB or more.
// Terms longer than 65535 bytes are cut to at most 65535 bytes on a character boundary.
Result<std::vector<uint8_t>> encode_nbm3(const Bm25Snapshot& snapshot);
// The same image read straight from an in-memory index (no snapshot copy is made); equal to the
// image of the index's snapshot.
Result<std::vector<uint8_t>> encode_nbm3(const Bm25Index& index);

// The files of one batch's documents, made straight from its tokens (batch::tokenize_batch of
// their texts, one id per document): the NBM3 image and the lexicon image, equal to those of the
// Bm25Builder snapshot of the same batch, without that snapshot's maps.
struct Bm25BatchImages {
  std::vector<uint8_t> postings;
  std::vector<uint8_t> lexicon;
};
Result<Bm25BatchImages> encode_batch_images(std::span<const uint64_t> ids, const batch::TokenizedBatch& tokenized);

// Encodes and writes the file through "<path minus last extension>.nbm3.tmp" and a rename,
// creating missing parent directories.
Status write_nbm3_file(const std::filesystem::path& path, const Bm25Snapshot& snapshot);
Status write_nbm3_file(const std::filesystem::path& path, const Bm25Index& index);

// Turns a version-3 image (as encode_nbm3 makes it) into the version-4 image of `owner`.
void key_nbm3_image(std::vector<uint8_t>& image, std::string_view owner);

// The checksum trailer of a version-3 image as stored (not checked against the bytes); none for
// an image of another version or one too short to hold a trailer.
std::optional<uint64_t> nbm3_checksum(std::span<const uint8_t> image);

// The version byte of the file at `path`; none when it cannot be read or has another magic.
std::optional<uint8_t> read_nbm3_version(const std::filesystem::path& path);

// Decodes a whole image back into a snapshot; document lengths are rebuilt as sums of term
// frequencies. Damaged images are refused with an error, never read out of bounds.
Result<Bm25Snapshot> snapshot_from_nbm3(std::span<const uint8_t> image,
                                        std::optional<std::string_view> owner = std::nullopt);

// Decodes a whole image into an in-memory index: the index of its snapshot (from_snapshot of
// snapshot_from_nbm3's), refused where that is.
Result<Bm25Index> index_from_nbm3(std::span<const uint8_t> image);

}  // namespace nyvalo::index::sparse
