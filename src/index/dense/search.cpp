#include "index/dense/search.h"

#include "base/env_number.h"

namespace nyvalo::index::dense {

size_t tq_rerank_factor() {
  const std::optional<uint64_t> value = base::env_u64("NYVALO_TQ_RERANK_FACTOR");
  if (!value) return 4;
  if (*value == 0) return 1;
  return static_cast<size_t>(*value);
}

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
  if (t->diskann.size() < kTableGraphMinNodes) return t->vector_search(query, k);
  return t->diskann.graph->search(query, k);
}

}  // namespace diskann

}  // namespace nyvalo::index::dense
