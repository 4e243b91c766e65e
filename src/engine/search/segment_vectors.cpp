/*
 * Maps a segment vector file and reads its rows by the codec its name selects, raw rows as a view
 * into the map and 8-bit rows decoded; dim reports the length from whichever form read.
 */
#include "engine/search/segment_vectors.h"

#include <utility>

#include "storage/table_paths.h"

namespace nyvalo::engine {

std::optional<size_t> SegmentVectorRows::dim() const {
  if (raw) return raw->dim;
  if (quant) return quant->dim;
  return std::nullopt;
}

Result<SegmentVectorRows> read_segment_vector_rows(const persist::Path& path, storage::cache::StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(base::MappedFile map, storage::cache::get_or_mmap(path, caches));
  SegmentVectorRows rows;
  rows.map = std::move(map);
  // A failed decode or view is no error: the map is still returned with both row forms empty, so
  // dim() gives none.
  if (storage::segment_vector_codec(path) == storage::SegmentVectorCodec::kQuant8) {
    if (auto snapshot = index::dense::quant_codec::decode_snapshot(rows.map.bytes())) rows.quant = std::move(*snapshot);
  } else if (auto view = index::dense::vector_codec::view_snapshot(rows.map.bytes())) {
    rows.raw = *view;
  }
  return rows;
}

}  // namespace nyvalo::engine
