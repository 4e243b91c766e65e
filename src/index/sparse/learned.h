// Learned-sparse retrieval in memory: the term vocabulary, the inverted index over documents'
// externally made term weights, its owned snapshot, and the weighted WAND top-k search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/candidate.h"
#include "index/sparse/bm25.h"

namespace nyvalo::index::sparse {

// Term vocabulary: a term's id is its position in `terms`, given in first-seen order.
struct SparseInterner {
  std::vector<std::string> terms;
  TermMap<uint32_t> ids;

  // The term's id, assigning the next id to a new term.
  uint32_t intern(std::string_view term);

  bool operator==(const SparseInterner&) const = default;
};

// Postings of one term: parallel lists of document ids (ascending for the search) and weights.
struct SparsePostingList {
  std::vector<uint64_t> ids;
  std::vector<float> weights;

  size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }
  void push(uint64_t id, float weight) {
    ids.push_back(id);
    weights.push_back(weight);
  }

  bool operator==(const SparsePostingList&) const = default;
};

using SparsePostingMap = std::unordered_map<uint32_t, SparsePostingList>;  // term id -> postings
using SparseWeightMap = TermMap<float>;                   // a document's or query's term weights
using SparseQuery = std::vector<std::pair<uint32_t, float>>;  // (term id, query weight)

// Owned copy of an index; what the LSP1 file stores.
struct SparseSnapshot {
  SparseInterner interner;
  SparsePostingMap postings;
  uint32_t doc_count = 0;

  bool operator==(const SparseSnapshot&) const = default;
};

// The learned-sparse index of one table corpus. Documents are added in ascending id order so
// every list stays ordered. Owned by the corpus; not thread-safe.
struct SparseWeightedIndex {
  SparseInterner interner;
  SparsePostingMap postings;
  uint32_t doc_count = 0;

  // Counts the document and appends its non-zero, finite weights to their terms' lists.
  void add_document(uint64_t id, const SparseWeightMap& weights);

  // The query's known terms with non-zero, finite weights; never interns.
  SparseQuery encode_query(const SparseWeightMap& weights) const;

  // Deep copy; the index is unchanged.
  SparseSnapshot snapshot() const;

  // Rebuilds an index from a snapshot: the id map from the term list, lists sorted by id, and
  // postings with non-finite weights dropped.
  static SparseWeightedIndex from_snapshot(SparseSnapshot snapshot);
};

// The at most k best documents for the query (dot product over shared terms), score
// descending, ties by ascending id. `seismic` bounds each list to its 512 heaviest postings.
core::CandidateSet weighted_wand_topk(const SparsePostingMap& postings, const SparseQuery& query,
                                      size_t k, bool seismic);

}  // namespace nyvalo::index::sparse
