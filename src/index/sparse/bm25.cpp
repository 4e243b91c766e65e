#include "index/sparse/bm25.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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

// One (chunk term, document, frequency) per distinct term of each document, before grouping.
struct Occurrence {
  uint32_t term;
  uint32_t doc;
  uint32_t freq;
};

// One indexing thread's buffers. Reached through a call the compiler does not inline, so the
// loops that use them see a plain reference instead of looking the thread's copy up again and
// again (which is what a thread_local of a shared library costs).
struct ThreadScratch {
  DocumentScratch document;
  std::vector<Occurrence> occurrences;
};

[[gnu::noinline]] ThreadScratch& thread_scratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}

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

// Documents per chunk of add_documents: a chunk's term table and postings stay in cache, and
// a batch of many chunks is tokenized on the pool.
constexpr size_t kChunkDocs = 4096;

// The postings one chunk of a batch contributes: its distinct terms with the number of its
// documents holding each, and per term (in term order) the documents (offsets in the chunk,
// ascending) with their frequencies. `global` and `before` place each term in the batch's term
// table and behind the postings earlier chunks add to it.
struct ChunkPostings {
  TermTable terms;
  std::vector<uint32_t> run_ends;  // term t's postings are [run_ends[t - 1], run_ends[t])
  std::vector<uint32_t> docs;
  std::vector<uint32_t> freqs;
  std::vector<uint32_t> global;
  std::vector<uint32_t> before;
};

// Tokenizes the documents [first, last) into `out`, writing their token counts to `lengths`.
void tokenize_chunk(std::span<const std::string_view> texts, size_t first, size_t last,
                    ChunkPostings& out, std::span<uint32_t> lengths) {
  ThreadScratch& scratch = thread_scratch();
  DocumentScratch& s = scratch.document;
  std::vector<Occurrence>& occurrences = scratch.occurrences;
  occurrences.clear();
  for (size_t j = first; j < last; ++j) {
    lengths[j] = count_tokens(texts[j], s.token, s.document);
    for (uint32_t t = 0; t < s.document.size(); ++t) {
      const uint32_t term = out.terms.add(s.document.term(t), s.document.hash(t));
      occurrences.push_back({term, static_cast<uint32_t>(j - first), s.document.count(t)});
    }
  }
  s.document.release_if_larger_than(kKeptScratchBytes);
  // Group by term, documents kept in order (a counting sort).
  const size_t n_terms = out.terms.size();
  out.run_ends.assign(n_terms, 0);
  uint32_t offset = 0;
  for (uint32_t t = 0; t < n_terms; ++t) {
    out.run_ends[t] = offset;
    offset += out.terms.count(t);
  }
  out.docs.resize(occurrences.size());
  out.freqs.resize(occurrences.size());
  for (const Occurrence& o : occurrences) {
    const uint32_t at = out.run_ends[o.term]++;
    out.docs[at] = o.doc;
    out.freqs[at] = o.freq;
  }
  if (occurrences.capacity() * sizeof(Occurrence) > kKeptScratchBytes) occurrences = {};
}

// Runs body(i) for i in [0, n): on the pool when there is more than one.
template <class Body>
void for_each_index(size_t n, Body&& body) {
  if (n <= 1) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) body(i);
  });
}

// Brings `sorted` and `by_id` to what pushing the postings at [from, size) one at a time would
// have made of them; the postings themselves are already written.
void settle_appended(PostingList& list, size_t from) {
  const auto first = list.ids.begin() + static_cast<std::ptrdiff_t>(from);
  const bool run_sorted = std::is_sorted(first, list.ids.end());
  const bool joins = from == 0 || list.ids[from - 1] <= *first;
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

void Bm25Index::add_document(uint64_t id, std::string_view text) {
  DocumentScratch& s = thread_scratch().document;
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
  const size_t total = std::min(ids.size(), texts.size());
  if (total == 0) return;
  texts = texts.first(total);
  const size_t n_chunks = (total + kChunkDocs - 1) / kChunkDocs;
  std::vector<ChunkPostings> chunks(n_chunks);
  std::vector<uint32_t> lengths(total);
  for_each_index(n_chunks, [&](size_t c) {
    tokenize_chunk(texts, c * kChunkDocs, std::min(total, (c + 1) * kChunkDocs), chunks[c], lengths);
  });

  // The batch's terms, chunk by chunk: each chunk term learns its batch term and how many
  // postings the chunks before it add to that term. A batch of one chunk has its terms already.
  TermTable merged;
  if (n_chunks > 1) {
    for (ChunkPostings& chunk : chunks) {
      const uint32_t n_terms = static_cast<uint32_t>(chunk.terms.size());
      chunk.global.resize(n_terms);
      chunk.before.resize(n_terms);
      for (uint32_t t = 0; t < n_terms; ++t) {
        const TermTable::Added added =
            merged.add_counted(chunk.terms.term(t), chunk.terms.hash(t), chunk.terms.count(t));
        chunk.global[t] = added.ordinal;
        chunk.before[t] = added.before;
      }
    }
  } else {
    ChunkPostings& only = chunks.front();
    only.global.resize(only.terms.size());
    std::iota(only.global.begin(), only.global.end(), 0u);
    only.before.assign(only.terms.size(), 0);
  }
  const TermTable& terms = n_chunks > 1 ? merged : chunks.front().terms;

  // Map entries once per batch term, in order of first occurrence. The batch's terms are
  // distinct, so maps that start empty (a builder's) take them without a lookup first.
  const size_t n_terms = terms.size();
  std::vector<PostingList*> lists(n_terms);
  std::vector<size_t> held(n_terms);
  const bool fresh = postings.empty() && doc_freq.empty();
  postings.reserve(postings.size() + n_terms);
  doc_freq.reserve(doc_freq.size() + n_terms);
  for (uint32_t g = 0; g < n_terms; ++g) {
    const std::string_view term = terms.term(g);
    auto list = fresh ? postings.end() : postings.find(term);
    if (list == postings.end()) list = postings.try_emplace(std::string(term)).first;
    lists[g] = &list->second;
    held[g] = list->second.size();
    auto df = fresh ? doc_freq.end() : doc_freq.find(term);
    if (df == doc_freq.end()) df = doc_freq.try_emplace(std::string(term), 0u).first;
    df->second += terms.count(g);
  }
  for_each_index(n_terms, [&](size_t g) {
    lists[g]->ids.resize(held[g] + terms.count(static_cast<uint32_t>(g)));
    lists[g]->freqs.resize(held[g] + terms.count(static_cast<uint32_t>(g)));
  });
  for_each_index(n_chunks, [&](size_t c) {
    const ChunkPostings& chunk = chunks[c];
    const size_t first = c * kChunkDocs;
    uint32_t begin = 0;
    for (uint32_t t = 0; t < chunk.terms.size(); ++t) {
      PostingList& list = *lists[chunk.global[t]];
      size_t at = held[chunk.global[t]] + chunk.before[t];
      for (uint32_t i = begin; i < chunk.run_ends[t]; ++i, ++at) {
        list.ids[at] = ids[first + chunk.docs[i]];
        list.freqs[at] = chunk.freqs[i];
      }
      begin = chunk.run_ends[t];
    }
  });
  for_each_index(n_terms, [&](size_t g) { settle_appended(*lists[g], held[g]); });
  chunks = {};

  doc_lengths.reserve(doc_lengths.size() + total);
  for (size_t j = 0; j < total; ++j) {
    doc_lengths.insert_or_assign(ids[j], lengths[j]);
    total_tokens += lengths[j];
  }
  doc_count += static_cast<uint32_t>(total);
  avg_doc_len = static_cast<float>(total_tokens) / static_cast<float>(doc_count);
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
