// 8-bit scalar-quantised vector snapshots: one byte per value with a per-row minimum and step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "index/dense/vector_codec.h"

namespace nyvalo::index::dense {

// Smallest quantisation step (2^-23).
inline constexpr float kMinQuantScale = 1.1920929e-7f;

// Quantised vectors: row k has codes[k*dim .. k*dim+dim), decoded as code*scales[k]+mins[k].
// Owns its lists; a plain value.
struct QuantVectorSnapshot {
  uint32_t dim = 0;
  std::vector<uint64_t> ids;
  std::vector<float> mins;
  std::vector<float> scales;
  std::vector<uint8_t> codes;

  // Fails with "empty quant snapshot", "vector dim must be > 0" or
  // "embedding dim mismatch for doc {id}".
  static Result<QuantVectorSnapshot> from_pairs(std::span<const VectorPair> pairs);

  // The same codes from a raw snapshot's complete rows, read in place. Fails as from_pairs.
  static Result<QuantVectorSnapshot> from_vectors(const VectorSnapshot& vectors);

  // Appends one row of exactly `dim` values (the caller checks the length).
  void push_row(uint64_t id, std::span<const float> row);
  // Room for `rows` more rows of `dim` values.
  void reserve_rows(size_t rows);

  // The `dim` values of row k; fails with "quant index out of range" when the row is not
  // fully held by codes, mins and scales.
  Result<std::vector<float>> decompress_vector(size_t row) const;

  // As decompress_vector, into out[0..dim) (out must hold dim values).
  Status decompress_into(size_t row, std::span<float> out) const;

  bool operator==(const QuantVectorSnapshot&) const = default;
};

namespace quant_codec {

// Structural check of a decoded snapshot: dim > 0 unless there are no rows, at least one min
// and one scale per id and ids.size() * dim codes (entries past the last row are ignored).
Status check_snapshot(const QuantVectorSnapshot& snapshot);

}  // namespace quant_codec

}  // namespace nyvalo::index::dense
