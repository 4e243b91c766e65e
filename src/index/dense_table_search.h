// The table-level entry points of the dense tier: a table's vectors searched through the corpus.
// Kept beside the corpus (not in index/dense/, which the corpus is built on) so that the dense
// folder never includes the corpus.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/candidate.h"
#include "index/corpus.h"

namespace nyvalo::index::dense {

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
