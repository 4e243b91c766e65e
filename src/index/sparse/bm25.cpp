/*
 * Implements the keyed term hash, the id-order bookkeeping of PostingList, and the Bm25Builder
 * that fills a segment's snapshot maps. A posting list keeps its postings in add order and tracks
 * two derived facts: `sorted` (ids never decrease) and `by_id`, a stably id-sorted copy kept for
 * unsorted lists. push, append, refresh_sorted and settle_appended keep or drop that copy as
 * postings change, and index_by_id rebuilds it. The builder adds documents singly or by tokenized
 * batch. finish moves its maps into a snapshot and indexes every list by id before returning it.
 */
#include "index/sparse/bm25.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "base/siphash.h"
#include "base/thread_scratch.h"
#include "index/sparse/bm25_batch.h"

namespace nyvalo::index::sparse {

namespace {

// Process-wide SipHash-1-3 keys, drawn once at run time: term maps iterate in an order that
// differs between runs and that no input can steer into collisions.
struct TermHashKeys {
  uint64_t k0;
  uint64_t k1;
  TermHashKeys() {
    std::random_device device;
    // Each key combines two draws of the device, one of them shifted into the high 32 bits.
    k0 = (static_cast<uint64_t>(device()) << 32) | device();
    k1 = (static_cast<uint64_t>(device()) << 32) | device();
  }
};

const TermHashKeys& term_hash_keys() {
  // The function-local static draws the keys once, at the first hash, even when several threads
  // hash first at the same time.
  static const TermHashKeys keys;
  return keys;
}

}  // namespace

size_t TermHash::operator()(std::string_view term) const noexcept {
  const TermHashKeys& keys = term_hash_keys();
  return static_cast<size_t>(base::siphash13(keys.k0, keys.k1, term));
}

PostingList PostingList::from_arrays(std::vector<uint64_t> ids, std::vector<uint32_t> freqs) {
  PostingList list;
  list.ids = std::move(ids);
  list.freqs = std::move(freqs);
  list.refresh_sorted();
  list.index_by_id();
  return list;
}

void PostingList::refresh_sorted() {
  // A list of zero or one posting counts as sorted. The copy is dropped because the ids may have
  // been edited; index_by_id has to run again to rebuild it.
  sorted = std::is_sorted(ids.begin(), ids.end());
  by_id = {};
}

void PostingList::append(const PostingList& other) {
  if (other.ids.empty()) return;
  // Appending [5,9] to [1,5] stays sorted (5 <= 5); appending [4] to [1,5] does not.
  sorted = sorted && other.sorted && (ids.empty() || ids.back() <= other.ids.front());
  by_id = {};
  ids.insert(ids.end(), other.ids.begin(), other.ids.end());
  freqs.insert(freqs.end(), other.freqs.begin(), other.freqs.end());
}

PostingList::IdOrder PostingList::sort_by_id(const std::vector<uint64_t>& ids,
                                             const std::vector<uint32_t>& freqs) {
  std::vector<std::pair<uint64_t, uint32_t>> pairs(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) pairs[i] = {ids[i], freqs[i]};
  // Equal ids keep their list order, so each frequency stays with its posting: ids [7,3,7] with
  // freqs [1,2,4] give [3,7,7] and [2,1,4].
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  IdOrder out;
  out.ids.resize(pairs.size());
  out.freqs.resize(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    out.ids[i] = pairs[i].first;
    out.freqs[i] = pairs[i].second;
  }
  return out;
}

void PostingList::append(PostingList&& other) {
  // An empty target takes `other` whole, its by_id copy included; otherwise the const overload
  // copies the postings.
  if (ids.empty()) {
    *this = std::move(other);
    return;
  }
  append(static_cast<const PostingList&>(other));
}

void PostingList::index_by_id() {
  // A copy as long as the list is taken as current; push and settle_appended either extend it with
  // the list or clear it.
  if (sorted || by_id.ids.size() == ids.size()) return;
  by_id = sort_by_id(ids, freqs);
}

namespace {

// Brings `sorted` and `by_id` to what pushing the postings at [from, size) one at a time would
// have made of them; the postings themselves are already written.
void settle_appended(PostingList& list, size_t from) {
  const auto first = list.ids.begin() + static_cast<std::ptrdiff_t>(from);
  const bool run_sorted = std::is_sorted(first, list.ids.end());
  // `joins` checks the order at the boundary: with old ids [2,6] and new [7,8], 6 <= 7 holds.
  const bool joins = from == 0 || list.ids[from - 1] <= *first;
  // An empty copy stays empty, as push never creates one.
  if (!list.by_id.ids.empty()) {
    // push extends the sorted copy while the postings stay above its end, and drops it at the
    // first that does not.
    if (run_sorted && list.by_id.ids.back() <= *first) {
      list.by_id.ids.insert(list.by_id.ids.end(), first, list.ids.end());
      list.by_id.freqs.insert(list.by_id.freqs.end(), list.freqs.begin() + static_cast<std::ptrdiff_t>(from),
                              list.freqs.end());
    } else {
      list.by_id = {};
    }
  }
  list.sorted = list.sorted && joins && run_sorted;
}

}  // namespace

void Bm25Builder::add(uint64_t id, std::string_view text) {
  const base::ThreadScratch<batch::DocumentScratch> scratch;
  batch::DocumentScratch& s = *scratch;
  doc_count += 1;
  // Each entry t of s.document becomes one posting with frequency value(t) and adds one to that
  // term's document frequency; n is the document's length.
  const uint32_t n = batch::count_tokens(text, s.token, s.document);
  // A repeated id replaces its length while doc_count and total_tokens still grow.
  doc_lengths.insert_or_assign(id, n);
  total_tokens += n;
  for (uint32_t t = 0; t < s.document.size(); ++t) {
    const std::string_view term = s.document.term(t);
    auto list = postings.find(term);
    // Looking up by view avoids building a std::string for a term that is already mapped.
    if (list == postings.end()) list = postings.try_emplace(std::string(term)).first;
    list->second.push(id, s.document.value(t));
    auto df = doc_freq.find(term);
    if (df == doc_freq.end()) df = doc_freq.try_emplace(std::string(term), 0u).first;
    df->second += 1;
  }
}

void Bm25Builder::add_batch(std::span<const uint64_t> ids, std::span<const std::string_view> texts) {
  const size_t total = std::min(ids.size(), texts.size());
  if (total == 0) return;
  add_tokenized(ids.first(total), batch::tokenize_batch(texts.first(total)));
}

void Bm25Builder::add_tokenized(std::span<const uint64_t> ids, const batch::TokenizedBatch& tokenized) {
  const size_t total = tokenized.lengths.size();
  if (ids.size() != total) throw std::invalid_argument("BM25: a tokenized batch needs one id per document");
  if (total == 0) return;
  const TermCounts& terms = tokenized.terms();

  // Map entries once per batch term, in order of first occurrence. The batch's terms are
  // distinct, so maps that start empty take them without a lookup first.
  const size_t n_terms = terms.size();
  std::vector<PostingList*> lists(n_terms);
  std::vector<size_t> held(n_terms);
  // Maps that start empty skip the find, since the batch's terms are distinct and each one is new.
  const bool fresh = postings.empty() && doc_freq.empty();
  postings.reserve(postings.size() + n_terms);
  doc_freq.reserve(doc_freq.size() + n_terms);
  for (uint32_t g = 0; g < n_terms; ++g) {
    const std::string_view term = terms.term(g);
    auto list = fresh ? postings.end() : postings.find(term);
    if (list == postings.end()) list = postings.try_emplace(std::string(term)).first;
    lists[g] = &list->second;
    // held is each list's length before the batch, the slot where its new postings start.
    held[g] = list->second.size();
    auto df = fresh ? doc_freq.end() : doc_freq.find(term);
    if (df == doc_freq.end()) df = doc_freq.try_emplace(std::string(term), 0u).first;
    // terms.value(g) serves both as the document-frequency increment and as the count of new
    // postings, so it is the number of batch documents holding the term.
    df->second += terms.value(g);
  }
  // Lists are sized first so that scatter can write each posting straight into its slot after
  // held[g].
  batch::for_each_index(n_terms, [&](size_t g) {
    lists[g]->ids.resize(held[g] + terms.value(static_cast<uint32_t>(g)));
    lists[g]->freqs.resize(held[g] + terms.value(static_cast<uint32_t>(g)));
  });
  batch::scatter(tokenized, held, [&](uint32_t g, size_t at, size_t doc, uint32_t freq) {
    lists[g]->ids[at] = ids[doc];
    lists[g]->freqs[at] = freq;
  });
  // The arrays were filled in place rather than by push, so each list's `sorted` flag and by_id
  // copy are brought up to date afterwards.
  batch::for_each_index(n_terms, [&](size_t g) { settle_appended(*lists[g], held[g]); });

  doc_lengths.reserve(doc_lengths.size() + total);
  for (size_t j = 0; j < total; ++j) {
    doc_lengths.insert_or_assign(ids[j], tokenized.lengths[j]);
    total_tokens += tokenized.lengths[j];
  }
  doc_count += static_cast<uint32_t>(total);
}

Bm25Snapshot Bm25Builder::finish() && {
  Bm25Snapshot snap;
  snap.postings = std::move(postings);
  snap.doc_lengths = std::move(doc_lengths);
  snap.doc_freq = std::move(doc_freq);
  snap.doc_count = doc_count;
  // Three documents of 4, 6 and 8 tokens give 18 / 3 = 6.0; with no documents the average is 0
  // instead of a division by zero.
  snap.avg_doc_len = doc_count == 0 ? 0.0f : static_cast<float>(total_tokens) / static_cast<float>(doc_count);
  *this = Bm25Builder{};
  snap.index_postings_by_id();
  return snap;
}

std::vector<std::string> terms_from_posting_keys(const PostingMap& postings) {
  std::vector<std::string> terms;
  terms.reserve(postings.size());
  for (const auto& entry : postings) terms.push_back(entry.first);
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

}  // namespace nyvalo::index::sparse
