// WAND top-k search over the in-memory BM25 maps.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index/sparse/bm25.h"
#include "index/sparse/tokenizer.h"
#include "index/sparse/posting_cursor.h"
#include "index/sparse/topk_heap.h"

namespace nyvalo::index::sparse {

namespace {

constexpr size_t kMaxQueryTerms = 32;

// A query term that has postings: its list, query weight and idf. Points into the caller's map.
struct QueryTerm {
  std::string_view term;
  const PostingList* list;
  float idf;
  float weight;
};

// Read position in one term's postings in id order; the values are term frequencies.
using Cursor = PostingCursor<uint32_t>;

// Distinct query tokens with their occurrence counts, in first-occurrence order.
std::vector<std::pair<std::string, uint32_t>> count_query_tokens(std::string_view query) {
  std::vector<std::pair<std::string, uint32_t>> counted;
  TermMap<uint32_t> position;
  std::string scratch;
  for_each_token(query, scratch, [&](std::string_view token) {
    const auto [it, inserted] =
        position.try_emplace(std::string(token), static_cast<uint32_t>(counted.size()));
    if (inserted) {
      counted.emplace_back(it->first, 1u);
    } else {
      ++counted[it->second].second;
    }
  });
  return counted;
}

core::CandidateSet search(const PostingMap& postings, const DocLengthMap& doc_lengths,
                          const DocFreqMap& doc_freq, uint32_t doc_count, std::string_view query,
                          float avg_doc_len, float k1, float b, size_t k, bool allow_skipping) {
  if (k == 0) return {};
  const auto counted = count_query_tokens(query);
  const float n_docs = doc_count == 0 ? 1.0f : static_cast<float>(doc_count);

  std::vector<QueryTerm> terms;
  terms.reserve(counted.size());
  for (const auto& [token, qtf] : counted) {
    const auto found = postings.find(std::string_view(token));
    if (found == postings.end() || found->second.empty()) continue;
    const auto df_it = doc_freq.find(std::string_view(token));
    const float df = df_it == doc_freq.end() ? 0.0f : static_cast<float>(df_it->second);
    const float idf = std::log((n_docs - df + 0.5f) / (df + 0.5f) + 1.0f);
    terms.push_back({found->first, &found->second, idf, static_cast<float>(qtf) * idf});
  }
  if (terms.empty()) return {};
  if (terms.size() > kMaxQueryTerms) {
    std::stable_sort(terms.begin(), terms.end(), [](const QueryTerm& a, const QueryTerm& b) {
      const uint32_t ka = core::score_order_key(a.idf, true);
      const uint32_t kb = core::score_order_key(b.idf, true);
      return ka != kb ? ka > kb : a.term < b.term;
    });
    terms.resize(kMaxQueryTerms);
  }

  // Pivot skipping is exact only while no posting can score above its term's bound, which
  // needs k1 >= 0, 0 <= b <= 1 and finite, non-negative term weights. Otherwise every
  // document that holds a query term is scored.
  bool skipping = allow_skipping && std::isfinite(k1) && std::isfinite(b) && k1 >= 0.0f &&
                  b >= 0.0f && b <= 1.0f;

  // Lists of snapshots are read in id order in place (the list itself or its by-id copy); only
  // a list of an in-memory index filled out of id order is sorted here.
  std::vector<PostingList::IdOrder> sorted_copies;
  sorted_copies.reserve(terms.size());
  std::vector<Cursor> cursors;
  cursors.reserve(terms.size());
  size_t total_postings = 0;
  for (const QueryTerm& t : terms) {
    const PostingList& list = *t.list;
    const uint64_t* ids = list.ids_in_id_order();
    const uint32_t* freqs = list.freqs_in_id_order();
    if (ids == nullptr) {
      const PostingList::IdOrder& order =
          sorted_copies.emplace_back(PostingList::sort_by_id(list.ids, list.freqs));
      ids = order.ids.data();
      freqs = order.freqs.data();
    }
    const float upper_bound = t.weight * (k1 + 1.0f);
    if (!(t.weight >= 0.0f) || !std::isfinite(upper_bound)) skipping = false;
    cursors.push_back({ids, freqs, list.size(), 0, t.weight, upper_bound});
    total_postings += list.size();
  }

  const float avgdl = avg_doc_len >= 1.0f ? avg_doc_len : 1.0f;
  const float k1_plus_1 = k1 + 1.0f;
  // Smallest length normalisation of any document (length 0); valid as a bound while
  // skipping, where k1 >= 0 and 0 <= b <= 1.
  const float min_norm = k1 * ((1.0f - b) + 0.0f);
  TopKHeap heap(k, total_postings);
  std::vector<Cursor*> order;
  order.reserve(cursors.size());
  for (Cursor& c : cursors) order.push_back(&c);

  run_wand(order, heap, skipping, [&](uint64_t d, std::span<Cursor* const> at_d) -> std::optional<float> {
    if (skipping && heap.threshold() > -std::numeric_limits<float>::infinity()) {
      // Bound the score with the document's real frequencies and the shortest possible
      // length. Documents arrive in ascending id order, so one that cannot beat the
      // threshold cannot enter; skip it without looking up its length.
      float bound = 0.0f;
      for (const Cursor* c : at_d) {
        const float tf = static_cast<float>(c->value());
        bound += (tf * k1_plus_1 * c->weight) / (tf + min_norm);
      }
      if (bound <= heap.threshold()) return std::nullopt;
    }
    const auto len_it = doc_lengths.find(d);
    const float dl = len_it == doc_lengths.end() ? 0.0f : static_cast<float>(len_it->second);
    const float norm = k1 * ((1.0f - b) + b * dl / avgdl);
    float score = 0.0f;
    for (const Cursor* c : at_d) {
      const float tf = static_cast<float>(c->value());
      score += (tf * k1_plus_1 * c->weight) / (tf + norm);
    }
    return score;
  });
  return std::move(heap).finish();
}

}  // namespace

core::CandidateSet bm25_search(const PostingMap& postings, const DocLengthMap& doc_lengths,
                               const DocFreqMap& doc_freq, uint32_t doc_count,
                               std::string_view query, float avg_doc_len, float k1, float b,
                               size_t k) {
  return search(postings, doc_lengths, doc_freq, doc_count, query, avg_doc_len, k1, b, k, true);
}

core::CandidateSet bm25_search_exhaustive(const PostingMap& postings,
                                          const DocLengthMap& doc_lengths,
                                          const DocFreqMap& doc_freq, uint32_t doc_count,
                                          std::string_view query, float avg_doc_len, float k1,
                                          float b, size_t k) {
  return search(postings, doc_lengths, doc_freq, doc_count, query, avg_doc_len, k1, b, k, false);
}

}  // namespace nyvalo::index::sparse
