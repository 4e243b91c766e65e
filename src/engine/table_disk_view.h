// What a search reads of a table's directory (its manifest's segments and their index files), in
// the engine room so that the engine handle can keep it per table (folder_read_cache.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/index_build/paths.h"
#include "engine/index_build/segments_graph.h"
#include "storage/manifest.h"

namespace nyvalo::engine {

// What a search needs of a table's directory, from its one read of the manifest (SearchTable).
// Built per search by read_table_disk_view; the pipeline and the table search share it.
struct TableDiskView {
  bool on_disk = false;        // the engine has a database directory and the name is not empty
  bool segment_only = false;   // index mode segment_only (an unreadable mode counts as merged)
  bool manifest_ok = true;     // false: the manifest is present but does not load
  uint32_t segment_count = 0;  // manifest segments, at least 4 (the segment parallelism)
  // The segment-worker count the table stores (at least 1); 0 when it stores none, and the
  // processor count then stands for it (segment_workers_of), read only by a search that runs
  // segment steps.
  uint32_t workers = 0;
  // The manifest the view was read from (none when absent or unreadable): the segment steps ask
  // it instead of reading the file again.
  std::shared_ptr<const storage::TableManifestFile> manifest;
  // Per manifest segment, its BM25 file when present.
  std::vector<std::optional<persist::Path>> bm25_bins;
  bool has_bm25_files = false;
  // The present 8-bit vector files of the manifest's segments, in segment order.
  std::vector<persist::Path> quant_files;
  // Per manifest segment with vectors on disk, its raw vector file, else its 8-bit one, and
  // beside it the segment's graph file (an empty path when it has none).
  std::vector<persist::Path> vector_files;
  std::vector<persist::Path> graph_files;
  bool has_vector_files = false;
  // The one graph over several segments' vectors a bulk ingest's finish built
  // (index_build/segments_graph.h), when its record stands for the manifest's segments; empty
  // otherwise, with the record it was read by. in_segments_graph tells, per vector file, whether
  // that graph holds its rows (they are then walked there, not through the segment's own graph);
  // segments_graph_rows is the node count the graph must have.
  persist::Path segments_graph;
  std::shared_ptr<const persist::SegmentsGraphCoverage> segments_graph_record;
  uint64_t segments_graph_rows = 0;
  std::vector<uint8_t> in_segments_graph;
  // The table's DiskANN graph file is present: a dense search then walks it.
  bool has_diskann_file = false;
};

}  // namespace nyvalo::engine
