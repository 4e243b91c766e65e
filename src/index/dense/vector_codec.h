// Raw f32 vector snapshots: the vectors of many documents as one flat row-major list.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"

namespace nyvalo::index::dense {

// One document's vector on its way into a snapshot.
using VectorPair = std::pair<uint64_t, std::vector<float>>;

// Raw vectors of a set of documents, all `dim` long; row k is data[k*dim .. k*dim+dim) and
// belongs to ids[k]. Owns its lists; a plain value.
struct VectorSnapshot {
  uint32_t dim = 0;
  std::vector<uint64_t> ids;
  std::vector<float> data;

  // Fails with "vector dim must be > 0" or "embedding dim mismatch for doc {id}".
  static Result<VectorSnapshot> from_pairs(uint32_t dim, std::span<const VectorPair> pairs);

  // id -> copy of its row; a later duplicate id wins. Rows that `data` does not hold
  // completely are left out.
  std::unordered_map<uint64_t, std::vector<float>> to_map() const;

  // Number of complete rows: min(ids.size(), data.size() / dim) (0 when dim is 0).
  size_t complete_rows() const;

  bool operator==(const VectorSnapshot&) const = default;
};

namespace vector_codec {

// Structural check of a decoded snapshot: `data` must hold at least ids.size() * dim values
// (values past the last row are ignored by every reader).
Status check_snapshot(const VectorSnapshot& snapshot);

}  // namespace vector_codec

}  // namespace nyvalo::index::dense
