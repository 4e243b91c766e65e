// Search over TurboQuant codes: a query prepared once (rotated, with per-byte lookup tables),
// rows scored by asymmetric distance, a graph walk scored that way and optional exact reranking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "core/candidate.h"
#include "index/dense/hnsw_index.h"
#include "index/dense/turboquant_codec.h"
#include "index/dense/vector_codec.h"

namespace nyvalo::index::dense {

// A query ready to score many rows of one snapshot. `table` holds, for every full code byte j
// and byte value b, the partial sum that the scoring kernel forms for that byte (256 floats per
// byte; for 1-bit codes two floats per coordinate), so a row costs one lookup and one addition
// per byte and gives the kernel's result bit for bit. `signed_query` is the rotated query times
// the residual signs (inner-product mode). Owned by one search; borrows nothing.
struct AdcQuery {
  std::vector<float> rotated;
  std::unique_ptr<float[]> table;  // none when the codes are too long for tables
  size_t table_bytes = 0;  // leading code bytes the table covers
  std::vector<float> signed_query;
};

// Rotates the query and builds its tables for `snapshot` (which must pass check_snapshot).
AdcQuery prepare_adc_query(const TurboQuantSnapshot& snapshot, std::span<const float> query);

// Same value as snapshot.adc_dot(query.rotated, row).
float adc_score(const TurboQuantSnapshot& snapshot, const AdcQuery& query, size_t row);

// out[i] = adc_score(snapshot, query, rows[i]); rows are scored several at a time.
void adc_score_rows(const TurboQuantSnapshot& snapshot, const AdcQuery& query,
                    std::span<const size_t> rows, std::span<float> out);

namespace turboquant {

// Row of a graph node without a stored code.
inline constexpr size_t kNoRow = std::numeric_limits<size_t>::max();

// Rows of every graph node in the coded snapshot and, for reranking, in the raw snapshot (the
// last row of a repeated id; kNoRow when absent). Computed once per graph and snapshots by
// node_rows and reusable by every search over them. Owned by the caller.
struct NodeRows {
  std::vector<size_t> coded;
  std::vector<size_t> exact;  // empty without a rerank snapshot
};

// The complete rows of a raw snapshot as rerank rows (valid while the snapshot is unchanged).
RowTable rerank_rows(const VectorSnapshot& raw);

NodeRows node_rows(const HnswIndex& graph, const TurboQuantSnapshot& snapshot, const RowTable* rerank);

// Walks the graph scored by ADC, fetching top_k * max(factor, 1) candidates, and answers the
// best top_k. With `rerank`, candidates found in it are rescored by exact dot product with the
// query and all candidates re-sorted (stable, equal scores keep walk order). Empty for top_k 0,
// an empty graph or a snapshot that fails check_snapshot.
core::CandidateSet hnsw_adc_search(const HnswIndex& graph, const TurboQuantSnapshot& snapshot,
                                   const RowTable* rerank, std::span<const float> query, size_t top_k,
                                   size_t factor);

// As above with the rows computed beforehand by node_rows(graph, snapshot, rerank); empty when
// they do not fit the graph.
core::CandidateSet hnsw_adc_search(const HnswIndex& graph, const TurboQuantSnapshot& snapshot, const NodeRows& rows,
                                   const RowTable* rerank, std::span<const float> query, size_t top_k,
                                   size_t factor);

}  // namespace turboquant

}  // namespace nyvalo::index::dense
