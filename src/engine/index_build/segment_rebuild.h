// The per-segment index build: every segment of a table gets its BM25 and lexicon files and the
// vector files asked for, one task per segment on a pool built for the call, segments already up
// to date skipped; the outcomes are recorded in indexes/build_manifest.json and, with progress,
// the build-status file follows the count of finished segments. Run by compaction, CREATE INDEX
// and the index build after bulk ingest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/index_build/paths.h"

namespace nyvalo::engine::persist {

// What one per-segment rebuild does.
struct SegmentRebuildOptions {
  bool bm25 = true;             // write BM25 and lexicon files
  bool vectors = false;         // write the raw, 8-bit and TurboQuant vector files
  bool graphs = true;           // with vectors, also each segment's graph over its raw vectors
  bool skip_up_to_date = true;  // a segment whose BM25 files are current is only recorded
  bool progress = true;         // write building statuses
  bool mark_ready = true;       // with progress, end with "ready" (the index build writes its own)
  // Segments whose records leave the build manifest (merged away), so it does not grow with every
  // segment the table ever had.
  std::vector<std::string> forget;
};

// Neither bm25 nor vectors, or no manifest: nothing. Otherwise every listed segment is one task
// on a pool of ingest_thread_count() threads, the largest segment files first (a segment's BM25
// and vector files are built side by side within its task); the first failure in list order is
// returned (the other tasks still finish) and then the build manifest is left as it was. Progress
// writes are serialised and never lower the count written before.
Status rebuild_segment_sidecars(const Path& root, std::string_view table, const SegmentRebuildOptions& options);

// Writes the segment's raw, 8-bit and TurboQuant vector files and its graph again from the
// segment file's vector column (never from the vector files, which may be the damaged ones).
Status rebuild_segment_vector_files(const Path& root, std::string_view table, const std::string& segment);

// Writes those of the segment's raw, 8-bit and TurboQuant vector files that are missing, from the
// segment file's vector column (read only when one is missing); a segment without vectors gets
// none. No graph.
Status write_missing_segment_vector_files(const Path& root, std::string_view table, const std::string& segment);

// The same with mark_ready = progress.
Status rebuild_segment_sidecars_with_progress(const Path& root, std::string_view table, bool bm25, bool vectors,
                                              bool skip_up_to_date, bool progress);

}  // namespace nyvalo::engine::persist
