// Exact dense top-k over a flat block of rows, scored in batches by the dispatch table's row
// kernel (bit-identical to dot_f32 on each row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/candidate.h"
#include "index/dense/ranked.h"
#include "simd/dispatch.h"

namespace nyvalo::index::dense {

// Rows scored per kernel call.
inline constexpr size_t kScanBatchRows = 64;

// The k best rows r < count with keep(r), by dot product with the query (query.size() must
// be dim), best first, equal scores by row order. Row r is data[r*dim ..) and belongs to
// ids[r].
template <class Keep>
core::CandidateSet scan_top_k(const float* data, const uint64_t* ids, size_t count, size_t dim,
                              std::span<const float> query, size_t k, Keep&& keep) {
  RankedTopK top(k, count);
  if (k == 0 || dim == 0) return top.finish();
  const simd::DotF32RowsFn dot_rows = simd::dispatch_table().dot_f32_rows;
  const float* rows[kScanBatchRows];
  size_t positions[kScanBatchRows];
  float scores[kScanBatchRows];
  size_t r = 0;
  while (r < count) {
    size_t batch = 0;
    for (; r < count && batch < kScanBatchRows; ++r) {
      if (!keep(r)) continue;
      rows[batch] = data + r * dim;
      positions[batch] = r;
      ++batch;
    }
    if (batch == 0) continue;
    dot_rows(query.data(), rows, batch, dim, scores);
    for (size_t i = 0; i < batch; ++i) top.offer(ids[positions[i]], scores[i], positions[i]);
  }
  return top.finish();
}

}  // namespace nyvalo::index::dense
