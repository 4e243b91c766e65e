// WAND top-k search over the in-memory BM25 index and over snapshot maps.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "index/sparse/bm25.h"
#include "index/sparse/tokenizer.h"
#include "index/sparse/posting_cursor.h"
#include "index/sparse/topk_heap.h"

namespace nyvalo::index::sparse {

namespace {

constexpr size_t kMaxQueryTerms = 32;

// A query term that has postings: its list, query weight and idf. Points into the caller's index.
template <class List>
struct QueryTerm {
  std::string_view term;
  const List* list;
  float idf;
  float weight;
};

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

// The query's terms that have postings with their weights, at most kMaxQueryTerms of them (the
// rarest). find(token) answers the term's key in the index, its list (null when it has no
// postings) and its document frequency.
template <class List, class Find>
std::vector<QueryTerm<List>> query_terms(std::string_view query, uint32_t doc_count, Find&& find) {
  const auto counted = count_query_tokens(query);
  const float n_docs = doc_count == 0 ? 1.0f : static_cast<float>(doc_count);
  std::vector<QueryTerm<List>> terms;
  terms.reserve(counted.size());
  for (const auto& [token, qtf] : counted) {
    const auto [key, list, df] = find(std::string_view(token));
    if (list == nullptr || list->empty()) continue;
    const float idf = std::log((n_docs - df + 0.5f) / (df + 0.5f) + 1.0f);
    terms.push_back({key, list, idf, static_cast<float>(qtf) * idf});
  }
  if (terms.size() > kMaxQueryTerms) {
    std::stable_sort(terms.begin(), terms.end(), [](const QueryTerm<List>& a, const QueryTerm<List>& b) {
      const uint32_t ka = core::score_order_key(a.idf, true);
      const uint32_t kb = core::score_order_key(b.idf, true);
      return ka != kb ? ka > kb : a.term < b.term;
    });
    terms.resize(kMaxQueryTerms);
  }
  return terms;
}

// Pivot skipping is exact only while no posting can score above its term's bound, which needs
// k1 >= 0, 0 <= b <= 1 and finite, non-negative term weights (checked per term by
// bound_of). Otherwise every document that holds a query term is scored.
bool may_skip(bool allow_skipping, float k1, float b) {
  return allow_skipping && std::isfinite(k1) && std::isfinite(b) && k1 >= 0.0f && b >= 0.0f && b <= 1.0f;
}

// The score no posting of a term of query weight `weight` can pass; turns skipping off for a
// weight it cannot bound.
float bound_of(float weight, float k1, bool& skipping) {
  const float upper_bound = weight * (k1 + 1.0f);
  if (!(weight >= 0.0f) || !std::isfinite(upper_bound)) skipping = false;
  return upper_bound;
}

// The WAND loop with BM25 scoring over cursors in id order; length_of(d) is document d's token
// count (0 when it has none). The result names documents as the cursors do.
template <class Cursor, class LengthOf>
core::CandidateSet rank(std::vector<Cursor>& cursors, size_t total_postings, bool skipping,
                        float avg_doc_len, float k1, float b, size_t k, LengthOf&& length_of) {
  const float avgdl = avg_doc_len >= 1.0f ? avg_doc_len : 1.0f;
  const float k1_plus_1 = k1 + 1.0f;
  // Smallest length normalisation of any document (length 0); valid as a bound while
  // skipping, where k1 >= 0 and 0 <= b <= 1.
  const float min_norm = k1 * ((1.0f - b) + 0.0f);
  TopKHeap heap(k, total_postings);
  std::vector<Cursor*> order;
  order.reserve(cursors.size());
  for (Cursor& c : cursors) order.push_back(&c);

  run_wand(order, heap, skipping, [&](auto d, std::span<Cursor* const> at_d) -> std::optional<float> {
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
    const float dl = length_of(d);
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

// Read position in one term's postings by id; the values are term frequencies.
using Cursor = PostingCursor<uint32_t>;

// Read position in one term's postings of the in-memory index while ordinals ascend with ids:
// the current block decoded, moved through by next() and by advance_to, which skips whole
// blocks by their last ordinal. The values are term frequencies.
struct OrdinalCursor {
  const OrdinalPostings* list;
  size_t pos = 0;
  float weight = 0.0f;
  float upper_bound = 0.0f;
  size_t block = 0;
  size_t block_len = 0;
  uint32_t ordinals[OrdinalPostings::kBlock];
  uint32_t freqs[OrdinalPostings::kBlock];

  OrdinalCursor(const OrdinalPostings* l, float w, float bound) : list(l), weight(w), upper_bound(bound) { load(0); }

  bool done() const { return pos >= list->size(); }
  uint32_t id() const { return ordinals[pos - block * OrdinalPostings::kBlock]; }
  uint32_t value() const { return freqs[pos - block * OrdinalPostings::kBlock]; }

  void next() {
    ++pos;
    if (pos - block * OrdinalPostings::kBlock == block_len && !done()) load(block + 1);
  }

  // Moves to the first posting whose ordinal is at least `target`, or past the end.
  void advance_to(uint32_t target) {
    if (list->block_last(block) < target) {
      // The first later block that reaches the target: gallop over the blocks' last ordinals.
      const size_t blocks = list->block_count();
      size_t lo = block + 1;
      size_t hi = blocks;
      for (size_t step = 1; lo + step - 1 < blocks; step *= 2) {
        if (list->block_last(lo + step - 1) >= target) {
          hi = lo + step - 1;
          break;
        }
        lo += step;
      }
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (list->block_last(mid) >= target) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      if (lo == blocks) {
        pos = list->size();
        return;
      }
      load(lo);
      pos = lo * OrdinalPostings::kBlock;
    }
    const size_t first = block * OrdinalPostings::kBlock;
    pos = first + static_cast<size_t>(std::lower_bound(ordinals + (pos - first), ordinals + block_len, target) - ordinals);
  }

 private:
  void load(size_t b) {
    block = b;
    block_len = list->decode_block(b, ordinals, freqs);
  }
};

core::CandidateSet search(const PostingMap& postings, const DocLengthMap& doc_lengths,
                          const DocFreqMap& doc_freq, uint32_t doc_count, std::string_view query,
                          float avg_doc_len, float k1, float b, size_t k, bool allow_skipping) {
  if (k == 0) return {};
  const auto terms = query_terms<PostingList>(query, doc_count, [&](std::string_view token) {
    const auto found = postings.find(token);
    if (found == postings.end()) return std::tuple<std::string_view, const PostingList*, float>{};
    const auto df_it = doc_freq.find(token);
    const float df = df_it == doc_freq.end() ? 0.0f : static_cast<float>(df_it->second);
    return std::tuple<std::string_view, const PostingList*, float>{found->first, &found->second, df};
  });
  if (terms.empty()) return {};
  bool skipping = may_skip(allow_skipping, k1, b);

  // Lists of snapshots are read in id order in place (the list itself or its by-id copy); a
  // list out of id order and not indexed is sorted here.
  std::vector<PostingList::IdOrder> sorted_copies;
  sorted_copies.reserve(terms.size());
  std::vector<Cursor> cursors;
  cursors.reserve(terms.size());
  size_t total_postings = 0;
  for (const QueryTerm<PostingList>& t : terms) {
    const PostingList& list = *t.list;
    const uint64_t* ids = list.ids_in_id_order();
    const uint32_t* freqs = list.freqs_in_id_order();
    if (ids == nullptr) {
      const PostingList::IdOrder& order =
          sorted_copies.emplace_back(PostingList::sort_by_id(list.ids, list.freqs));
      ids = order.ids.data();
      freqs = order.freqs.data();
    }
    const float upper_bound = bound_of(t.weight, k1, skipping);
    cursors.push_back({ids, freqs, list.size(), 0, t.weight, upper_bound});
    total_postings += list.size();
  }
  return rank(cursors, total_postings, skipping, avg_doc_len, k1, b, k, [&](uint64_t d) {
    const auto len_it = doc_lengths.find(d);
    return len_it == doc_lengths.end() ? 0.0f : static_cast<float>(len_it->second);
  });
}

core::CandidateSet search(const Bm25Index& index, std::string_view query, float k1, float b,
                          size_t k, bool allow_skipping) {
  if (k == 0) return {};
  using Found = std::tuple<std::string_view, const OrdinalPostings*, float>;
  const auto terms = query_terms<OrdinalPostings>(query, index.doc_count, [&](std::string_view token) {
    const TermPostings* entry = index.terms.find(token);
    if (entry == nullptr) return Found{};
    const float df = entry->counted ? static_cast<float>(entry->doc_freq) : 0.0f;
    return Found{index.terms.term_of(entry), entry->listed ? &entry->list : nullptr, df};
  });
  if (terms.empty()) return {};
  bool skipping = may_skip(allow_skipping, k1, b);
  size_t total_postings = 0;
  for (const QueryTerm<OrdinalPostings>& t : terms) total_postings += t.list->size();
  const auto length_of_ordinal = [&](uint32_t ordinal) {
    const uint32_t length = index.doc_lengths[ordinal];
    return length == Bm25Index::kNoLength ? 0.0f : static_cast<float>(length);
  };

  if (index.in_id_order) {
    // Ordinals ascend with ids: the lists are read in place, and ranking ordinals (ties by the
    // lower one) ranks their ids.
    std::vector<OrdinalCursor> cursors;
    cursors.reserve(terms.size());
    for (const QueryTerm<OrdinalPostings>& t : terms) {
      const float upper_bound = bound_of(t.weight, k1, skipping);
      cursors.emplace_back(t.list, t.weight, upper_bound);
    }
    core::CandidateSet found =
        rank(cursors, total_postings, skipping, index.avg_doc_len, k1, b, k, length_of_ordinal);
    for (uint64_t& id : found.ids) id = index.doc_ids[id];
    return found;
  }

  // Out of id order: each list is copied and stably sorted by id.
  std::vector<PostingList::IdOrder> sorted_copies;
  sorted_copies.reserve(terms.size());
  std::vector<Cursor> cursors;
  cursors.reserve(terms.size());
  std::vector<uint32_t> ordinals;
  std::vector<uint64_t> ids;
  std::vector<uint32_t> freqs;
  for (const QueryTerm<OrdinalPostings>& t : terms) {
    const OrdinalPostings& list = *t.list;
    t.list->decode(ordinals, freqs);
    ids.resize(list.size());
    for (size_t p = 0; p < list.size(); ++p) ids[p] = index.doc_ids[ordinals[p]];
    const PostingList::IdOrder& order = sorted_copies.emplace_back(PostingList::sort_by_id(ids, freqs));
    const float upper_bound = bound_of(t.weight, k1, skipping);
    cursors.push_back({order.ids.data(), order.freqs.data(), list.size(), 0, t.weight, upper_bound});
  }
  return rank(cursors, total_postings, skipping, index.avg_doc_len, k1, b, k, [&](uint64_t d) {
    const auto ordinal = index.ordinal_of.find(d);
    return ordinal == index.ordinal_of.end() ? 0.0f : length_of_ordinal(ordinal->second);
  });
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

core::CandidateSet bm25_search(const Bm25Index& index, std::string_view query, float k1, float b,
                               size_t k) {
  return search(index, query, k1, b, k, true);
}

core::CandidateSet bm25_search_exhaustive(const Bm25Index& index, std::string_view query,
                                          float k1, float b, size_t k) {
  return search(index, query, k1, b, k, false);
}

}  // namespace nyvalo::index::sparse
