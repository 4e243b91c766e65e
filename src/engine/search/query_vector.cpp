#include "engine/search/query_vector.h"

#include <cmath>
#include <optional>

#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "index/dense/quant_codec.h"
#include "index/dense/snapshot_blob.h"
#include "storage/cache.h"

namespace nyvalo::engine {

namespace {

// The length of the vectors of the table's first segment vector file (raw, else 8-bit), when one
// reads.
std::optional<size_t> segment_vector_length(DagRunner& runner, const TableDiskView& view) {
  if (view.vector_files.empty()) return std::nullopt;
  const persist::Path& path = view.vector_files.front();
  auto mapped = storage::cache::get_or_mmap(path, &runner.caches);
  if (!mapped) return std::nullopt;
  if (path.filename().string().ends_with(".q.bin")) {
    auto snapshot = index::dense::quant_codec::decode_snapshot(mapped->bytes());
    if (snapshot) return snapshot->dim;
    return std::nullopt;
  }
  auto rows = index::dense::vector_codec::view_snapshot(mapped->bytes());
  if (rows) return rows->dim;
  return std::nullopt;
}

}  // namespace

Status check_query_vector(DagRunner& runner, std::string_view table, const TableDiskView& view,
                          std::span<const float> query) {
  for (size_t i = 0; i < query.size(); ++i) {
    if (!std::isfinite(query[i])) {
      return Err(base::format_text("query vector value {} at position {} is not a finite number", query[i], i));
    }
  }
  if (query.empty() || table.empty()) return {};
  std::optional<size_t> dim = runner.corpus().vector_dim(table);
  // The storage caches are the runner's own, used under the caller's exclusive access.
  if (!dim) dim = segment_vector_length(runner, view);
  if (dim && *dim != query.size()) {
    return Err(base::format_text("query vector has length {}, the table's vectors have length {}", query.size(),
                                 *dim));
  }
  return {};
}

}  // namespace nyvalo::engine
