/*
 * Reads and writes a table's build_status.json and build_manifest.json, and judges whether a
 * segment's BM25 files are current. The mark_ functions build an IndexBuildStatus stamped with the
 * current Unix time and pass it to write_index_build_status, which checks the table name and
 * replaces the file durably through a temporary name. mark_index_ready first counts, from the
 * table manifest, the segments that have their index files, and uses that count to choose between
 * ready and a resumable building state. segment_sparse_up_to_date combines file presence, the BM25
 * version and load checks, the build manifest record and file times.
 */
#include "engine/index_build/build_status.h"

#include <sys/stat.h>

#include <chrono>

#include "base/clock.h"
#include "base/file_io.h"
#include "base/mapped_file.h"
#include "core/record_json.h"
#include "engine/index_build/paths.h"
#include "engine/index_build/segment_bm25_loader.h"
#include "engine/index_build/vector_snapshots.h"
#include "index/sparse/bm25_nbm3.h"
#include "storage/manifest.h"
#include "storage/table_paths.h"

namespace nyvalo::engine::index_build_status {

namespace {

Status write_json_file(const Path& path, const std::string& text) {
  // Parent directories are created, so a table's first status or manifest can be written before
  // its indexes folder exists.
  return base::write_text_via_temp(path, text, "json.tmp", base::ParentDirs::kCreate, base::Durability::kDurable);
}

}  // namespace

// Indexes by enumerator value, so each name array must list its names in the enumerators' order.
std::string_view state_name(IndexBuildState state) { return kStateNames[static_cast<size_t>(state)]; }
std::string_view phase_name(IndexBuildPhase phase) { return kPhaseNames[static_cast<size_t>(phase)]; }

std::string status_to_json(const IndexBuildStatus& status) { return core::to_pretty_json(status); }

Result<IndexBuildStatus> status_from_json(std::string_view text) {
  return core::from_json_text<IndexBuildStatus>(text);
}

std::string manifest_to_json(const IndexBuildManifest& manifest) { return core::to_pretty_json(manifest); }

Result<IndexBuildManifest> manifest_from_json(std::string_view text) {
  return core::from_json_text<IndexBuildManifest>(text);
}

Path build_status_path(const Path& root, std::string_view table) { return storage::build_status_path(root, table); }

Path build_manifest_path(const Path& root, std::string_view table) {
  return storage::build_manifest_path(root, table);
}

Path segment_bm25_path(const Path& root, std::string_view table, std::string_view segment) {
  return persist::segment_bm25_bin_path(root, table, segment);
}

Status write_index_build_status(const Path& root, std::string_view table, const IndexBuildStatus& status) {
  NYVALO_TRY(persist::check_table_name(table));
  return write_json_file(build_status_path(root, table), status_to_json(status));
}

std::optional<IndexBuildStatus> read_index_build_status(const Path& root, std::string_view table) {
  MaybeResult<IndexBuildStatus> status = load_index_build_status(root, table);
  // Collapses a read error and an absent file into none; text that does not parse is already none.
  return status ? *std::move(status) : std::nullopt;
}

MaybeResult<IndexBuildStatus> load_index_build_status(const Path& root, std::string_view table) {
  // A file that exists but cannot be read returns its error here; an absent file goes on to the
  // next line.
  NYVALO_ASSIGN_OR_RETURN(const std::optional<std::string> text, base::read_text_if_exists(build_status_path(root, table)));
  if (!text) return std::optional<IndexBuildStatus>();
  auto status = status_from_json(*text);
  // Text that does not parse is reported as none, not as an error.
  if (!status) return std::optional<IndexBuildStatus>();
  return std::optional<IndexBuildStatus>(*std::move(status));
}

Status clear_index_build_status(const Path& root, std::string_view table) {
  NYVALO_TRY(persist::check_table_name(table));
  return base::remove_file_if_present(build_status_path(root, table));
}

Status mark_index_building(const Path& root, std::string_view table, IndexBuildPhase phase, uint32_t done,
                           uint32_t total) {
  return write_index_build_status(root, table, {IndexBuildState::kBuilding, phase, done, total, std::nullopt, base::unix_seconds_now()});
}

Status mark_index_ready(const Path& root, std::string_view table) {
  NYVALO_ASSIGN_OR_RETURN(const SegmentFileCount files, count_segments_with_index_files(root, table));
  // For example, 5 present segments with 3 fully indexed writes "building" with no phase and
  // progress 3 of 5.
  if (!files.complete()) {
    return write_index_build_status(
        root, table,
        {IndexBuildState::kBuilding, std::nullopt, files.with_files, files.total, std::nullopt, base::unix_seconds_now()});
  }
  return write_index_build_status(root, table, {IndexBuildState::kReady, std::nullopt, 0, 0, std::nullopt, base::unix_seconds_now()});
}

Result<SegmentFileCount> count_segments_with_index_files(const Path& root, std::string_view table) {
  const Path manifest_path = storage::TableManifestFile::path_for_table(root, table);
  // No manifest counts 0 of 0, which complete() treats as done, so mark_index_ready then writes
  // "ready".
  if (!persist::is_present(manifest_path)) return SegmentFileCount{};
  NYVALO_ASSIGN_OR_RETURN(const storage::TableManifestFile manifest, storage::TableManifestFile::load(manifest_path));
  const Path dir = storage::TableManifestFile::segments_dir(root, table);
  const bool segment_only = manifest.index_mode == storage::manifest::IndexMode::segment_only;
  SegmentFileCount count;
  for (const std::string& name : manifest.segments) {
    const auto path = storage::segment_file_path(dir, name);
    // A segment with no valid path, or whose file is missing, is left out of both total and
    // with_files.
    if (!path || !persist::is_present(*path)) continue;
    ++count.total;
    if (!persist::is_present(persist::segment_bm25_bin_path(root, table, name)) ||
        !persist::is_present(persist::segment_bm25_lex_path(root, table, name))) {
      continue;
    }
    // A table kept in segments searches its segments' vector files: one whose rows hold vectors
    // lacks a file without one (its vector column is read only then).
    if (segment_only && !persist::is_present(persist::segment_vectors_bin_path(root, table, name))) {
      // The segment file is read only when its vector file is missing. If the read fails or the
      // segment holds vectors, the segment is not counted. A segment without vectors still counts.
      const Result<std::optional<index::dense::VectorSnapshot>> vectors = persist::segment_file_vectors(*path);
      if (!vectors || *vectors) continue;
    }
    ++count.with_files;
  }
  return count;
}

Status mark_index_failed(const Path& root, std::string_view table, std::string_view message) {
  return write_index_build_status(root, table,
                           {IndexBuildState::kFailed, std::nullopt, 0, 0, std::string(message), base::unix_seconds_now()});
}

IndexBuildManifest read_build_manifest(const Path& root, std::string_view table) {
  auto text = base::read_text_if_exists(build_manifest_path(root, table));
  // A read error, an absent file and a parse failure (next check) all give an empty manifest, so
  // every segment then needs a time check or a rebuild.
  if (!text || !*text) return {};
  auto manifest = manifest_from_json(**text);
  if (!manifest) return {};
  return *std::move(manifest);
}

Status write_build_manifest(const Path& root, std::string_view table, const IndexBuildManifest& manifest) {
  NYVALO_TRY(persist::check_table_name(table));
  return write_json_file(build_manifest_path(root, table), manifest_to_json(manifest));
}

bool segment_sparse_up_to_date(const Path& root, std::string_view table, std::string_view segment,
                               const Path& segment_path, const IndexBuildManifest& manifest) {
  const Path bm25 = persist::segment_bm25_bin_path(root, table, segment);
  if (!persist::is_present(bm25) || !persist::is_present(persist::segment_bm25_lex_path(root, table, segment))) {
    return false;
  }
  const std::optional<uint8_t> version = index::sparse::read_nbm3_version(bm25);
  // Any of three version constants is accepted; any other version, or none, means a rebuild.
  if (version != index::sparse::kNbm3Version && version != index::sparse::kNbm3VersionUnchecked &&
      version != index::sparse::kNbm3VersionKeyed) {
    return false;
  }
  // A file that fails its checks (checksum, postings inside the file, document count against the
  // manifest) is rebuilt, whatever its age.
  if (!persist::load_cached_bm25_segment(bm25)) return false;
  // This is 0 when the segment file cannot be stat'ed, which matches only a record that also holds
  // 0.
  const uint64_t t = parquet_mtime_secs(segment_path);
  for (const SegmentBuildRecord& record : manifest.segments) {
    if (record.segment != segment) continue;
    // Only the first record for the segment is checked. A record that is not done, or whose time
    // differs, falls through to the nanosecond comparison rather than failing.
    if (record.sparse_done && record.parquet_mtime_secs == t) return true;
    break;
  }
  // Records keep whole seconds; the files' own times are compared to the nanosecond, so a BM25
  // file left in the same second by an older segment of the same name is not taken as current.
  const std::optional<base::FileIdentity> bm25_file = base::file_identity(bm25);
  const std::optional<base::FileIdentity> segment_file = base::file_identity(segment_path);
  if (!bm25_file) return false;
  // When the segment file's time is unreadable or before 1970, an existing BM25 file is taken as
  // current.
  if (!segment_file || segment_file->mtime_ns < 0) return true;
  // For example, a segment written at 5.2 s and a BM25 file at 5.7 s is current; a BM25 file at
  // 5.1 s in the same second is rebuilt.
  return bm25_file->mtime_ns >= segment_file->mtime_ns;
}

uint64_t parquet_mtime_secs(const Path& path) {
  struct stat st;
  // Only tv_sec is kept, so this has the same whole-second granularity as the manifest records.
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace nyvalo::engine::index_build_status
