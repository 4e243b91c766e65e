// The table-level entry points of the dense tier, and the rerank factor of the TurboQuant path.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/candidate.h"
#include "index/corpus.h"

namespace nyvalo::index::dense {

// Candidates fetched per wanted result by the TurboQuant path: NYVALO_TQ_RERANK_FACTOR read on
// every call; unset or unusable -> 4, 0 -> 1.
size_t tq_rerank_factor();

namespace search {

// The table's vector_search; empty for a missing table.
core::CandidateSet search(const CorpusStore& store, std::string_view table,
                          std::span<const float> query, size_t k);

}  // namespace search

namespace diskann {

// The table's DiskANN graph when it has at least 32 nodes, else its vector_search; empty for a
// missing table.
core::CandidateSet search(const CorpusStore& store, std::string_view table,
                          std::span<const float> query, size_t k);

}  // namespace diskann

}  // namespace nyvalo::index::dense
