#include "index/sparse/bm25.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "base/siphash.h"
#include "index/sparse/term_table.h"
#include "index/sparse/tokenizer.h"

namespace nyvalo::index::sparse {

namespace {

// Process-wide SipHash-1-3 keys, drawn once at run time: term maps iterate in an order that
// differs between runs and that no input can steer into collisions.
struct TermHashKeys {
  uint64_t k0;
  uint64_t k1;
  TermHashKeys() {
    std::random_device device;
    k0 = (static_cast<uint64_t>(device()) << 32) | device();
    k1 = (static_cast<uint64_t>(device()) << 32) | device();
  }
};

const TermHashKeys& term_hash_keys() {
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
  sorted = std::is_sorted(ids.begin(), ids.end());
  by_id = {};
}

void PostingList::append(const PostingList& other) {
  if (other.ids.empty()) return;
  sorted = sorted && other.sorted && (ids.empty() || ids.back() <= other.ids.front());
  by_id = {};
  ids.insert(ids.end(), other.ids.begin(), other.ids.end());
  freqs.insert(freqs.end(), other.freqs.begin(), other.freqs.end());
}

PostingList::IdOrder PostingList::sort_by_id(const std::vector<uint64_t>& ids,
                                             const std::vector<uint32_t>& freqs) {
  std::vector<std::pair<uint64_t, uint32_t>> pairs(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) pairs[i] = {ids[i], freqs[i]};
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
  if (ids.empty()) {
    *this = std::move(other);
    return;
  }
  append(static_cast<const PostingList&>(other));
}

void PostingList::index_by_id() {
  if (sorted || by_id.ids.size() == ids.size()) return;
  by_id = sort_by_id(ids, freqs);
}

namespace {

// Per-thread buffers of one document, reused so that indexing allocates only when a document
// is larger than any before it or a term is new.
struct DocumentScratch {
  std::string token;
  TermTable document;  // distinct tokens of the document with their frequencies
};

thread_local DocumentScratch t_scratch;

// Buffers of one add_documents call, freed when it returns.
struct BatchScratch {
  TermTable terms;  // distinct terms of the batch with their document counts
  // One (batch term, document, frequency) per distinct term of each document of the batch.
  struct Occurrence {
    uint32_t term;
    uint32_t doc;
    uint32_t freq;
  };
  std::vector<Occurrence> occurrences;
  std::vector<uint32_t> run_ends;
  std::vector<Occurrence> grouped;
};

// Tokenizes one text into `table`; returns the token count.
uint32_t count_tokens(std::string_view text, std::string& token, TermTable& table) {
  table.reset();
  const TermHash hasher;
  uint64_t n_tokens = 0;
  for_each_token(text, token, [&](std::string_view t) {
    ++n_tokens;
    table.add(t, hasher(t));
  });
  return static_cast<uint32_t>(n_tokens);
}

// A thread keeps at most this much of the per-document table between documents.
constexpr size_t kKeptScratchBytes = size_t{8} << 20;

// Batches this large keep the batch's term table and occurrence lists in cache.
constexpr size_t kBatchDocs = 16384;

}  // namespace

void Bm25Index::add_document(uint64_t id, std::string_view text) {
  DocumentScratch& s = t_scratch;
  doc_count += 1;
  const uint32_t n = count_tokens(text, s.token, s.document);
  doc_lengths.insert_or_assign(id, n);
  total_tokens += n;
  avg_doc_len = static_cast<float>(total_tokens) / static_cast<float>(doc_count);
  for (uint32_t t = 0; t < s.document.size(); ++t) {
    const std::string_view term = s.document.term(t);
    auto list = postings.find(term);
    if (list == postings.end()) list = postings.try_emplace(std::string(term)).first;
    list->second.push(id, s.document.count(t));
    auto df = doc_freq.find(term);
    if (df == doc_freq.end()) df = doc_freq.try_emplace(std::string(term), 0u).first;
    df->second += 1;
  }
  s.document.release_if_larger_than(kKeptScratchBytes);
}

void Bm25Index::add_documents(std::span<const uint64_t> ids,
                              std::span<const std::string_view> texts) {
  DocumentScratch& s = t_scratch;
  BatchScratch batch;
  const size_t total = std::min(ids.size(), texts.size());
  for (size_t first = 0; first < total; first += kBatchDocs) {
    const size_t last = std::min(total, first + kBatchDocs);
    batch.terms.reset();
    batch.occurrences.clear();
    for (size_t j = first; j < last; ++j) {
      doc_count += 1;
      const uint32_t n = count_tokens(texts[j], s.token, s.document);
      doc_lengths.insert_or_assign(ids[j], n);
      total_tokens += n;
      for (uint32_t t = 0; t < s.document.size(); ++t) {
        const uint32_t term = batch.terms.add(s.document.term(t), s.document.hash(t));
        batch.occurrences.push_back(
            {term, static_cast<uint32_t>(j - first), s.document.count(t)});
      }
    }
    avg_doc_len = static_cast<float>(total_tokens) / static_cast<float>(doc_count);

    // Group the occurrences by term, documents kept in batch order (a counting sort): after
    // the scatter, run_ends[t] is the end of term t's run and the previous term's end its start.
    const size_t n_terms = batch.terms.size();
    batch.run_ends.assign(n_terms + 1, 0);
    for (uint32_t t = 0; t < n_terms; ++t) {
      batch.run_ends[t + 1] = batch.run_ends[t] + batch.terms.count(t);
    }
    batch.grouped.resize(batch.occurrences.size());
    for (const BatchScratch::Occurrence& o : batch.occurrences) {
      batch.grouped[batch.run_ends[o.term]++] = o;
    }
    uint32_t begin = 0;
    for (uint32_t t = 0; t < n_terms; ++t) {
      const uint32_t end = batch.run_ends[t];
      const std::string_view term = batch.terms.term(t);
      auto list = postings.find(term);
      if (list == postings.end()) list = postings.try_emplace(std::string(term)).first;
      for (uint32_t i = begin; i < end; ++i) {
        list->second.push(ids[first + batch.grouped[i].doc], batch.grouped[i].freq);
      }
      auto df = doc_freq.find(term);
      if (df == doc_freq.end()) df = doc_freq.try_emplace(std::string(term), 0u).first;
      df->second += end - begin;
      begin = end;
    }
  }
  s.document.release_if_larger_than(kKeptScratchBytes);
}

Bm25Snapshot Bm25Index::snapshot() const {
  Bm25Snapshot snap;
  snap.postings = postings;
  snap.doc_lengths = doc_lengths;
  snap.doc_freq = doc_freq;
  snap.doc_count = doc_count;
  snap.avg_doc_len = avg_doc_len;
  snap.index_postings_by_id();
  return snap;
}

Bm25Snapshot Bm25Builder::finish() && {
  Bm25Snapshot snap;
  snap.postings = std::move(index.postings);
  snap.doc_lengths = std::move(index.doc_lengths);
  snap.doc_freq = std::move(index.doc_freq);
  snap.doc_count = index.doc_count;
  snap.avg_doc_len = index.avg_doc_len;
  index = Bm25Index{};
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
