// In-memory BM25: the inverted index filled one document at a time, its owned snapshot, the
// builder that makes snapshots of whole segments, and the WAND top-k search over their maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/candidate.h"
#include "index/sparse/term_dictionary.h"
#include "index/sparse/term_hash.h"

namespace nyvalo::index::sparse {

namespace batch {
struct TokenizedBatch;
}

// Map keyed by an owned term, looked up by std::string_view without a copy.
template <class V>
using TermMap = std::unordered_map<std::string, V, TermHash, std::equal_to<>>;

// The postings of one term: parallel lists of document ids and term frequencies, in the order
// the documents were added. `sorted` says the ids never decrease; it is kept up to date by
// `push` and `append` in O(1) and recomputed once by `from_arrays`, so a search never has to
// scan a list to learn its order. A list out of id order also carries its postings stably
// sorted by id in `by_id`, made once by `index_by_id` when a snapshot is built, merged or
// restored, so a search reads every list of a snapshot in id order without sorting. Owned by
// the index or snapshot that maps the term to it.
struct PostingList {
  // The postings of an out-of-order list sorted by id (equal ids in list order); empty while
  // the list is in id order or has not been indexed since it last changed.
  struct IdOrder {
    std::vector<uint64_t> ids;
    std::vector<uint32_t> freqs;
  };

  std::vector<uint64_t> ids;
  std::vector<uint32_t> freqs;
  bool sorted = true;
  IdOrder by_id;

  // Builds a list from decoded arrays of equal length; computes `sorted` once and, for a list
  // out of id order, `by_id`.
  static PostingList from_arrays(std::vector<uint64_t> ids, std::vector<uint32_t> freqs);

  size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }

  void push(uint64_t id, uint32_t freq) {
    if (!by_id.ids.empty()) {
      // A posting past every indexed id extends the sorted copy; any other drops it.
      if (by_id.ids.back() <= id) {
        by_id.ids.push_back(id);
        by_id.freqs.push_back(freq);
      } else {
        by_id = {};
      }
    }
    sorted = sorted && (ids.empty() || ids.back() <= id);
    ids.push_back(id);
    freqs.push_back(freq);
  }

  // Appends `other` after this list's postings (the merge of per-segment lists). A list that
  // ends out of id order loses `by_id` until it is indexed again.
  void append(const PostingList& other);
  void append(PostingList&& other);

  // Recomputes `sorted` from the ids (one pass) and drops `by_id`; for callers that edited the
  // arrays directly.
  void refresh_sorted();

  // Makes `by_id` for a list out of id order, unless it is already current.
  void index_by_id();

  // The postings stably sorted by id (equal ids keep their order).
  static IdOrder sort_by_id(const std::vector<uint64_t>& ids, const std::vector<uint32_t>& freqs);

  // The postings in id order without copying: the list itself, or `by_id`; null when the list
  // is out of order and not indexed (an in-memory index filled out of id order).
  const uint64_t* ids_in_id_order() const {
    if (sorted) return ids.data();
    return by_id.ids.size() == ids.size() ? by_id.ids.data() : nullptr;
  }
  const uint32_t* freqs_in_id_order() const { return sorted ? freqs.data() : by_id.freqs.data(); }

  // Equal postings in equal order; `by_id` follows from them and is not compared.
  bool operator==(const PostingList& other) const {
    return ids == other.ids && freqs == other.freqs && sorted == other.sorted;
  }
};

using PostingMap = TermMap<PostingList>;               // term -> postings
using DocFreqMap = TermMap<uint32_t>;                   // term -> documents that contain it
using DocLengthMap = std::unordered_map<uint64_t, uint32_t>;  // document id -> token count

// Owned copy of an index: what moves between the corpus, segment scans, merges and NBM3 files.
// It carries no token total; whoever installs it sums `doc_lengths`.
struct Bm25Snapshot {
  PostingMap postings;
  DocLengthMap doc_lengths;
  DocFreqMap doc_freq;
  uint32_t doc_count = 0;
  float avg_doc_len = 0.0f;

  // Folds `other` into this snapshot: posting lists appended after this one's, lengths
  // replaced, document frequencies and counts summed, average length recomputed; lists that
  // end out of id order are indexed by id.
  void merge(Bm25Snapshot other);

  // index_by_id on every posting list (in parallel for large snapshots).
  void index_postings_by_id();

  // Merge a list of per-segment snapshots in list order; none for an empty list, the one
  // snapshot unchanged for a list of one. Both procedures give equal snapshots.
  static std::optional<Bm25Snapshot> merge_snapshots_tree(std::vector<Bm25Snapshot> snapshots);
  static std::optional<Bm25Snapshot> merge_snapshots_interned(std::vector<Bm25Snapshot> snapshots);

  bool operator==(const Bm25Snapshot&) const = default;
};

// The postings of one term in the in-memory index: document ordinals (places in the index's
// document table) with their term frequencies, in the order the documents were added. Each
// posting is coded in one byte buffer as the varint of its ordinal less the one before it
// (modulo 2^32, so a list out of ordinal order still codes) and a frequency byte; a frequency
// of kEscape or more is stored as kEscape and kept exactly, by position, in `escapes_` (rare: a
// term that often in one document). Every kBlock postings a skip entry notes where the next
// block starts and the ordinal before it, so a reader can start at any block. Owned by the
// index's term entry.
class OrdinalPostings {
 public:
  // Marks a dropped document in the ordinal map `renumber` takes.
  static constexpr uint32_t kGone = UINT32_MAX;
  // The frequency byte of a posting whose frequency is kept in `escapes_`.
  static constexpr uint8_t kEscape = UINT8_MAX;
  // Postings per block.
  static constexpr size_t kBlock = 64;

  OrdinalPostings() = default;
  OrdinalPostings(const OrdinalPostings& other);
  OrdinalPostings& operator=(const OrdinalPostings& other);
  OrdinalPostings(OrdinalPostings&& other) noexcept;
  OrdinalPostings& operator=(OrdinalPostings&& other) noexcept;
  ~OrdinalPostings();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes the list holds: its buffer and its side entries.
  size_t bytes() const;

  size_t block_count() const { return (size_ + kBlock - 1) / kBlock; }
  // Ordinal after the last posting of block b (the last posting's, for the last block): the
  // largest ordinal of the block while the list is in ordinal order.
  uint32_t block_last(size_t b) const { return b + 1 < block_count() ? (*skips_)[b].before : last_; }
  // Decodes block b into `ordinals` and `freqs` (room for kBlock each); returns its postings.
  size_t decode_block(size_t b, uint32_t* ordinals, uint32_t* freqs) const;
  // Every posting, in order.
  void decode(std::vector<uint32_t>& ordinals, std::vector<uint32_t>& freqs) const;

  void push(uint32_t ordinal, uint32_t freq);
  // push of each (ordinals[i], freqs[i]) in turn, the room for all of them taken at once.
  void append(std::span<const uint32_t> ordinals, std::span<const uint32_t> freqs);

  // Keeps the postings whose document `new_ordinal` keeps, renumbered, in order; returns how
  // many it dropped.
  size_t renumber(std::span<const uint32_t> new_ordinal);

 private:
  // A frequency of kEscape or more, by position.
  struct Escape {
    uint32_t at;
    uint32_t freq;
  };
  // Where block b + 1 starts in the buffer and the ordinal before its first posting.
  struct Skip {
    uint32_t offset;
    uint32_t before;
  };

  // Bytes a list keeps in place of the buffer's address: a list whose postings fit (most terms
  // of a large vocabulary hold one or two) allocates nothing.
  static constexpr size_t kInlineBytes = sizeof(uint8_t*);

  uint32_t escaped_freq(size_t i) const;
  void reserve_bytes(size_t more);
  void release();
  bool is_inline() const { return capacity_ == 0; }
  uint8_t* buffer() { return is_inline() ? inline_ : data_; }
  const uint8_t* buffer() const { return is_inline() ? inline_ : data_; }

  union {
    uint8_t* data_;                   // while capacity_ > 0
    uint8_t inline_[kInlineBytes]{};  // while capacity_ == 0
  };
  uint32_t size_ = 0;      // postings
  uint32_t used_ = 0;      // bytes of the buffer in use
  uint32_t capacity_ = 0;  // bytes of the allocated buffer; 0 while the postings are kept inline
  uint32_t last_ = 0;      // ordinal of the last posting
  std::unique_ptr<std::vector<Skip>> skips_;      // one per block after the first; null below two blocks
  std::unique_ptr<std::vector<Escape>> escapes_;  // ascending positions; null when none
};

// One term of the in-memory index: its postings and document frequency. `listed` and `counted`
// say whether a snapshot of the index maps the term to postings and to a document frequency;
// both hold for every term an add makes, and either may be missing from a restored snapshot.
struct TermPostings {
  OrdinalPostings list;
  uint32_t doc_freq = 0;
  bool listed = true;
  bool counted = true;
};

// The in-memory inverted index of one table corpus. Documents are numbered by ordinals in the
// order they arrive: `doc_ids` and `doc_lengths` give each ordinal's id and token count, and
// postings name documents by ordinal. While every id arrives above the ones before it (as a
// corpus adds them, and as a restore and a rebuild order them) ordinals ascend with ids, so the
// postings are in id order as they stand; once one does not, `in_id_order` turns false for
// good, `ordinal_of` maps every id to its ordinal and a repeated id takes its old ordinal.
// Owned by the corpus; not thread-safe.
struct Bm25Index {
  // Token count of an ordinal that has postings but no length (only a restored snapshot makes
  // one): it scores as length 0 and a snapshot lists no length for it.
  static constexpr uint32_t kNoLength = UINT32_MAX;

  TermDictionary<TermPostings> terms;
  std::vector<uint64_t> doc_ids;
  std::vector<uint32_t> doc_lengths;
  std::unordered_map<uint64_t, uint32_t> ordinal_of;  // empty while in_id_order
  bool in_id_order = true;
  uint64_t total_tokens = 0;
  uint32_t doc_count = 0;
  float avg_doc_len = 0.0f;

  // Indexes one document. A repeated id is not detected: it counts again, its postings are
  // added again and its length is replaced.
  void add_document(uint64_t id, std::string_view text);

  // Indexes documents in order with the same result as add_document on each in turn; each
  // term's entry is visited once per batch rather than once per document. Pairs beyond the
  // shorter span are ignored.
  void add_documents(std::span<const uint64_t> ids, std::span<const std::string_view> texts);
  // The same for texts tokenized already (batch::tokenize_batch of the texts, in order), one id
  // per tokenized document: a batch indexed in two places is tokenized once.
  void add_tokenized(std::span<const uint64_t> ids, const batch::TokenizedBatch& tokenized);

  // Drops every document whose id `gone` answers true for: its postings, its length (counts
  // and the token total follow) and the document frequencies of its terms; terms left without
  // postings go. The average length is recomputed.
  void remove_documents(const std::function<bool(uint64_t)>& gone);

  // The index of a snapshot: ids ordered, lists sorted by id (stably), token total summed.
  static Bm25Index from_snapshot(Bm25Snapshot snapshot);

  // The index as a snapshot (a copy); the index is unchanged.
  Bm25Snapshot snapshot() const;

  // Length of the document `id`, none when the index holds no length for it.
  std::optional<uint32_t> doc_length(uint64_t id) const;

 private:
  // The ordinal of `id`: a new one, or in out-of-order mode the one it already has.
  uint32_t ordinal_for(uint64_t id);
};

// Builds the snapshot of a whole segment, one document or one batch at a time: the snapshot's
// maps filled in place, lists in add order.
struct Bm25Builder {
  PostingMap postings;
  DocLengthMap doc_lengths;
  DocFreqMap doc_freq;
  uint64_t total_tokens = 0;
  uint32_t doc_count = 0;

  // Indexes one document; a repeated id counts again and its length is replaced.
  void add(uint64_t id, std::string_view text);
  // Same as add on each pair in turn; pairs beyond the shorter span are ignored.
  void add_batch(std::span<const uint64_t> ids, std::span<const std::string_view> texts);
  // The same for texts tokenized already (see Bm25Index::add_tokenized).
  void add_tokenized(std::span<const uint64_t> ids, const batch::TokenizedBatch& tokenized);

  // Consumes the builder and returns its snapshot (moved, not copied), lists indexed by id.
  Bm25Snapshot finish() &&;
};

// The terms of a postings map, sorted byte-wise ascending, duplicates removed.
std::vector<std::string> terms_from_posting_keys(const PostingMap& postings);

// The at most `k` best documents for `query`, best first, ties by ascending id. The first
// four arguments are the fields of one index or snapshot.
core::CandidateSet bm25_search(const PostingMap& postings, const DocLengthMap& doc_lengths,
                               const DocFreqMap& doc_freq, uint32_t doc_count,
                               std::string_view query, float avg_doc_len, float k1, float b,
                               size_t k);

// Scores every document that holds a query term, with no pivot skipping: the reference the
// WAND loop must agree with (benchmarks and tests compare the two). Same arguments and result.
core::CandidateSet bm25_search_exhaustive(const PostingMap& postings,
                                          const DocLengthMap& doc_lengths,
                                          const DocFreqMap& doc_freq, uint32_t doc_count,
                                          std::string_view query, float avg_doc_len, float k1,
                                          float b, size_t k);

// The same searches over the in-memory index.
core::CandidateSet bm25_search(const Bm25Index& index, std::string_view query, float k1, float b,
                               size_t k);
core::CandidateSet bm25_search_exhaustive(const Bm25Index& index, std::string_view query,
                                          float k1, float b, size_t k);

// Same search over a snapshot's fields.
inline core::CandidateSet bm25_search(const Bm25Snapshot& snapshot, std::string_view query,
                                      float k1, float b, size_t k) {
  return bm25_search(snapshot.postings, snapshot.doc_lengths, snapshot.doc_freq,
                     snapshot.doc_count, query, snapshot.avg_doc_len, k1, b, k);
}

}  // namespace nyvalo::index::sparse
