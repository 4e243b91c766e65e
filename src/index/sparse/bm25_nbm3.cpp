#include "index/sparse/bm25_nbm3.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "index/sparse/bm25_batch.h"
#include "index/sparse/bm25_lexicon.h"
#include "base/checksum.h"
#include "base/file_io.h"
#include "index/sparse/le_bytes.h"
#include "index/sparse/nbm3_block.h"
#include "index/sparse/stored_term.h"
#include "index/sparse/term_hash.h"

namespace nyvalo::index::sparse {

namespace {

// Appends the postings record of one id-ordered list to `area`.
Status append_postings_record(std::span<const uint64_t> ids, std::span<const uint32_t> tfs, float avg,
                              std::vector<uint8_t>& area) {
  const uint64_t n = ids.size();
  le::append<uint32_t>(area, static_cast<uint32_t>(n));
  le::append<uint32_t>(area, static_cast<uint32_t>((n + nbm3::kBlockSize - 1) / nbm3::kBlockSize));
  uint64_t previous_id = 0;
  for (uint64_t start = 0; start < n; start += nbm3::kBlockSize) {
    const uint64_t count = std::min<uint64_t>(nbm3::kBlockSize, n - start);
    if (auto encoded = nbm3::encode_block(ids.subspan(start, count), tfs.subspan(start, count), previous_id,
                                          avg, area);
        !encoded) {
      return encoded;
    }
    previous_id = ids[start + count - 1];
  }
  return {};
}

}  // namespace

namespace {

// One dictionary term: the term, the bytes the dictionary stores for it and its document
// frequency; `source` is the caller's handle on its postings.
template <class Source>
struct DictTerm {
  std::string_view term;
  Source source;
  std::string_view stored;
  uint32_t doc_freq;
};

// Sorts `ids` (with `tfs`) stably by id into the scratch vectors when they are out of order.
void put_in_id_order(std::span<const uint64_t>& ids, std::span<const uint32_t>& tfs, std::vector<uint32_t>& order,
                     std::vector<uint64_t>& sorted_ids, std::vector<uint32_t>& sorted_tfs) {
  if (std::is_sorted(ids.begin(), ids.end())) return;
  order.resize(ids.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
  sorted_ids.resize(ids.size());
  sorted_tfs.resize(ids.size());
  for (size_t i = 0; i < order.size(); ++i) {
    sorted_ids[i] = ids[order[i]];
    sorted_tfs[i] = tfs[order[i]];
  }
  ids = sorted_ids;
  tfs = sorted_tfs;
}

// The image of an index or of a snapshot. read(source, ids, tfs) points `ids` and `tfs` at a
// term's postings (equal lengths, any order), using the two vectors it is handed as room when
// it must.
template <class Source, class Read>
Result<std::vector<uint8_t>> encode_terms(std::vector<DictTerm<Source>> terms, uint32_t doc_count, float avg_doc_len,
                                          Read&& read) {
  // The dictionary is ordered by the bytes it stores, which for an over-long term are a cut of
  // it that can sort apart from the whole term; the whole term orders equal cuts.
  std::sort(terms.begin(), terms.end(), [](const DictTerm<Source>& a, const DictTerm<Source>& b) {
    return a.stored != b.stored ? a.stored < b.stored : a.term < b.term;
  });

  const float avg = nbm3::effective_avg_len(avg_doc_len);
  // The records are encoded in dictionary order, a chunk of terms at a time on the pool, each
  // chunk's records back to back in a buffer of its own: laid one after another, the chunks make
  // the bytes of one pass over the terms, without a buffer per term. A chunk stops at its first
  // fault, and the first fault in dictionary order is the error.
  constexpr size_t kChunkTerms = 256;
  const size_t chunks = (terms.size() + kChunkTerms - 1) / kChunkTerms;
  std::vector<std::vector<uint8_t>> chunk_bytes(chunks);
  std::vector<uint64_t> lengths(terms.size());
  struct Fault {
    size_t term = SIZE_MAX;
    Status status;
  };
  std::vector<Fault> faults(chunks);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1), [&](const tbb::blocked_range<size_t>& r) {
    std::vector<uint64_t> read_ids;
    std::vector<uint32_t> read_tfs;
    std::vector<uint64_t> sorted_ids;
    std::vector<uint32_t> sorted_tfs;
    std::vector<uint32_t> order;
    for (size_t c = r.begin(); c < r.end(); ++c) {
      std::vector<uint8_t>& out = chunk_bytes[c];
      for (size_t t = c * kChunkTerms; t < std::min(terms.size(), (c + 1) * kChunkTerms); ++t) {
        std::span<const uint64_t> ids;
        std::span<const uint32_t> tfs;
        read(terms[t].source, ids, tfs, read_ids, read_tfs);
        put_in_id_order(ids, tfs, order, sorted_ids, sorted_tfs);
        const size_t before = out.size();
        if (Status encoded = append_postings_record(ids, tfs, avg, out); !encoded) {
          faults[c] = {t, std::move(encoded)};
          break;
        }
        lengths[t] = out.size() - before;
      }
    }
  });

  struct RecordSpan {
    uint64_t offset;
    uint64_t length;
  };
  std::vector<RecordSpan> records;
  records.reserve(terms.size());
  uint64_t area_bytes = 0;
  for (size_t t = 0; t < terms.size(); ++t) {
    const std::string_view term = terms[t].term;
    if (const Fault& fault = faults[t / kChunkTerms]; fault.term == t) {
      return Err(base::Failure(fault.status.error().message + " (term \"" + std::string(cut_term_on_boundary(term, 64)) + "\")",
                               fault.status.error().kind));
    }
    const uint64_t start = area_bytes;
    area_bytes += lengths[t];
    records.push_back({start, lengths[t]});
    if (start > 0xFFFFFFFFull || lengths[t] > 0xFFFFFFFFull) {
      return Err("NBM3 cannot store the postings of term \"" + std::string(cut_term_on_boundary(term, 64)) +
                 "\": the postings area passes 4 GiB");
    }
  }

  size_t dict_bytes = 0;
  for (const DictTerm<Source>& entry : terms) dict_bytes += 2 + entry.stored.size() + 12;
  std::vector<uint8_t> image;
  image.reserve(kNbm3HeaderBytes + dict_bytes + area_bytes);
  le::append_bytes(image, "NBM3");
  le::append<uint8_t>(image, kNbm3Version);
  le::append_bytes(image, std::string_view("\0\0\0", 3));
  le::append<uint32_t>(image, doc_count);
  le::append<float>(image, avg_doc_len);
  le::append<uint32_t>(image, static_cast<uint32_t>(terms.size()));
  for (size_t i = 0; i < terms.size(); ++i) {
    const std::string_view stored = terms[i].stored;
    le::append<uint16_t>(image, static_cast<uint16_t>(stored.size()));
    le::append_bytes(image, stored);
    le::append<uint32_t>(image, terms[i].doc_freq);
    le::append<uint32_t>(image, static_cast<uint32_t>(records[i].offset));
    le::append<uint32_t>(image, static_cast<uint32_t>(records[i].length));
  }
  for (const std::vector<uint8_t>& chunk : chunk_bytes) image.insert(image.end(), chunk.begin(), chunk.end());
  le::append<uint64_t>(image, base::checksum64(image));
  return image;
}

}  // namespace

Result<std::vector<uint8_t>> encode_nbm3(const Bm25Snapshot& snapshot) {
  // A term without a document frequency stores its list's length.
  std::vector<DictTerm<const PostingList*>> terms;
  terms.reserve(snapshot.postings.size());
  for (const auto& [term, list] : snapshot.postings) {
    const auto df = snapshot.doc_freq.find(term);
    const auto listed = static_cast<uint32_t>(std::min(list.ids.size(), list.freqs.size()));
    terms.push_back({term, &list, cut_term_on_boundary(term), df != snapshot.doc_freq.end() ? df->second : listed});
  }
  return encode_terms(std::move(terms), snapshot.doc_count, snapshot.avg_doc_len,
                      [](const PostingList* list, std::span<const uint64_t>& ids, std::span<const uint32_t>& tfs,
                         std::vector<uint64_t>&, std::vector<uint32_t>&) {
                        tfs = std::span<const uint32_t>(list->freqs.data(), std::min(list->freqs.size(), list->ids.size()));
                        ids = std::span<const uint64_t>(list->ids).first(tfs.size());
                      });
}

Result<std::vector<uint8_t>> encode_nbm3(const Bm25Index& index) {
  // The same image as the index's snapshot gives, read from the index without making one.
  std::vector<DictTerm<const OrdinalPostings*>> terms;
  terms.reserve(index.terms.size());
  for (const auto& [term, entry] : index.terms) {
    if (!entry.listed) continue;
    const auto listed = static_cast<uint32_t>(entry.list.size());
    terms.push_back({term, &entry.list, cut_term_on_boundary(term), entry.counted ? entry.doc_freq : listed});
  }
  return encode_terms(std::move(terms), index.doc_count, index.avg_doc_len,
                      [&](const OrdinalPostings* list, std::span<const uint64_t>& ids, std::span<const uint32_t>& tfs,
                          std::vector<uint64_t>& id_room, std::vector<uint32_t>& tf_room) {
                        // Block by block, each block's ordinals turned into ids.
                        id_room.resize(list->size());
                        tf_room.resize(list->size());
                        uint32_t ordinals[OrdinalPostings::kBlock];
                        for (size_t b = 0; b < list->block_count(); ++b) {
                          const size_t first = b * OrdinalPostings::kBlock;
                          const size_t n = list->decode_block(b, ordinals, tf_room.data() + first);
                          for (size_t p = 0; p < n; ++p) id_room[first + p] = index.doc_ids[ordinals[p]];
                        }
                        ids = id_room;
                        tfs = tf_room;
                      });
}

Result<Bm25BatchImages> encode_batch_images(std::span<const uint64_t> ids, const batch::TokenizedBatch& tokenized) {
  const size_t total = tokenized.lengths.size();
  if (ids.size() != total) return Err("BM25: a tokenized batch needs one id per document");
  const TermCounts& batch_terms = tokenized.terms();
  const size_t n_terms = batch_terms.size();
  // Every term's postings side by side, in document order (as the builder lists them).
  std::vector<size_t> starts(n_terms + 1, 0);
  for (uint32_t g = 0; g < n_terms; ++g) starts[g + 1] = starts[g] + batch_terms.value(g);
  std::vector<uint64_t> posting_ids(starts.back());
  std::vector<uint32_t> posting_tfs(starts.back());
  batch::scatter(tokenized, std::span<const size_t>(starts).first(n_terms), [&](uint32_t, size_t at, size_t doc, uint32_t freq) {
    posting_ids[at] = ids[doc];
    posting_tfs[at] = freq;
  });
  uint64_t tokens = 0;
  for (const uint32_t length : tokenized.lengths) tokens += length;
  const auto doc_count = static_cast<uint32_t>(total);
  const float avg = doc_count == 0 ? 0.0f : static_cast<float>(tokens) / static_cast<float>(doc_count);

  std::vector<DictTerm<uint32_t>> terms;
  terms.reserve(n_terms);
  for (uint32_t g = 0; g < n_terms; ++g) {
    const std::string_view term = batch_terms.term(g);
    terms.push_back({term, g, cut_term_on_boundary(term), batch_terms.value(g)});
  }
  // The lexicon lists the whole terms in byte order.
  std::vector<std::string_view> sorted(n_terms);
  for (uint32_t g = 0; g < n_terms; ++g) sorted[g] = batch_terms.term(g);
  std::sort(sorted.begin(), sorted.end());
  Bm25BatchImages images;
  images.lexicon = encode_lexicon_views(sorted);
  NYVALO_ASSIGN_OR_RETURN(images.postings,
                          encode_terms(std::move(terms), doc_count, avg,
                                       [&](uint32_t g, std::span<const uint64_t>& list_ids, std::span<const uint32_t>& tfs,
                                           std::vector<uint64_t>&, std::vector<uint32_t>&) {
                                         list_ids = std::span<const uint64_t>(posting_ids).subspan(starts[g], starts[g + 1] - starts[g]);
                                         tfs = std::span<const uint32_t>(posting_tfs).subspan(starts[g], starts[g + 1] - starts[g]);
                                       }));
  return images;
}

Status write_nbm3_file(const std::filesystem::path& path, const Bm25Snapshot& snapshot) {
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint8_t> image, encode_nbm3(snapshot));
  return base::write_file_via_temp(path, image, "nbm3.tmp");
}

Status write_nbm3_file(const std::filesystem::path& path, const Bm25Index& index) {
  NYVALO_ASSIGN_OR_RETURN(const std::vector<uint8_t> image, encode_nbm3(index));
  return base::write_file_via_temp(path, image, "nbm3.tmp");
}

std::optional<uint64_t> nbm3_checksum(std::span<const uint8_t> image) {
  if (image.size() < kNbm3HeaderBytes + kNbm3ChecksumBytes || std::memcmp(image.data(), "NBM3", 4) != 0 ||
      image[4] != kNbm3Version) {
    return std::nullopt;
  }
  return le::load<uint64_t>(image.data() + image.size() - kNbm3ChecksumBytes);
}

std::optional<uint8_t> read_nbm3_version(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  uint8_t head[5];
  const size_t got = std::fread(head, 1, sizeof(head), file);
  std::fclose(file);
  if (got < sizeof(head) || std::memcmp(head, "NBM3", 4) != 0) return std::nullopt;
  return head[4];
}

namespace {

// What a version-4 trailer xors in: the checksum of the owner's name.
uint64_t owner_key(std::string_view owner) {
  return base::checksum64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(owner.data()), owner.size()));
}

}  // namespace

void key_nbm3_image(std::vector<uint8_t>& image, std::string_view owner) {
  if (image.size() < kNbm3HeaderBytes + kNbm3ChecksumBytes) return;
  image[4] = kNbm3VersionKeyed;
  const std::span<const uint8_t> body = std::span<const uint8_t>(image).first(image.size() - kNbm3ChecksumBytes);
  const uint64_t keyed = base::checksum64(body) ^ owner_key(owner);
  image.resize(body.size());
  le::append<uint64_t>(image, keyed);
}

Result<Bm25Nbm3Meta> Bm25Nbm3Meta::parse(std::span<const uint8_t> image, std::optional<std::string_view> owner) {
  if (image.size() < kNbm3HeaderBytes || std::memcmp(image.data(), "NBM3", 4) != 0) {
    return Err("invalid NBM3 magic");
  }
  const uint8_t version = image[4];
  if (version != kNbm3Version && version != kNbm3VersionUnchecked && version != kNbm3VersionKeyed) {
    return Err("unsupported NBM3 version " + std::to_string(version) + " (expected " +
                                         std::to_string(kNbm3Version) + ")");
  }
  if (version == kNbm3VersionKeyed && !owner) {
    return Err("NBM3 version 4 read without the segment it was written for");
  }
  if (version != kNbm3VersionUnchecked) {
    if (image.size() < kNbm3HeaderBytes + kNbm3ChecksumBytes) return Err("truncated NBM3 checksum");
    image = image.first(image.size() - kNbm3ChecksumBytes);
    uint64_t expected = base::checksum64(image);
    if (version == kNbm3VersionKeyed) expected ^= owner_key(*owner);
    if (expected != le::load<uint64_t>(image.data() + image.size())) {
      return Err(version == kNbm3VersionKeyed ? "NBM3 checksum does not match its contents for " + std::string(*owner)
                                              : std::string("NBM3 checksum does not match its contents"));
    }
  }
  Bm25Nbm3Meta meta;
  meta.doc_count = le::load<uint32_t>(image.data() + 8);
  meta.avg_doc_len = le::load<float>(image.data() + 12);
  meta.term_count = le::load<uint32_t>(image.data() + 16);
  // Every entry takes at least 14 bytes, so the image bounds the reservation.
  meta.entries.reserve(std::min<uint64_t>(meta.term_count, (image.size() - kNbm3HeaderBytes) / 14));
  uint64_t pos = kNbm3HeaderBytes;
  for (uint32_t i = 0; i < meta.term_count; ++i) {
    if (!le::fits(image.size(), pos, 2)) return Err("truncated NBM3 dict");
    const uint16_t term_len = le::load<uint16_t>(image.data() + pos);
    if (!le::fits(image.size(), pos, 2 + uint64_t{term_len} + 12)) return Err("truncated NBM3 dict entry");
    Nbm3DictEntry entry;
    entry.term_offset = pos + 2;
    entry.term_len = term_len;
    const uint8_t* fields = image.data() + pos + 2 + term_len;
    entry.doc_freq = le::load<uint32_t>(fields);
    entry.postings_offset = le::load<uint32_t>(fields + 4);
    entry.postings_len = le::load<uint32_t>(fields + 8);
    meta.entries.push_back(entry);
    pos += 2 + uint64_t{term_len} + 12;
  }
  meta.postings_start = pos;
  for (const Nbm3DictEntry& entry : meta.entries) {
    if (!le::fits(image.size(), pos + entry.postings_offset, entry.postings_len)) {
      return Err("truncated NBM3 postings");
    }
  }
  return meta;
}

namespace {

constexpr uint32_t kEmptySlot = UINT32_MAX;

}  // namespace

void Bm25Nbm3Meta::index_terms(std::span<const uint8_t> image) {
  size_t size = 64;
  while (size < entries.size() * 2) size *= 2;
  term_slots.assign(size, kEmptySlot);
  const size_t mask = size - 1;
  const TermHash hash;
  for (uint32_t n = 0; n < entries.size(); ++n) {
    const std::string_view term = entries[n].term(image);
    size_t i = hash(term) & mask;
    bool held = false;
    for (; term_slots[i] != kEmptySlot; i = (i + 1) & mask) {
      if (entries[term_slots[i]].term(image) == term) {
        held = true;
        break;
      }
    }
    if (!held) term_slots[i] = n;
  }
}

void Bm25Nbm3Meta::prefetch_slot(uint64_t hash) const {
  if (!term_slots.empty()) __builtin_prefetch(term_slots.data() + (hash & (term_slots.size() - 1)));
}

void Bm25Nbm3Meta::prefetch_entry(uint64_t hash, std::span<const uint8_t> image) const {
  if (term_slots.empty()) return;
  const uint32_t n = term_slots[hash & (term_slots.size() - 1)];
  if (n == kEmptySlot) return;
  const Nbm3DictEntry& entry = entries[n];
  // Offsets past the image are never read: only the addresses inside it are asked for.
  if (entry.term_offset < image.size()) __builtin_prefetch(image.data() + entry.term_offset);
  const uint64_t record = uint64_t{postings_start} + entry.postings_offset;
  if (record < image.size()) __builtin_prefetch(image.data() + record);
}

const Nbm3DictEntry* Bm25Nbm3Meta::find(std::string_view term, uint64_t hash, std::span<const uint8_t> image) const {
  if (term_slots.empty()) {
    const auto entry = std::lower_bound(entries.begin(), entries.end(), term,
                                        [&](const Nbm3DictEntry& e, std::string_view t) { return e.term(image) < t; });
    return entry == entries.end() || entry->term(image) != term ? nullptr : &*entry;
  }
  const size_t mask = term_slots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t n = term_slots[i];
    if (n == kEmptySlot) return nullptr;
    if (entries[n].term(image) == term) return &entries[n];
  }
}

namespace {

// The postings that the fitting block headers of the record at `record` announce: what a decode
// reserves for, never the record's own count alone.
uint64_t announced_postings(std::span<const uint8_t> image, uint64_t record, uint32_t block_count) {
  uint64_t announced = 0;
  for (uint64_t b = 0, at = record + nbm3::kRecordHeaderBytes; b < block_count; ++b) {
    nbm3::BlockFit fit;
    const nbm3::BlockHeader header = nbm3::read_block_header(image, at, fit);
    if (fit != nbm3::BlockFit::kFits) break;
    announced += std::min(header.count, nbm3::kBlockSize);
    at = header.end_offset;
  }
  return announced;
}

// How decode_term_record reads a record: kFresh checks its term's text and reserves the vectors
// for the postings the record announces; kTermChecked, for a caller that checked every term's
// text already and decodes into scratch vectors reused from term to term, does neither.
enum class RecordRead { kFresh, kTermChecked };

// Decodes the record of one dictionary entry into `ids` and `tfs`; answers the fault's text, empty
// when there is none. `take(count)` counts the postings of each decoded block against the bound of
// the postings area and answers false once they pass it.
template <class Take>
std::string decode_term_record(std::span<const uint8_t> image, const Bm25Nbm3Meta& meta, const Nbm3DictEntry& entry,
                               Take&& take, std::vector<uint64_t>& ids, std::vector<uint32_t>& tfs,
                               RecordRead read = RecordRead::kFresh) {
  if (read == RecordRead::kFresh) {
    if (std::string error = utf8_error_text(entry.term(image)); !error.empty()) return "invalid NBM3 term: " + error;
  }
  const uint64_t record = uint64_t{meta.postings_start} + entry.postings_offset;
  if (!le::fits(image.size(), record, nbm3::kRecordHeaderBytes)) return "truncated NBM3 postings";
  const uint32_t n = le::load<uint32_t>(image.data() + record);
  const uint32_t block_count = le::load<uint32_t>(image.data() + record + 4);
  if (read == RecordRead::kFresh) {
    // Reserve for the postings the fitting block headers announce, never from `n` alone.
    const uint64_t announced = announced_postings(image, record, block_count);
    ids.reserve(std::min<uint64_t>(n, announced));
    tfs.reserve(std::min<uint64_t>(n, announced));
  }
  nbm3::DecodedBlock block;
  uint64_t offset = record + nbm3::kRecordHeaderBytes;
  for (uint32_t b = 0; b < block_count; ++b) {
    nbm3::BlockFit fit;
    const nbm3::BlockHeader header = nbm3::read_block_header(image, offset, fit);
    if (fit == nbm3::BlockFit::kNoHeader) return "truncated NBM3 block header";
    if (fit == nbm3::BlockFit::kNoPayload) return "truncated NBM3 block payload";
    switch (nbm3::decode_block(image, header, block)) {
      case nbm3::DecodeFault::kNone:
        break;
      case nbm3::DecodeFault::kBadCount:
        return "invalid NBM3 block count " + std::to_string(header.count) + " (expected 1 to 128)";
      case nbm3::DecodeFault::kBadWidth:
        return "invalid NBM3 block width " + std::to_string(header.width) + " (expected 0 to 32)";
      case nbm3::DecodeFault::kShortCodes:
        return "truncated NBM3 term frequencies";
    }
    if (!take(block.count)) return "NBM3 postings records overlap";
    ids.insert(ids.end(), block.ids, block.ids + block.count);
    tfs.insert(tfs.end(), block.tfs, block.tfs + block.count);
    offset = header.end_offset;
  }
  return {};
}

// Decodes the terms one after another in file order: the first fault met is the error.
Result<Bm25Snapshot> snapshot_in_file_order(std::span<const uint8_t> image, const Bm25Nbm3Meta& meta) {
  Bm25Snapshot snapshot;
  snapshot.doc_count = meta.doc_count;
  snapshot.avg_doc_len = meta.avg_doc_len;
  // Every decoded posting takes at least one byte of frequency codes, and the records of a file
  // this system writes never share bytes, so the postings area bounds the postings decoded. A
  // file whose dictionary points many terms at the same record would otherwise decode it once
  // per term, far more memory than the file holds.
  const uint64_t area = image.size() - std::min<uint64_t>(image.size(), meta.postings_start);
  uint64_t decoded = 0;
  const auto take = [&](uint32_t count) {
    decoded += count;
    return decoded <= area;
  };
  for (const Nbm3DictEntry& entry : meta.entries) {
    std::vector<uint64_t> ids;
    std::vector<uint32_t> tfs;
    if (std::string fault = decode_term_record(image, meta, entry, take, ids, tfs); !fault.empty()) {
      return Err(std::move(fault));
    }
    const std::string_view term = entry.term(image);
    for (size_t i = 0; i < ids.size(); ++i) {
      uint32_t& length = snapshot.doc_lengths[ids[i]];
      length = tfs[i] > 0xFFFFFFFFu - length ? 0xFFFFFFFFu : length + tfs[i];
    }
    snapshot.doc_freq[std::string(term)] = entry.doc_freq;
    snapshot.postings[std::string(term)] = PostingList::from_arrays(std::move(ids), std::move(tfs));
  }
  return snapshot;
}

// Terms from which the decode runs on several threads.
constexpr size_t kParallelDecodeTerms = 64;

// One term decoded on its own thread.
struct DecodedTerm {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> tfs;
  uint64_t min_id = UINT64_MAX;
  uint64_t max_id = 0;
};

// Decodes one term's record into `out`; false on any fault, or once the postings decoded by every
// thread together pass `area` (the bound snapshot_in_file_order keeps).
bool decode_term(std::span<const uint8_t> image, const Bm25Nbm3Meta& meta, const Nbm3DictEntry& entry,
                 uint64_t area, std::atomic<uint64_t>& decoded, DecodedTerm& out) {
  const auto take = [&](uint32_t count) { return decoded.fetch_add(count, std::memory_order_relaxed) + count <= area; };
  if (!decode_term_record(image, meta, entry, take, out.ids, out.tfs).empty()) return false;
  for (const uint64_t id : out.ids) {
    out.min_id = std::min(out.min_id, id);
    out.max_id = std::max(out.max_id, id);
  }
  return true;
}

// Each document's length, the saturated sum of its term frequencies, as snapshot_in_file_order
// sums them. Ids within a range not much wider than the postings (the usual case: ids handed out
// in order) are summed in place on several threads, others one posting at a time.
void sum_doc_lengths(const std::vector<DecodedTerm>& terms, uint64_t postings, DocLengthMap& lengths) {
  uint64_t min_id = UINT64_MAX;
  uint64_t max_id = 0;
  for (const DecodedTerm& term : terms) {
    if (term.ids.empty()) continue;
    min_id = std::min(min_id, term.min_id);
    max_id = std::max(max_id, term.max_id);
  }
  if (postings == 0) return;
  const auto add = [](uint32_t& length, uint32_t tf) { length = tf > 0xFFFFFFFFu - length ? 0xFFFFFFFFu : length + tf; };
  if (max_id - min_id >= 2 * postings + 1024) {
    for (const DecodedTerm& term : terms) {
      for (size_t i = 0; i < term.ids.size(); ++i) add(lengths[term.ids[i]], term.tfs[i]);
    }
    return;
  }
  // Sums of at most 2^32 frequencies of 32 bits each fit in 64 bits; they saturate when taken.
  const size_t span = static_cast<size_t>(max_id - min_id) + 1;
  std::vector<std::atomic<uint64_t>> sums(span);
  std::vector<std::atomic<uint8_t>> seen(span);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, terms.size(), 16), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t t = range.begin(); t < range.end(); ++t) {
      const DecodedTerm& term = terms[t];
      for (size_t i = 0; i < term.ids.size(); ++i) {
        const size_t at = static_cast<size_t>(term.ids[i] - min_id);
        sums[at].fetch_add(term.tfs[i], std::memory_order_relaxed);
        if (seen[at].load(std::memory_order_relaxed) == 0) seen[at].store(1, std::memory_order_relaxed);
      }
    }
  });
  size_t count = 0;
  for (size_t at = 0; at < span; ++at) count += seen[at].load(std::memory_order_relaxed);
  lengths.reserve(count);
  for (size_t at = 0; at < span; ++at) {
    if (seen[at].load(std::memory_order_relaxed) == 0) continue;
    lengths.emplace(min_id + at, static_cast<uint32_t>(std::min<uint64_t>(sums[at].load(std::memory_order_relaxed), 0xFFFFFFFFu)));
  }
}

// The terms decoded on several threads; none when any of them faults (snapshot_in_file_order
// then finds the error it reports, in file order).
std::optional<Bm25Snapshot> snapshot_in_parallel(std::span<const uint8_t> image, const Bm25Nbm3Meta& meta) {
  const uint64_t area = image.size() - std::min<uint64_t>(image.size(), meta.postings_start);
  std::vector<DecodedTerm> terms(meta.entries.size());
  std::atomic<uint64_t> decoded{0};
  std::atomic<bool> failed{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, terms.size(), 16), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t t = range.begin(); t < range.end() && !failed.load(std::memory_order_relaxed); ++t) {
      if (!decode_term(image, meta, meta.entries[t], area, decoded, terms[t])) failed.store(true);
    }
  });
  if (failed.load()) return std::nullopt;
  Bm25Snapshot snapshot;
  snapshot.doc_count = meta.doc_count;
  snapshot.avg_doc_len = meta.avg_doc_len;
  sum_doc_lengths(terms, decoded.load(), snapshot.doc_lengths);
  std::vector<PostingList> lists(terms.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, terms.size(), 16), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t t = range.begin(); t < range.end(); ++t) {
      lists[t] = PostingList::from_arrays(std::move(terms[t].ids), std::move(terms[t].tfs));
    }
  });
  for (size_t t = 0; t < terms.size(); ++t) {
    const std::string_view term = meta.entries[t].term(image);
    snapshot.doc_freq[std::string(term)] = meta.entries[t].doc_freq;
    snapshot.postings[std::string(term)] = std::move(lists[t]);
  }
  return snapshot;
}

// What a term's record holds, read from its block headers and its first block alone: its first
// and last id (a block's ids are rebuilt backwards from its last id, so a list in id order ends
// at its last block's) and the postings the headers announce (none for an empty record).
struct TermBounds {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t announced = 0;
};

// None when the term is not UTF-8 or the record's header, a block header or the first block's
// ids do not read (as decode_term_record would find).
std::optional<TermBounds> term_bounds(std::span<const uint8_t> image, const Bm25Nbm3Meta& meta,
                                      const Nbm3DictEntry& entry) {
  if (!utf8_error_text(entry.term(image)).empty()) return std::nullopt;
  const uint64_t record = uint64_t{meta.postings_start} + entry.postings_offset;
  if (!le::fits(image.size(), record, nbm3::kRecordHeaderBytes)) return std::nullopt;
  const uint32_t block_count = le::load<uint32_t>(image.data() + record + 4);
  TermBounds bounds;
  uint64_t offset = record + nbm3::kRecordHeaderBytes;
  for (uint32_t b = 0; b < block_count; ++b) {
    nbm3::BlockFit fit;
    const nbm3::BlockHeader header = nbm3::read_block_header(image, offset, fit);
    if (fit != nbm3::BlockFit::kFits || header.count == 0 || header.count > nbm3::kBlockSize) return std::nullopt;
    if (b == 0) {
      nbm3::DecodedBlock block;
      if (nbm3::decode_block_ids(image, header, block) != nbm3::DecodeFault::kNone) return std::nullopt;
      bounds.first = block.ids[0];
    }
    bounds.last = header.last_id;
    bounds.announced += header.count;
    offset = header.end_offset;
  }
  return bounds;
}

// The index of an image read straight into the index's own lists, without a snapshot of id
// lists between: the dictionary's terms go into the index's dictionary as they are, the range of
// the ids is read from the records' block headers and first blocks (term_bounds), and the records
// are decoded on the pool (checked within the bound snapshot_in_file_order keeps, summed into the
// documents' lengths and pushed as ordinals; decoded and pushed a second time only when some id
// of the range has no length), each term into scratch that its thread keeps. None when the image is not of the
// usual shape (a fault, a term named twice, a list out of id order, ids spread far wider than
// the postings): the caller then takes the snapshot's way, which gives the same index or the
// error.
std::optional<Bm25Index> index_in_place(std::span<const uint8_t> image, const Bm25Nbm3Meta& meta) {
  const size_t count = meta.entries.size();
  Bm25Index index;
  index.doc_count = meta.doc_count;
  index.avg_doc_len = meta.avg_doc_len;
  {
    std::vector<uint64_t> hashes(count);
    size_t bytes = 0;
    for (const Nbm3DictEntry& entry : meta.entries) bytes += entry.term_len;
    batch::for_each_index((count + 4095) / 4096, [&](size_t c) {
      const TermHash hash;
      for (size_t t = c * 4096; t < std::min(count, (c + 1) * 4096); ++t) hashes[t] = hash(meta.entries[t].term(image));
    });
    index.terms.reserve(count, bytes);
    // The table is large and its slots are met at random: each is asked for a few terms ahead.
    constexpr size_t kAhead = 16;
    for (size_t t = 0; t < count; ++t) {
      if (t + kAhead < count) index.terms.prefetch(hashes[t + kAhead]);
      if (!index.terms.insert(meta.entries[t].term(image), hashes[t]).second) return std::nullopt;
    }
  }
  // Runs body(term, ids, tfs, scratch) on every term's decoded postings, on the pool (scratch: room
  // the body may use as it likes); false on a fault. The terms' texts were checked by term_bounds.
  // The postings of all records together stay within the bound of the postings area: each term's
  // decode is counted against it before the body keeps anything, so the lists held never pass it
  // by more than the one record each thread has in hand.
  const uint64_t area = image.size() - std::min<uint64_t>(image.size(), meta.postings_start);
  const auto each_term = [&](auto&& body) {
    std::atomic<uint64_t> decoded{0};
    std::atomic<bool> failed{false};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 64), [&](const tbb::blocked_range<size_t>& range) {
      std::vector<uint64_t> ids;
      std::vector<uint32_t> tfs;
      std::vector<uint32_t> scratch;
      for (size_t t = range.begin(); t < range.end() && !failed.load(std::memory_order_relaxed); ++t) {
        ids.clear();
        tfs.clear();
        uint64_t taken = 0;
        const auto take = [&](uint32_t n) {
          taken += n;
          return taken <= area;
        };
        if (!decode_term_record(image, meta, meta.entries[t], take, ids, tfs, RecordRead::kTermChecked).empty() ||
            decoded.fetch_add(taken, std::memory_order_relaxed) + taken > area || !body(t, ids, tfs, scratch)) {
          failed.store(true);
        }
      }
    });
    return !failed.load() ? std::optional<uint64_t>(decoded.load()) : std::nullopt;
  };

  // The range of the ids, from each record's block headers and first block. The postings the
  // headers announce are held to the bound of the postings area as they are counted: records that
  // share bytes (a dictionary pointing many terms at one record) would otherwise announce, and
  // have the ranges below sized for, far more than the file holds.
  std::atomic<uint64_t> min_id{UINT64_MAX};
  std::atomic<uint64_t> max_id{0};
  std::atomic<uint64_t> announced{0};
  std::atomic<bool> unusual{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 64), [&](const tbb::blocked_range<size_t>& range) {
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    uint64_t postings = 0;
    for (size_t t = range.begin(); t < range.end() && !unusual.load(std::memory_order_relaxed); ++t) {
      const std::optional<TermBounds> bounds = term_bounds(image, meta, meta.entries[t]);
      if (!bounds) unusual.store(true);
      if (!bounds || bounds->announced == 0) continue;
      low = std::min(low, bounds->first);
      high = std::max(high, bounds->last);
      postings += bounds->announced;
      if (postings + announced.load(std::memory_order_relaxed) > area) unusual.store(true);
    }
    uint64_t seen_low = min_id.load(std::memory_order_relaxed);
    while (low < seen_low && !min_id.compare_exchange_weak(seen_low, low)) {}
    uint64_t seen_high = max_id.load(std::memory_order_relaxed);
    while (high > seen_high && !max_id.compare_exchange_weak(seen_high, high)) {}
    announced.fetch_add(postings, std::memory_order_relaxed);
  });
  if (unusual.load() || announced.load() > area) return std::nullopt;
  for (size_t t = 0; t < count; ++t) index.terms.value(static_cast<uint32_t>(t)).doc_freq = meta.entries[t].doc_freq;
  if (announced.load() == 0) return index;
  const uint64_t low = min_id.load();
  const uint64_t high = max_id.load();
  if (high < low || high - low >= 2 * announced.load() + 1024) return std::nullopt;

  // Each document's length, the saturated sum of its term frequencies (as sum_doc_lengths
  // sums them), and its ordinal: its place among the ids that have a length. The lists are
  // decoded whole here: each is checked in id order and within the range.
  // Each thread sums into arrays of its own (no two threads share a cache line of them), added
  // up after: integer sums, the same in any order.
  const size_t span = static_cast<size_t>(high - low) + 1;
  struct Lengths {
    std::vector<uint64_t> sums;
    std::vector<uint8_t> seen;
  };
  // The lists are pushed in the same pass as if every id of the range had a length (an id's
  // ordinal is then its distance from the first, as for the ids of a table read back whole);
  // when one has none, they are pushed again below with the ordinals counted.
  tbb::enumerable_thread_specific<Lengths> per_thread(
      [span] { return Lengths{std::vector<uint64_t>(span), std::vector<uint8_t>(span)}; });
  const std::optional<uint64_t> postings = each_term([&](size_t t, const std::vector<uint64_t>& ids,
                                                         const std::vector<uint32_t>& tfs,
                                                         std::vector<uint32_t>& ordinals) {
    if (ids.empty()) return true;
    if (!std::is_sorted(ids.begin(), ids.end()) || ids.front() < low || ids.back() > high) return false;
    Lengths& local = per_thread.local();
    ordinals.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      const size_t at = static_cast<size_t>(ids[i] - low);
      local.sums[at] += tfs[i];
      local.seen[at] = 1;
      ordinals[i] = static_cast<uint32_t>(at);
    }
    index.terms.value(static_cast<uint32_t>(t)).list.append(ordinals, tfs);
    return true;
  });
  if (!postings) return std::nullopt;
  std::vector<uint64_t> sums(span);
  std::vector<uint8_t> seen(span);
  for (const Lengths& local : per_thread) {
    for (size_t at = 0; at < span; ++at) {
      sums[at] += local.sums[at];
      seen[at] |= local.seen[at];
    }
  }
  per_thread.clear();
  std::vector<uint32_t> ordinal(span, OrdinalPostings::kGone);
  for (size_t at = 0; at < span; ++at) {
    if (seen[at] == 0) continue;
    const uint64_t length = std::min<uint64_t>(sums[at], 0xFFFFFFFFu);
    ordinal[at] = static_cast<uint32_t>(index.doc_ids.size());
    index.doc_ids.push_back(low + at);
    index.doc_lengths.push_back(static_cast<uint32_t>(length));
    index.total_tokens += length;
  }
  if (index.doc_ids.size() == span) return index;  // every id had a length: the lists stand

  // Every list again, with the ordinals counted, into the term's own entry.
  for (size_t t = 0; t < count; ++t) index.terms.value(static_cast<uint32_t>(t)).list = OrdinalPostings();
  each_term([&](size_t t, const std::vector<uint64_t>& ids, const std::vector<uint32_t>& tfs,
                std::vector<uint32_t>& ordinals) {
    ordinals.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) ordinals[i] = ordinal[static_cast<size_t>(ids[i] - low)];
    index.terms.value(static_cast<uint32_t>(t)).list.append(ordinals, tfs);
    return true;
  });
  return index;
}

}  // namespace

Result<Bm25Index> index_from_nbm3(std::span<const uint8_t> image) {
  NYVALO_ASSIGN_OR_RETURN(const Bm25Nbm3Meta meta, Bm25Nbm3Meta::parse(image));
  if (std::optional<Bm25Index> index = index_in_place(image, meta)) return std::move(*index);
  NYVALO_ASSIGN_OR_RETURN(Bm25Snapshot snapshot, snapshot_from_nbm3(image));
  return Bm25Index::from_snapshot(std::move(snapshot));
}

Result<Bm25Snapshot> snapshot_from_nbm3(std::span<const uint8_t> image, std::optional<std::string_view> owner) {
  NYVALO_ASSIGN_OR_RETURN(const Bm25Nbm3Meta meta, Bm25Nbm3Meta::parse(image, owner));
  if (meta.entries.size() >= kParallelDecodeTerms) {
    if (std::optional<Bm25Snapshot> snapshot = snapshot_in_parallel(image, meta)) return std::move(*snapshot);
  }
  return snapshot_in_file_order(image, meta);
}

}  // namespace nyvalo::index::sparse
