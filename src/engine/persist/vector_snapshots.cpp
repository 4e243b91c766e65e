/*
 * Builds dense-vector snapshots (full-precision, quantized and TurboQuant) from columnar
 * documents. Each snapshot is built from the (id, embedding) pairs of the documents that have a
 * non-empty embedding. Each answers nullopt when there are no such pairs or when the snapshot's
 * builder refuses them.
 */
#include "engine/persist/vector_snapshots.h"

#include <bit>
#include <vector>

namespace nyvalo::engine::persist {

namespace {

std::vector<index::dense::VectorPair> vector_pairs(std::span<const ColumnarDoc> docs) {
  std::vector<index::dense::VectorPair> pairs;
  for (const ColumnarDoc& doc : docs) {
    // Documents without an embedding, or with an empty one, are left out rather than refused.
    if (doc.embedding && !doc.embedding->empty()) pairs.emplace_back(doc.id, *doc.embedding);
  }
  return pairs;
}

}  // namespace

std::optional<index::dense::VectorSnapshot> snapshot_for_columnar_vectors(std::span<const ColumnarDoc> docs) {
  const auto pairs = vector_pairs(docs);
  if (pairs.empty()) return std::nullopt;
  const size_t dim = pairs.front().second.size();
  for (const auto& pair : pairs) {
    // A single embedding of another length leaves the whole set without a full-precision snapshot.
    if (pair.second.size() != dim) return std::nullopt;
  }
  // The dimension must fit the builder's 32-bit dimension argument.
  if (dim > UINT32_MAX) return std::nullopt;
  auto snapshot = index::dense::VectorSnapshot::from_pairs(static_cast<uint32_t>(dim), pairs);
  if (!snapshot) return std::nullopt;
  return *std::move(snapshot);
}

std::optional<index::dense::QuantVectorSnapshot> snapshot_for_columnar_quant(std::span<const ColumnarDoc> docs) {
  const auto pairs = vector_pairs(docs);
  if (pairs.empty()) return std::nullopt;
  auto snapshot = index::dense::QuantVectorSnapshot::from_pairs(pairs);
  if (!snapshot) return std::nullopt;
  return *std::move(snapshot);
}

TurboQuantSeeds turboquant_seeds(std::span<const index::dense::VectorPair> pairs) {
  uint64_t h = 0;
  // The seeds depend only on the ids and their order, so the same documents give the same seeds on
  // every build.
  for (const auto& pair : pairs) h = h * 40503u + pair.first;
  // OR-ing in 1 makes both seeds odd and never zero.
  return {h | 1u, std::rotl(h, 17) | 1u};
}

std::optional<index::dense::TurboQuantSnapshot> snapshot_for_columnar_turboquant(std::span<const ColumnarDoc> docs,
                                                                                 TurboQuantMode mode, uint8_t bits) {
  const auto pairs = vector_pairs(docs);
  if (pairs.empty()) return std::nullopt;
  const TurboQuantSeeds seeds = turboquant_seeds(pairs);
  // The mode becomes the builder's inner-product flag; bits are passed through unchecked here.
  auto snapshot = index::dense::TurboQuantSnapshot::from_pairs(pairs, mode == TurboQuantMode::kInnerProduct, bits,
                                                               seeds.rotation, seeds.sign);
  if (!snapshot) return std::nullopt;
  return *std::move(snapshot);
}

}  // namespace nyvalo::engine::persist
