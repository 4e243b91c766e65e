// Merging per-segment BM25 snapshots into one table-wide snapshot: the term-interning
// accumulator used by Bm25Snapshot::merge_snapshots_interned. The pairwise merge and the tree
// procedure are members of Bm25Snapshot (bm25.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/sparse/bm25.h"

namespace nyvalo::index::sparse {

// Accumulates snapshots term by term: each term is hashed once per snapshot and its postings are
// appended to a list indexed by term id. `terms`, `postings` and `doc_freq` always have equal
// length; `total_len` is the running sum of `doc_lengths`. Owns everything it has absorbed.
struct Bm25Interner {
  std::vector<std::string> terms;
  TermMap<uint32_t> term_ids;
  std::vector<PostingList> postings;
  std::vector<uint32_t> doc_freq;
  DocLengthMap doc_lengths;
  uint64_t total_len = 0;
  uint32_t doc_count = 0;

  // Folds one snapshot in: posting lists appended after earlier ones, lengths replaced,
  // document frequencies of terms with postings summed.
  void absorb_snapshot(Bm25Snapshot snapshot);

  // Consumes the interner and builds the merged snapshot.
  Bm25Snapshot into_snapshot() &&;
};

}  // namespace nyvalo::index::sparse
