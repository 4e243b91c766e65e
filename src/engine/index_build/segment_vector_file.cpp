/*
 * Decides whether a segment's vector files belong to that segment, and reads them. The key is the
 * owner string "table/segment": a file in the checked layout carries a checksum that must verify
 * for that owner, while a plain-layout file carries none and is accepted. Readers map the file
 * through the storage cache and pick the 8-bit or raw codec from the path. They drop raw rows
 * whose checksum marks them as another segment's.
 */
#include "engine/index_build/segment_vector_file.h"

#include <utility>

#include "storage/manifest.h"
#include "storage/table_paths.h"

namespace nyvalo::engine::persist {

namespace vector_codec = index::dense::vector_codec;

namespace {

// Gives the same three-way answer as ownership_of, but against a checksum the caller already
// computed, so the file's bytes are not summed again.
VectorFileOwnership ownership_given(const vector_codec::SnapshotView& view, uint64_t owners_checksum) {
  if (!has_owner_checksum(view)) return VectorFileOwnership::kPlain;
  return *view.checksum == owners_checksum ? VectorFileOwnership::kVerified : VectorFileOwnership::kForeign;
}

}  // namespace

// For example, table "docs" and segment "seg_3" give "docs/seg_3". The BM25 and vector loaders
// both key checked files by this string, so changing it changes the owner that every checked file
// must verify for.
std::string segment_file_owner(std::string_view table, std::string_view segment) {
  std::string owner(table);
  owner += '/';
  owner += segment;
  return owner;
}

bool has_owner_checksum(const vector_codec::SnapshotView& view) {
  // Both conditions must hold: a checked version with no checksum present is treated as plain.
  return view.version == vector_codec::kVersionChecked && view.checksum.has_value();
}

VectorFileOwnership ownership_of(const vector_codec::SnapshotView& view, std::string_view owner) {
  if (!has_owner_checksum(view)) return VectorFileOwnership::kPlain;
  return vector_codec::checksum_verifies(view, owner) ? VectorFileOwnership::kVerified : VectorFileOwnership::kForeign;
}

VectorFileOwnership ownership_of_sums(const vector_codec::SnapshotView& view, std::string_view owner, uint64_t ids_sum,
                                      uint64_t data_sum) {
  // The checksum is rebuilt from the owner, the view's dimension and the caller's id and data
  // sums, not from the file's bytes.
  return ownership_given(view, vector_codec::rows_checksum_of_sums(owner, view.dim, ids_sum, data_sum));
}

// Raw rows take precedence over 8-bit rows. The result is nullopt when neither decoded.
std::optional<size_t> SegmentVectorRows::dim() const {
  if (raw) return raw->dim;
  if (quant) return quant->dim;
  return std::nullopt;
}

Result<SegmentVectorRows> read_segment_vector_rows(const Path& path, StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(base::MappedFile map, storage::cache::get_or_mmap(path, caches));
  SegmentVectorRows rows;
  rows.map = std::move(map);
  // The codec is chosen by the path, not the bytes. An 8-bit file that fails to decode, like a raw
  // file that fails to view, leaves both fields empty instead of returning an error.
  if (storage::segment_vector_codec(path) == storage::SegmentVectorCodec::kQuant8) {
    if (auto snapshot = index::dense::quant_codec::decode_snapshot(rows.map.bytes())) rows.quant = std::move(*snapshot);
  } else if (auto view = vector_codec::view_snapshot(rows.map.bytes())) {
    // The owner checksum sums every byte: checked once per map (the cache's map is this path's).
    std::optional<bool> owned = rows.map.remembered_check();
    // nullopt means this map has no remembered answer yet, so the full-byte checksum must run.
    if (!owned) {
      const std::optional<storage::SegmentFileOwner> owner = storage::segment_of_vectors_bin_path(path);
      // A path that names no segment has no owner and is accepted. Only kForeign drops the rows;
      // plain files pass.
      owned = !owner ||
              ownership_of(*view, segment_file_owner(owner->table, owner->segment)) != VectorFileOwnership::kForeign;
      // The answer is remembered only when the map came from a cache; without one, the check runs
      // on every call.
      if (caches != nullptr) rows.map.remember_check(*owned);
    }
    // A foreign file yields success with no rows, not an error.
    if (*owned) rows.raw = *view;
  }
  return rows;
}

// Only the dimension is read, with no owner check.
Result<std::optional<size_t>> read_segment_vector_length(const Path& path, StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(const base::MappedFile map, storage::cache::get_or_mmap(path, caches));
  if (storage::segment_vector_codec(path) == storage::SegmentVectorCodec::kQuant8) {
    if (auto snapshot = index::dense::quant_codec::decode_snapshot(map.bytes())) return std::optional<size_t>(snapshot->dim);
  } else if (auto view = vector_codec::view_snapshot(map.bytes())) {
    return std::optional<size_t>(view->dim);
  }
  return std::optional<size_t>();
}

Result<std::optional<size_t>> stored_vector_length(const Path& root, std::string_view table, StorageCaches* caches) {
  const Path manifest_path = storage::TableManifestFile::path_for_table(root, table);
  // A table without a manifest has no stored length, and this is not an error.
  if (!is_present(manifest_path)) return std::optional<size_t>();
  NYVALO_ASSIGN_OR_RETURN(const storage::TableManifestFile manifest, storage::TableManifestFile::load(manifest_path));
  for (const std::string& segment : manifest.segments) {
    const Path raw = segment_vectors_bin_path(root, table, segment);
    const Path quant = storage::segment_quant_bin_path(root, table, segment);
    // Within a segment the raw file is tried before the 8-bit file. The first segment in manifest
    // order with a decodable file decides the result, and a mapping error stops the scan.
    for (const Path& path : {raw, quant}) {
      if (!is_present(path)) continue;
      NYVALO_ASSIGN_OR_RETURN(const std::optional<size_t> length, read_segment_vector_length(path, caches));
      if (length) return length;
    }
  }
  return std::optional<size_t>();
}

Result<index::dense::QuantVectorSnapshot> read_segment_quant_rows(const Path& path, StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(const base::MappedFile map, storage::cache::get_or_mmap(path, caches));
  // 8-bit files get no owner check; the decoder's result is returned as it is.
  return index::dense::quant_codec::decode_snapshot(map.bytes());
}

MaybeResult<index::dense::VectorSnapshot> load_segment_vector_sidecar(const Path& root, std::string_view table,
                                                                      std::string_view segment, StorageCaches* caches) {
  const Path path = segment_vectors_bin_path(root, table, segment);
  // A missing file means no snapshot, not an error. A present file that cannot be mapped or
  // decoded returns that error.
  if (!is_present(path)) return std::optional<index::dense::VectorSnapshot>();
  NYVALO_ASSIGN_OR_RETURN(const base::MappedFile map, storage::cache::get_or_mmap(path, caches));
  // decode_snapshot with the owner applies the rule above to the copy: the plain layout is read,
  // the checked one only when it verifies for the owner.
  NYVALO_ASSIGN_OR_RETURN(index::dense::VectorSnapshot snapshot,
                          vector_codec::decode_snapshot(map.bytes(), segment_file_owner(table, segment)));
  return std::optional<index::dense::VectorSnapshot>(std::move(snapshot));
}

}  // namespace nyvalo::engine::persist
