#include "index/dense/diskann.h"

namespace nyvalo::index::dense::diskann_codec {

std::optional<HnswIndex> build_index_from_snapshot(const VectorSnapshot& snapshot) {
  const size_t dim = snapshot.dim;
  if (dim == 0) return std::nullopt;
  if (snapshot.data.size() / dim < snapshot.ids.size()) return std::nullopt;
  // A graph never has fewer nodes than rows: skip the quadratic build when it cannot pass.
  if (snapshot.ids.size() < kDiskannMinNodes) return std::nullopt;
  std::vector<std::vector<float>> rows;
  rows.reserve(snapshot.ids.size());
  for (size_t k = 0; k < snapshot.ids.size(); ++k) {
    const float* row = snapshot.data.data() + k * dim;
    rows.emplace_back(row, row + dim);
  }
  std::optional<HnswIndex> graph = HnswIndex::build(snapshot.ids, std::move(rows));
  if (!graph || graph->size() < kDiskannMinNodes) return std::nullopt;
  return graph;
}

}  // namespace nyvalo::index::dense::diskann_codec
