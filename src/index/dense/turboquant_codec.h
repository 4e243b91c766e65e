// TurboQuant-coded vectors of one segment: each vector zero-padded to a power of two, rotated
// by a seeded random-sign Walsh-Hadamard transform, scaled by its own RMS and replaced by the
// indices of the nearest Lloyd-Max centroids; optionally with residual sign bits (inner-product
// mode). Queries are rotated the same way and scored against the packed codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"
#include "index/dense/vector_codec.h"
#include "index/index_blob.h"

namespace nyvalo::index::dense {

// Smallest per-vector RMS kept (2^-23): a zero vector still divides safely.
inline constexpr float kMinTurboQuantSigma = 1.1920929e-7f;
// sqrt(pi / 2): scales the mean absolute residual into the residual scale gamma.
inline constexpr float kResidualScaleFactor = 1.2533141f;

// Coded vectors of one segment. Row k owns sigmas[k], gammas[k], ids[k], the `code_bytes()`
// bytes of codes at k * code_bytes() and the `sign_bytes()` bytes of signs at k * sign_bytes().
// Owns its lists; immutable once built or decoded (decoding checks every size against the
// header fields, so every row of a decoded snapshot can be scored).
struct TurboQuantSnapshot {
  bool ip_mode = false;
  uint8_t code_bits = 0;
  uint32_t dim = 0;
  uint32_t padded_dim = 0;
  uint64_t seed = 0;
  uint64_t sign_seed = 0;
  std::vector<float> sigmas;
  std::vector<float> gammas;
  std::vector<uint64_t> ids;
  std::vector<uint8_t> codes;
  std::vector<uint8_t> signs;

  // Codes every vector; fails with "empty turboquant snapshot", "turboquant bits must be
  // 1..=4", "vector dim must be > 0", "Ip mode requires bits >= 2" or
  // "embedding dim mismatch for doc {id}" (checked in that order).
  static Result<TurboQuantSnapshot> from_pairs(std::span<const VectorPair> pairs, bool ip_mode,
                                               uint8_t bits, uint64_t seed, uint64_t sign_seed);

  size_t code_bytes() const;
  size_t sign_bytes() const;
  size_t size() const { return ids.size(); }

  // The query cut or zero-padded to `dim`, padded to `padded_dim` and rotated.
  std::vector<float> rotate_query(std::span<const float> query) const;

  // Estimated dot product of the (unrotated) query behind `rotated` with vector k. `rotated`
  // must be a `rotate_query` result and k < size().
  float adc_dot(std::span<const float> rotated, size_t k) const;

  bool operator==(const TurboQuantSnapshot&) const = default;
};

// Smallest power of two >= dim (0 and 1 give 1).
uint32_t padded_length(uint32_t dim);

namespace turboquant_codec {

// Sizes of a decoded snapshot against its header: code bits 1..=4, dim >= 1, padded_dim the
// padded length of dim, at least one row, and every list holding exactly its rows. The searches
// answer nothing for a snapshot that fails it (an empty set among them).
Status check_snapshot(const TurboQuantSnapshot& snapshot);

// Writes an "NTQ1" blob through the temporary-file-and-rename routine.
Status write_snapshot_file(const std::filesystem::path& path, const TurboQuantSnapshot& snapshot);

// Reads an "NTQ1" blob; fails on the container's errors and on a snapshot that cannot be scored
// (an empty set, with no rows and every list empty, reads back as it was written).
Result<TurboQuantSnapshot> decode_snapshot(std::span<const uint8_t> bytes);

// Reads an "NTQ1" blob file straight into the snapshot's lists; same result as decode_snapshot
// of its bytes.
Result<TurboQuantSnapshot> read_snapshot_file(const std::filesystem::path& path);

}  // namespace turboquant_codec

}  // namespace nyvalo::index::dense

namespace nyvalo::index::index_blob {

template <>
struct Archive<dense::TurboQuantSnapshot> {
  static const RecordLayout& layout();
  static size_t size_hint(const dense::TurboQuantSnapshot& snapshot);
  static void write(ArchiveWriter& writer, const dense::TurboQuantSnapshot& snapshot);
  static Result<dense::TurboQuantSnapshot> read(const ArchiveView& view);
};

}  // namespace nyvalo::index::index_blob
