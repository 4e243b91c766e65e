// The one graph over the vectors of a table kept in segments (a bulk-ingested table), built when
// its ingest finishes, so that a dense search walks one graph instead of one per segment.
// indexes/segments_graph.bin holds the graph's links alone (index/dense/graph_links_codec.h): its
// node n is row n of the segments' raw vector files taken in the record's order, so a reader takes
// the ids and vectors from those files, which the table holds mapped. indexes/segments_graph.json,
// the record, names the segments it was built from, with their row counts and footer checksums;
// the links file carries the record's key (segments_graph_key), so one written for another record
// is refused. The graph stands for those segments only while the manifest still lists each of
// them unchanged; segments added later are walked through their own graphs, and a segment it
// covers that a compaction replaced makes the graph unused (every segment is then walked through
// its own, as without it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "engine/index_build/paths.h"
#include "index/dense/hnsw_index.h"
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

// What the links file is bound to: a checksum of the record's segment names, row counts and footer
// checksums, in order.
uint64_t segments_graph_key(const SegmentsGraphCoverage& record);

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

// The graph of the links file over the raw vector files of the segments `record` names (mapped
// through `caches`; the graph refers to their rows and keeps the maps), its start finder derived
// as it loads. Refused, with the reason, when the file does not read as a links file (a file of
// an earlier build, which held the vectors too, included: it is not used until the next finish
// writes it again), carries another record's key, or a vector file does not read as its owner's
// or holds another row count or vector length than the graph.
Result<index::dense::HnswIndex> load_segments_graph(const Path& root, std::string_view table,
                                                    const SegmentsGraphCoverage& record,
                                                    storage::cache::StorageCaches* caches);

}  // namespace nyvalo::engine::persist
