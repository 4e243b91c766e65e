/*
 * Checks each manifest-listed segment that records a footer checksum against its file on disk,
 * skipping files that are absent, and stops at the first mismatch.
 */
#include "engine/persist/segment_checks.h"

#include "storage/segment_identity.h"
#include "storage/table_paths.h"

namespace nyvalo::engine::persist {

Status check_listed_segment_identities(const Path& root, std::string_view table,
                                       const storage::TableManifestFile& manifest) {
  const Path dir = storage::TableManifestFile::segments_dir(root, table);
  for (const storage::SegmentMeta& meta : manifest.segment_meta) {
    // Entries without a footer checksum carry no identity, so they pass unchecked.
    if (!meta.footer_checksum) continue;
    NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(dir, meta.file));
    if (!is_present(path)) continue;
    NYVALO_TRY(storage::check_segment_identity(path, meta));
  }
  return {};
}

}  // namespace nyvalo::engine::persist
