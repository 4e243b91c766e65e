#include "engine/search/query_vector.h"

#include <cmath>
#include <optional>

#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/index_build/segment_vector_file.h"

namespace nyvalo::engine {

namespace {

// The length of the vectors of the table's first segment vector file (raw, else 8-bit), when one
// reads.
std::optional<size_t> segment_vector_length(DagRunner& runner, const TableDiskView& view) {
  if (view.vector_files.empty()) return std::nullopt;
  const Result<std::optional<size_t>> dim = persist::read_segment_vector_length(view.vector_files.front(), &runner.caches);
  if (!dim) return std::nullopt;
  return *dim;
}

}  // namespace

std::optional<size_t> table_vector_length(DagRunner& runner, std::string_view table, const TableDiskView& view) {
  if (const std::optional<size_t> dim = runner.corpus().vector_dim(table)) return dim;
  // The storage caches are the runner's own, used under the caller's exclusive access.
  return segment_vector_length(runner, view);
}

Status check_query_vector(DagRunner& runner, std::string_view table, const TableDiskView& view,
                          std::span<const float> query) {
  for (size_t i = 0; i < query.size(); ++i) {
    if (!std::isfinite(query[i])) {
      return Err(base::format_text("query vector value {} at position {} is not a finite number", query[i], i));
    }
  }
  if (query.empty() || table.empty()) return {};
  const std::optional<size_t> dim = table_vector_length(runner, table, view);
  if (dim && *dim != query.size()) {
    return Err(base::format_text("query vector has length {}, the table's vectors have length {}", query.size(),
                                 *dim));
  }
  return {};
}

}  // namespace nyvalo::engine
