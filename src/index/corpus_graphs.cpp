// Index maintenance of a table: rebuilding, restoring and snapshotting its indexes. Graphs are
// extended from the graph they replace whenever the new pairs only append to the old ones.
#include <algorithm>
#include <memory>

#include "index/corpus.h"

namespace nyvalo::index {

namespace {

// A document with a vector, as graph input.
struct Member {
  uint64_t id;
  std::span<const float> vector;
};

bool by_id(const Member& a, const Member& b) { return a.id < b.id; }

// Every document with a vector, bucketed by segment when `segments` > 0 (else one bucket),
// ascending id within each bucket.
std::vector<std::vector<Member>> graph_members(const TableCorpus& t, uint32_t segments) {
  std::vector<std::vector<Member>> buckets(std::max<uint32_t>(segments, 1));
  const auto bucket_of = [&](uint32_t segment) -> std::vector<Member>* {
    if (segments == 0) return &buckets[0];
    return segment < segments ? &buckets[segment] : nullptr;
  };
  if (segments == 0) buckets[0].reserve(t.arena.size() + t.other_vector_ids.size());
  for (size_t r = 0; r < t.arena.size(); ++r) {
    if (std::vector<Member>* b = bucket_of(t.arena.segments[r])) {
      b->push_back({t.arena.rows.ids[r], t.arena.row(r)});
    }
  }
  for (uint64_t id : t.other_vector_ids) {
    const StoredDoc& d = t.docs.find(id)->second;
    if (std::vector<Member>* b = bucket_of(d.segment)) b->push_back({id, d.other_vector});
  }
  // Rows are appended in id order, so the buckets are usually sorted already.
  for (std::vector<Member>& b : buckets) {
    if (!std::is_sorted(b.begin(), b.end(), by_id)) std::sort(b.begin(), b.end(), by_id);
  }
  return buckets;
}

// Builds the graph of `members` into `slot`, continuing the slot's graph when it was built
// here since the last change that was not an append (its pairs are then a prefix).
void build_into(GraphSlot& slot, const std::vector<Member>& members, uint64_t epoch,
                uint64_t break_epoch) {
  const dense::HnswIndex* previous =
      slot.built_here && slot.graph && slot.built_epoch >= break_epoch ? slot.graph.get()
                                                                       : nullptr;
  if (previous != nullptr && previous->size() == members.size()) {
    slot.built_epoch = epoch;  // nothing was appended to these pairs
    return;
  }
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  ids.reserve(members.size());
  vectors.reserve(members.size());
  for (const Member& m : members) {
    ids.push_back(m.id);
    vectors.emplace_back(m.vector.begin(), m.vector.end());
  }
  std::optional<dense::HnswIndex> graph =
      previous != nullptr
          ? dense::HnswIndex::build_from(*previous, std::move(ids), std::move(vectors))
          : dense::HnswIndex::build(std::move(ids), std::move(vectors));
  slot.graph = graph ? std::make_shared<const dense::HnswIndex>(std::move(*graph)) : nullptr;
  slot.built_epoch = epoch;
  slot.built_here = true;
}

bool current(const GraphSlot& slot, uint64_t epoch) {
  return slot.built_here && slot.built_epoch == epoch;
}

}  // namespace

void TableCorpus::rebuild_table_graph(GraphSlot& slot, const GraphSlot& twin) {
  if (current(slot, vector_epoch)) return;
  if (current(twin, vector_epoch)) {
    slot = twin;  // the same pairs give the same graph: share it
    return;
  }
  build_into(slot, graph_members(*this, 0)[0], vector_epoch, break_epoch);
}

void TableCorpus::rebuild_hnsw() { rebuild_table_graph(hnsw, diskann); }

void TableCorpus::rebuild_diskann() { rebuild_table_graph(diskann, hnsw); }

void TableCorpus::rebuild_segment_hnsw(uint32_t segments) {
  last_segment_count = segments;
  if (segments == 0) {
    segment_hnsw.clear();
    segment_graphs_epoch.reset();
    return;
  }
  if (uniform_segment_count != segments) {
    // The count changed (compaction shrinks it): re-shard every document so that each lies in
    // a searched segment again.
    for (auto& [id, doc] : docs) set_segment(doc, static_cast<uint32_t>(id % segments));
    uniform_segment_count = segments;
    segment_hnsw.clear();
  } else if (segment_graphs_epoch == vector_epoch) {
    return;
  }
  std::erase_if(segment_hnsw, [&](const auto& entry) { return entry.first >= segments; });
  const std::vector<std::vector<Member>> buckets = graph_members(*this, segments);
  for (uint32_t s = 0; s < segments; ++s) {
    auto it = segment_hnsw.find(s);
    GraphSlot slot = it != segment_hnsw.end() ? std::move(it->second) : GraphSlot{};
    build_into(slot, buckets[s], vector_epoch, break_epoch);
    if (slot.size() >= kSegmentGraphMinNodes) {
      segment_hnsw[s] = std::move(slot);
    } else if (it != segment_hnsw.end()) {
      segment_hnsw.erase(it);
    }
  }
  segment_graphs_epoch = vector_epoch;
}

void TableCorpus::rebuild_segments(std::span<const uint32_t> which) {
  for (uint32_t s : which) {
    std::vector<Member> members;
    for (size_t r = 0; r < arena.size(); ++r) {
      if (arena.segments[r] == s) members.push_back({arena.rows.ids[r], arena.row(r)});
    }
    for (uint64_t id : other_vector_ids) {
      const StoredDoc& d = docs.find(id)->second;
      if (d.segment == s) members.push_back({id, d.other_vector});
    }
    std::sort(members.begin(), members.end(), by_id);
    GraphSlot slot;
    build_into(slot, members, vector_epoch, break_epoch);
    if (slot.size() >= kSegmentGraphMinNodes) {
      segment_hnsw[s] = std::move(slot);
    } else {
      segment_hnsw.erase(s);
    }
  }
}

void TableCorpus::rebuild_bm25() {
  bm25 = sparse::Bm25Index{};
  std::vector<uint64_t> ids;
  ids.reserve(docs.size());
  for (const auto& [id, doc] : docs) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string_view> texts;
  texts.reserve(ids.size());
  for (uint64_t id : ids) texts.push_back(docs.find(id)->second.text);
  bm25.add_documents(ids, texts);
  rebuild_hnsw();
}

void TableCorpus::rebuild_sparse() {
  sparse = sparse::SparseWeightedIndex{};
  std::vector<uint64_t> ids;
  for (const auto& [id, doc] : docs) {
    if (doc.sparse) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) sparse.add_document(id, *docs.find(id)->second.sparse);
}

void TableCorpus::restore_bm25(sparse::Bm25Snapshot snapshot) {
  // Lists that arrive out of id order are put in order once here (stable, so repeated
  // postings of an id keep their order) and no search has to sort them.
  std::vector<std::pair<uint64_t, uint32_t>> pairs;
  for (auto& [term, list] : snapshot.postings) {
    if (list.sorted) continue;
    list.refresh_sorted();
    if (list.sorted) continue;
    pairs.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) pairs[i] = {list.ids[i], list.freqs[i]};
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < pairs.size(); ++i) {
      list.ids[i] = pairs[i].first;
      list.freqs[i] = pairs[i].second;
    }
    list.sorted = true;
  }
  uint64_t total = 0;
  for (const auto& [id, length] : snapshot.doc_lengths) total += length;
  bm25.postings = std::move(snapshot.postings);
  bm25.doc_lengths = std::move(snapshot.doc_lengths);
  bm25.doc_freq = std::move(snapshot.doc_freq);
  bm25.doc_count = snapshot.doc_count;
  bm25.avg_doc_len = snapshot.avg_doc_len;
  bm25.total_tokens = total;
}

void TableCorpus::restore_sparse(sparse::SparseSnapshot snapshot) {
  sparse = sparse::SparseWeightedIndex::from_snapshot(std::move(snapshot));
}

void TableCorpus::restore_hnsw(dense::HnswIndex graph) {
  if (graph.size() < kTableGraphMinNodes) return;
  hnsw = GraphSlot{std::make_shared<const dense::HnswIndex>(std::move(graph)), 0, false};
}

void TableCorpus::restore_diskann(dense::HnswIndex graph) {
  if (graph.size() < kTableGraphMinNodes) return;
  diskann = GraphSlot{std::make_shared<const dense::HnswIndex>(std::move(graph)), 0, false};
}

void TableCorpus::restore_segment_hnsw(uint32_t segment, dense::HnswIndex graph) {
  if (graph.size() < kSegmentGraphMinNodes) return;
  segment_hnsw[segment] =
      GraphSlot{std::make_shared<const dense::HnswIndex>(std::move(graph)), 0, false};
  segment_graphs_epoch.reset();
}

void TableCorpus::restore_turboquant_segments(std::vector<dense::TurboQuantSnapshot> snapshots) {
  std::erase_if(snapshots, [](const dense::TurboQuantSnapshot& s) { return s.ids.empty(); });
  turboquant_segments = std::move(snapshots);
}

std::optional<dense::HnswIndex> TableCorpus::hnsw_snapshot() const {
  if (hnsw.size() < kTableGraphMinNodes) return std::nullopt;
  return *hnsw.graph;
}

std::optional<dense::HnswIndex> TableCorpus::diskann_snapshot() const {
  if (diskann.size() < kTableGraphMinNodes) return std::nullopt;
  return *diskann.graph;
}

// ---- store wrappers ----

void CorpusStore::rebuild_bm25(std::string_view name) { ensure_table(name).rebuild_bm25(); }

void CorpusStore::rebuild_hnsw(std::string_view name) {
  if (TableCorpus* t = table(name)) t->rebuild_hnsw();
}

void CorpusStore::rebuild_diskann(std::string_view name) {
  if (TableCorpus* t = table(name)) t->rebuild_diskann();
}

void CorpusStore::rebuild_sparse(std::string_view name) { ensure_table(name).rebuild_sparse(); }

void CorpusStore::rebuild_segment_hnsw(std::string_view name, uint32_t segments) {
  if (TableCorpus* t = table(name)) t->rebuild_segment_hnsw(segments);
}

void CorpusStore::restore_bm25(std::string_view name, sparse::Bm25Snapshot snapshot) {
  ensure_table(name).restore_bm25(std::move(snapshot));
}

void CorpusStore::restore_sparse(std::string_view name, sparse::SparseSnapshot snapshot) {
  ensure_table(name).restore_sparse(std::move(snapshot));
}

void CorpusStore::restore_hnsw(std::string_view name, dense::HnswIndex graph) {
  ensure_table(name).restore_hnsw(std::move(graph));
}

void CorpusStore::restore_diskann(std::string_view name, dense::HnswIndex graph) {
  ensure_table(name).restore_diskann(std::move(graph));
}

void CorpusStore::restore_segment_hnsw(std::string_view name, uint32_t segment,
                                       dense::HnswIndex graph) {
  ensure_table(name).restore_segment_hnsw(segment, std::move(graph));
}

void CorpusStore::restore_turboquant_segments(std::string_view name,
                                              std::vector<dense::TurboQuantSnapshot> snapshots) {
  ensure_table(name).restore_turboquant_segments(std::move(snapshots));
}

std::optional<sparse::Bm25Snapshot> CorpusStore::bm25_snapshot(std::string_view name) const {
  const TableCorpus* t = table(name);
  if (t == nullptr) return std::nullopt;
  return t->bm25.snapshot();
}

std::optional<sparse::SparseSnapshot> CorpusStore::sparse_snapshot(std::string_view name) const {
  const TableCorpus* t = table(name);
  if (t == nullptr || t->sparse.doc_count == 0) return std::nullopt;
  return t->sparse.snapshot();
}

std::optional<dense::HnswIndex> CorpusStore::hnsw_snapshot(std::string_view name) const {
  const TableCorpus* t = table(name);
  return t ? t->hnsw_snapshot() : std::nullopt;
}

std::optional<dense::HnswIndex> CorpusStore::diskann_snapshot(std::string_view name) const {
  const TableCorpus* t = table(name);
  return t ? t->diskann_snapshot() : std::nullopt;
}

std::map<uint32_t, dense::HnswIndex> CorpusStore::segment_hnsw_snapshot(
    std::string_view name) const {
  std::map<uint32_t, dense::HnswIndex> out;
  if (const TableCorpus* t = table(name)) {
    for (const auto& [segment, slot] : t->segment_hnsw) {
      if (slot.graph) out.emplace(segment, *slot.graph);
    }
  }
  return out;
}

}  // namespace nyvalo::index
