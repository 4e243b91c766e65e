// The one graph over the vectors of a table kept in segments (a bulk-ingested table), built when
// its ingest finishes, so that a dense search walks one graph instead of one per segment.
// indexes/segments_graph.bin holds the graph with its vectors (the layout of the per-segment
// graph files: these tables' rows are not in memory); indexes/segments_graph.json names the
// segments it was built from, with their row counts and footer checksums. The graph stands for
// those segments only while the manifest still lists each of them unchanged; segments added
// later are walked through their own graphs, and a segment it covers that a compaction replaced
// makes the graph unused (every segment is then walked through its own, as without it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "engine/index_build/paths.h"
#include "storage/cache.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

// Content of segments_graph.json: the segments the graph holds the rows of, in the graph's order.
struct SegmentsGraphCoverage {
  std::vector<std::string> segments;
  std::vector<uint64_t> rows;     // per segment, the rows of its vector file the graph holds
  std::vector<uint64_t> footers;  // per segment, the manifest's footer checksum (0: none)

  bool operator==(const SegmentsGraphCoverage&) const = default;
};

constexpr auto json_fields(base::json::Tag<SegmentsGraphCoverage>) {
  using namespace base::json::fields;
  return record("SegmentsGraphCoverage", required("segments", &SegmentsGraphCoverage::segments),
                required("rows", &SegmentsGraphCoverage::rows),
                required("footers", &SegmentsGraphCoverage::footers));
}

Path segments_graph_bin_path(const Path& root, std::string_view table);
Path segments_graph_coverage_path(const Path& root, std::string_view table);

// Builds the graph over the raw vector files of the manifest's segments and writes it, then its
// record (both replaced durably; the record is removed first, so a crash between leaves no record
// and the graph unused). Fewer than two segments with raw vector files: both files removed (a
// single segment's own graph is already one walk).
Status build_segments_graph(const Path& root, std::string_view table, storage::cache::StorageCaches* caches);

// Removes the graph and its record where present.
Status remove_segments_graph(const Path& root, std::string_view table);

// The record when present, parsed, and every segment it names is listed by `manifest` with the
// footer checksum recorded; none otherwise.
std::optional<SegmentsGraphCoverage> current_segments_graph(const Path& root, std::string_view table,
                                                            const storage::TableManifestFile& manifest);

}  // namespace nyvalo::engine::persist
