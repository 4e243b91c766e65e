// Documents, vectors, ids and counts of a table, whether its rows live in memory (a merged table
// after a load) or only in its Parquet segments (a table kept in segments only). Memory is asked
// first; segment files are read only for what memory does not hold. Nothing here writes.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "engine/index_build/paths.h"
#include "index/corpus.h"
#include "storage/cache.h"
#include "storage/columnar/reader.h"
#include "storage/columnar/scan.h"
#include "storage/manifest.h"
#include "storage/table_paths.h"

namespace nyvalo::engine::persist {

// The segment file of a manifest entry as the caches hold it (StorageCaches::segment_map): the
// map taken before, while the engine holds its folder's lock, so a segment removed or replaced
// by another process is read as it was. A file that cannot be mapped fails naming it.
Result<storage::columnar::SegmentSource> held_segment(const Path& dir, std::string_view name,
                                                       storage::cache::StorageCaches& caches);

// Appends to `docs` the documents of the ids that `docs` does not hold yet, read from the segments
// of `manifest` (segment order, then row order); ids found nowhere stay missing. Segments whose
// rows the caches hold are answered from there. Rows carry only the parts of `projection` (the
// columns of the other parts are never read).
Status fetch_segment_documents(const Path& root, std::string_view table, const storage::TableManifestFile& manifest,
                               std::span<const uint64_t> ids, storage::cache::StorageCaches& caches,
                               const storage::columnar::reader::RowProjection& projection,
                               std::vector<index::DocEntry>& docs);

// Vectors of the ids from the segments' 8-bit quantised files; the first segment holding an id
// wins; ids without a quantised vector are absent.
Result<std::unordered_map<uint64_t, std::vector<float>>> load_vectors_for_ids(const Path& root, std::string_view table,
                                                                              std::span<const uint64_t> ids);

// The rows of the manifest's segments: their recorded counts, else the file footer's.
Result<uint64_t> segment_row_count(const Path& root, std::string_view table, const storage::TableManifestFile& manifest,
                                   storage::cache::StorageCaches& caches);

// The manifest's segment count, at least 4 (4 without a manifest).
Result<uint32_t> table_segment_count(const Path& root, std::string_view table);

// Names of the index kinds present ("bm25", "diskann", "hnsw", "segment_bm25", "segment_hnsw",
// "segment_vectors", "sparse", "vectors"), sorted.
Result<std::vector<std::string>> table_index_sidecars(const Path& root, std::string_view table);

// Whether scans and counts of the table must read its segments rather than memory.
Result<bool> table_kept_in_segments(const Path* root, std::string_view table,
                                    const storage::cache::StorageCaches* caches = nullptr);

// Which of the ids a row of the manifest's present segments holds (only segments whose id ranges
// cover an id are read, id column only), in the order found.
Result<std::vector<uint64_t>> ids_held_by_segments(const Path& root, std::string_view table,
                                                   const storage::TableManifestFile& manifest,
                                                   std::span<const uint64_t> ids);

// The manifest of a table whose manifest.json is present; none when it is absent.
MaybeResult<storage::TableManifestFile> load_manifest_if_present(const Path& root, std::string_view table);

// Calls f(id, metadata) for every live row of the table: the documents in memory (metadata an
// index::StoredFields), or, for a table kept in segments only or with no document in memory, every
// row of the present segments (metadata a storage::columnar::MetadataMap). Deleted ids never
// reach f. f returns nothing or a Status; its first error ends the call.
template <class F>
Status scan_table_id_metadata(const index::CorpusStore& corpus, const Path* root, std::string_view table,
                              const std::set<uint64_t>& deleted, F&& f,
                              const storage::cache::StorageCaches* caches = nullptr) {
  auto call = [&](uint64_t id, const auto& metadata) -> Status {
    if constexpr (std::is_void_v<decltype(f(id, metadata))>) {
      f(id, metadata);
      return {};
    } else {
      return f(id, metadata);
    }
  };
  NYVALO_ASSIGN_OR_RETURN(const bool segments_only, table_kept_in_segments(root, table, caches));
  const index::TableCorpus* held = corpus.table(table);
  if (!segments_only && held != nullptr && held->doc_count() > 0) {
    for (const auto& [id, doc] : held->docs) {
      if (deleted.contains(id)) continue;
      NYVALO_TRY(call(id, index::StoredFields{held, &doc}));
    }
    return {};
  }
  if (root == nullptr) return {};
  NYVALO_ASSIGN_OR_RETURN(const auto manifest, load_manifest_if_present(*root, table));
  if (!manifest) return {};
  const Path dir = storage::TableManifestFile::segments_dir(*root, table);
  for (const std::string& name : manifest->segments) {
    NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(dir, name));
    if (!is_present(path)) continue;
    NYVALO_TRY(storage::columnar::reader::scan_segment_id_metadata(
        path, manifest->column_types, [&](uint64_t id, const storage::columnar::MetadataMap& metadata) -> Status {
          if (deleted.contains(id)) return {};
          return call(id, metadata);
        }));
  }
  return {};
}

}  // namespace nyvalo::engine::persist
