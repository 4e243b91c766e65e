// Forgetting documents: compaction drops deleted ids from disk, and the corpus follows so that
// its searches equal those of a corpus that never held them.
#include <algorithm>

#include "index/corpus.h"

namespace nyvalo::index {

namespace {

bool holds_any(const GraphSlot& slot, const IdSet& gone) {
  if (!slot.graph) return false;
  return std::any_of(slot.graph->ids.begin(), slot.graph->ids.end(),
                     [&](uint64_t id) { return gone.contains(id); });
}

void remove_from_sparse(sparse::SparseWeightedIndex& index, const IdSet& gone,
                        uint32_t documents) {
  for (auto it = index.postings.begin(); it != index.postings.end();) {
    sparse::SparsePostingList& list = it->second;
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (gone.contains(list.ids[i])) continue;
      list.ids[kept] = list.ids[i];
      list.weights[kept] = list.weights[i];
      ++kept;
    }
    list.ids.resize(kept);
    list.weights.resize(kept);
    it = kept == 0 ? index.postings.erase(it) : std::next(it);
  }
  index.doc_count -= std::min(index.doc_count, documents);
}

}  // namespace

size_t TableCorpus::remove_documents(std::span<const uint64_t> ids) {
  IdSet gone;
  for (uint64_t id : ids) {
    if (docs.contains(id)) gone.insert(id);
  }
  if (gone.empty()) return 0;

  bool vectors_changed = false;
  uint32_t sparse_documents = 0;
  for (uint64_t id : gone) {
    StoredDoc& doc = docs.find(id)->second;
    vectors_changed = vectors_changed || doc.has_vector();
    if (doc.sparse()) ++sparse_documents;
    drop_vector(id, doc);
    if (columns.built) columns.kill(doc.column_slot);
    docs.erase(id);
  }
  settle_columns();
  bm25.remove_documents([&](uint64_t id) { return gone.contains(id); });
  remove_from_sparse(sparse, gone, sparse_documents);
  sparse_doc_count -= sparse_documents;

  // Links that touch a removed id go with it.
  links.remove(gone);

  if (!vectors_changed) return gone.size();
  const uint64_t before_epoch = vector_epoch;
  const uint64_t before_break = break_epoch;
  // Two steps: graphs that were behind stay behind (built at break_epoch, still extendable),
  // graphs that were current stay current (built at the new vector_epoch).
  break_epoch = ++vector_epoch;
  ++vector_epoch;
  // A graph without a removed id still holds a prefix of its pairs: it stays extendable.
  const auto carry = [&](GraphSlot& slot) {
    if (!slot.built_here || slot.built_epoch < before_break) return;
    slot.built_epoch = slot.built_epoch == before_epoch ? vector_epoch : break_epoch;
  };
  const bool table_graph = holds_any(hnsw, gone);
  const bool diskann_graph = holds_any(diskann, gone);
  if (!table_graph) carry(hnsw);
  if (!diskann_graph) carry(diskann);
  if (table_graph) rebuild_hnsw();
  if (diskann_graph) rebuild_diskann();

  const bool segments_were_current = segment_graphs_epoch == before_epoch;
  const bool segments_trailed = segment_graphs_epoch && *segment_graphs_epoch >= before_break;
  std::vector<uint32_t> stale;
  for (auto& [segment, slot] : segment_hnsw) {
    if (holds_any(slot, gone)) {
      stale.push_back(segment);
    } else {
      carry(slot);
    }
  }
  rebuild_segments(stale);
  // Graphs that trailed the documents still do: the next rebuild extends them.
  if (segments_were_current) {
    segment_graphs_epoch = vector_epoch;
  } else if (segments_trailed) {
    segment_graphs_epoch = break_epoch;
  }
  return gone.size();
}

}  // namespace nyvalo::index
