/*
 * Builds raw vector snapshots from id/vector pairs, copies them into an id map and checks that
 * decoded ones hold enough data. Readers go through complete_rows, so a snapshot with short data
 * only ever yields whole rows.
 */
#include "index/dense/vector_codec.h"

#include <string>

namespace nyvalo::index::dense {

Result<VectorSnapshot> VectorSnapshot::from_pairs(uint32_t dim, std::span<const VectorPair> pairs) {
  if (dim == 0) return Err("vector dim must be > 0");
  // Every pair is validated before anything is appended, so a failure returns no partial snapshot.
  // Empty pairs give an empty snapshot.
  for (const auto& [id, vector] : pairs) {
    if (vector.size() != dim) return Err("embedding dim mismatch for doc " + std::to_string(id));
  }
  VectorSnapshot snapshot;
  snapshot.dim = dim;
  snapshot.ids.reserve(pairs.size());
  snapshot.data.reserve(pairs.size() * dim);
  for (const auto& [id, vector] : pairs) {
    snapshot.ids.push_back(id);
    snapshot.data.insert(snapshot.data.end(), vector.begin(), vector.end());
  }
  return snapshot;
}

size_t VectorSnapshot::complete_rows() const {
  if (dim == 0) return 0;
  // For example, dim 4, 10 values and 3 ids give held = 2, so 2 rows.
  const size_t held = data.size() / dim;
  return held < ids.size() ? held : ids.size();
}

std::unordered_map<uint64_t, std::vector<float>> VectorSnapshot::to_map() const {
  const size_t rows = complete_rows();
  std::unordered_map<uint64_t, std::vector<float>> map;
  map.reserve(rows);
  for (size_t k = 0; k < rows; ++k) {
    const float* row = data.data() + k * dim;
    // insert_or_assign lets a later duplicate id replace the earlier row.
    map.insert_or_assign(ids[k], std::vector<float>(row, row + dim));
  }
  return map;
}

namespace vector_codec {

Status check_snapshot(const VectorSnapshot& snapshot) {
  // Values past the last id's row are never read and are kept as stored.
  const uint64_t need = static_cast<uint64_t>(snapshot.ids.size()) * snapshot.dim;
  if (snapshot.data.size() < need) {
    return Err("vector snapshot data holds " + std::to_string(snapshot.data.size()) +
               " values, expected " + std::to_string(need));
  }
  return {};
}

}  // namespace vector_codec

}  // namespace nyvalo::index::dense
