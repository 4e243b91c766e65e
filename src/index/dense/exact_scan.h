// Exact dense top-k over rows (a flat block, or a table of blocks), scored in batches by the
// dispatch table's row kernel (bit-identical to dot_f32 on each row).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/candidate.h"
#include "index/dense/ranked.h"
#include "index/dense/row_block.h"
#include "simd/dispatch.h"

namespace nyvalo::index::dense {

// Rows scored per kernel call.
inline constexpr size_t kScanBatchRows = 64;

// The k best rows r < table.size() with keep(r), by dot product with the query (query.size()
// must be table.dim), best first, equal scores by row order.
template <class Keep>
core::CandidateSet scan_top_k(const RowTable& table, std::span<const float> query, size_t k, Keep&& keep) {
  const size_t dim = table.dim;
  RankedTopK top(k, table.size());
  if (k == 0 || dim == 0) return top.finish();
  const simd::DotF32RowsFn dot_rows = simd::dispatch_table().dot_f32_rows;
  const float* rows[kScanBatchRows];
  size_t positions[kScanBatchRows];
  float scores[kScanBatchRows];
  table.for_each_run([&](size_t first, size_t count, const float* data) {
    const size_t end = first + count;
    size_t r = first;
    while (r < end) {
      size_t batch = 0;
      for (; r < end && batch < kScanBatchRows; ++r) {
        if (!keep(r)) continue;
        rows[batch] = data + (r - first) * dim;
        positions[batch] = r;
        ++batch;
      }
      if (batch == 0) continue;
      dot_rows(query.data(), rows, batch, dim, scores);
      for (size_t i = 0; i < batch; ++i) top.offer(table.ids[positions[i]], scores[i], positions[i]);
    }
  });
  return top.finish();
}

// The same over one flat block: row r is data[r*dim ..) and belongs to ids[r].
template <class Keep>
core::CandidateSet scan_top_k(const float* data, const uint64_t* ids, size_t count, size_t dim,
                              std::span<const float> query, size_t k, Keep&& keep) {
  return scan_top_k(RowTable{dim, std::span<const uint64_t>(ids, count), data}, query, k, keep);
}

}  // namespace nyvalo::index::dense
