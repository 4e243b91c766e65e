#include "engine/persist/staged_vectors.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "base/checksum.h"
#include "base/file_io.h"
#include "engine/index_build/segment_vector_file.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/snapshot_blob.h"

namespace nyvalo::engine::persist {

namespace {

namespace vector_codec = dense::vector_codec;

// Bytes read and summed at a time: small enough to be summed and hashed from the cache.
constexpr size_t kPieceBytes = size_t{512} << 10;

std::span<const uint8_t> bytes_of(std::span<const uint64_t> ids) {
  return {reinterpret_cast<const uint8_t*>(ids.data()), ids.size_bytes()};
}

// Whether the file is the one the target readied rows for: the checked layout, the staged rows'
// length and as many rows as its header promised.
bool fits_target(const VectorRowsTarget& target, const vector_codec::SnapshotView& view) {
  return target.staged != nullptr && has_owner_checksum(view) && view.dim == target.staged->arena.dim() && view.ids.size() == target.rows;
}

// Reads the file's rows into the target's rows piece by piece, straight from the file while it is
// still the file mapped (else from the map), summing and hashing each piece as it arrives; answers
// base::checksum64 of the file's value list.
Result<uint64_t> read_into_target(const Path& path, const base::MappedFile& map, const vector_codec::SnapshotView& view,
                                  const VectorRowsTarget& target) {
  StagedVectorRows& staged = *target.staged;
  const size_t dim = view.dim;
  const size_t row_bytes = dim * sizeof(float);
  const size_t rows = view.ids.size();
  const uint64_t data_at = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(view.data) - map.data());
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const bool same_file = fd.fd >= 0 && base::descriptor_identity(fd.fd) == map.identity();
  const size_t per_block = staged.arena.rows_per_chunk();
  const size_t piece_rows = std::max<size_t>(1, kPieceBytes / row_bytes);
  base::Checksum64Stream sum;
  for (size_t r = 0; r < rows;) {
    const size_t at = target.first + r;
    const size_t count = std::min({rows - r, per_block - at % per_block, piece_rows});
    float* const to = staged.arena.ready_row(at);
    const std::span<uint8_t> piece(reinterpret_cast<uint8_t*>(to), count * row_bytes);
    const uint64_t from = data_at + r * row_bytes;
    if (same_file) {
      NYVALO_TRY(base::read_exact_at(fd.fd, piece, from));
    } else {
      std::memcpy(piece.data(), map.data() + from, piece.size());
    }
    sum.add(piece);
    if (staged.hashing) dense::hnsw_codec::row_hashes_of(to, count, dim, staged.row_hashes.data() + at);
    r += count;
  }
  // Values past the last row (a file this system writes has none) count in the checksum too.
  const uint64_t past = data_at + rows * row_bytes;
  sum.add(map.bytes().subspan(past, (view.data_count - rows * dim) * sizeof(float)));
  return sum.value();
}

}  // namespace

std::optional<SegmentVectorFile> read_segment_vector_file(const Path& path, std::string_view owner,
                                                          VectorRowsTarget& target, std::string& failure) {
  SegmentVectorFile file;
  if (target.staged != nullptr) {
    file.map = std::move(target.map);
  } else {
    if (!is_present(path)) return std::nullopt;
    Result<base::MappedFile> map = base::MappedFile::open(path);
    if (!map) {
      failure = map.error().message;
      return std::nullopt;
    }
    file.map = std::move(*map);
  }
  if (auto view = vector_codec::view_snapshot(file.map.bytes())) {
    file.dim = view->dim;
    file.ids = view->ids;
    file.data = view->data;
    if (!fits_target(target, *view)) {
      file.verified = ownership_of(*view, owner) == VectorFileOwnership::kVerified;
      return file;
    }
    const Result<uint64_t> data_sum = read_into_target(path, file.map, *view, target);
    if (!data_sum) {
      failure = data_sum.error().message;
      return std::nullopt;
    }
    file.blocks = target.staged->blocks.data();
    file.per_block = target.staged->arena.rows_per_chunk();
    file.first = target.first;
    file.verified = ownership_of_sums(*view, owner, base::checksum64(bytes_of(view->ids)), *data_sum) ==
                    VectorFileOwnership::kVerified;
    return file;
  }
  Result<dense::VectorSnapshot> decoded = vector_codec::decode_snapshot(file.map.bytes());
  if (!decoded) {
    failure = decoded.error().message;
    return std::nullopt;
  }
  return SegmentVectorFile::of_copy(std::move(*decoded));
}

}  // namespace nyvalo::engine::persist
