/*
 * Two table-level dense searches. Each looks the table up in the corpus store and answers empty
 * when it is absent. The plain search always uses the table's vector_search. The DiskANN search
 * consults the table's graph only once the graph holds enough nodes.
 */
#include "index/dense_table_search.h"

namespace nyvalo::index::dense {

namespace search {

core::CandidateSet search(const CorpusStore& store, std::string_view table,
                          std::span<const float> query, size_t k) {
  const TableCorpus* t = store.table(table);
  return t ? t->vector_search(query, k) : core::CandidateSet{};
}

}  // namespace search

namespace diskann {

core::CandidateSet search(const CorpusStore& store, std::string_view table,
                          std::span<const float> query, size_t k) {
  const TableCorpus* t = store.table(table);
  if (t == nullptr) return {};
  // A graph smaller than kTableGraphMinNodes is never searched, so a small table falls back to its
  // vector_search.
  if (t->diskann.size() < kTableGraphMinNodes) return t->vector_search(query, k);
  return t->diskann.graph->search(query, k);
}

}  // namespace diskann

}  // namespace nyvalo::index::dense
