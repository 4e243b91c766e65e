/*
 * Encodes float rows as one byte per value with a per-row minimum and step, and decodes them back
 * through a block routine. Both builders reserve room first and then append each row with
 * push_row, which derives the row's minimum and step and writes its codes; from_pairs checks every
 * row's length before any is appended, so a bad input leaves no partial snapshot. The decoders
 * check that the row is fully held by codes, mins and scales before reading, and check_snapshot
 * applies the same rules to a whole decoded snapshot.
 */
#include "index/dense/quant_codec.h"

#include <cmath>
#include <limits>
#include <string>

#include "simd/decompress.h"

namespace nyvalo::index::dense {

namespace {

// Code of one value: (v - min) / scale clamped to [0, 255] and truncated; NaN gives 0.
uint8_t quantise(float v, float min, float scale) {
  const float q = (v - min) / scale;
  // The negated test also catches NaN, which fails every comparison.
  if (!(q > 0.0f)) return 0;  // negative, zero or NaN
  // Clamps the row's maximum, whose quotient can round to slightly above 255. Example: row {1, 3,
  // 2} gives scale 2/255, so 2 maps to 127.5, truncated to 127, and 3 maps to 255.
  if (q >= 255.0f) return 255;
  return static_cast<uint8_t>(q);
}

}  // namespace

Result<QuantVectorSnapshot> QuantVectorSnapshot::from_pairs(std::span<const VectorPair> pairs) {
  if (pairs.empty()) return Err("empty quant snapshot");
  const size_t first_len = pairs.front().second.size();
  if (first_len == 0) return Err("vector dim must be > 0");
  // Checked because dim is stored as uint32_t.
  if (first_len > std::numeric_limits<uint32_t>::max()) {
    return Err("vector dim too large: " + std::to_string(first_len));
  }
  const uint32_t dim = static_cast<uint32_t>(first_len);
  for (const auto& [id, vector] : pairs) {
    if (vector.size() != dim) return Err("embedding dim mismatch for doc " + std::to_string(id));
  }
  QuantVectorSnapshot snapshot;
  snapshot.dim = dim;
  snapshot.reserve_rows(pairs.size());
  for (const auto& [id, vector] : pairs) snapshot.push_row(id, vector);
  return snapshot;
}

Result<QuantVectorSnapshot> QuantVectorSnapshot::from_vectors(const VectorSnapshot& vectors) {
  const size_t rows = vectors.complete_rows();
  if (rows == 0) return Err("empty quant snapshot");
  QuantVectorSnapshot snapshot;
  snapshot.dim = vectors.dim;
  snapshot.reserve_rows(rows);
  for (size_t r = 0; r < rows; ++r) {
    // Each row is a span into the raw data at r * dim, so nothing is copied before quantising.
    snapshot.push_row(vectors.ids[r], std::span<const float>(vectors.data.data() + r * vectors.dim, vectors.dim));
  }
  return snapshot;
}

void QuantVectorSnapshot::reserve_rows(size_t rows) {
  ids.reserve(ids.size() + rows);
  mins.reserve(mins.size() + rows);
  scales.reserve(scales.size() + rows);
  codes.reserve(codes.size() + rows * dim);
}

void QuantVectorSnapshot::push_row(uint64_t id, std::span<const float> row) {
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  for (float v : row) {
    // An all-NaN row leaves min at +inf and max at -inf, so the step below is -inf and is replaced
    // by the floor.
    if (v < min) min = v;  // a NaN never compares true
    if (v > max) max = v;
  }
  float scale = (max - min) / 255.0f;
  // A constant row has a step of 0, so it gets the floor and every value codes to 0, which decodes
  // back to min.
  if (!(scale >= kMinQuantScale)) scale = kMinQuantScale;  // NaN or below the floor
  ids.push_back(id);
  mins.push_back(min);
  scales.push_back(scale);
  const size_t at = codes.size();
  codes.resize(at + row.size());
  uint8_t* out = codes.data() + at;
  for (float v : row) *out++ = quantise(v, min, scale);
}

Status QuantVectorSnapshot::decompress_into(size_t row, std::span<float> out) const {
  // (row + 1) * dim is computed in 64 bits, so it cannot wrap for a large row index.
  const uint64_t end = (static_cast<uint64_t>(row) + 1) * dim;
  if (end > codes.size() || row >= mins.size() || row >= scales.size() || out.size() < dim) {
    return Err("quant index out of range");
  }
  const std::span<const uint8_t> row_codes(codes.data() + row * dim, dim);
  simd::decompress::decompress_block(row_codes, out.first(dim), mins[row], scales[row]);
  return {};
}

Result<std::vector<float>> QuantVectorSnapshot::decompress_vector(size_t row) const {
  const uint64_t end = (static_cast<uint64_t>(row) + 1) * dim;
  // Checked here before the dim floats are allocated, so a bad row fails without allocating.
  if (end > codes.size() || row >= mins.size() || row >= scales.size()) {
    return Err("quant index out of range");
  }
  std::vector<float> out(dim);
  NYVALO_TRY(decompress_into(row, out));
  return out;
}

namespace quant_codec {

Status check_snapshot(const QuantVectorSnapshot& snapshot) {
  const size_t rows = snapshot.ids.size();
  if (snapshot.dim == 0 && rows > 0) return Err("quant snapshot has rows but dim 0");
  // Entries past the last row are never read and are kept as stored.
  if (snapshot.mins.size() < rows || snapshot.scales.size() < rows) {
    return Err("quant snapshot holds " + std::to_string(snapshot.mins.size()) + " mins and " +
               std::to_string(snapshot.scales.size()) + " scales for " + std::to_string(rows) +
               " rows");
  }
  // Computed in 64 bits so that rows * dim cannot wrap.
  const uint64_t need = static_cast<uint64_t>(rows) * snapshot.dim;
  if (snapshot.codes.size() < need) {
    return Err("quant snapshot holds " + std::to_string(snapshot.codes.size()) +
               " codes, expected " + std::to_string(need));
  }
  return {};
}

}  // namespace quant_codec

}  // namespace nyvalo::index::dense
