/*
 * Keeps two JSON files in a table's indexes directory. build_status.json holds the state of an
 * index build, its phase, progress counts, an optional message and a time stamp.
 * build_manifest.json holds one record per segment: whether its BM25 files were built, and the
 * segment file's modification time in whole seconds. Writes create the directory, then replace the
 * file through a temporary one. Reads turn an absent or unparsable file into no status or an empty
 * manifest. segment_sparse_up_to_date combines both files with the files' own times to decide
 * whether a segment's BM25 files can be kept.
 */
#include "engine/index_build_status.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <system_error>

#include "base/file_io.h"
#include "base/json.h"
#include "base/os_error.h"
#include "engine/persist/paths.h"
#include "index/sparse/bm25_nbm3.h"

namespace nyvalo::engine::index_build_status {

namespace json = base::json;

namespace {

// state_name and phase_name index these arrays by the enumerator's value, and reads map names back
// through them, so their order must follow the enums.
constexpr std::array<std::string_view, 3> kStateNames = {"building", "ready", "failed"};
constexpr std::array<std::string_view, 4> kPhaseNames = {"segment_bm25", "merge_bm25", "table_indexes",
                                                         "reload_texts"};

// The parent directories are made first because the temporary-file write is told they must already
// exist.
Status write_json_file(const Path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Err(base::os_error_text(ec.value()));
  return base::write_text_via_temp(path, text, "json.tmp", base::ParentDirs::kMustExist,
                                   base::Durability::kDurable);
}

// Modification time of `path` in nanoseconds since 1970; nullopt when it cannot be read.
std::optional<int64_t> mtime_ns(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // tv_sec 2 and tv_nsec 5 give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A missing state or updated_unix_secs fails the read. The other keys may be absent and then keep
// the values of the fresh status they are read into.
Status read_status(json::Cursor& c, IndexBuildStatus& status) {
  return json::read_record(
      c, "IndexBuildStatus",
      {
          {"state", json::Presence::kRequired,
           json::into(status.state, json::enum_of<IndexBuildState>("IndexBuildState", kStateNames))},
          {"phase", json::Presence::kDefaulted,
           json::into(status.phase,
                      json::optional_of(json::enum_of<IndexBuildPhase>("IndexBuildPhase", kPhaseNames)))},
          {"segments_done", json::Presence::kDefaulted, json::into(status.segments_done, json::read_u32)},
          {"segments_total", json::Presence::kDefaulted, json::into(status.segments_total, json::read_u32)},
          {"message", json::Presence::kDefaulted, json::into(status.message, json::optional_of(json::read_string))},
          {"updated_unix_secs", json::Presence::kRequired, json::into(status.updated_unix_secs, json::read_u64)},
      });
}

Status read_segment_record(json::Cursor& c, SegmentBuildRecord& record) {
  return json::read_record(
      c, "SegmentBuildRecord",
      {
          {"segment", json::Presence::kRequired, json::into(record.segment, json::read_string)},
          {"sparse_done", json::Presence::kRequired, json::into(record.sparse_done, json::read_bool)},
          {"parquet_mtime_secs", json::Presence::kDefaulted,
           json::into(record.parquet_mtime_secs, json::read_u64)},
      });
}

Status read_manifest(json::Cursor& c, IndexBuildManifest& manifest) {
  // Records are appended in array order, and the first record that fails to read fails the whole
  // manifest.
  auto read_records = [&manifest](json::Cursor& cur) -> Status {
    return json::read_array(cur, [&](json::Cursor& item) -> Status {
      SegmentBuildRecord record;
      NYVALO_TRY(read_segment_record(item, record));
      manifest.segments.push_back(std::move(record));
      return {};
    });
  };
  return json::read_record(c, "IndexBuildManifest", {{"segments", json::Presence::kRequired, read_records}});
}

Status write_status_file(const Path& root, std::string_view table, IndexBuildStatus status) {
  return write_index_build_status(root, table, status);
}

}  // namespace

std::string_view state_name(IndexBuildState state) { return kStateNames[static_cast<size_t>(state)]; }
std::string_view phase_name(IndexBuildPhase phase) { return kPhaseNames[static_cast<size_t>(phase)]; }

// phase and message are written only when set, matching their defaulted reads; the counts and time
// are always written.
std::string status_to_json(const IndexBuildStatus& status) {
  json::Writer w(json::Style::kPretty);
  w.begin_object();
  w.key("state");
  w.string(state_name(status.state));
  if (status.phase) {
    w.key("phase");
    w.string(phase_name(*status.phase));
  }
  w.key("segments_done");
  w.u64(status.segments_done);
  w.key("segments_total");
  w.u64(status.segments_total);
  if (status.message) {
    w.key("message");
    w.string(*status.message);
  }
  w.key("updated_unix_secs");
  w.u64(status.updated_unix_secs);
  w.end_object();
  return w.take();
}

Result<IndexBuildStatus> status_from_json(std::string_view text) {
  return json::read_document(text, [](json::Cursor& c) -> Result<IndexBuildStatus> {
    IndexBuildStatus status;
    NYVALO_TRY(read_status(c, status));
    return status;
  });
}

// Every record is written with all three keys, so a manifest written here always carries
// parquet_mtime_secs.
std::string manifest_to_json(const IndexBuildManifest& manifest) {
  json::Writer w(json::Style::kPretty);
  w.begin_object();
  w.key("segments");
  w.begin_array();
  for (const SegmentBuildRecord& record : manifest.segments) {
    w.begin_object();
    w.key("segment");
    w.string(record.segment);
    w.key("sparse_done");
    w.boolean(record.sparse_done);
    w.key("parquet_mtime_secs");
    w.u64(record.parquet_mtime_secs);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<IndexBuildManifest> manifest_from_json(std::string_view text) {
  return json::read_document(text, [](json::Cursor& c) -> Result<IndexBuildManifest> {
    IndexBuildManifest manifest;
    NYVALO_TRY(read_manifest(c, manifest));
    return manifest;
  });
}

Path build_status_path(const Path& root, std::string_view table) {
  return persist::indexes_dir(root, table) / "build_status.json";
}

Path build_manifest_path(const Path& root, std::string_view table) {
  return persist::indexes_dir(root, table) / "build_manifest.json";
}

Path segment_bm25_path(const Path& root, std::string_view table, std::string_view segment) {
  return persist::segment_bm25_bin_path(root, table, segment);
}

Status write_index_build_status(const Path& root, std::string_view table, const IndexBuildStatus& status) {
  NYVALO_TRY(persist::check_table_name(table));
  return write_json_file(build_status_path(root, table), status_to_json(status));
}

std::optional<IndexBuildStatus> read_index_build_status(const Path& root, std::string_view table) {
  auto text = base::read_text_if_exists(build_status_path(root, table));
  // A failed read and an absent file both answer none, as does text that does not parse; callers
  // cannot tell these apart.
  if (!text || !*text) return std::nullopt;
  auto status = status_from_json(**text);
  if (!status) return std::nullopt;
  return *std::move(status);
}

Status clear_index_build_status(const Path& root, std::string_view table) {
  NYVALO_TRY(persist::check_table_name(table));
  const Path path = build_status_path(root, table);
  // An absent file counts as cleared.
  if (!persist::is_present(path)) return {};
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return Err(base::os_error_text(ec.value()));
  return {};
}

Status mark_index_building(const Path& root, std::string_view table, IndexBuildPhase phase, uint32_t done,
                           uint32_t total) {
  // Only the building state carries a phase and progress. Ready and failed write zero counts and
  // no phase, and failed also writes the message.
  return write_status_file(root, table, {IndexBuildState::kBuilding, phase, done, total, std::nullopt, now_unix_secs()});
}

Status mark_index_ready(const Path& root, std::string_view table) {
  return write_status_file(root, table, {IndexBuildState::kReady, std::nullopt, 0, 0, std::nullopt, now_unix_secs()});
}

Status mark_index_failed(const Path& root, std::string_view table, std::string_view message) {
  return write_status_file(root, table,
                           {IndexBuildState::kFailed, std::nullopt, 0, 0, std::string(message), now_unix_secs()});
}

// Any read or parse failure yields an empty manifest, so no segment has a record and each falls to
// the time comparison below.
IndexBuildManifest read_build_manifest(const Path& root, std::string_view table) {
  auto text = base::read_text_if_exists(build_manifest_path(root, table));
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
  // Both the segment's BM25 file and its lexicon must exist.
  if (!persist::is_present(bm25) || !persist::is_present(persist::segment_bm25_lex_path(root, table, segment))) {
    return false;
  }
  // The file must be in format version 2; any other version, or a header that cannot be read, is
  // not current.
  if (index::sparse::read_nbm3_version(bm25) != std::optional<uint8_t>(2)) return false;
  const uint64_t t = parquet_mtime_secs(segment_path);
  // Only the first record with this segment's name is consulted. It settles the answer only when
  // it is marked done and its seconds equal the file's current seconds; otherwise the file times
  // decide.
  for (const SegmentBuildRecord& record : manifest.segments) {
    if (record.segment != segment) continue;
    if (record.sparse_done && record.parquet_mtime_secs == t) return true;
    break;
  }
  // Records keep whole seconds; the files' own times are compared to the nanosecond, so a BM25
  // file left in the same second by an older segment of the same name is not taken as current.
  const std::optional<int64_t> bm25_ns = mtime_ns(bm25);
  const std::optional<int64_t> segment_ns = mtime_ns(segment_path);
  if (!bm25_ns) return false;
  // A segment whose time cannot be read or lies before 1970 leaves the BM25 file taken as current.
  if (!segment_ns || *segment_ns < 0) return true;
  // A segment written at 100.2 s and a BM25 file at 100.7 s count as current. A BM25 file from
  // 100.1 s does not, although both fall in second 100.
  return *bm25_ns >= *segment_ns;
}

uint64_t parquet_mtime_secs(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  // An unreadable file or a time before 1970 gives 0, which a record then matches only if it also
  // holds 0.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

uint64_t now_unix_secs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 is reported as 0.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace nyvalo::engine::index_build_status
