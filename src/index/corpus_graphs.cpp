// Index maintenance of a table: rebuilding, restoring and snapshotting its indexes. A graph is
// extended in place, by its new members only, whenever the new pairs only append to the old
// ones (the table's epochs prove it; nothing of the old nodes is compared or copied). A graph
// read back from a file is compared with the rows once, when restored, to be extended as well.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "index/corpus.h"

namespace nyvalo::index {

namespace {

// A document with a vector, as graph input.
struct Member {
  uint64_t id;
  std::span<const float> vector;
  size_t row;  // its arena row; kNoRow for a vector of another length
};

bool by_id(const Member& a, const Member& b) { return a.id < b.id; }

// The graph input of one graph (the table's, or one segment's): how many documents with a
// vector it covers and, in ascending id, those above `after` (every one when `after` is none:
// `after` is the last id of the graph being extended).
struct Bucket {
  std::optional<uint64_t> after;
  size_t total = 0;
  std::vector<Member> members;
};

// Fills the buckets in one pass over the table's vectors; bucket_of(segment) names the bucket
// of a document's segment (null: none).
template <class BucketOf>
void collect(const TableCorpus& t, BucketOf&& bucket_of) {
  const auto add = [&](uint64_t id, uint32_t segment, std::span<const float> vector, size_t row) {
    Bucket* b = bucket_of(segment);
    if (b == nullptr) return;
    ++b->total;
    if (!b->after || id > *b->after) b->members.push_back({id, vector, row});
  };
  for (size_t r = 0; r < t.arena.size(); ++r) {
    add(t.arena.ids[r], t.arena.segments[r], t.arena.row(r), r);
  }
  for (uint64_t id : t.other_vector_ids) {
    const StoredDoc& d = t.docs.find(id)->second;
    add(id, d.segment, d.other_vector(), kNoRow);
  }
}

// Puts every bucket's members in id order (rows are appended in id order, so they usually are).
void sort_members(std::span<Bucket> buckets) {
  for (Bucket& b : buckets) {
    if (!std::is_sorted(b.members.begin(), b.members.end(), by_id)) {
      std::sort(b.members.begin(), b.members.end(), by_id);
    }
  }
}

// The last id of the slot's graph when the graph can be extended: built here since the last
// change that was not an append above every stored id (its pairs are then a prefix of the
// current ones, in the same order).
std::optional<uint64_t> extendable_after(const GraphSlot& slot, uint64_t break_epoch) {
  if (!slot.built_here || !slot.graph || slot.graph->size() == 0 ||
      slot.built_epoch < break_epoch) {
    return std::nullopt;
  }
  return slot.graph->ids.back();
}

// Lets each block be held once (rows in storage order name their chunk once already).
void hold_once(std::vector<std::shared_ptr<const dense::RowBlock>>& blocks) {
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
}

// Adds the arena chunk of `row` to `blocks` unless it is `last`, the chunk added before (rows
// in storage order name each chunk once); hold_once drops what repeats beyond that.
void hold_chunk_of(const TableCorpus& t, size_t row, std::vector<std::shared_ptr<const dense::RowBlock>>& blocks,
                   const dense::RowBlock*& last) {
  const std::shared_ptr<dense::RowBlock>& chunk = t.arena.chunk_of(row);
  if (chunk.get() == last) return;
  blocks.push_back(chunk);
  last = chunk.get();
}

// The members' ids and rows: a graph refers to their arena rows (and shares the arena's chunks);
// vectors of another length are copied into a block of the graph's own. None when they are not
// all `dim` long.
std::optional<std::pair<std::vector<uint64_t>, dense::GraphRows>> rows_of(const TableCorpus& t,
                                                                          const std::vector<Member>& members,
                                                                          size_t dim) {
  size_t copied = 0;
  for (const Member& m : members) {
    if (m.vector.size() != dim) return std::nullopt;
    copied += m.row == kNoRow ? 1 : 0;
  }
  std::vector<uint64_t> ids;
  dense::GraphRows rows;
  ids.reserve(members.size());
  rows.rows.reserve(members.size());
  std::shared_ptr<dense::RowBlock> own = copied != 0 ? dense::RowBlock::allocate(copied * dim) : nullptr;
  float* next = own ? own->data() : nullptr;
  const dense::RowBlock* last = nullptr;
  for (const Member& m : members) {
    ids.push_back(m.id);
    if (m.row == kNoRow) {
      std::copy(m.vector.begin(), m.vector.end(), next);
      rows.rows.push_back(next);
      next += dim;
      continue;
    }
    rows.rows.push_back(m.vector.data());
    hold_chunk_of(t, m.row, rows.blocks, last);
  }
  if (own) rows.blocks.push_back(std::move(own));
  hold_once(rows.blocks);
  return std::pair{std::move(ids), std::move(rows)};
}

// The full build of `members` (ascending id); null when they are none or their vectors differ
// in length.
std::shared_ptr<dense::HnswIndex> full_build(const TableCorpus& t, const std::vector<Member>& members) {
  if (members.empty()) return nullptr;
  const size_t dim = members.front().vector.size();
  auto rows = rows_of(t, members, dim);
  if (!rows) return nullptr;
  std::optional<dense::HnswIndex> graph = dense::HnswIndex::build(std::move(rows->first), std::move(rows->second), dim);
  return graph ? std::make_shared<dense::HnswIndex>(std::move(*graph)) : nullptr;
}

// Appends the new members to the slot's graph (a copy of it when the graph is shared: its links,
// not its rows); the graph becomes null when a new vector has another length or the graph cannot
// grow, as a full build over all members would give.
void extend_slot(const TableCorpus& t, GraphSlot& slot, const std::vector<Member>& members) {
  auto rows = rows_of(t, members, slot.graph->dim);
  if (!rows) {
    slot.graph = nullptr;
    return;
  }
  if (slot.graph.use_count() > 1) slot.graph = std::make_shared<dense::HnswIndex>(*slot.graph);
  if (!slot.graph->extend(rows->first, std::move(rows->second))) slot.graph = nullptr;
}

// Brings the slot's graph to the bucket's pairs at `epoch`: an extendable graph (bucket.after
// set) takes only the members above its last id, any other slot gets a full build. `refill`
// collects the bucket afresh, without `after`, should the bucket's count not confirm the prefix.
template <class Refill>
void build_into(const TableCorpus& t, GraphSlot& slot, Bucket& bucket, uint64_t epoch, Refill&& refill) {
  if (bucket.after && slot.graph->size() + bucket.members.size() == bucket.total) {
    if (!bucket.members.empty()) extend_slot(t, slot, bucket.members);
  } else {
    if (bucket.after) {
      bucket = Bucket{};
      refill(bucket);
      std::sort(bucket.members.begin(), bucket.members.end(), by_id);
    }
    slot.graph = full_build(t, bucket.members);
  }
  slot.built_epoch = epoch;
  slot.built_here = true;
}

// How much of the table's current (id, vector) pairs a graph read back from a file holds.
enum class PairsHeld : uint8_t { kNone, kPrefix, kAll };

// Whether the graph's nodes are, in ascending id, exactly the table's documents of one segment
// (every segment when `segment` is none) up to the graph's last id, with their current vectors bit
// for bit (kPrefix), and whether that is all of them (kAll); documents with a vector of another
// length never match.
// The arena row of document `id`, node n of a graph over the whole table (kNoRow: none). Rows
// stored in id order, as an open stores them, hold the graph's n-th node at row n; any other is
// looked up in the id map.
size_t table_row_of_node(const TableCorpus& t, uint64_t id, size_t n) {
  if (n < t.arena.size() && t.arena.ids[n] == id) return n;
  const auto it = t.docs.find(id);
  return it == t.docs.end() ? kNoRow : it->second.row;
}

PairsHeld pairs_held(const TableCorpus& t, const dense::HnswIndex& g, std::optional<uint32_t> segment) {
  if (!t.other_vector_ids.empty() || g.dim != t.arena.dim() || g.size() == 0) return PairsHeld::kNone;
  const uint64_t last = g.ids.back();
  size_t members = 0;
  size_t below = 0;
  for (size_t r = 0; r < t.arena.size(); ++r) {
    if (segment && t.arena.segments[r] != *segment) continue;
    ++members;
    below += t.arena.ids[r] <= last ? 1 : 0;
  }
  if (g.size() != below) return PairsHeld::kNone;
  for (size_t n = 0; n < g.size(); ++n) {
    if (n > 0 && g.ids[n] <= g.ids[n - 1]) return PairsHeld::kNone;
    size_t at = kNoRow;
    if (segment) {
      const auto it = t.docs.find(g.ids[n]);
      if (it == t.docs.end() || it->second.segment != *segment) return PairsHeld::kNone;
      at = it->second.row;
    } else {
      at = table_row_of_node(t, g.ids[n], n);
    }
    if (at == kNoRow) return PairsHeld::kNone;
    const float* row = t.arena.row_data(at);
    if (g.rows[n] != row && std::memcmp(g.rows[n], row, g.dim * sizeof(float)) != 0) return PairsHeld::kNone;
  }
  return below == members ? PairsHeld::kAll : PairsHeld::kPrefix;
}

// Points the graph's rows at the arena's rows of its documents, which hold the same values bit for
// bit (pairs_held found them so), and lets go of the graph's own copy.
void refer_to_arena(const TableCorpus& t, dense::HnswIndex& g) {
  std::vector<std::shared_ptr<const dense::RowBlock>> blocks;
  const dense::RowBlock* last = nullptr;
  for (size_t n = 0; n < g.size(); ++n) {
    const size_t row = table_row_of_node(t, g.ids[n], n);
    g.rows[n] = t.arena.row_data(row);
    hold_chunk_of(t, row, blocks, last);
  }
  hold_once(blocks);
  g.row_blocks = std::move(blocks);
}

// A slot for a graph read back from a file. One holding exactly the current pairs counts as built
// here now (appends extend it and, holding every vector, the dense step walks it) instead of the
// first add after an open building the graph again over the whole table; one holding them up to
// its last id counts as built here before the later appends, which the next rebuild adds. Making
// room for that epoch only turns current graphs into ones a rebuild extends by nothing.
GraphSlot restored_slot(TableCorpus& t, dense::HnswIndex graph, std::optional<uint32_t> segment) {
  const PairsHeld held = pairs_held(t, graph, segment);
  if (held != PairsHeld::kNone) refer_to_arena(t, graph);
  GraphSlot slot{std::make_shared<dense::HnswIndex>(std::move(graph)), 0, held != PairsHeld::kNone};
  if (held == PairsHeld::kAll) slot.built_epoch = t.vector_epoch;
  if (held == PairsHeld::kPrefix) {
    if (t.vector_epoch == t.break_epoch) ++t.vector_epoch;
    slot.built_epoch = t.break_epoch;
  }
  return slot;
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
  const auto fill = [&](Bucket& b) { collect(*this, [&](uint32_t) { return &b; }); };
  Bucket bucket;
  bucket.after = extendable_after(slot, break_epoch);
  fill(bucket);
  sort_members({&bucket, 1});
  build_into(*this, slot, bucket, vector_epoch, fill);
}

void TableCorpus::rebuild_hnsw() { rebuild_table_graph(hnsw, diskann); }

void TableCorpus::rebuild_diskann() { rebuild_table_graph(diskann, hnsw); }

void TableCorpus::rebuild_table_graphs() {
  // When both slots hold one graph that is behind, the DiskANN slot lets go of it first so the
  // table graph is extended in place (not copied), then shares the result.
  if (!current(hnsw, vector_epoch) && !current(diskann, vector_epoch) &&
      diskann.graph == hnsw.graph) {
    diskann = GraphSlot{};
  }
  rebuild_hnsw();
  rebuild_diskann();
}

void TableCorpus::rebuild_segment_hnsw(uint32_t segments) {
  last_segment_count = segments;
  const bool deferred = std::exchange(segment_graphs_deferred, false);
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
  } else if (segment_graphs_epoch == vector_epoch && !deferred) {
    return;
  }
  std::erase_if(segment_hnsw, [&](const auto& entry) { return entry.first >= segments; });
  std::vector<Bucket> buckets(segments);
  for (const auto& [s, slot] : segment_hnsw) buckets[s].after = extendable_after(slot, break_epoch);
  collect(*this, [&](uint32_t s) { return s < segments ? &buckets[s] : nullptr; });
  sort_members(buckets);
  for (uint32_t s = 0; s < segments; ++s) {
    auto it = segment_hnsw.find(s);
    GraphSlot slot = it != segment_hnsw.end() ? std::move(it->second) : GraphSlot{};
    build_into(*this, slot, buckets[s], vector_epoch, [&](Bucket& b) {
      collect(*this, [&](uint32_t seg) { return seg == s ? &b : nullptr; });
    });
    if (slot.size() >= kSegmentGraphMinNodes) {
      segment_hnsw[s] = std::move(slot);
    } else if (it != segment_hnsw.end()) {
      segment_hnsw.erase(it);
    }
  }
  segment_graphs_epoch = vector_epoch;
}

bool TableCorpus::segment_graphs_wait(uint32_t segments) const {
  return segment_graphs_deferred && segment_hnsw.empty() && current_table_graph() != nullptr &&
         segment_graphs_trail(segments);
}

void TableCorpus::catch_up_segment_graphs(uint32_t segments) {
  if (!segment_graphs_wait(segments)) rebuild_segment_hnsw(segments);
}

void TableCorpus::rebuild_segments(std::span<const uint32_t> which) {
  for (uint32_t s : which) {
    const auto fill = [&](Bucket& b) {
      collect(*this, [&](uint32_t seg) { return seg == s ? &b : nullptr; });
    };
    Bucket bucket;
    fill(bucket);
    sort_members({&bucket, 1});
    GraphSlot slot;
    build_into(*this, slot, bucket, vector_epoch, fill);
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
  if (sparse_doc_count == 0) return;  // no stored document carries weights: nothing to walk
  std::vector<uint64_t> ids;
  for (const auto& [id, doc] : docs) {
    if (doc.sparse()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) sparse.add_document(id, *docs.find(id)->second.sparse());
}

void TableCorpus::restore_bm25(sparse::Bm25Snapshot snapshot) {
  bm25 = sparse::Bm25Index::from_snapshot(std::move(snapshot));
}

void TableCorpus::restore_sparse(sparse::SparseSnapshot snapshot) {
  sparse = sparse::SparseWeightedIndex::from_snapshot(std::move(snapshot));
}

void TableCorpus::restore_hnsw(dense::HnswIndex graph) {
  if (graph.size() < kTableGraphMinNodes) return;
  hnsw = restored_slot(*this, std::move(graph), std::nullopt);
}

void TableCorpus::restore_diskann(dense::HnswIndex graph) {
  if (graph.size() < kTableGraphMinNodes) return;
  diskann = restored_slot(*this, std::move(graph), std::nullopt);
}

void TableCorpus::share_diskann_as_table_graph() {
  if (diskann.graph) hnsw = diskann;
}

void TableCorpus::restore_segment_hnsw(uint32_t segment, dense::HnswIndex graph) {
  if (graph.size() < kSegmentGraphMinNodes) return;
  if (!docs.empty()) {
    for (uint64_t id : graph.ids) {
      const auto it = docs.find(id);
      if (it == docs.end() || it->second.segment != segment || !it->second.has_vector()) return;
    }
    size_t members = static_cast<size_t>(std::count(arena.segments.begin(), arena.segments.end(), segment));
    for (uint64_t id : other_vector_ids) members += docs.find(id)->second.segment == segment ? 1 : 0;
    if (members != graph.size()) return;
  }
  segment_hnsw[segment] = restored_slot(*this, std::move(graph), segment);
  segment_graphs_epoch.reset();
}

void TableCorpus::adopt_graph(std::optional<uint32_t> segment, dense::HnswIndex graph) {
  if (graph.size() < (segment ? kSegmentGraphMinNodes : kTableGraphMinNodes)) return;
  GraphSlot slot = restored_slot(*this, std::move(graph), segment);
  if (!slot.built_here) return;
  if (segment) {
    segment_hnsw[*segment] = std::move(slot);
    segment_graphs_epoch.reset();  // the next rebuild visits every segment
  } else {
    hnsw = std::move(slot);
  }
}

void TableCorpus::restore_turboquant_segments(std::vector<dense::TurboQuantSnapshot> snapshots) {
  std::erase_if(snapshots, [](const dense::TurboQuantSnapshot& s) { return s.ids.empty(); });
  turboquant_segments = std::move(snapshots);
}

const dense::HnswIndex* TableCorpus::current_table_graph() const {
  if (!current(hnsw, vector_epoch) || !other_vector_ids.empty() || hnsw.size() != arena.size()) return nullptr;
  return hnsw.graph.get();
}

const dense::HnswIndex* TableCorpus::current_diskann_graph() const {
  if (!current(diskann, vector_epoch) || !other_vector_ids.empty() || diskann.size() != arena.size() ||
      diskann.size() < kTableGraphMinNodes) {
    return nullptr;
  }
  return diskann.graph.get();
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

void CorpusStore::catch_up_segment_hnsw(std::string_view name, uint32_t segments) {
  if (TableCorpus* t = table(name)) t->catch_up_segment_graphs(segments);
}

bool CorpusStore::defer_segment_hnsw(std::string_view name, uint32_t segments) {
  TableCorpus* t = table(name);
  return t != nullptr && t->current_table_graph() != nullptr && t->defer_segment_graphs(segments);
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

void CorpusStore::share_diskann_as_table_graph(std::string_view name) {
  if (TableCorpus* t = table(name)) t->share_diskann_as_table_graph();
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
