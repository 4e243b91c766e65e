/*
 * Decides at a table load whether the table-level BM25 file replaces merging the segments' BM25
 * files. table_bm25_may_serve rules the file out using only the coverage record and file presence.
 * recorded_table_bm25 then maps, checksums and decodes it. bm25_indexes_rows compares what it
 * indexes with the row ids read, and the file is taken only when all three agree.
 */
#include "engine/persist/load_bm25_choice.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>
#include "base/clock.h"
#include "base/diagnostic.h"
#include "base/file_io.h"
#include "base/heap_release.h"
#include "base/mapped_file.h"
#include "base/os_error.h"
#include "base/text_format.h"
#include "base/utf8.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/index_coverage.h"
#include "engine/index_build/index_files.h"
#include "engine/persist/reads.h"
#include "engine/index_build/table_indexes.h"
#include "engine/persist/table_settings.h"
#include "engine/persist/tombstones.h"
#include "engine/index_build/vector_snapshots.h"
#include "index/dense/diskann.h"
#include "index/dense/diskann_codec.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/snapshot_blob.h"
#include "index/sparse/bm25_nbm3.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/reader.h"
#include "engine/index_build/segment_bm25_build.h"
#include "storage/crash_point.h"
#include "storage/table_paths.h"
#include "storage/wal.h"

namespace nyvalo::engine::persist {

bool table_bm25_may_serve(const Path& root, std::string_view table, const TableManifestFile& manifest,
                          uint32_t shards, const std::optional<TableIndexCoverage>& record) {
  // A checksum of 0 is refused like a missing record. The segment list must equal the manifest's,
  // in the same order, and the shard count must be the same.
  if (!record || record->bm25_checksum == 0 || record->segments != manifest.segments || record->shards != shards ||
      !footers_match(*record, manifest)) {
    return false;
  }
  // Tested only after the record passes. A single segment without its BM25 file sends the load to
  // the merge path.
  if (!is_present(bm25_table_bin_path(root, table))) return false;
  return std::all_of(manifest.segments.begin(), manifest.segments.end(), [&](const std::string& name) {
    return is_present(segment_bm25_bin_path(root, table, name));
  });
}

std::optional<TableBm25File> recorded_table_bm25(const Path& root, std::string_view table, uint64_t checksum) {
  Result<base::MappedFile> map = base::MappedFile::open(bm25_table_bin_path(root, table));
  // The checksum is taken over the mapped bytes before any decoding, so a file rewritten since its
  // record was kept is never decoded.
  if (!map || sparse::nbm3_checksum(map->bytes()) != checksum) return std::nullopt;
  Result<sparse::Bm25Index> index = sparse::index_from_nbm3(map->bytes());
  if (!index) return std::nullopt;
  TableBm25File file;
  file.doc_count = index->doc_count;
  // A decoded document's length is the sum of its postings: every id it holds has one.
  file.ids = index->doc_ids;
  file.index = std::move(*index);
  return file;
}

bool bm25_indexes_rows(const TableBm25File& file, const RowIds& rows, uint64_t recorded) {
  const uint64_t total = rows.sorted.size();
  // For example, 5 distinct rows, a recorded count of 5, a doc_count of 5 and 4 ids pass on to the
  // subset test. An id read twice, or a count of 6 on either side, fails at once.
  if (!rows.distinct || total != recorded || file.doc_count != total || file.ids.size() > total) return false;
  // std::includes needs both ranges ascending and walks them once. A single file id absent from
  // the rows fails the match.
  return std::includes(rows.sorted.begin(), rows.sorted.end(), file.ids.begin(), file.ids.end());
}

}  // namespace nyvalo::engine::persist
