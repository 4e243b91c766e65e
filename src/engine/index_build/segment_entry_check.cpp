#include "engine/index_build/segment_entry_check.h"

#include "base/text_format.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

Status check_against_segment_entry(const SegmentFileOwner& owner, uint64_t rows,
                                   std::optional<std::pair<uint64_t, uint64_t>> ids) {
  const Path manifest_path = storage::TableManifestFile::path_for_table(owner.root, owner.table);
  if (!is_present(manifest_path)) return {};
  Result<storage::TableManifestFile> manifest = storage::TableManifestFile::load(manifest_path);
  if (!manifest) return {};
  for (const storage::SegmentMeta& meta : manifest->segment_meta) {
    if (meta.file != owner.segment) continue;
    if (meta.row_count == 0 && meta.min_id == 0 && meta.max_id == 0) return {};
    if (meta.row_count != 0 && meta.row_count != rows) {
      return Err(base::format_text("it holds {} rows where manifest.json records {} for {}", rows, meta.row_count,
                                   owner.segment));
    }
    if (ids && (ids->first < meta.min_id || ids->second > meta.max_id)) {
      return Err(base::format_text("it holds ids {}..{} outside the range {}..{} manifest.json records for {}",
                                   ids->first, ids->second, meta.min_id, meta.max_id, owner.segment));
    }
    return {};
  }
  return {};
}

}  // namespace nyvalo::engine::persist
