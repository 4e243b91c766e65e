#include "index/sparse/bm25.h"

#include <algorithm>
#include <cstring>

#include "index/sparse/tokenizer.h"

namespace nyvalo::index::sparse {

size_t TermHash::operator()(std::string_view term) const noexcept {
  // 64-bit multiply-mix over 8-byte words; terms are short, so this stays in registers.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = 0x243F6A8885A308D3ull ^ (term.size() * kMul);
  const char* p = term.data();
  size_t n = term.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

PostingList PostingList::from_arrays(std::vector<uint64_t> ids, std::vector<uint32_t> freqs) {
  PostingList list;
  list.ids = std::move(ids);
  list.freqs = std::move(freqs);
  list.refresh_sorted();
  return list;
}

void PostingList::refresh_sorted() {
  sorted = std::is_sorted(ids.begin(), ids.end());
}

void PostingList::append(const PostingList& other) {
  if (other.ids.empty()) return;
  sorted = sorted && other.sorted && (ids.empty() || ids.back() <= other.ids.front());
  ids.insert(ids.end(), other.ids.begin(), other.ids.end());
  freqs.insert(freqs.end(), other.freqs.begin(), other.freqs.end());
}

void PostingList::append(PostingList&& other) {
  if (ids.empty()) {
    *this = std::move(other);
    return;
  }
  append(static_cast<const PostingList&>(other));
}

void Bm25Index::add_document(uint64_t id, std::string_view text) {
  (void)id;
  (void)text;
}

Bm25Snapshot Bm25Index::snapshot() const {
  Bm25Snapshot snap;
  snap.postings = postings;
  snap.doc_lengths = doc_lengths;
  snap.doc_freq = doc_freq;
  snap.doc_count = doc_count;
  snap.avg_doc_len = avg_doc_len;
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

core::CandidateSet bm25_search(const PostingMap& postings, const DocLengthMap& doc_lengths,
                               const DocFreqMap& doc_freq, uint32_t doc_count,
                               std::string_view query, float avg_doc_len, float k1, float b,
                               size_t k) {
  (void)postings, (void)doc_lengths, (void)doc_freq, (void)doc_count, (void)query;
  (void)avg_doc_len, (void)k1, (void)b, (void)k;
  return {};
}

}  // namespace nyvalo::index::sparse
