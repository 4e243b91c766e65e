// The rerank factor of the TurboQuant path of the dense tier. The table-level entry points of the
// tier, which need the corpus, are in index/dense_table_search.h.
#pragma once

#include <cstddef>

namespace nyvalo::index::dense {

// Candidates fetched per wanted result by the TurboQuant path: NYVALO_TQ_RERANK_FACTOR read on
// every call; unset or unusable -> 4, 0 -> 1.
size_t tq_rerank_factor();

}  // namespace nyvalo::index::dense
