// The in-memory BM25 index: documents numbered by ordinal, postings of 32-bit ordinals.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <new>
#include <utility>

#include "base/thread_scratch.h"
#include "index/sparse/bm25.h"
#include "index/sparse/bm25_batch.h"

namespace nyvalo::index::sparse {

// ---- one term's postings ----

namespace {

// Appends the varint of `value` at `out`; returns the byte after it.
uint8_t* put_varint(uint8_t* out, uint32_t value) {
  // Little-endian groups of 7 bits, low group first, with the high bit set on every byte but the
  // last: 300 becomes 0xAC then 0x02, and varint_bytes(300) = 1 + (9 - 1) / 7 = 2.
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

// Reads a varint written by put_varint; returns the byte after it.
const uint8_t* get_varint(const uint8_t* in, uint32_t& value) {
  uint32_t result = *in & 0x7F;
  uint32_t shift = 7;
  // The high bit of each byte says another follows; the loop tests a byte and then steps past it,
  // so `in` ends just after the last byte, each later group shifted 7 bits further.
  while (*in++ & 0x80) {
    result |= static_cast<uint32_t>(*in & 0x7F) << shift;
    shift += 7;
  }
  value = result;
  return in;
}

// Bytes put_varint takes for `value`.
size_t varint_bytes(uint32_t value) { return 1 + (std::bit_width(value | 1u) - 1) / 7; }

}  // namespace

// The copy goes through the assignment, which starts from release(), so nothing of this list
// survives into the copy.
OrdinalPostings::OrdinalPostings(const OrdinalPostings& other) { *this = other; }

OrdinalPostings& OrdinalPostings::operator=(const OrdinalPostings& other) {
  if (this == &other) return *this;
  release();
  if (other.size_ == 0) return *this;
  // The copy gets room for exactly the bytes used, inline when they fit; the skip and escape
  // tables are copied as new vectors, so the two lists share nothing.
  reserve_bytes(other.used_);
  std::memcpy(buffer(), other.buffer(), other.used_);
  size_ = other.size_;
  used_ = other.used_;
  last_ = other.last_;
  if (other.skips_) skips_ = std::make_unique<std::vector<Skip>>(*other.skips_);
  if (other.escapes_) escapes_ = std::make_unique<std::vector<Escape>>(*other.escapes_);
  return *this;
}

// Moving takes the counters and the side tables, and leaves the source with zero size, bytes and
// capacity.
OrdinalPostings::OrdinalPostings(OrdinalPostings&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      used_(std::exchange(other.used_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      last_(std::exchange(other.last_, 0)),
      skips_(std::move(other.skips_)),
      escapes_(std::move(other.escapes_)) {
  // The buffer's address or the inline bytes, whichever the list holds.
  std::memcpy(inline_, other.inline_, kInlineBytes);
}

OrdinalPostings& OrdinalPostings::operator=(OrdinalPostings&& other) noexcept {
  if (this != &other) {
    // This list's own buffer is freed before the source's address or inline bytes are copied over
    // it.
    release();
    std::memcpy(inline_, other.inline_, kInlineBytes);
    size_ = std::exchange(other.size_, 0);
    used_ = std::exchange(other.used_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    last_ = std::exchange(other.last_, 0);
    skips_ = std::move(other.skips_);
    escapes_ = std::move(other.escapes_);
  }
  return *this;
}

OrdinalPostings::~OrdinalPostings() { release(); }

// Returns the list to its empty state: the heap buffer is freed, the inline bytes zeroed and both
// side tables dropped; every overwrite and the destructor go through it.
void OrdinalPostings::release() {
  if (!is_inline()) std::free(data_);
  std::memset(inline_, 0, kInlineBytes);
  size_ = 0;
  used_ = 0;
  capacity_ = 0;
  last_ = 0;
  skips_.reset();
  escapes_.reset();
}

// Memory owned beyond the object itself: the buffer's capacity and, for each side table present,
// its vector plus its element capacity.
size_t OrdinalPostings::bytes() const {
  return capacity_ + (skips_ ? sizeof(*skips_) + skips_->capacity() * sizeof(Skip) : 0) +
         (escapes_ ? sizeof(*escapes_) + escapes_->capacity() * sizeof(Escape) : 0);
}

// Ensures room for `more` bytes past used_, keeping the bytes already written.
void OrdinalPostings::reserve_bytes(size_t more) {
  const size_t needed = size_t{used_} + more;
  if (needed <= (is_inline() ? kInlineBytes : capacity_)) return;
  // A quarter more at least: appends stay amortised O(1) and a list carries little slack.
  const size_t grown = std::max(needed, size_t{capacity_} + capacity_ / 4 + 8);
  // Capacity is held in 32 bits, so growth is capped there and only a need beyond the cap throws.
  // Example: capacity 100 and a need of 101 give max(101, 100 + 25 + 8) = 133.
  const size_t capacity = std::min<size_t>(grown, UINT32_MAX);
  if (capacity < needed) throw std::length_error("posting list too long");
  uint8_t* data = nullptr;
  if (is_inline()) {
    data = static_cast<uint8_t*>(std::malloc(capacity));
    // The inline bytes are copied out before data_ is set, because the buffer's address and the
    // inline bytes share storage.
    if (data != nullptr) std::memcpy(data, inline_, used_);
  } else {
    data = static_cast<uint8_t*>(std::realloc(data_, capacity));
  }
  // A failed malloc or realloc leaves the old bytes held and the list unchanged when this throws.
  if (data == nullptr) throw std::bad_alloc();
  data_ = data;
  capacity_ = static_cast<uint32_t>(capacity);
}

// One posting is a one-element append.
void OrdinalPostings::push(uint32_t ordinal, uint32_t freq) { append({&ordinal, 1}, {&freq, 1}); }

// Precondition: freqs has an entry for each ordinal, and ordinals continue ascending from the last
// one held; each ordinal is stored as its gap from the one before.
void OrdinalPostings::append(std::span<const uint32_t> ordinals, std::span<const uint32_t> freqs) {
  if (ordinals.empty()) return;
  // The exact byte count is taken up front (each gap's varint plus one frequency byte) and
  // reserved once, so the writing loop never grows the buffer.
  size_t more = 0;
  uint32_t before = size_ == 0 ? 0 : last_;
  for (const uint32_t ordinal : ordinals) {
    more += varint_bytes(ordinal - before) + 1;
    before = ordinal;
  }
  reserve_bytes(more);
  // Blocks of kBlock postings after the append, rounded up; skips exist only once a list passes
  // one block, and a multi-posting append reserves one skip per block after the first.
  const size_t blocks = (size_t{size_} + ordinals.size() + kBlock - 1) / kBlock;
  if (blocks > 1) {
    if (!skips_) skips_ = std::make_unique<std::vector<Skip>>();
    if (ordinals.size() > 1) skips_->reserve(blocks - 1);
  }
  // The counters are held apart from the bytes written, which could alias them.
  uint8_t* const data = buffer();
  uint32_t used = used_;
  uint32_t last = last_;
  uint32_t size = size_;
  for (size_t i = 0; i < ordinals.size(); ++i) {
    // Every block after the first starts with a skip holding its byte offset and the ordinal
    // before it, so decode_block can begin mid-list without reading earlier gaps.
    if (size > 0 && size % kBlock == 0) skips_->push_back({used, last});
    uint8_t* out = put_varint(data + used, ordinals[i] - (size == 0 ? 0 : last));
    // Frequencies below kEscape take one byte. Larger ones write the kEscape byte and keep the
    // true value in escapes_, keyed by posting position and therefore ascending.
    if (freqs[i] < kEscape) {
      *out++ = static_cast<uint8_t>(freqs[i]);
    } else {
      *out++ = kEscape;
      if (!escapes_) escapes_ = std::make_unique<std::vector<Escape>>();
      escapes_->push_back({size, freqs[i]});
    }
    used = static_cast<uint32_t>(out - data);
    last = ordinals[i];
    ++size;
  }
  used_ = used;
  last_ = last;
  size_ = size;
}

// Precondition: posting i was escaped, so escapes_ exists and holds its entry; the binary search
// relies on entries being added in position order.
uint32_t OrdinalPostings::escaped_freq(size_t i) const {
  const auto it = std::lower_bound(escapes_->begin(), escapes_->end(), i,
                                   [](const Escape& e, size_t at) { return e.at < at; });
  return it->freq;
}

// Decodes block b into arrays with room for kBlock entries. Only the last block can be shorter,
// and the number decoded is returned.
size_t OrdinalPostings::decode_block(size_t b, uint32_t* ordinals, uint32_t* freqs) const {
  const size_t first = b * kBlock;
  const size_t n = std::min(kBlock, size_t{size_} - first);
  // Block 0 starts at byte 0 from ordinal 0; block b > 0 starts where skip b - 1 points, with that
  // skip's ordinal as the base for the first gap.
  const uint8_t* in = buffer() + (b == 0 ? 0 : (*skips_)[b - 1].offset);
  uint32_t ordinal = b == 0 ? 0 : (*skips_)[b - 1].before;
  for (size_t i = 0; i < n; ++i) {
    uint32_t delta = 0;
    in = get_varint(in, delta);
    ordinal += delta;
    ordinals[i] = ordinal;
    const uint8_t small = *in++;
    freqs[i] = small != kEscape ? small : escaped_freq(first + i);
  }
  return n;
}

// Both outputs are resized to the list's size, and each block fills its own slice.
void OrdinalPostings::decode(std::vector<uint32_t>& ordinals, std::vector<uint32_t>& freqs) const {
  ordinals.resize(size_);
  freqs.resize(size_);
  for (size_t b = 0; b < block_count(); ++b) decode_block(b, ordinals.data() + b * kBlock, freqs.data() + b * kBlock);
}

// Maps every ordinal through new_ordinal, which must cover each ordinal held, drops those mapped
// to kGone and codes the rest again. Returns how many were dropped. The kept ordinals stay
// ascending only if new_ordinal keeps their order, as remove_documents' compaction does.
size_t OrdinalPostings::renumber(std::span<const uint32_t> new_ordinal) {
  std::vector<uint32_t> ordinals;
  std::vector<uint32_t> freqs;
  decode(ordinals, freqs);
  size_t kept = 0;
  for (size_t i = 0; i < ordinals.size(); ++i) {
    const uint32_t to = new_ordinal[ordinals[i]];
    if (to == kGone) continue;
    ordinals[kept] = to;
    freqs[kept] = freqs[i];
    ++kept;
  }
  // Every posting is coded again: the ordinals of those kept may have moved down.
  const size_t room = used_;
  release();
  if (kept > 0) reserve_bytes(room);
  for (size_t i = 0; i < kept; ++i) push(ordinals[i], freqs[i]);
  return ordinals.size() - kept;
}

// ---- adding documents ----

namespace {

// Room for `more` elements, growing by a quarter at least, so that many small batches copy
// the table no more often than pushes one at a time would.
template <class T>
void reserve_more(std::vector<T>& v, size_t more) {
  // Example: size and capacity 100 with 3 more needed reserves 125, not 103.
  const size_t needed = v.size() + more;
  if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() + v.capacity() / 4));
}

}  // namespace

// Gives the ordinal of `id`, appending an unseen id with length kNoLength. While each id arrives
// above the last, doc_ids stays sorted, the ordinal is the position and no map is kept.
uint32_t Bm25Index::ordinal_for(uint64_t id) {
  if (in_id_order) {
    if (doc_ids.empty() || doc_ids.back() < id) {
      doc_ids.push_back(id);
      doc_lengths.push_back(kNoLength);
      return static_cast<uint32_t>(doc_ids.size() - 1);
    }
    // The first id not above the ones before it: from now on ids are looked up.
    in_id_order = false;
    // The map is filled once from all existing ordinals, and in_id_order is not set back here.
    // Example: ids 5 and 9 get ordinals 0 and 1; then 7 switches to the map and gets ordinal 2. A
    // repeat of 9 would switch it too.
    ordinal_of.reserve(doc_ids.size() + 1);
    for (uint32_t o = 0; o < doc_ids.size(); ++o) ordinal_of.emplace(doc_ids[o], o);
  }
  // A repeated id gets its existing ordinal; only a new id grows doc_ids and doc_lengths.
  const auto [it, inserted] = ordinal_of.try_emplace(id, static_cast<uint32_t>(doc_ids.size()));
  if (inserted) {
    doc_ids.push_back(id);
    doc_lengths.push_back(kNoLength);
  }
  return it->second;
}

// Indexes one document outside a batch: its distinct terms are counted in the thread's scratch,
// and each term's list gets one posting while its doc_freq rises by one.
void Bm25Index::add_document(uint64_t id, std::string_view text) {
  const base::ThreadScratch<batch::DocumentScratch> scratch;
  batch::DocumentScratch& s = *scratch;
  const uint32_t ordinal = ordinal_for(id);
  // doc_count and total_tokens grow on every call, and the average is recomputed from them.
  doc_count += 1;
  const uint32_t n = batch::count_tokens(text, s.token, s.document);
  doc_lengths[ordinal] = n;
  total_tokens += n;
  avg_doc_len = static_cast<float>(total_tokens) / static_cast<float>(doc_count);
  for (uint32_t t = 0; t < s.document.size(); ++t) {
    // insert finds or adds the term, and the number it returns indexes the dictionary's values.
    TermPostings& entry = terms.value(terms.insert(s.document.term(t), s.document.hash(t)).first);
    entry.list.push(ordinal, s.document.value(t));
    entry.doc_freq += 1;
  }
}

void Bm25Index::add_documents(std::span<const uint64_t> ids,
                              std::span<const std::string_view> texts) {
  // Only the first min(ids, texts) pairs are indexed; an empty batch changes nothing.
  const size_t total = std::min(ids.size(), texts.size());
  if (total == 0) return;
  add_tokenized(ids.first(total), batch::tokenize_batch(texts.first(total)));
}

void Bm25Index::add_tokenized(std::span<const uint64_t> ids, const batch::TokenizedBatch& tokenized) {
  const size_t total = tokenized.lengths.size();
  // Precondition: one id per tokenized document, in batch order.
  if (ids.size() != total) throw std::invalid_argument("BM25: a tokenized batch needs one id per document");
  if (total == 0) return;
  const TermCounts& batch_terms = tokenized.terms();

  // Ordinals first, in document order, so a repeated id gets the ordinal it already has.
  std::vector<uint32_t> ordinals(total);
  // Both tables are grown with quarter slack before ordinal_for appends to them.
  reserve_more(doc_ids, total);
  reserve_more(doc_lengths, total);
  for (size_t j = 0; j < total; ++j) ordinals[j] = ordinal_for(ids[j]);

  // One entry per batch term, in order of first occurrence (the dictionary may move its values
  // while it grows, so the lists are taken once every term is in).
  const size_t n_terms = batch_terms.size();
  std::vector<uint32_t> numbers(n_terms);
  terms.reserve(terms.size() + n_terms);
  for (uint32_t g = 0; g < n_terms; ++g) {
    numbers[g] = terms.insert(batch_terms.term(g), batch_terms.hash(g)).first;
    // batch_terms.value(g) is the number of batch documents holding term g, so doc_freq grows by
    // that count at once rather than once per posting.
    terms.value(numbers[g]).doc_freq += batch_terms.value(g);
  }
  std::vector<OrdinalPostings*> lists(n_terms);
  for (uint32_t g = 0; g < n_terms; ++g) lists[g] = &terms.value(numbers[g]).list;
  // Each term's postings of the batch, chunk after chunk: the (chunk, chunk term) pairs of
  // every batch term, then every list coded on its own (on the pool).
  std::vector<uint32_t> starts(n_terms + 1, 0);
  // Counting sort of the (chunk, chunk term) pairs by batch term: starts[g + 1] first counts the
  // chunks holding g, and the prefix sum turns these counts into each term's range in places.
  // Example: a term held by chunks 0 and 2 gets two adjacent slots, (0, t0) then (2, t2).
  for (const batch::ChunkPostings& chunk : tokenized.chunks) {
    for (const uint32_t g : chunk.global) ++starts[g + 1];
  }
  for (size_t g = 0; g < n_terms; ++g) starts[g + 1] += starts[g];
  std::vector<std::pair<uint32_t, uint32_t>> places(starts.back());
  {
    // filled holds each term's next free slot; chunks are walked in order, so each term's pairs
    // end up in chunk order.
    std::vector<uint32_t> filled(starts.begin(), starts.end() - 1);
    for (uint32_t c = 0; c < tokenized.chunks.size(); ++c) {
      const batch::ChunkPostings& chunk = tokenized.chunks[c];
      for (uint32_t t = 0; t < chunk.global.size(); ++t) places[filled[chunk.global[t]]++] = {c, t};
    }
  }
  // Each task writes only its own term's list, so the lists are filled in parallel with no
  // locking.
  batch::for_each_index(n_terms, [&](size_t g) {
    OrdinalPostings& list = *lists[g];
    for (uint32_t k = starts[g]; k < starts[g + 1]; ++k) {
      const auto [c, t] = places[k];
      const batch::ChunkPostings& chunk = tokenized.chunks[c];
      // Chunk c's document offsets start at c * kChunkDocs in the batch, which is how they index
      // ordinals.
      const size_t first = c * batch::kChunkDocs;
      // After tokenize_chunk's grouping, run_ends[t] is the end of term t's run, so the run starts
      // at run_ends[t - 1], or at 0 for the first term.
      for (uint32_t i = t == 0 ? 0 : chunk.run_ends[t - 1]; i < chunk.run_ends[t]; ++i) {
        list.push(ordinals[first + chunk.docs[i]], chunk.freqs[i]);
      }
    }
  });

  // Lengths are written in document order, so an id repeated within the batch keeps the length of
  // its last occurrence.
  for (size_t j = 0; j < total; ++j) {
    doc_lengths[ordinals[j]] = tokenized.lengths[j];
    total_tokens += tokenized.lengths[j];
  }
  doc_count += static_cast<uint32_t>(total);
  avg_doc_len = static_cast<float>(total_tokens) / static_cast<float>(doc_count);
}

// ---- removing documents ----

void Bm25Index::remove_documents(const std::function<bool(uint64_t)>& gone) {
  // renumbered maps each old ordinal to its compacted one or to kGone. Since kept only grows,
  // survivors keep their order, which renumber needs; compacting in place works because kept never
  // passes o.
  std::vector<uint32_t> renumbered(doc_ids.size());
  uint32_t kept = 0;
  for (uint32_t o = 0; o < doc_ids.size(); ++o) {
    if (!gone(doc_ids[o])) {
      renumbered[o] = kept;
      doc_ids[kept] = doc_ids[o];
      doc_lengths[kept] = doc_lengths[o];
      ++kept;
      continue;
    }
    renumbered[o] = OrdinalPostings::kGone;
    // A removed document with kNoLength leaves doc_count and total_tokens untouched.
    if (doc_lengths[o] == kNoLength) continue;
    // Both counters are clamped at zero, so they cannot wrap.
    total_tokens -= std::min<uint64_t>(total_tokens, doc_lengths[o]);
    if (doc_count > 0) doc_count -= 1;
  }
  avg_doc_len = doc_count == 0 ? 0.0f : static_cast<float>(total_tokens) / static_cast<float>(doc_count);
  // If nothing was removed, the lists and the term table stay as they are.
  if (kept == doc_ids.size()) return;
  doc_ids.resize(kept);
  doc_lengths.resize(kept);
  // Storage is returned only when the capacity is more than twice the kept count plus 64.
  if (doc_ids.capacity() > 2 * kept + 64) {
    doc_ids.shrink_to_fit();
    doc_lengths.shrink_to_fit();
  }
  bool emptied = false;
  for (TermPostings& entry : terms.values()) {
    const size_t removed = entry.list.renumber(renumbered);
    if (removed == 0) continue;
    // Only a counted term loses doc_freq, one per removed posting, never going below zero; a list
    // emptied of postings stops being listed.
    if (entry.counted) {
      entry.doc_freq -= std::min<uint32_t>(entry.doc_freq, static_cast<uint32_t>(removed));
      if (entry.doc_freq == 0) entry.counted = false;
    }
    if (entry.list.empty()) entry.listed = false;
    emptied = emptied || !(entry.listed || entry.counted);
  }
  // Terms that are neither listed nor counted are dropped in one pass, and only when the loop
  // emptied at least one.
  if (emptied) terms.keep_if([](const TermPostings& entry) { return entry.listed || entry.counted; });
  // In map mode the ordinals have shifted, so the map is rebuilt from the compacted ids.
  if (!in_id_order) {
    ordinal_of.clear();
    for (uint32_t o = 0; o < doc_ids.size(); ++o) ordinal_of.emplace(doc_ids[o], o);
  }
}

// ---- snapshots ----

std::optional<uint32_t> Bm25Index::doc_length(uint64_t id) const {
  // doc_ids.size() marks not found. Sorted ids are binary-searched while in id order; otherwise
  // the map is used.
  size_t ordinal = doc_ids.size();
  if (in_id_order) {
    const auto it = std::lower_bound(doc_ids.begin(), doc_ids.end(), id);
    if (it != doc_ids.end() && *it == id) ordinal = static_cast<size_t>(it - doc_ids.begin());
  } else if (const auto it = ordinal_of.find(id); it != ordinal_of.end()) {
    ordinal = it->second;
  }
  // An id known only through postings holds kNoLength and reports no length.
  if (ordinal == doc_ids.size() || doc_lengths[ordinal] == kNoLength) return std::nullopt;
  return doc_lengths[ordinal];
}

// Converts back to id-keyed maps: lengths of the documents that have one, doc_freq of counted
// terms and posting lists of listed terms.
Bm25Snapshot Bm25Index::snapshot() const {
  Bm25Snapshot snap;
  snap.doc_count = doc_count;
  snap.avg_doc_len = avg_doc_len;
  snap.doc_lengths.reserve(doc_ids.size());
  for (size_t o = 0; o < doc_ids.size(); ++o) {
    if (doc_lengths[o] != kNoLength) snap.doc_lengths.insert_or_assign(doc_ids[o], doc_lengths[o]);
  }
  std::vector<uint32_t> listed;
  listed.reserve(terms.size());
  snap.doc_freq.reserve(terms.size());
  for (uint32_t n = 0; n < terms.size(); ++n) {
    const TermPostings& entry = terms.value(n);
    if (entry.listed) listed.push_back(n);
    if (entry.counted) snap.doc_freq.emplace(terms.term(n), entry.doc_freq);
  }
  // Each list back to ids, made on the pool, then keyed in one pass.
  std::vector<PostingList> lists(listed.size());
  // Each task decodes one list and maps its ordinals to ids, so each list comes out in ordinal
  // order.
  batch::for_each_index(listed.size(), [&](size_t i) {
    std::vector<uint32_t> ordinals;
    std::vector<uint32_t> freqs;
    terms.value(listed[i]).list.decode(ordinals, freqs);
    std::vector<uint64_t> ids(ordinals.size());
    for (size_t p = 0; p < ordinals.size(); ++p) ids[p] = doc_ids[ordinals[p]];
    lists[i] = PostingList::from_arrays(std::move(ids), std::move(freqs));
  });
  snap.postings.reserve(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) snap.postings.emplace(terms.term(listed[i]), std::move(lists[i]));
  return snap;
}

namespace {

// Ordinal of each id of a sorted id list: a table over the ids' range when they are dense, a
// binary search otherwise. Built once for a restore.
class OrdinalLookup {
 public:
  static constexpr uint32_t kMissing = OrdinalPostings::kGone;

  // Precondition: ids are sorted and distinct. The lookup holds a reference, so ids must outlive
  // it and stay unchanged while it is used.
  explicit OrdinalLookup(const std::vector<uint64_t>& ids) : ids_(ids) {
    if (ids.empty()) return;
    first_ = ids.front();
    const uint64_t span = ids.back() - ids.front();
    // A table is built only when the id range is at most about four times the count. Example: 1000
    // ids over 0..3999 give 3999 / 4 = 999, not above 1000, so a 4000-entry table; over 0..5000,
    // 1250 > 1000 and lookups binary-search.
    if (span / 4 > ids.size()) return;
    table_.assign(span + 1, kMissing);
    for (uint32_t o = 0; o < ids.size(); ++o) table_[ids[o] - first_] = o;
  }

  uint32_t find(uint64_t id) const {
    // Ids outside the range, and gaps in the table, give kMissing.
    if (!table_.empty()) return id < first_ || id - first_ >= table_.size() ? kMissing : table_[id - first_];
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    return it != ids_.end() && *it == id ? static_cast<uint32_t>(it - ids_.begin()) : kMissing;
  }

 private:
  const std::vector<uint64_t>& ids_;
  uint64_t first_ = 0;
  std::vector<uint32_t> table_;
};

}  // namespace

// Sorted snapshot ids become ordinals and each list is converted on the pool; doc_count and
// avg_doc_len are taken as stored, while total_tokens is summed from the lengths.
Bm25Index Bm25Index::from_snapshot(Bm25Snapshot snapshot) {
  Bm25Index index;
  index.doc_count = snapshot.doc_count;
  index.avg_doc_len = snapshot.avg_doc_len;
  index.doc_ids.reserve(snapshot.doc_lengths.size());
  for (const auto& [id, length] : snapshot.doc_lengths) {
    index.doc_ids.push_back(id);
    index.total_tokens += length;
  }
  std::sort(index.doc_ids.begin(), index.doc_ids.end());

  // Every list to ordinals, then in ordinal order, which is id order (stable, so repeated
  // postings of an id keep their order). Ids with postings and no length (a snapshot can carry
  // them) are found on the way and get ordinals of their own in a second round.
  std::vector<std::pair<const std::string*, const PostingList*>> lists;
  lists.reserve(snapshot.postings.size());
  for (const auto& [term, list] : snapshot.postings) lists.emplace_back(&term, &list);
  std::vector<OrdinalPostings> converted(lists.size());
  const auto convert = [&] {
    // The lookup is built on every call from the current doc_ids, so the second call sees the ids
    // merged in.
    const OrdinalLookup lookup(index.doc_ids);
    std::atomic<bool> missing = false;
    batch::for_each_index(lists.size(), [&](size_t i) {
      const PostingList& from = *lists[i].second;
      // A list whose id and freq counts differ is cut to the shorter.
      const size_t n = std::min(from.ids.size(), from.freqs.size());
      std::vector<std::pair<uint32_t, uint32_t>> pairs(n);
      for (size_t p = 0; p < n; ++p) {
        pairs[p] = {lookup.find(from.ids[p]), from.freqs[p]};
        if (pairs[p].first == OrdinalLookup::kMissing) {
          // An id with no ordinal abandons this list and flags the round; the other lists carry
          // on.
          missing = true;
          return;
        }
      }
      const auto by_ordinal = [](const auto& a, const auto& b) { return a.first < b.first; };
      if (!std::is_sorted(pairs.begin(), pairs.end(), by_ordinal)) {
        std::stable_sort(pairs.begin(), pairs.end(), by_ordinal);
      }
      OrdinalPostings& to = converted[i];
      // Reset first, because a second round writes over lists the first round may already have
      // filled.
      to = OrdinalPostings{};
      for (const auto& [ordinal, freq] : pairs) to.push(ordinal, freq);
    });
    return !missing.load();
  };
  // Only a failed first round scans every posting id. After the merge each of them has an ordinal,
  // so the second round cannot miss and its result goes unchecked.
  if (!convert()) {
    std::vector<uint64_t> lengthless;
    for (const auto& [term, list] : lists) {
      for (const uint64_t id : list->ids) {
        if (!snapshot.doc_lengths.contains(id)) lengthless.push_back(id);
      }
    }
    std::sort(lengthless.begin(), lengthless.end());
    // The lengthless ids are distinct and none is in doc_lengths, so the merge keeps doc_ids
    // sorted and distinct, as OrdinalLookup needs.
    lengthless.erase(std::unique(lengthless.begin(), lengthless.end()), lengthless.end());
    std::vector<uint64_t> all;
    all.reserve(index.doc_ids.size() + lengthless.size());
    std::merge(index.doc_ids.begin(), index.doc_ids.end(), lengthless.begin(), lengthless.end(),
               std::back_inserter(all));
    index.doc_ids = std::move(all);
    convert();
  }
  index.doc_lengths.resize(index.doc_ids.size());
  for (size_t o = 0; o < index.doc_ids.size(); ++o) {
    const auto length = snapshot.doc_lengths.find(index.doc_ids[o]);
    // Ids added from postings alone get kNoLength.
    index.doc_lengths[o] = length == snapshot.doc_lengths.end() ? kNoLength : length->second;
  }
  index.terms.reserve(std::max(snapshot.postings.size(), snapshot.doc_freq.size()));
  for (size_t i = 0; i < lists.size(); ++i) {
    TermPostings& entry = index.terms[*lists[i].first];
    entry.list = std::move(converted[i]);
    // Terms with postings start uncounted; the doc_freq loop below marks the ones the snapshot
    // counts.
    entry.counted = false;
  }
  for (const auto& [term, df] : snapshot.doc_freq) {
    const auto [number, inserted] = index.terms.insert(term);
    TermPostings& entry = index.terms.value(number);
    entry.doc_freq = df;
    entry.counted = true;
    // A term known only through doc_freq has no postings, so it is marked not listed.
    if (inserted) entry.listed = false;
  }
  return index;
}

}  // namespace nyvalo::index::sparse
