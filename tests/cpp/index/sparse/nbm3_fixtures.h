// Snapshots for the NBM3 tests, built directly from (term, id, tf) lists, and a reference
// scorer that ranks every document of a decoded snapshot by the file's BM25 variant.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "core/candidate.h"
#include "index/sparse/bm25.h"
#include "index/sparse/nbm3_block.h"

namespace nyvalo::index::sparse::testing {

struct Posting {
  uint64_t id;
  uint32_t tf;
};

// Builds a snapshot from per-term posting lists (kept in the given order); document lengths are
// sums of frequencies and doc_freq the list length unless given.
inline Bm25Snapshot snapshot_of(const std::map<std::string, std::vector<Posting>>& lists, uint32_t doc_count,
                                float avg_doc_len) {
  Bm25Snapshot snapshot;
  snapshot.doc_count = doc_count;
  snapshot.avg_doc_len = avg_doc_len;
  for (const auto& [term, postings] : lists) {
    PostingList list;
    for (const Posting& p : postings) {
      list.push(p.id, p.tf);
      snapshot.doc_lengths[p.id] += p.tf;
    }
    snapshot.postings[term] = std::move(list);
    snapshot.doc_freq[term] = static_cast<uint32_t>(postings.size());
  }
  return snapshot;
}

inline float reference_idf(uint32_t df, uint32_t doc_count) {
  const float n = doc_count == 0 ? 1.0f : static_cast<float>(doc_count);
  const float d = static_cast<float>(df);
  return std::log((n - d + 0.5f) / (d + 0.5f) + 1.0f);
}

// Scores every document holding one of `terms` (distinct, known; summed in the given order),
// and keeps the k best: score descending, ties by ascending id.
inline core::CandidateSet reference_top_k(const Bm25Snapshot& snapshot, const std::vector<std::string>& terms,
                                          size_t k) {
  const float avg = nbm3::effective_avg_len(snapshot.avg_doc_len);
  std::unordered_map<uint64_t, float> scores;
  for (const std::string& term : terms) {
    const PostingList& list = snapshot.postings.find(term)->second;
    const float idf = reference_idf(snapshot.doc_freq.find(term)->second, snapshot.doc_count);
    for (size_t i = 0; i < list.size(); ++i) scores[list.ids[i]] += nbm3::term_score(idf, list.freqs[i], avg);
  }
  core::CandidateSet all;
  for (const auto& [id, score] : scores) all.push(id, score);
  all.sort_by_score(true);
  return all.slice_range(0, k);
}

}  // namespace nyvalo::index::sparse::testing
