// A table's manifest.json: the segment files in order with their per-segment metadata, and the
// per-table settings storage needs. Loading (with the migration of manifests written before
// segment metadata existed), saving in its fixed pretty form, and the small in-memory edits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/compression.h"
#include "core/schema.h"
#include "core/schema_json.h"

namespace nyvalo::storage {

namespace manifest {

// Where a table's rows live for searching; the JSON form is the name below.
enum class IndexMode : uint8_t {
  merged = 0,        // rows are loaded into the in-memory corpus when the database opens
  segment_only = 1,  // rows stay in the segment files (set when a bulk ingest begins)
};

inline constexpr std::string_view kIndexModeNames[] = {"merged", "segment_only"};

// Names matched exactly, letter case included.
constexpr base::json::EnumNames json_enum(base::json::Tag<IndexMode>) {
  return {"IndexMode", kIndexModeNames};
}

}  // namespace manifest

// How a segment-level search chooses segments; the JSON form is the name below.
enum class QueryMode : uint8_t {
  segment_fanout = 0,  // every segment is visited
  routed = 1,          // BM25 searches pick segments through the table's term route file
};

inline constexpr std::string_view kQueryModeNames[] = {"segment_fanout", "routed"};

// Names matched exactly, letter case included.
constexpr base::json::EnumNames json_enum(base::json::Tag<QueryMode>) {
  return {"QueryMode", kQueryModeNames};
}

// Metadata of one segment file. Plain value owned by its manifest.
struct SegmentMeta {
  std::string file;
  uint64_t min_id = 0;
  uint64_t max_id = 0;  // inclusive
  uint8_t tier = 0;
  uint32_t generation = 0;
  uint64_t created_at = 0;  // Unix seconds
  uint64_t byte_size = 0;
  uint64_t row_count = 0;
  uint64_t deleted_count = 0;
  // What identifies the file's bytes with byte_size (storage/segment_identity.h): the checksum of
  // its Parquet footer, recorded with the segment's write. None in entries written before.
  std::optional<uint64_t> footer_checksum;
  // The layout its derived files were written in (storage/segment_identity.h): recorded with the
  // footer checksum; none before, when older unchecked layouts stand.
  std::optional<uint32_t> derived_layout;

  // Fixed size tiers: 0 below 4 MiB, 1 below 16 MiB, 2 below 64 MiB, else 3.
  static uint8_t tier_for_bytes(uint64_t bytes);

  bool operator==(const SegmentMeta&) const = default;
};

// Inclusive id range of one segment file. Plain value owned by its manifest.
struct SegmentIdRange {
  std::string file;
  uint64_t min_id = 0;
  uint64_t max_id = 0;

  bool operator==(const SegmentIdRange&) const = default;
};

// One declared column type: (column name, type), in declaration order.
using ManifestColumnType = std::pair<std::string, core::ColumnTypeSpec>;

// The record of <table>/manifest.json. There is no cache: every user loads the file, edits its
// own copy and saves it. Field order is the key order of the file.
struct TableManifestFile {
  uint32_t schema_version = 1;
  std::vector<std::string> segments;
  std::optional<uint32_t> segment_workers;
  std::optional<core::CompressionConfig> compression;
  manifest::IndexMode index_mode = manifest::IndexMode::merged;
  std::vector<SegmentIdRange> segment_id_ranges;
  QueryMode query_mode = QueryMode::segment_fanout;
  std::vector<SegmentMeta> segment_meta;
  std::vector<ManifestColumnType> column_types;
  // The largest document id any write of the table has given, kept when compaction drops the rows
  // that held it, so that no id is handed out twice. Absent in manifests written before it was
  // kept (and in tables that never stored a row).
  std::optional<uint64_t> max_assigned_id;
  // The checksum of the deleted-id file (storage/tombstones.h) as the last DELETE wrote it; its
  // presence also says the segments' deleted counts were counted by the segment that holds each
  // row. Absent in manifests written before, and until the table's first DELETE.
  std::optional<uint64_t> deleted_ids_checksum;
  // The file's own checksum as read: save writes one into every file (manifest_text), load checks
  // it against the text and leaves none here. Files written before it was kept have none and
  // load unchecked.
  std::optional<std::string> checksum;

  // <root>/<table>/manifest.json and <root>/<table>/segments (the table name is one component).
  static std::filesystem::path path_for_table(const std::filesystem::path& root, std::string_view table);
  static std::filesystem::path segments_dir(const std::filesystem::path& root, std::string_view table);

  // Reads and parses the file; a manifest without segment metadata is migrated in memory (not
  // saved). I/O failures (also text that is not UTF-8) carry the system's text, parse failures the
  // JSON reader's text with its position; every failure begins with the path (base::about_file). A file whose "checksum" does
  // not match its text (a byte changed outside this system) is refused: "checksum does not match
  // its contents".
  static Result<TableManifestFile> load(const std::filesystem::path& path);

  // Writes a normalised copy (segment list and id ranges rebuilt from the metadata, version
  // raised as the format requires) durably: a temporary "manifest.json.tmp", fsync, rename over
  // the path, fsync of the folder. The record itself is not changed.
  Status save(const std::filesystem::path& path) const;

  // Records a segment with zeroed metadata when it has none.
  void push_segment(std::string name);
  // Records a segment with its metadata, or replaces the metadata (and id range) of that file.
  void push_segment_meta(SegmentMeta meta);
  // The metadata entry of `file`, none without one; `position` is where it is looked for first
  // (the entries follow the segment list, so a segment's position there finds it at once).
  const SegmentMeta* meta_of(std::string_view file, size_t position) const;
  // Forgets every entry of the name in the three lists.
  void remove_segment(std::string_view name);
  // Records or replaces the file's id range; updates its metadata entry when it has one.
  void record_segment_id_range(std::string_view file, uint64_t min_id, uint64_t max_id);
  void set_column_types(std::vector<ManifestColumnType> columns);
  // Raises max_assigned_id to `id` when it is below (or absent).
  void note_assigned_id(uint64_t id);
  // The largest id the table is known to have used: max_assigned_id and every segment's largest id
  // (metadata and id ranges); none when there is neither.
  std::optional<uint64_t> largest_known_id() const;
  // Largest generation plus 1 (in 32 bits), 1 without metadata.
  uint32_t next_generation() const;
  // Names of the segments whose id range holds any of the ids, in order of first hit; every
  // listed segment when there are no ranges, no ids or no hit. Borrowed from the record.
  std::vector<std::string_view> segments_for_ids(std::span<const uint64_t> ids) const;
  // Builds segment_meta from the older lists when it is empty (byte sizes from `dir`/name, one
  // common creation time); false when there was metadata already.
  bool migrate_to_segment_meta(const std::filesystem::path& dir);

  bool operator==(const TableManifestFile&) const = default;
};

// The file's text of a record exactly as save writes it (after normalisation): the pretty form,
// closed by the key "checksum", a string of 16 hex digits, the base::checksum64 of every byte of
// the text before the comma that opens that key's line.
std::string manifest_text(const TableManifestFile& manifest);

// The JSON forms: keys in declaration order, every key always written. On reading, "file",
// "min_id" and "max_id" are required and the rest of a SegmentMeta defaults to 0 (the footer
// checksum and the derived layout to none, and they are left out when none).
constexpr auto json_fields(base::json::Tag<SegmentMeta>) {
  using namespace base::json::fields;
  return record("SegmentMeta",
                required("file", &SegmentMeta::file),
                required("min_id", &SegmentMeta::min_id),
                required("max_id", &SegmentMeta::max_id),
                defaulted("tier", &SegmentMeta::tier),
                defaulted("generation", &SegmentMeta::generation),
                defaulted("created_at", &SegmentMeta::created_at),
                defaulted("byte_size", &SegmentMeta::byte_size),
                defaulted("row_count", &SegmentMeta::row_count),
                defaulted("deleted_count", &SegmentMeta::deleted_count),
                omitted_when_none("footer_checksum", &SegmentMeta::footer_checksum),
                omitted_when_none("derived_layout", &SegmentMeta::derived_layout));
}

// All three keys required.
constexpr auto json_fields(base::json::Tag<SegmentIdRange>) {
  using namespace base::json::fields;
  return record("SegmentIdRange",
                required("file", &SegmentIdRange::file),
                required("min_id", &SegmentIdRange::min_id),
                required("max_id", &SegmentIdRange::max_id));
}

// "schema_version" and "segments" required; the two optional settings are written as null when
// absent; the modes and lists default when missing; "max_assigned_id", "deleted_ids_checksum" and
// "checksum" are left out when absent. A column type is the pair [name, type].
constexpr auto json_fields(base::json::Tag<TableManifestFile>) {
  using namespace base::json::fields;
  return record("TableManifestFile",
                required("schema_version", &TableManifestFile::schema_version),
                required("segments", &TableManifestFile::segments),
                optional("segment_workers", &TableManifestFile::segment_workers),
                optional("compression", &TableManifestFile::compression),
                defaulted("index_mode", &TableManifestFile::index_mode),
                defaulted("segment_id_ranges", &TableManifestFile::segment_id_ranges),
                defaulted("query_mode", &TableManifestFile::query_mode),
                defaulted("segment_meta", &TableManifestFile::segment_meta),
                defaulted("column_types", &TableManifestFile::column_types),
                omitted_when_none("max_assigned_id", &TableManifestFile::max_assigned_id),
                omitted_when_none("deleted_ids_checksum", &TableManifestFile::deleted_ids_checksum),
                omitted_when_none("checksum", &TableManifestFile::checksum));
}


}  // namespace nyvalo::storage
