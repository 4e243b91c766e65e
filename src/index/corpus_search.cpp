// The searches of one table: dense top-k by its four paths, per-segment dense and BM25 searches,
// the learned-sparse search, the metadata filter and the walk over neighbour links. All are
// const and fill no state, so several threads may run them at once.
#include <algorithm>
#include <limits>

#include "index/corpus.h"
#include "index/dense/exact_scan.h"
#include "index/dense/ranked.h"
#include "index/dense/search.h"
#include "index/dense/turboquant.h"
#include "simd/distance.h"

namespace nyvalo::index {

namespace {

// Exact top k over the documents whose vector has the query's length and that pass
// keep(id, segment); equal scores in arena order, then the vectors of other lengths.
template <class Keep>
core::CandidateSet exact_search(const TableCorpus& t, std::span<const float> query, size_t k, Keep&& keep) {
  if (k == 0 || query.empty()) return {};
  if (t.vector_dim && query.size() == *t.vector_dim) {
    const VectorArena& a = t.arena;
    return dense::scan_top_k(a.table(), query, k, [&](size_t r) { return keep(a.ids[r], a.segments[r]); });
  }
  dense::RankedTopK top(k, t.other_vector_ids.size());
  size_t position = 0;
  for (uint64_t id : t.other_vector_ids) {
    const StoredDoc& d = t.docs.find(id)->second;
    const std::span<const float> vector = d.other_vector();
    if (vector.size() != query.size() || !keep(id, d.segment)) continue;
    top.offer(id, simd::distance::dot_f32(vector, query), position++);
  }
  return top.finish();
}

// The last id a segment graph holds: it holds every document of its segment up to that id, and
// none above (those wait for the next checkpoint's extension).
uint64_t last_graphed_id(const GraphSlot& slot) { return slot.graph->ids.back(); }

void append(core::CandidateSet& to, const core::CandidateSet& from) {
  to.ids.insert(to.ids.end(), from.ids.begin(), from.ids.begin() + from.size());
  to.scores.insert(to.scores.end(), from.scores.begin(), from.scores.begin() + from.size());
}

}  // namespace

core::CandidateSet TableCorpus::vector_search(std::span<const float> query, size_t k) const {
  return vector_search(query, k, k);
}

core::CandidateSet TableCorpus::vector_search(std::span<const float> query, size_t k, size_t breadth) const {
  if (k == 0) return {};
  // 1. TurboQuant codes walked over the table graph, reranked by the stored vectors. Only a
  //    query of the table's dimension can be scored against them.
  if (!turboquant_segments.empty() && hnsw.size() >= kTableGraphMinNodes && vector_dim &&
      query.size() == *vector_dim) {
    const dense::RowTable rows = arena.table();
    const dense::RowTable* rerank = arena.empty() ? nullptr : &rows;
    const size_t factor = dense::tq_rerank_factor();
    core::CandidateSet found;
    for (const dense::TurboQuantSnapshot& snapshot : turboquant_segments) {
      append(found, dense::turboquant::hnsw_adc_search(*hnsw.graph, snapshot, rerank, query, k,
                                                       factor));
    }
    dense::sort_best_first(found, found.size());
    core::CandidateSet out = core::CandidateSet::with_capacity(std::min(k, found.size()));
    for (size_t i = 0; i < found.size() && out.size() < k; ++i) {
      if (i > 0 && found.ids[i] == found.ids[i - 1]) continue;
      out.push(found.ids[i], found.scores[i]);
    }
    if (!out.empty()) return out;
  }
  // 2. The table graph.
  if (hnsw.size() >= kTableGraphMinNodes) return hnsw.graph->search(query, k, breadth);
  // 3. The segment graphs, and an exact scan of the segments that have none.
  if (!segment_hnsw.empty()) return sharded_vector_search(query, k, breadth);
  // 4. Every stored vector of the query's length.
  return exact_search(*this, query, k, [](uint64_t, uint32_t) { return true; });
}

core::CandidateSet TableCorpus::sharded_vector_search(std::span<const float> query, size_t k) const {
  return sharded_vector_search(query, k, k);
}

core::CandidateSet TableCorpus::sharded_vector_search(std::span<const float> query, size_t k,
                                                      size_t breadth) const {
  if (k == 0) return {};
  core::CandidateSet found;
  // Each segment graph holds its segment's documents up to its last id: the documents of
  // segments without a graph, and those above their graph's last id, are scanned exactly. When
  // the graphs hold every document with a vector, nothing is left for the scan.
  size_t graphed_count = 0;
  for (const auto& [segment, slot] : segment_hnsw) {
    append(found, slot.graph->search(query, k, breadth));
    graphed_count += slot.size();
  }
  if (graphed_count != arena.size() + other_vector_ids.size()) {
    const uint32_t last = segment_hnsw.empty() ? 0 : segment_hnsw.rbegin()->first;
    std::vector<uint8_t> graphed(size_t{last} + 1, 0);
    std::vector<uint64_t> graphed_to(size_t{last} + 1, 0);
    for (const auto& [segment, slot] : segment_hnsw) {
      graphed[segment] = 1;
      graphed_to[segment] = last_graphed_id(slot);
    }
    append(found, exact_search(*this, query, k, [&](uint64_t id, uint32_t segment) {
             return segment > last || graphed[segment] == 0 || id > graphed_to[segment];
           }));
  }
  dense::sort_best_first(found, k);
  return found;
}

core::CandidateSet CorpusStore::sharded_vector_search(std::string_view name, std::span<const float> query,
                                                      size_t k) const {
  const TableCorpus* t = table(name);
  return t ? t->sharded_vector_search(query, k) : core::CandidateSet{};
}

core::CandidateSet CorpusStore::sharded_vector_search(std::string_view name, std::span<const float> query,
                                                      size_t k, size_t breadth) const {
  const TableCorpus* t = table(name);
  return t ? t->sharded_vector_search(query, k, breadth) : core::CandidateSet{};
}

core::CandidateSet TableCorpus::segment_vector_search(std::span<const float> query,
                                                      uint32_t segment, size_t k) const {
  const auto it = segment_hnsw.find(segment);
  if (it == segment_hnsw.end()) {
    return exact_search(*this, query, k, [&](uint64_t, uint32_t s) { return s == segment; });
  }
  core::CandidateSet found = it->second.graph->search(query, k);
  // Documents added since the graph was last extended are scored exactly.
  const uint64_t graphed_to = last_graphed_id(it->second);
  // No id above it was given yet (a saturated next id may itself be stored: scanned).
  if (next_id != std::numeric_limits<uint64_t>::max() && graphed_to + 1 >= next_id) return found;
  append(found, exact_search(*this, query, k,
                             [&](uint64_t id, uint32_t s) { return s == segment && id > graphed_to; }));
  dense::sort_best_first(found, k);
  return found;
}

core::CandidateSet CorpusStore::segment_vector_search(std::string_view name,
                                                      std::span<const float> query,
                                                      uint32_t segment, size_t k) const {
  const TableCorpus* t = table(name);
  return t ? t->segment_vector_search(query, segment, k) : core::CandidateSet{};
}

core::CandidateSet TableCorpus::segment_bm25(std::string_view query, uint32_t segment,
                                             size_t k) const {
  core::CandidateSet out;
  const size_t limit = docs.size();
  if (k == 0 || limit == 0) return out;
  // The first k hits of the segment in the whole ranking: rank a growing prefix of it until
  // it holds k of them or the whole ranking has been seen.
  size_t want = k >= limit / 4 ? limit : std::min(limit, std::max<size_t>(k * 4, 64));
  while (true) {
    const core::CandidateSet ranked =
        sparse::bm25_search(bm25, query, 1.2f, 0.75f, want);
    out = core::CandidateSet{};
    for (size_t i = 0; i < ranked.size() && out.size() < k; ++i) {
      const auto it = docs.find(ranked.ids[i]);
      if (it != docs.end() && it->second.segment == segment) {
        out.push(ranked.ids[i], ranked.scores[i]);
      }
    }
    if (out.size() >= k || ranked.size() < want || want >= limit) return out;
    want = want > limit / 4 ? limit : want * 4;
  }
}

core::CandidateSet TableCorpus::sparse_search(const base::StringMap<float>& weights, size_t k,
                                              bool seismic) const {
  sparse::SparseWeightMap query;
  query.reserve(weights.size());
  for (const auto& [term, weight] : weights) query.insert_or_assign(term, weight);
  return sparse::weighted_wand_topk(sparse.postings, sparse.encode_query(query), k, seismic);
}

namespace {

// The `limit` smallest ids of the documents that pass keep(doc), ascending, scored 1.0.
template <class Keep>
core::CandidateSet first_ids_where(const IdMap<StoredDoc>& docs, size_t limit, Keep&& keep) {
  std::vector<uint64_t> ids;
  for (const auto& [id, doc] : docs) {
    if (keep(doc)) ids.push_back(id);
  }
  if (ids.size() > limit) {
    std::nth_element(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(limit), ids.end());
    ids.resize(limit);
  }
  std::sort(ids.begin(), ids.end());
  core::CandidateSet out = core::CandidateSet::with_capacity(ids.size());
  for (uint64_t id : ids) out.push(id, 1.0f);
  return out;
}

}  // namespace

core::CandidateSet TableCorpus::metadata_filter(std::string_view key, std::string_view value,
                                                size_t limit) const {
  return first_ids_where(docs, limit, [&](const StoredDoc& doc) { return field_of(doc, key) == value; });
}

core::CandidateSet TableCorpus::tag_filter(std::string_view tag, size_t limit) const {
  return first_ids_where(docs, limit, [&](const StoredDoc& doc) { return field_of(doc, tag).has_value(); });
}

core::CandidateSet TableCorpus::neighbors(uint64_t start, uint32_t depth, size_t room) const {
  core::CandidateSet out;
  if (depth == 0 || room == 0) return out;
  IdSet visited;
  visited.insert(start);
  std::vector<uint64_t> frontier{start};
  std::vector<uint64_t> next;
  for (uint32_t level = 0; level < depth; ++level) {
    for (uint64_t node : frontier) {
      uint64_t linked[2];
      const size_t count = links.links_of(node, linked);
      for (size_t i = 0; i < count; ++i) {
        const uint64_t other = linked[i];
        if (!visited.insert(other).second) continue;
        out.push(other, 0.4f);
        if (out.size() >= room) return out;
        next.push_back(other);
      }
    }
    if (next.empty()) break;
    frontier.swap(next);
    next.clear();
  }
  return out;
}

}  // namespace nyvalo::index
