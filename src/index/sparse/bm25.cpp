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

namespace {

// Per-thread buffers of add_document: the document's folded tokens back to back, and an
// open-addressing table that counts each distinct token. Reused across documents, so indexing
// allocates only when a document has more distinct tokens than any before it or a term is new.
class DocumentScratch {
 public:
  struct Slot {
    uint64_t hash;
    uint32_t offset;  // into `bytes`; kEmpty marks a free slot
    uint32_t len;
    uint32_t count;
  };

  std::string token;

  // Starts a new document: frees the slots the previous one used.
  void reset() {
    for (const uint32_t index : distinct_) slots_[index].offset = kEmpty;
    distinct_.clear();
    bytes_.clear();
  }

  void count(std::string_view term, uint64_t hash) {
    if ((distinct_.size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.offset == kEmpty) {
        slot = {hash, static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(term.size()), 1};
        bytes_.append(term);
        distinct_.push_back(static_cast<uint32_t>(i));
        return;
      }
      if (slot.hash == hash && view(slot) == term) {
        ++slot.count;
        return;
      }
    }
  }

  // Distinct tokens in first-occurrence order with their counts.
  template <class Visit>
  void for_each_distinct(Visit&& visit) const {
    for (const uint32_t index : distinct_) visit(view(slots_[index]), slots_[index].count);
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  std::string_view view(const Slot& s) const { return {bytes_.data() + s.offset, s.len}; }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{0, kEmpty, 0, 0});
    const size_t mask = slots_.size() - 1;
    for (uint32_t& index : distinct_) {
      const Slot& moved = old[index];
      size_t i = moved.hash & mask;
      while (slots_[i].offset != kEmpty) i = (i + 1) & mask;
      slots_[i] = moved;
      index = static_cast<uint32_t>(i);
    }
  }

  std::string bytes_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> distinct_;  // slot indexes in first-occurrence order
};

thread_local DocumentScratch t_scratch;

}  // namespace

void Bm25Index::add_document(uint64_t id, std::string_view text) {
  DocumentScratch& s = t_scratch;
  doc_count += 1;
  s.reset();
  const TermHash hasher;
  uint64_t n_tokens = 0;
  for_each_token(text, s.token, [&](std::string_view token) {
    ++n_tokens;
    s.count(token, hasher(token));
  });

  const auto n = static_cast<uint32_t>(n_tokens);
  doc_lengths.insert_or_assign(id, n);
  total_tokens += n;
  avg_doc_len = static_cast<float>(total_tokens) / static_cast<float>(doc_count);
  s.for_each_distinct([&](std::string_view term, uint32_t tf) {
    auto list = postings.find(term);
    if (list == postings.end()) list = postings.try_emplace(std::string(term)).first;
    list->second.push(id, tf);
    auto df = doc_freq.find(term);
    if (df == doc_freq.end()) df = doc_freq.try_emplace(std::string(term), 0u).first;
    df->second += 1;
  });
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

}  // namespace nyvalo::index::sparse
