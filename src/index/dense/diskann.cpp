#include "index/dense/diskann.h"

namespace nyvalo::index::dense::diskann_codec {

std::optional<HnswIndex> build_index_from_snapshot(const VectorSnapshot& snapshot) {
  const size_t dim = snapshot.dim;
  if (dim == 0) return std::nullopt;
  if (snapshot.data.size() / dim < snapshot.ids.size()) return std::nullopt;
  // A graph never has fewer nodes than rows: skip the quadratic build when it cannot pass.
  if (snapshot.ids.size() < kDiskannMinNodes) return std::nullopt;
  const auto rows_end = snapshot.data.begin() + static_cast<std::ptrdiff_t>(snapshot.ids.size() * dim);
  std::optional<HnswIndex> graph =
      HnswIndex::build(snapshot.ids, std::vector<float>(snapshot.data.begin(), rows_end), dim);
  if (!graph || graph->size() < kDiskannMinNodes) return std::nullopt;
  return graph;
}

}  // namespace nyvalo::index::dense::diskann_codec
