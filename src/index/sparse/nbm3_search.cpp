#include "index/sparse/nbm3_search.h"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>

#include "index/sparse/le_bytes.h"
#include "index/sparse/tokenizer.h"

namespace nyvalo::index::sparse {

namespace {

constexpr size_t kMaxQueryTerms = 32;
constexpr uint32_t kParallelBlockThreshold = 2048;
constexpr uint32_t kMinBlocksPerRange = 512;
constexpr uint64_t kMaxIdRanges = 8;
constexpr uint64_t kLastId = std::numeric_limits<uint64_t>::max();

// a is stronger than b: a higher score, or an equal score and a lower id.
inline bool stronger(const ScoredDoc& a, const ScoredDoc& b) {
  const uint32_t ka = core::score_order_key(a.score, true);
  const uint32_t kb = core::score_order_key(b.score, true);
  return ka != kb ? ka > kb : a.id < b.id;
}

float idf_of(uint32_t doc_freq, uint32_t doc_count) {
  const float n = doc_count == 0 ? 1.0f : static_cast<float>(doc_count);
  const float df = static_cast<float>(doc_freq);
  return std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
}

size_t heap_reserve(size_t k, uint64_t postings) { return static_cast<size_t>(std::min<uint64_t>(k, postings)) + 1; }

int compare_bytes(std::string_view a, std::string_view b) { return a.compare(b); }

// Number of threads of the arena the calling thread runs in (the process-wide one outside any).
size_t pool_threads() { return static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())); }

TopKHeap run_block_max_wand(std::span<const TermCursor> cursors,
                            std::span<const std::shared_ptr<const TermPlan>> plans, size_t k, uint64_t lo,
                            float avg_doc_len, uint64_t hi) {
  uint64_t postings = 0;
  for (const TermCursor& cursor : cursors) postings += cursor.n;
  TopKHeap heap(k, heap_reserve(k, postings));
  if (k == 0) return heap;

  std::vector<BmwTerm> terms;
  terms.reserve(cursors.size());
  for (size_t i = 0; i < cursors.size() && i < plans.size(); ++i) {
    if (plans[i]->rows.empty()) continue;
    BmwTerm& term = terms.emplace_back();
    term.image = cursors[i].image;
    term.plan = plans[i];
    term.idf = plans[i]->idf;
    term.bound = plans[i]->max_score;
    term.decode_block(0);
  }
  if (terms.empty()) return heap;
  if (lo > 0) {
    for (BmwTerm& term : terms) term.advance_to(lo);
  }

  const float avg = nbm3::effective_avg_len(avg_doc_len);
  float theta = -std::numeric_limits<float>::infinity();
  std::vector<uint32_t> order(terms.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;

  while (true) {
    // Insertion sort by current document; equal documents keep their order.
    for (size_t i = 1; i < order.size(); ++i) {
      const uint32_t moving = order[i];
      size_t j = i;
      while (j > 0 && terms[order[j - 1]].doc > terms[moving].doc) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = moving;
    }
    if (terms[order[0]].doc == BmwTerm::kNoDoc) break;

    // Pivot: the first term at which the summed term bounds reach the threshold.
    size_t pivot = order.size();
    float upper = 0.0f;
    for (size_t p = 0; p < order.size(); ++p) {
      const BmwTerm& term = terms[order[p]];
      if (term.doc == BmwTerm::kNoDoc) break;
      upper += term.bound;
      if (upper >= theta) {
        pivot = p;
        break;
      }
    }
    if (pivot == order.size()) break;
    const uint64_t d = terms[order[pivot]].doc;
    if (d >= hi) break;

    if (terms[order[0]].doc != d) {
      for (size_t p = 0; p < order.size() && terms[order[p]].doc < d; ++p) terms[order[p]].advance_to(d);
      continue;
    }

    // Terms on d form a prefix of the order.
    size_t on_d = 0;
    while (on_d < order.size() && terms[order[on_d]].doc == d) ++on_d;

    if (heap.full()) {
      float block_upper = 0.0f;
      for (size_t p = 0; p < on_d; ++p) block_upper += terms[order[p]].block_bound();
      if (block_upper < theta) {
        for (size_t p = 0; p < on_d; ++p) terms[order[p]].advance_to(d + 1);
        continue;
      }
    }

    float score = 0.0f;
    for (const BmwTerm& term : terms) {
      if (term.doc == d) score += nbm3::term_score(term.idf, term.tf(), avg);
    }
    for (size_t p = 0; p < on_d; ++p) terms[order[p]].next();
    heap.offer(d, score);
    if (heap.full()) theta = heap.weakest_score();
  }
  return heap;
}

void merge_candidates_into(TopKHeap& heap, const core::CandidateSet& part) {
  for (size_t i = 0; i < part.size(); ++i) heap.offer(part.ids[i], part.scores[i]);
}

void merge_heap_into(TopKHeap& heap, const TopKHeap& part) {
  for (const ScoredDoc& entry : part.entries) heap.offer(entry.id, entry.score);
}

core::CandidateSet search_single_term(const TermCursor& cursor, size_t k, float avg_doc_len) {
  const uint32_t blocks = cursor.block_count;
  const size_t threads = pool_threads();
  const size_t ranges = std::min<size_t>(blocks / kMinBlocksPerRange, threads);
  if (blocks <= kParallelBlockThreshold || ranges < 2) {
    return heap_to_candidates(score_range_into_heap(cursor, k, avg_doc_len));
  }

  const auto starts = cursor.block_starts();
  const uint32_t chunk = static_cast<uint32_t>((uint64_t{blocks} + ranges - 1) / ranges);
  struct BlockRange {
    uint32_t first, end;
  };
  std::vector<BlockRange> plan;
  for (uint64_t first = 0; first < blocks; first += chunk) {
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(first + chunk, blocks));
    // A range whose first block is not listed lies past damaged bytes: nothing to score there.
    if (first < starts.size()) plan.push_back({static_cast<uint32_t>(first), end});
  }

  std::vector<std::optional<TopKHeap>> heaps(plan.size());
  tbb::task_group group;
  for (size_t r = 0; r < plan.size(); ++r) {
    group.run([&, r] {
      const auto [offset, base] = starts[plan[r].first];
      heaps[r].emplace(
          score_range_into_heap(cursor.positioned(plan[r].first, offset, base, plan[r].end), k, avg_doc_len));
    });
  }
  group.wait();

  TopKHeap merged(k, heap_reserve(k, cursor.n));
  for (const auto& part : heaps) merge_heap_into(merged, *part);
  return heap_to_candidates(std::move(merged));
}

core::CandidateSet search_multi_term(std::vector<TermCursor> cursors, size_t k, float avg_doc_len) {
  std::stable_sort(cursors.begin(), cursors.end(),
                   [](const TermCursor& a, const TermCursor& b) { return a.n < b.n; });
  std::vector<std::shared_ptr<const TermPlan>> plans;
  plans.reserve(cursors.size());
  size_t longest = 0;
  uint64_t largest_id = 0;
  uint64_t postings = 0;
  for (const TermCursor& cursor : cursors) {
    auto plan = std::make_shared<const TermPlan>(TermPlan::build(cursor));
    longest = std::max(longest, plan->rows.size());
    if (!plan->rows.empty()) largest_id = std::max(largest_id, plan->rows.back().last_id);
    postings += cursor.n;
    plans.push_back(std::move(plan));
  }

  const size_t threads = pool_threads();
  if (longest <= kParallelBlockThreshold || threads < 2) {
    return block_max_wand(cursors, plans, k, 0, avg_doc_len, kLastId);
  }

  const uint64_t ranges = std::min<uint64_t>(threads, kMaxIdRanges);
  const uint64_t step = std::max<uint64_t>(largest_id / ranges, 1);
  struct IdRange {
    uint64_t lo, hi;
  };
  std::vector<IdRange> id_ranges;
  for (uint64_t i = 0; i < ranges; ++i) {
    const uint64_t lo = i * step;
    const uint64_t hi = i + 1 < ranges ? (i + 1) * step : kLastId;
    if (lo < hi) id_ranges.push_back({lo, hi});
  }

  std::vector<core::CandidateSet> parts(id_ranges.size());
  tbb::task_group group;
  for (size_t r = 0; r < id_ranges.size(); ++r) {
    group.run([&, r] {
      std::vector<TermCursor> fresh;
      fresh.reserve(cursors.size());
      for (const TermCursor& cursor : cursors) fresh.push_back(cursor.reopen());
      parts[r] = block_max_wand(fresh, plans, k, id_ranges[r].lo, avg_doc_len, id_ranges[r].hi);
    });
  }
  group.wait();

  TopKHeap merged(k, heap_reserve(k, postings));
  for (const auto& part : parts) merge_candidates_into(merged, part);
  return heap_to_candidates(std::move(merged));
}

}  // namespace

// ---- TopKHeap ----

TopKHeap::TopKHeap(size_t k_in, size_t reserve) : k(k_in) { entries.reserve(reserve); }

void TopKHeap::offer(uint64_t id, float score) {
  if (k == 0) return;
  const ScoredDoc doc{id, score};
  if (entries.size() < k) {
    entries.push_back(doc);
    std::push_heap(entries.begin(), entries.end(), stronger);
    return;
  }
  if (!stronger(doc, entries.front())) return;
  std::pop_heap(entries.begin(), entries.end(), stronger);
  entries.back() = doc;
  std::push_heap(entries.begin(), entries.end(), stronger);
}

core::CandidateSet heap_to_candidates(TopKHeap heap) {
  std::sort(heap.entries.begin(), heap.entries.end(), stronger);
  core::CandidateSet out = core::CandidateSet::with_capacity(heap.entries.size());
  for (const ScoredDoc& entry : heap.entries) out.push(entry.id, entry.score);
  return out;
}

// ---- TermCursor ----

void TermCursor::load_header() {
  nbm3::BlockFit fit;
  header = nbm3::read_block_header(image, header_offset, fit);
  has_block = fit == nbm3::BlockFit::kFits;
}

std::vector<std::pair<uint64_t, uint64_t>> TermCursor::block_starts() const {
  std::vector<std::pair<uint64_t, uint64_t>> starts;
  // Every block takes at least its header, so the image bounds the reservation.
  const uint64_t room = image.size() > first_header_offset ? image.size() - first_header_offset : 0;
  starts.reserve(std::min<uint64_t>(block_count, room / nbm3::kBlockHeaderBytes + 1));
  uint64_t offset = first_header_offset;
  uint64_t base = 0;
  for (uint32_t b = 0; b < block_count; ++b) {
    starts.emplace_back(offset, base);
    nbm3::BlockFit fit;
    const nbm3::BlockHeader next = nbm3::read_block_header(image, offset, fit);
    if (fit != nbm3::BlockFit::kFits) break;
    base = next.last_id;
    offset = next.end_offset;
  }
  return starts;
}

bool TermCursor::decode_current_block() {
  if (!has_block) return false;
  if (nbm3::decode_block(image, header, block) != nbm3::DecodeFault::kNone) return false;
  decoded = true;
  return true;
}

void TermCursor::advance_block() {
  if (has_block) {
    base_id = header.last_id;
    header_offset = header.end_offset;
  }
  ++block_index;
  decoded = false;
  has_block = false;
  if (block_index < block_end) load_header();
}

TermCursor TermCursor::reopen() const {
  return positioned(0, first_header_offset, 0, block_count);
}

TermCursor TermCursor::positioned(uint32_t first, uint64_t offset, uint64_t base, uint32_t end) const {
  TermCursor cursor;
  cursor.image = image;
  cursor.n = n;
  cursor.idf = idf;
  cursor.block_count = block_count;
  cursor.first_header_offset = first_header_offset;
  cursor.block_index = first;
  cursor.block_end = end;
  cursor.header_offset = offset;
  cursor.base_id = base;
  if (first < end) cursor.load_header();
  return cursor;
}

// ---- TermPlan ----

TermPlan TermPlan::build(const TermCursor& cursor) {
  TermPlan plan;
  plan.idf = cursor.idf;
  const auto starts = cursor.block_starts();
  plan.rows.reserve(starts.size());
  for (const auto& [offset, base] : starts) {
    nbm3::BlockFit fit;
    const nbm3::BlockHeader header = nbm3::read_block_header(cursor.image, offset, fit);
    if (fit != nbm3::BlockFit::kFits) continue;
    const float bound = header.block_max * cursor.idf;
    plan.rows.push_back({offset, base, header.last_id, bound});
    if (bound > plan.max_score) plan.max_score = bound;
  }
  return plan;
}

// ---- BmwTerm ----

void BmwTerm::decode_block(size_t index) {
  if (index >= plan->rows.size()) {
    exhausted = true;
    loaded = kNoBlock;
    refresh_doc();
    return;
  }
  if (index == loaded) return;
  nbm3::BlockFit fit;
  const nbm3::BlockHeader header = nbm3::read_block_header(image, plan->rows[index].header_offset, fit);
  if (fit != nbm3::BlockFit::kFits || nbm3::decode_block(image, header, block) != nbm3::DecodeFault::kNone) {
    exhausted = true;  // a damaged block ends the term's contribution
    loaded = kNoBlock;
    refresh_doc();
    return;
  }
  loaded = index;
  pos = 0;
  refresh_doc();
}

void BmwTerm::advance_to(uint64_t target) {
  if (exhausted || (doc != kNoDoc && doc >= target)) return;
  const auto& rows = plan->rows;
  size_t row = loaded == kNoBlock ? 0 : loaded;
  while (row < rows.size() && rows[row].last_id < target) ++row;
  if (row == rows.size()) {
    exhausted = true;
    refresh_doc();
    return;
  }
  const bool same_block = row == loaded;
  decode_block(row);
  if (exhausted) return;
  // Search forward only: the position never moves back, even in a damaged block.
  uint64_t* begin = block.ids + (same_block ? pos : 0);
  uint64_t* found = std::lower_bound(begin, block.ids + block.count, target);
  pos = static_cast<uint32_t>(found - block.ids);
  if (pos >= block.count) {
    decode_block(row + 1);
    if (!exhausted) pos = 0;
  }
  refresh_doc();
}

void BmwTerm::next() {
  if (exhausted) return;
  ++pos;
  if (pos >= block.count) {
    decode_block(loaded + 1);
    if (exhausted) return;
    pos = 0;
  }
  refresh_doc();
}

// ---- searches ----

core::CandidateSet block_max_wand(std::span<const TermCursor> cursors,
                                  std::span<const std::shared_ptr<const TermPlan>> plans, size_t k,
                                  uint64_t lo, float avg_doc_len, uint64_t hi) {
  return heap_to_candidates(run_block_max_wand(cursors, plans, k, lo, avg_doc_len, hi));
}

TopKHeap score_range_into_heap(TermCursor cursor, size_t k, float avg_doc_len) {
  TopKHeap heap(k, heap_reserve(k, cursor.n));
  if (k == 0) return heap;
  const float avg = nbm3::effective_avg_len(avg_doc_len);
  const float idf = cursor.idf;
  while (cursor.block_index < cursor.block_end) {
    // A block that does not fit or cannot be decoded ends the term's contribution.
    if (!cursor.decode_current_block()) break;
    const nbm3::DecodedBlock& block = cursor.block;
    for (uint32_t i = 0; i < block.count; ++i) {
      const float score = nbm3::term_score(idf, block.tfs[i], avg);
      if (heap.full()) {
        const ScoredDoc& weakest = heap.entries.front();
        if (score < weakest.score || (score == weakest.score && block.ids[i] > weakest.id)) continue;
      }
      heap.offer(block.ids[i], score);
    }
    cursor.advance_block();
  }
  return heap;
}

Bm25Nbm3View Bm25Nbm3View::over(const Bm25Nbm3Meta& meta, std::span<const uint8_t> image) {
  Bm25Nbm3View view;
  view.entries = meta.entries;
  view.image = image;
  view.postings_start = meta.postings_start;
  view.doc_count = meta.doc_count;
  view.avg_doc_len = meta.avg_doc_len;
  view.term_count = meta.term_count;
  return view;
}

std::vector<TermCursor> Bm25Nbm3View::cursors_for(std::string_view query) const {
  std::vector<TermCursor> cursors;
  std::unordered_set<std::string> seen;
  std::string scratch;
  for_each_token(query, scratch, [&](std::string_view token) {
    if (!seen.emplace(token).second) return;
    const auto entry = std::lower_bound(entries.begin(), entries.end(), token,
                                        [&](const Nbm3DictEntry& e, std::string_view t) {
                                          return compare_bytes(e.term(image), t) < 0;
                                        });
    if (entry == entries.end() || entry->term(image) != token) return;
    const uint64_t record = postings_start + entry->postings_offset;
    if (!le::fits(image.size(), record, nbm3::kRecordHeaderBytes)) return;
    TermCursor cursor;
    cursor.image = image;
    cursor.n = le::load<uint32_t>(image.data() + record);
    cursor.block_count = le::load<uint32_t>(image.data() + record + 4);
    cursor.idf = idf_of(entry->doc_freq, doc_count);
    cursor.first_header_offset = record + nbm3::kRecordHeaderBytes;
    TermCursor opened = cursor.reopen();
    if (cursor.block_count > 0 && !opened.has_block) return;
    if (cursor.n == 0) return;
    cursors.push_back(std::move(opened));
  });
  if (cursors.size() > kMaxQueryTerms) {
    std::stable_sort(cursors.begin(), cursors.end(), [](const TermCursor& a, const TermCursor& b) {
      const uint32_t ka = core::score_order_key(a.idf, true);
      const uint32_t kb = core::score_order_key(b.idf, true);
      return ka != kb ? ka > kb : a.n < b.n;
    });
    cursors.resize(kMaxQueryTerms);
  }
  return cursors;
}

core::CandidateSet Bm25Nbm3View::search(std::string_view query, size_t k) const {
  if (k == 0) return {};
  std::vector<TermCursor> cursors = cursors_for(query);
  if (cursors.empty()) return {};
  if (cursors.size() == 1) return search_single_term(cursors.front(), k, avg_doc_len);
  return search_multi_term(std::move(cursors), k, avg_doc_len);
}

}  // namespace nyvalo::index::sparse
