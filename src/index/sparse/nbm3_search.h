// Top-k BM25 search over an NBM3 image in place: block-by-block scoring for one term (blocks
// whose stored bound cannot place a posting are passed over by their header), block-max WAND
// for several, with long posting lists split into ranges that run as tasks on the caller's
// oneTBB arena and share their top-k threshold. Scoring uses k1 = 1.2, b = 0.75 and each
// posting's term frequency as the document length (the file stores no lengths).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/candidate.h"
#include "index/sparse/bm25_nbm3.h"
#include "index/sparse/nbm3_block.h"
#include "index/sparse/topk_heap.h"

namespace nyvalo::index::sparse {

// Cursor over one term's postings record, one block at a time. Borrows the image.
struct TermCursor {
  std::span<const uint8_t> image;
  uint32_t n = 0;
  float idf = 0.0f;
  uint32_t block_count = 0;         // blocks of the whole term
  uint64_t first_header_offset = 0; // the term's first block header
  uint32_t block_index = 0;         // current block
  uint32_t block_end = 0;           // one past the last block this cursor reads
  uint64_t header_offset = 0;       // current block's header
  uint64_t base_id = 0;             // last id of the block before the current one
  bool has_block = false;           // the current block's header and payload fit
  nbm3::BlockHeader header;
  bool decoded = false;
  nbm3::DecodedBlock block;

  // (header offset, base id) of the term's blocks from the first, stopping after the first
  // block that does not fit.
  std::vector<std::pair<uint64_t, uint64_t>> block_starts() const;

  // Decodes the current block into `block`; false without a block or for a damaged one.
  bool decode_current_block();

  // Moves to the next block of the range (no current block past the range or the image).
  void advance_block();

  // A fresh cursor for the same term at its first block, over the whole term.
  TermCursor reopen() const;

  // A cursor for the same term positioned at block `first` (found at `offset`, after `base`),
  // reading up to block `end`.
  TermCursor positioned(uint32_t first, uint64_t offset, uint64_t base, uint32_t end) const;

 private:
  void load_header();
};

// One block of a term plan: where it starts, its id span and its score bound (block_max × idf).
struct TermPlanRow {
  uint64_t header_offset;
  uint64_t base_id;
  uint64_t last_id;
  float bound;
};

// Per-term block plan of block-max WAND, built once per query term and shared read-only by the
// parallel ranges of one search.
struct TermPlan {
  std::vector<TermPlanRow> rows;
  std::vector<uint64_t> last_ids;  // rows[i].last_id and rows[i].bound, packed for the
  std::vector<float> bounds;       // block searches and checks of the WAND loop
  float idf = 0.0f;
  float max_score = 0.0f;

  static TermPlan build(const TermCursor& cursor);
};

// The state of one term inside one block-max WAND run. Owned by that run.
struct BmwTerm {
  // `doc` when the term has no current posting; an id can equal it too, so `at_end()` decides.
  static constexpr uint64_t kNoDoc = std::numeric_limits<uint64_t>::max();
  static constexpr size_t kNoBlock = std::numeric_limits<size_t>::max();

  std::span<const uint8_t> image;
  std::shared_ptr<const TermPlan> plan;
  float idf = 0.0f;
  float bound = 0.0f;
  size_t loaded = kNoBlock;  // plan row of the decoded block
  uint32_t pos = 0;
  bool exhausted = false;
  uint64_t doc = kNoDoc;     // current document, kNoDoc when none
  uint64_t blocks_decoded = 0;
  size_t probe_row = 0;        // row_holding's last answer ...
  uint64_t probe_target = 0;   // ... and the target it was asked for
  nbm3::BlockHeader header;  // of the loaded block
  bool tfs_ready = false;    // the loaded block's frequencies are decoded
  nbm3::DecodedBlock block;

  // Decodes the block of plan row `index` and sets the position to its first posting; past the
  // plan, or for a block that cannot be decoded, the term is exhausted.
  void decode_block(size_t index);

  // The first plan row from the loaded block on whose last id is >= target (the row count when
  // none): the block that would hold target, found without decoding.
  size_t row_holding(uint64_t target);

  // Moves to the first posting with id >= target, skipping whole blocks by their last id.
  void advance_to(uint64_t target);

  // Moves one posting forward, into the next block when the current one ends.
  void next();

  // Frequency of the current posting; the block's codes are decoded on first use. False (and
  // the term exhausted) when they are damaged.
  bool current_tf(uint32_t& tf);
  bool at_end() const { return exhausted || pos >= block.count; }

 private:
  void refresh_doc() { doc = (!exhausted && pos < block.count) ? block.ids[pos] : kNoDoc; }
};

// Work counters of block-max WAND runs, for benchmarks and tuning; filled when asked for.
struct BmwStats {
  uint64_t blocks_total = 0;    // plan rows of the terms taking part
  uint64_t blocks_decoded = 0;  // blocks actually unpacked
  uint64_t docs_scored = 0;     // documents whose full score was computed
};

// Block-max WAND over the documents with lo <= id < hi, one term per (cursor, plan) pair.
// `stats`, when given, accumulates the run's work counters.
core::CandidateSet block_max_wand(std::span<const TermCursor> cursors,
                                  std::span<const std::shared_ptr<const TermPlan>> plans, size_t k,
                                  uint64_t lo, float avg_doc_len, uint64_t hi, BmwStats* stats = nullptr);

// Scoring of the cursor's block range into a heap of k: every posting of every block that can
// place one (a block whose bound is below the weakest of k held scores is skipped unread).
TopKHeap score_range_into_heap(TermCursor cursor, size_t k, float avg_doc_len);

// The distinct terms of a query in order of first occurrence, each with its TermHash: made once
// per search and looked up in the dictionary of every segment searched.
struct QueryTerms {
  std::vector<std::string> terms;
  std::vector<uint64_t> hashes;

  static QueryTerms of(std::string_view query);
  bool empty() const { return terms.empty(); }
};

// Read-only search view over one NBM3 image and its parsed dictionary; borrows both.
struct Bm25Nbm3View {
  const Bm25Nbm3Meta* meta = nullptr;
  std::span<const uint8_t> image;
  uint64_t postings_start = kNbm3HeaderBytes;
  uint32_t doc_count = 0;
  float avg_doc_len = 0.0f;
  uint32_t term_count = 0;

  static Bm25Nbm3View over(const Bm25Nbm3Meta& meta, std::span<const uint8_t> image);

  // The at most k best documents for the query, best first. Never fails: parts of a damaged
  // image are left out.
  core::CandidateSet search(std::string_view query, size_t k) const;
  core::CandidateSet search(const QueryTerms& query, size_t k) const;

  // Cursors of the query's distinct known terms (at most 32, the highest idf first kept).
  std::vector<TermCursor> cursors_for(const QueryTerms& query) const;
};

}  // namespace nyvalo::index::sparse
