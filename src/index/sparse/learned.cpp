/*
 * Builds and searches the in-memory learned-sparse index. add_document interns each term with a
 * usable weight and appends (id, weight) to that term's list, so lists stay ascending only while
 * ids arrive in ascending order. from_snapshot rebuilds the id map and cleans and sorts the lists.
 * weighted_wand_topk keeps the query terms that have postings, optionally trims long lists to
 * their heaviest postings, gives each list a score bound, and runs the shared WAND loop into a
 * top-k heap, scoring each document by the dot product of query and posting weights.
 */
#include "index/sparse/learned.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "index/sparse/posting_cursor.h"
#include "index/sparse/topk_heap.h"

namespace nyvalo::index::sparse {

namespace {

// Past this many usable query terms, the search keeps only those with the largest query weights;
// negative weights are the first to go.
constexpr size_t kMaxQueryTerms = 256;
// With `seismic`, a list longer than this is cut to this many postings before the search.
constexpr size_t kSeismicListCap = 512;

// A zero weight adds nothing to a dot product, and a NaN or infinite one would make scores and
// bounds non-finite, so both are skipped when indexing and querying.
bool usable_weight(float w) { return w != 0.0f && std::isfinite(w); }

// Sorts a list by id (ascending) when it is not already in that order.
void sort_by_id(SparsePostingList& list) {
  // is_sorted accepts equal neighbours, so repeated ids need no sort; when a sort does run, it is
  // stable, so postings with equal ids keep their stored order.
  if (std::is_sorted(list.ids.begin(), list.ids.end())) return;
  std::vector<std::pair<uint64_t, float>> pairs(list.size());
  for (size_t i = 0; i < list.size(); ++i) pairs[i] = {list.ids[i], list.weights[i]};
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < pairs.size(); ++i) {
    list.ids[i] = pairs[i].first;
    list.weights[i] = pairs[i].second;
  }
}

// Read position in one term's postings; the values are posting weights. The arrays belong to
// the index or to a bounded copy owned by the search.
using Cursor = PostingCursor<float>;

// Largest query-weight x posting-weight the list can give, never below 0: the bound that stays
// valid for negative query weights too. NaN weights do not count.
float term_upper_bound(const float* weights, size_t len, float query_weight) {
  // Both extremes start at 0, so the bound is never negative. NaN compares false and is never
  // taken. Example: weights {0.5, -0.2} with query weight -2 give min_w = -0.2 and a bound of 0.4.
  float max_w = 0.0f;
  float min_w = 0.0f;
  for (size_t i = 0; i < len; ++i) {
    max_w = weights[i] > max_w ? weights[i] : max_w;
    min_w = weights[i] < min_w ? weights[i] : min_w;
  }
  const float bound = query_weight > 0.0f ? query_weight * max_w : query_weight * min_w;
  return bound > 0.0f ? bound : 0.0f;
}

// The 512 heaviest postings of a long list (weight descending, ties by ascending id), back in
// ascending id order.
SparsePostingList heaviest_postings(const SparsePostingList& list) {
  // key is core::score_order_key of the weight; heavier ranks larger keys first and breaks ties by
  // the lower id.
  struct Entry {
    uint32_t key;
    uint64_t id;
    float weight;
  };
  std::vector<Entry> entries(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    entries[i] = {core::score_order_key(list.weights[i], true), list.ids[i], list.weights[i]};
  }
  const auto heavier = [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key > b.key : a.id < b.id;
  };
  // Only called for lists longer than kSeismicListCap, so begin() + 511 is in range. nth_element
  // leaves the 512 heaviest entries in front, in no particular order.
  std::nth_element(entries.begin(), entries.begin() + kSeismicListCap - 1, entries.end(), heavier);
  entries.resize(kSeismicListCap);
  // Sorted back by id because cursors need ascending ids; if an id repeats, its heavier posting
  // comes first.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.id != b.id ? a.id < b.id : a.key > b.key;
  });
  SparsePostingList out;
  out.ids.reserve(kSeismicListCap);
  out.weights.reserve(kSeismicListCap);
  for (const Entry& e : entries) out.push(e.id, e.weight);
  return out;
}

}  // namespace

// A new term's id is the current vocabulary size, so ids run 0, 1, 2, … in first-seen order.
// Lookups of a known term add nothing.
uint32_t SparseInterner::intern(std::string_view term) {
  const auto found = ids.find(term);
  if (found != ids.end()) return found->second;
  const auto id = static_cast<uint32_t>(terms.size());
  terms.emplace_back(term);
  ids.emplace(terms.back(), id);
  return id;
}

// doc_count goes up on every call, even when the document has no usable weight.
void SparseWeightedIndex::add_document(uint64_t id, const SparseWeightMap& weights) {
  doc_count += 1;
  for (const auto& [term, weight] : weights) {
    if (!usable_weight(weight)) continue;
    postings[interner.intern(term)].push(id, weight);
  }
}

// Unknown terms are dropped instead of interned, so the index is not changed. The result follows
// the iteration order of `weights`.
SparseQuery SparseWeightedIndex::encode_query(const SparseWeightMap& weights) const {
  SparseQuery query;
  if (interner.terms.empty()) return query;
  for (const auto& [term, weight] : weights) {
    if (!usable_weight(weight)) continue;
    const auto found = interner.ids.find(std::string_view(term));
    if (found == interner.ids.end()) continue;
    query.emplace_back(found->second, weight);
  }
  return query;
}

SparseSnapshot SparseWeightedIndex::snapshot() const {
  return SparseSnapshot{interner, postings, doc_count};
}

// Term ids are positions in the stored term list. insert_or_assign makes a term stored twice map
// to its later position.
SparseWeightedIndex SparseWeightedIndex::from_snapshot(SparseSnapshot snapshot) {
  SparseWeightedIndex index;
  index.interner.terms = std::move(snapshot.interner.terms);
  index.interner.ids.reserve(index.interner.terms.size());
  for (size_t i = 0; i < index.interner.terms.size(); ++i) {
    index.interner.ids.insert_or_assign(index.interner.terms[i], static_cast<uint32_t>(i));
  }
  index.doc_count = snapshot.doc_count;
  index.postings.reserve(snapshot.postings.size());
  for (auto& [term_id, list] : snapshot.postings) {
    // Postings of a term id outside the vocabulary are dropped.
    if (term_id >= index.interner.terms.size()) continue;
    // A list is rebuilt only when some weight is NaN or infinite. Zero weights stay.
    if (!std::all_of(list.weights.begin(), list.weights.end(),
                     [](float w) { return std::isfinite(w); })) {
      SparsePostingList kept;
      for (size_t i = 0; i < list.size(); ++i) {
        if (std::isfinite(list.weights[i])) kept.push(list.ids[i], list.weights[i]);
      }
      list = std::move(kept);
    }
    // Lists that are empty, or emptied by the filter, are not stored.
    if (list.empty()) continue;
    sort_by_id(list);
    index.postings.emplace(term_id, std::move(list));
  }
  return index;
}

core::CandidateSet weighted_wand_topk(const SparsePostingMap& postings, const SparseQuery& query,
                                      size_t k, bool seismic) {
  // When k is 0 or the query has no terms, the result is empty and no list is read.
  if (k == 0 || query.empty()) return {};
  struct Selected {
    const SparsePostingList* list;
    float query_weight;
  };
  std::vector<Selected> selected;
  selected.reserve(query.size());
  // Weights are checked again because the query may not come from encode_query.
  for (const auto& [term_id, weight] : query) {
    if (!usable_weight(weight)) continue;
    const auto found = postings.find(term_id);
    if (found == postings.end() || found->second.empty()) continue;
    selected.push_back({&found->second, weight});
  }
  if (selected.empty()) return {};
  if (selected.size() > kMaxQueryTerms) {
    std::stable_sort(selected.begin(), selected.end(), [](const Selected& a, const Selected& b) {
      return a.query_weight > b.query_weight;
    });
    selected.resize(kMaxQueryTerms);
  }

  // The reserve keeps push_back from reallocating, so the `list` pointers into `bounded` stay
  // valid for the cursors.
  std::vector<SparsePostingList> bounded;
  bounded.reserve(selected.size());
  std::vector<Cursor> cursors;
  cursors.reserve(selected.size());
  size_t total_postings = 0;
  for (const Selected& s : selected) {
    const SparsePostingList* list = s.list;
    if (seismic && list->size() > kSeismicListCap) {
      bounded.push_back(heaviest_postings(*list));
      list = &bounded.back();
    }
    // The bound comes from the list the cursor actually walks, so it stays valid after trimming.
    const float bound = term_upper_bound(list->weights.data(), list->size(), s.query_weight);
    cursors.push_back({list->ids.data(), list->weights.data(), list->size(), 0, s.query_weight,
                       bound});
    total_postings += list->size();
  }

  TopKHeap heap(k, total_postings);
  std::vector<Cursor*> order;
  order.reserve(cursors.size());
  for (Cursor& c : cursors) order.push_back(&c);
  // Skipping is always on: term_upper_bound is never below a term's real contribution, whatever
  // the sign of the query weight.
  run_wand(order, heap, /*skipping=*/true, [](uint64_t, std::span<Cursor* const> at_d) -> std::optional<float> {
    float score = 0.0f;
    for (const Cursor* c : at_d) score += c->weight * c->value();
    return score;
  });
  return std::move(heap).finish();
}

}  // namespace nyvalo::index::sparse
