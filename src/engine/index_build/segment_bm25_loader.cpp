/*
 * Loads one segment's NBM3 BM25 sidecar. It maps the file and parses it keyed by the table/segment
 * owner string when the path names a segment. It then checks the parsed document count and the
 * layout version byte against the segment's manifest entry. A mapping error returns unchanged. Any
 * parse or check failure is rewritten into one message that names the path.
 */
#include "engine/index_build/segment_bm25_loader.h"

#include <string>
#include <utility>

#include "engine/index_build/index_files.h"
#include "engine/index_build/segment_entry_check.h"
#include "index/sparse/bm25_nbm3.h"
#include "storage/cache.h"
#include "storage/table_paths.h"

namespace nyvalo::engine::persist {

Result<storage::cache::CachedBm25Segment> load_cached_bm25_segment(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(base::MappedFile file, storage::cache::get_or_mmap(path, nullptr));
  const std::optional<storage::SegmentFileOwner> owner = storage::segment_of_bm25_bin_path(path);
  std::optional<std::string> owner_of_file;
  // A path that names no segment gets no owner string and skips both manifest checks below.
  if (owner) owner_of_file = segment_file_owner(owner->table, owner->segment);
  Result<storage::cache::CachedBm25Segment> segment =
      storage::cache::CachedBm25Segment::from_mmap(std::move(file), owner_of_file);
  if (segment) {
    // The file counts the documents it was built from: another count is another file (another
    // table's, an older segment's of the same name).
    if (owner) {
      if (Status counted = check_against_segment_entry(*owner, segment->meta.doc_count, std::nullopt); !counted) {
        segment = std::unexpected(std::move(counted).error());
      } else if (Status layout = check_layout_against_segment_entry(*owner, segment->file.bytes()[4] == index::sparse::kNbm3VersionKeyed);
                 !layout) {
        segment = std::unexpected(std::move(layout).error());
      }
    }
  }
  if (!segment) {
    return Err("invalid BM25 sidecar at " + path.string() + " (expected NBM3): " + segment.error().message +
               "; re-run: nyvalo-ingest resume");
  }
  return segment;
}

}  // namespace nyvalo::engine::persist
