#include "index/sparse/nbm3_search.h"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "index/sparse/le_bytes.h"
#include "index/sparse/term_dictionary.h"
#include "index/sparse/term_hash.h"
#include "index/sparse/tokenizer.h"

namespace nyvalo::index::sparse {

namespace {

constexpr size_t kMaxQueryTerms = 32;
constexpr uint32_t kParallelBlockThreshold = 2048;
constexpr uint32_t kMinBlocksPerRange = 512;
constexpr uint64_t kMaxIdRanges = 8;
constexpr uint64_t kLastId = std::numeric_limits<uint64_t>::max();
// Frequencies below this get their single-term score from a table.
constexpr uint32_t kSmallTfScores = 32;
// Relative headroom of block bounds over block_max × idf (float rounding covers a few ulps).
constexpr float kBoundHeadroom = 1.0f / 65536.0f;

// Upper bound of the scores of a block's postings: block_max × idf with a little headroom, so
// it stays above every score however the float operations round; a damaged (NaN or negative)
// block_max gives a bound that never skips.
float block_score_bound(float block_max, float idf) {
  const float bound = block_max * idf;
  return bound >= 0.0f ? bound + bound * kBoundHeadroom : std::numeric_limits<float>::infinity();
}

float idf_of(uint32_t doc_freq, uint32_t doc_count) {
  const float n = doc_count == 0 ? 1.0f : static_cast<float>(doc_count);
  const float df = static_cast<float>(doc_freq);
  return std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
}

// Room hint for a heap of k over `postings` announced postings of `image`. The announced counts
// come from the file, so they are capped by the image too: every posting takes at least one byte
// of frequency codes, and a block whose codes are short is never scored.
size_t heap_reserve(size_t k, uint64_t postings, std::span<const uint8_t> image) {
  return static_cast<size_t>(std::min<uint64_t>({k, postings, image.size()}));
}

// Number of threads of the arena the calling thread runs in (the process-wide one outside any).
size_t pool_threads() { return static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())); }

// The best k-th score any parallel range has reached so far. Every range may prune below it:
// at least k documents score that much, so no document below it belongs to the merged top k.
struct SharedThreshold {
  std::atomic<float> value{-std::numeric_limits<float>::infinity()};

  void raise(float threshold) {
    float seen = value.load(std::memory_order_relaxed);
    while (threshold > seen && !value.compare_exchange_weak(seen, threshold, std::memory_order_relaxed)) {
    }
  }
  float get() const { return value.load(std::memory_order_relaxed); }
};

// Order of terms by current document, terms without one last (an id may equal kNoDoc).
bool doc_after(const BmwTerm& a, const BmwTerm& b) {
  if (a.doc != b.doc) return a.doc > b.doc;
  return a.at_end() && !b.at_end();
}

TopKHeap run_block_max_wand(std::span<const TermCursor> cursors,
                            std::span<const std::shared_ptr<const TermPlan>> plans, size_t k, uint64_t lo,
                            float avg_doc_len, uint64_t hi, BmwStats* stats, SharedThreshold* shared) {
  uint64_t postings = 0;
  for (const TermCursor& cursor : cursors) postings += cursor.n;
  const std::span<const uint8_t> image = cursors.empty() ? std::span<const uint8_t>{} : cursors[0].image;
  TopKHeap heap(k, heap_reserve(k, postings, image));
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
  // θ: the weakest held score once the heap is full, raised to the shared threshold of the
  // parallel ranges when there is one.
  float heap_theta = -std::numeric_limits<float>::infinity();
  float theta = heap_theta;
  uint64_t docs_scored = 0;
  std::vector<uint32_t> order(terms.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;

  while (true) {
    // Insertion sort by current document; equal documents keep their order.
    for (size_t i = 1; i < order.size(); ++i) {
      const uint32_t moving = order[i];
      size_t j = i;
      while (j > 0 && doc_after(terms[order[j - 1]], terms[moving])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = moving;
    }
    if (terms[order[0]].at_end()) break;
    if (shared != nullptr) theta = std::max(heap_theta, shared->get());

    // Pivot: the first term at which the summed term bounds reach the threshold.
    size_t pivot = order.size();
    float upper = 0.0f;
    for (size_t p = 0; p < order.size(); ++p) {
      const BmwTerm& term = terms[order[p]];
      if (term.at_end()) break;
      upper += term.bound;
      if (upper >= theta) {
        pivot = p;
        break;
      }
    }
    if (pivot == order.size()) break;
    const uint64_t d = terms[order[pivot]].doc;
    // The last range runs to the largest id inclusive.
    if (d >= hi && hi != kLastId) break;

    // The terms up to the pivot and those sharing its document are the only ones that can hold
    // documents from d up to the current document of the term after them.
    size_t last = pivot;
    while (last + 1 < order.size() && terms[order[last + 1]].doc == d && !terms[order[last + 1]].at_end()) ++last;

    if (theta > -std::numeric_limits<float>::infinity()) {
      // Block check on the blocks that would hold d, found by their last ids without decoding.
      float block_upper = 0.0f;
      uint64_t boundary = kLastId;
      for (size_t p = 0; p <= last; ++p) {
        BmwTerm& term = terms[order[p]];
        const size_t row = term.row_holding(d);
        if (row == term.plan->last_ids.size()) continue;  // no posting at or after d
        block_upper += term.plan->bounds[row];
        boundary = std::min(boundary, term.plan->last_ids[row]);
      }
      if (block_upper < theta) {
        // No document from d to the first of those blocks' ends can reach the threshold.
        uint64_t next = boundary == kLastId ? kLastId : boundary + 1;
        if (last + 1 < order.size()) next = std::min(next, terms[order[last + 1]].doc);
        // Moving one of those terms past them is enough: a document there can at most be scored
        // later without it, and then stays below the threshold. Take the term with the fewest
        // postings, which decodes the fewest blocks on the way.
        uint32_t mover = order[0];
        for (size_t p = 1; p <= last; ++p) mover = std::min(mover, order[p]);
        // Only the largest id can leave nothing to move past: then no document is left to place.
        if (terms[mover].doc >= next) break;
        terms[mover].advance_to(next);
        continue;
      }
    }

    if (terms[order[0]].doc != d) {
      // Move one lagging term up to d: the one with the fewest postings (terms are held in
      // ascending posting count), which most often jumps past d and spares the others a decode.
      uint32_t lagging = order[0];
      for (size_t p = 1; p < last && terms[order[p]].doc < d; ++p) lagging = std::min(lagging, order[p]);
      terms[lagging].advance_to(d);
      continue;
    }
    const size_t on_d = last + 1;

    float score = 0.0f;
    uint32_t tf = 0;
    for (BmwTerm& term : terms) {
      if (term.doc == d && !term.at_end() && term.current_tf(tf)) score += nbm3::term_score(term.idf, tf, avg);
    }
    ++docs_scored;
    for (size_t p = 0; p < on_d; ++p) terms[order[p]].next();
    heap.offer(d, score);
    if (heap.full()) {
      heap_theta = heap.threshold();
      theta = std::max(theta, heap_theta);
      if (shared != nullptr) shared->raise(heap_theta);
    }
  }
  if (stats != nullptr) {
    stats->docs_scored += docs_scored;
    for (const BmwTerm& term : terms) {
      stats->blocks_total += term.plan->rows.size();
      stats->blocks_decoded += term.blocks_decoded;
    }
  }
  return heap;
}

// Exhaustive scoring of a cursor's block range. A block is skipped by its header alone when its
// bound is below the weakest held score (once k are held) or below the threshold shared by
// parallel ranges: none of its postings could place. Postings come in ascending id order, so an
// equal score would not place either; the strict test keeps that case exact regardless.
TopKHeap score_blocks_into_heap(TermCursor cursor, size_t k, float avg_doc_len, SharedThreshold* shared) {
  TopKHeap heap(k, heap_reserve(k, cursor.n, cursor.image));
  if (k == 0) return heap;
  const float avg = nbm3::effective_avg_len(avg_doc_len);
  const float idf = cursor.idf;
  // Scores of the small frequencies, computed once by the same expression.
  float small_tf_scores[kSmallTfScores];
  for (uint32_t tf = 0; tf < kSmallTfScores; ++tf) small_tf_scores[tf] = nbm3::term_score(idf, tf, avg);
  while (cursor.block_index < cursor.block_end) {
    float floor = heap.threshold();
    if (shared != nullptr) floor = std::max(floor, shared->get());
    if (cursor.has_block && block_score_bound(cursor.header.block_max, idf) < floor) {
      cursor.advance_block();
      continue;
    }
    // A block that does not fit or cannot be decoded ends the term's contribution.
    if (!cursor.decode_current_block()) break;
    const nbm3::DecodedBlock& block = cursor.block;
    for (uint32_t i = 0; i < block.count; ++i) {
      const uint32_t tf = block.tfs[i];
      const float score = tf < kSmallTfScores ? small_tf_scores[tf] : nbm3::term_score(idf, tf, avg);
      heap.offer(block.ids[i], score);
    }
    if (shared != nullptr && heap.full()) shared->raise(heap.threshold());
    cursor.advance_block();
  }
  return heap;
}

void merge_candidates_into(TopKHeap& heap, const core::CandidateSet& part) {
  for (size_t i = 0; i < part.size(); ++i) heap.offer(part.ids[i], part.scores[i]);
}

core::CandidateSet search_single_term(const TermCursor& cursor, size_t k, float avg_doc_len) {
  const uint32_t blocks = cursor.block_count;
  const size_t threads = pool_threads();
  const size_t ranges = std::min<size_t>(blocks / kMinBlocksPerRange, threads);
  if (blocks <= kParallelBlockThreshold || ranges < 2) {
    return score_blocks_into_heap(cursor, k, avg_doc_len, nullptr).finish();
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
  SharedThreshold threshold;
  tbb::task_group group;
  for (size_t r = 0; r < plan.size(); ++r) {
    group.run([&, r] {
      const auto [offset, base] = starts[plan[r].first];
      heaps[r].emplace(score_blocks_into_heap(cursor.positioned(plan[r].first, offset, base, plan[r].end), k,
                                              avg_doc_len, &threshold));
    });
  }
  group.wait();

  TopKHeap merged(k, heap_reserve(k, cursor.n, cursor.image));
  for (const auto& part : heaps) merged.absorb(*part);
  return std::move(merged).finish();
}

core::CandidateSet search_multi_term(std::vector<TermCursor> cursors, size_t k, float avg_doc_len) {
  std::stable_sort(cursors.begin(), cursors.end(),
                   [](const TermCursor& a, const TermCursor& b) { return a.n < b.n; });
  const size_t threads = pool_threads();
  // Plans walk every block header of their term; long terms are walked as parallel tasks.
  std::vector<std::shared_ptr<const TermPlan>> plans(cursors.size());
  uint32_t most_blocks = 0;
  for (const TermCursor& cursor : cursors) most_blocks = std::max(most_blocks, cursor.block_count);
  if (threads >= 2 && most_blocks > kParallelBlockThreshold) {
    tbb::task_group group;
    for (size_t i = 0; i < cursors.size(); ++i) {
      group.run([&, i] { plans[i] = std::make_shared<const TermPlan>(TermPlan::build(cursors[i])); });
    }
    group.wait();
  } else {
    for (size_t i = 0; i < cursors.size(); ++i) plans[i] = std::make_shared<const TermPlan>(TermPlan::build(cursors[i]));
  }
  size_t longest = 0;
  uint64_t largest_id = 0;
  uint64_t postings = 0;
  for (size_t i = 0; i < cursors.size(); ++i) {
    longest = std::max(longest, plans[i]->rows.size());
    if (!plans[i]->rows.empty()) largest_id = std::max(largest_id, plans[i]->rows.back().last_id);
    postings += cursors[i].n;
  }

  if (longest <= kParallelBlockThreshold || threads < 2) {
    return block_max_wand(cursors, plans, k, 0, avg_doc_len, kLastId, nullptr);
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
  SharedThreshold threshold;
  tbb::task_group group;
  for (size_t r = 0; r < id_ranges.size(); ++r) {
    group.run([&, r] {
      std::vector<TermCursor> fresh;
      fresh.reserve(cursors.size());
      for (const TermCursor& cursor : cursors) fresh.push_back(cursor.reopen());
      parts[r] = run_block_max_wand(fresh, plans, k, id_ranges[r].lo, avg_doc_len, id_ranges[r].hi, nullptr,
                                    &threshold)
                     .finish();
    });
  }
  group.wait();

  TopKHeap merged(k, heap_reserve(k, postings, cursors.front().image));
  for (const auto& part : parts) merge_candidates_into(merged, part);
  return std::move(merged).finish();
}

// First position at or after `from` whose id is >= target (the block count when none), by a
// branch-free binary search.
uint32_t lower_bound_from(const nbm3::DecodedBlock& block, uint32_t from, uint64_t target) {
  if (from >= block.count) return block.count;
  const uint64_t* base = block.ids + from;
  uint32_t n = block.count - from;
  while (n > 1) {
    const uint32_t half = n / 2;
    base = base[half - 1] < target ? base + half : base;
    n -= half;
  }
  const uint32_t at = static_cast<uint32_t>(base - block.ids);
  return *base < target ? at + 1 : at;
}

}  // namespace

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
  // One walk over the block headers, as block_starts() lists them; blocks that do not fit get
  // no row (only the last listed one can fail to fit).
  TermPlan plan;
  plan.idf = cursor.idf;
  const uint64_t room =
      cursor.image.size() > cursor.first_header_offset ? cursor.image.size() - cursor.first_header_offset : 0;
  plan.rows.reserve(std::min<uint64_t>(cursor.block_count, room / nbm3::kBlockHeaderBytes));
  plan.last_ids.reserve(plan.rows.capacity());
  plan.bounds.reserve(plan.rows.capacity());
  uint64_t offset = cursor.first_header_offset;
  uint64_t base = 0;
  for (uint32_t b = 0; b < cursor.block_count; ++b) {
    nbm3::BlockFit fit;
    const nbm3::BlockHeader header = nbm3::read_block_header(cursor.image, offset, fit);
    if (fit != nbm3::BlockFit::kFits) break;
    const float bound = block_score_bound(header.block_max, cursor.idf);
    plan.rows.push_back({offset, base, header.last_id, bound});
    plan.last_ids.push_back(header.last_id);
    plan.bounds.push_back(bound);
    if (bound > plan.max_score) plan.max_score = bound;
    base = header.last_id;
    offset = header.end_offset;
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
  header = nbm3::read_block_header(image, plan->rows[index].header_offset, fit);
  tfs_ready = false;
  if (fit != nbm3::BlockFit::kFits || nbm3::decode_block_ids(image, header, block) != nbm3::DecodeFault::kNone) {
    exhausted = true;  // a damaged block ends the term's contribution
    loaded = kNoBlock;
    refresh_doc();
    return;
  }
  loaded = index;
  pos = 0;
  ++blocks_decoded;
  refresh_doc();
}

bool BmwTerm::current_tf(uint32_t& tf) {
  if (!tfs_ready) {
    if (nbm3::decode_block_tfs(image, header, block) != nbm3::DecodeFault::kNone) {
      exhausted = true;  // damaged codes end the term's contribution
      refresh_doc();
      return false;
    }
    tfs_ready = true;
  }
  tf = block.tfs[pos];
  return true;
}

size_t BmwTerm::row_holding(uint64_t target) {
  // Start from the loaded row, or from the row found for an earlier, smaller target; gallop
  // over the ascending last ids, then binary-search the last step.
  const std::vector<uint64_t>& last_ids = plan->last_ids;
  size_t lo = loaded == kNoBlock ? 0 : loaded;
  if (target >= probe_target && probe_row > lo) lo = probe_row;
  if (lo < last_ids.size() && last_ids[lo] < target) {
    size_t step = 1;
    size_t hi = lo + 1;
    while (hi < last_ids.size() && last_ids[hi] < target) {
      lo = hi;
      step *= 2;
      hi = lo + step;
    }
    hi = std::min(hi, last_ids.size());
    // last_ids[lo] < target; the answer lies in (lo, hi].
    while (lo + 1 < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (last_ids[mid] < target) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    lo = hi;
  }
  probe_row = lo;
  probe_target = target;
  return lo;
}

void BmwTerm::advance_to(uint64_t target) {
  if (exhausted || (!at_end() && doc >= target)) return;
  const size_t row = row_holding(target);
  if (row == plan->rows.size()) {
    exhausted = true;
    refresh_doc();
    return;
  }
  const bool same_block = row == loaded;
  decode_block(row);
  if (exhausted) return;
  // Search forward only: the position never moves back, even in a damaged block.
  pos = lower_bound_from(block, same_block ? pos : 0, target);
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
                                  uint64_t lo, float avg_doc_len, uint64_t hi, BmwStats* stats) {
  return run_block_max_wand(cursors, plans, k, lo, avg_doc_len, hi, stats, nullptr).finish();
}

TopKHeap score_range_into_heap(TermCursor cursor, size_t k, float avg_doc_len) {
  return score_blocks_into_heap(std::move(cursor), k, avg_doc_len, nullptr);
}

Bm25Nbm3View Bm25Nbm3View::over(const Bm25Nbm3Meta& meta, std::span<const uint8_t> image) {
  Bm25Nbm3View view;
  view.meta = &meta;
  view.image = image;
  view.postings_start = meta.postings_start;
  view.doc_count = meta.doc_count;
  view.avg_doc_len = meta.avg_doc_len;
  view.term_count = meta.term_count;
  return view;
}

QueryTerms QueryTerms::of(std::string_view query) {
  QueryTerms out;
  TermCounts seen;
  std::string scratch;
  const TermHash hash;
  for_each_token(query, scratch, [&](std::string_view token) {
    const uint64_t h = hash(token);
    if (!seen.insert(token, h).second) return;
    out.terms.emplace_back(token);
    out.hashes.push_back(h);
  });
  return out;
}

std::vector<TermCursor> Bm25Nbm3View::cursors_for(const QueryTerms& query) const {
  std::vector<TermCursor> cursors;
  cursors.reserve(query.terms.size());
  // Each term's look-up misses the cache at its slot, its entry, its bytes and its record: asked
  // for ahead, the misses of all the terms overlap.
  for (const uint64_t hash : query.hashes) meta->prefetch_slot(hash);
  for (const uint64_t hash : query.hashes) meta->prefetch_entry(hash, image);
  for (size_t t = 0; t < query.terms.size(); ++t) {
    const Nbm3DictEntry* entry = meta->find(query.terms[t], query.hashes[t], image);
    if (entry == nullptr) continue;
    const uint64_t record = postings_start + entry->postings_offset;
    if (!le::fits(image.size(), record, nbm3::kRecordHeaderBytes)) continue;
    TermCursor cursor;
    cursor.image = image;
    cursor.n = le::load<uint32_t>(image.data() + record);
    cursor.block_count = le::load<uint32_t>(image.data() + record + 4);
    cursor.idf = idf_of(entry->doc_freq, doc_count);
    cursor.first_header_offset = record + nbm3::kRecordHeaderBytes;
    TermCursor opened = cursor.reopen();
    if (cursor.block_count > 0 && !opened.has_block) continue;
    if (cursor.n == 0) continue;
    cursors.push_back(std::move(opened));
  }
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
  return search(QueryTerms::of(query), k);
}

core::CandidateSet Bm25Nbm3View::search(const QueryTerms& query, size_t k) const {
  if (k == 0) return {};
  std::vector<TermCursor> cursors = cursors_for(query);
  if (cursors.empty()) return {};
  if (cursors.size() == 1) return search_single_term(cursors.front(), k, avg_doc_len);
  return search_multi_term(std::move(cursors), k, avg_doc_len);
}

}  // namespace nyvalo::index::sparse
