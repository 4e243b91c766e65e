// The two files that let an index build be watched and resumed: indexes/build_status.json (state,
// phase and progress of the running or last build) and indexes/build_manifest.json (per segment,
// whether its BM25 files were built and for which version of the segment file), and the
// up-to-date test the per-segment build uses to skip finished segments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace nyvalo::engine::index_build_status {

using Path = std::filesystem::path;

enum class IndexBuildState : uint8_t { kBuilding, kReady, kFailed };
enum class IndexBuildPhase : uint8_t { kSegmentBm25, kMergeBm25, kTableIndexes, kReloadTexts };

// JSON names by enumerator value, matched exactly.
inline constexpr std::string_view kStateNames[] = {"building", "ready", "failed"};
inline constexpr std::string_view kPhaseNames[] = {"segment_bm25", "merge_bm25", "table_indexes", "reload_texts"};

constexpr base::json::EnumNames json_enum(base::json::Tag<IndexBuildState>) {
  return {"IndexBuildState", kStateNames};
}
constexpr base::json::EnumNames json_enum(base::json::Tag<IndexBuildPhase>) {
  return {"IndexBuildPhase", kPhaseNames};
}

// Content of build_status.json.
struct IndexBuildStatus {
  IndexBuildState state = IndexBuildState::kReady;
  std::optional<IndexBuildPhase> phase;
  uint32_t segments_done = 0;
  uint32_t segments_total = 0;
  std::optional<std::string> message;
  uint64_t updated_unix_secs = 0;

  bool operator==(const IndexBuildStatus&) const = default;
};

// "state" and "updated_unix_secs" required; "phase" and "message" are left out when none.
constexpr auto json_fields(base::json::Tag<IndexBuildStatus>) {
  using namespace base::json::fields;
  return record("IndexBuildStatus",
                required("state", &IndexBuildStatus::state),
                omitted_when_none("phase", &IndexBuildStatus::phase),
                defaulted("segments_done", &IndexBuildStatus::segments_done),
                defaulted("segments_total", &IndexBuildStatus::segments_total),
                omitted_when_none("message", &IndexBuildStatus::message),
                required("updated_unix_secs", &IndexBuildStatus::updated_unix_secs));
}

// One segment's record in build_manifest.json.
struct SegmentBuildRecord {
  std::string segment;
  bool sparse_done = false;
  uint64_t parquet_mtime_secs = 0;

  bool operator==(const SegmentBuildRecord&) const = default;
};

// A missing "parquet_mtime_secs" reads as 0.
constexpr auto json_fields(base::json::Tag<SegmentBuildRecord>) {
  using namespace base::json::fields;
  return record("SegmentBuildRecord",
                required("segment", &SegmentBuildRecord::segment),
                required("sparse_done", &SegmentBuildRecord::sparse_done),
                defaulted("parquet_mtime_secs", &SegmentBuildRecord::parquet_mtime_secs));
}

// Content of build_manifest.json: records in the order they were first added.
struct IndexBuildManifest {
  std::vector<SegmentBuildRecord> segments;

  bool operator==(const IndexBuildManifest&) const = default;
};

constexpr auto json_fields(base::json::Tag<IndexBuildManifest>) {
  using namespace base::json::fields;
  return record("IndexBuildManifest", required("segments", &IndexBuildManifest::segments));
}

// JSON names of the enumerations ("building", "segment_bm25", ...).
std::string_view state_name(IndexBuildState state);
std::string_view phase_name(IndexBuildPhase phase);

// Pretty JSON texts (two-space indent, no final line feed) and their readers.
std::string status_to_json(const IndexBuildStatus& status);
Result<IndexBuildStatus> status_from_json(std::string_view text);
std::string manifest_to_json(const IndexBuildManifest& manifest);
Result<IndexBuildManifest> manifest_from_json(std::string_view text);

Path build_status_path(const Path& root, std::string_view table);
Path build_manifest_path(const Path& root, std::string_view table);
// indexes/<stem>.bm25.bin: the same path as the table layout's segment BM25 file.
Path segment_bm25_path(const Path& root, std::string_view table, std::string_view segment);

// Both files are replaced durably through a temporary name, so a reader polling them never
// meets a partial file. Every write and removal of build_status.json goes through
// write_index_build_status and clear_index_build_status, whose file routines count the change
// (base::file_changes): the engine keeps a table's status read at one count for as long as the
// count stays the same (DagRunner::search_reads).
Status write_index_build_status(const Path& root, std::string_view table, const IndexBuildStatus& status);
// None when the file is absent, unreadable or does not parse.
std::optional<IndexBuildStatus> read_index_build_status(const Path& root, std::string_view table);
// The same, but a file that is there and cannot be read is its error, not none.
MaybeResult<IndexBuildStatus> load_index_build_status(const Path& root, std::string_view table);
// Removes build_status.json when present.
Status clear_index_build_status(const Path& root, std::string_view table);

// A build of the engine writes "building" with a phase while it runs, so a "building" status with
// a phase found at open was left by a build that died. "building" without a phase is a table that
// waits for resume_index_build (or the automatic resume at open).
Status mark_index_building(const Path& root, std::string_view table, IndexBuildPhase phase, uint32_t done,
                           uint32_t total);
// "ready" when every present segment the manifest lists has its BM25 and lexicon files; otherwise
// the table waits for a resume: "building" without a phase, with the count of segments that have
// them.
Status mark_index_ready(const Path& root, std::string_view table);
Status mark_index_failed(const Path& root, std::string_view table, std::string_view message);

// An empty manifest when the file is absent, unreadable or does not parse.
IndexBuildManifest read_build_manifest(const Path& root, std::string_view table);
Status write_build_manifest(const Path& root, std::string_view table, const IndexBuildManifest& manifest);

// Whether the segment's BM25 and lexicon files are current for the segment file at
// `segment_path` (a BM25 file of version 2 or 3 that passes load_cached_bm25_segment's checks; a matching manifest record, else a BM25 file no older
// than the segment file, compared in nanoseconds).
bool segment_sparse_up_to_date(const Path& root, std::string_view table, std::string_view segment,
                               const Path& segment_path, const IndexBuildManifest& manifest);

// How many of the manifest's present segments have their BM25 and lexicon files (and, in a table
// kept in segments, the vector file of a segment whose rows hold vectors), out of how many.
struct SegmentFileCount {
  uint32_t with_files = 0;
  uint32_t total = 0;

  bool complete() const { return with_files == total; }
  bool operator==(const SegmentFileCount&) const = default;
};
// Counts nothing without a manifest; a manifest that does not load is its error.
Result<SegmentFileCount> count_segments_with_index_files(const Path& root, std::string_view table);

// Modification time in whole Unix seconds; 0 when unreadable or before 1970.
uint64_t parquet_mtime_secs(const Path& path);

}  // namespace nyvalo::engine::index_build_status
