/*
 * Defines the shared load helpers declared in load_support.h. warn and about are the single places
 * where the "nyvalo: " prefix and the "{path}: {reason}" form are built. warn_unpruned and
 * merge_segment_snapshots are built on them or stand alone. None of them keeps state between
 * calls. merge_segment_snapshots takes its snapshots by value and moves them into whichever merge
 * it picks.
 */
#include "engine/persist/load_support.h"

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

void warn(const std::string& line) { base::write_diagnostic_line("nyvalo: " + line); }

std::string about(const Path& path, std::string_view reason) {
  return base::format_text("{}: {}", path.string(), reason);
}

// Only a failed prune is reported; a successful prune's count is ignored here.
void warn_unpruned(std::string_view table, const Result<uint64_t>& pruned) {
  if (!pruned) warn(base::format_text("cannot prune the deleted ids of table {}: {}", table, pruned.error()));
}

std::optional<sparse::Bm25Snapshot> merge_segment_snapshots(std::vector<sparse::Bm25Snapshot> snapshots) {
  // Default when the variable is unset: 7 snapshots take the tree merge, while 8 or more take the
  // interned one.
  bool interned = snapshots.size() >= 8;
  // A value that is not valid UTF-8 is ignored, so the size-based default above stands.
  if (const char* value = std::getenv("NYVALO_BM25_INTERNER"); value != nullptr && base::utf8::is_valid(value)) {
    const std::string_view text(value);
    // Setting bit 0x20 lowers each ASCII capital, so "TRUE", "True" and "true" all match. Any
    // other set value, including "0", selects the tree merge regardless of how many snapshots
    // there are.
    interned = text == "1" || (text.size() == 4 && (text[0] | 0x20) == 't' && (text[1] | 0x20) == 'r' &&
                               (text[2] | 0x20) == 'u' && (text[3] | 0x20) == 'e');
  }
  // The vector is moved into the chosen merge, so the caller's snapshots are consumed either way.
  return interned ? sparse::Bm25Snapshot::merge_snapshots_interned(std::move(snapshots))
                  : sparse::Bm25Snapshot::merge_snapshots_tree(std::move(snapshots));
}

}  // namespace nyvalo::engine::persist
