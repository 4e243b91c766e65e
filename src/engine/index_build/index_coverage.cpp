/*
 * Records and checks the coverage file of a table's table-level index files.
 * record_table_index_coverage writes it durably as pretty JSON, and read_table_index_coverage
 * returns none when the file is absent, unreadable or does not parse. table_indexes_cover compares
 * the recorded coverage with an expected one. mark_derived_files_stale removes the coverage file
 * and the BM25 route file, so later cover checks fail until coverage is recorded again.
 */
#include "engine/index_build/index_coverage.h"

#include "base/file_io.h"
#include "core/record_json.h"

#include <utility>

namespace nyvalo::engine::persist {

Status record_table_index_coverage(const Path& root, std::string_view table, const TableIndexCoverage& coverage) {
  NYVALO_TRY(check_table_name(table));
  return base::write_text_via_temp(table_index_coverage_path(root, table), core::to_pretty_json(coverage), "json.tmp",
                                   base::ParentDirs::kCreate, base::Durability::kDurable);
}

std::optional<TableIndexCoverage> read_table_index_coverage(const Path& root, std::string_view table) {
  auto text = base::read_text_if_exists(table_index_coverage_path(root, table));
  if (!text || !*text) return std::nullopt;
  auto recorded = core::from_json_text<TableIndexCoverage>(**text);
  if (!recorded) return std::nullopt;
  return std::move(*recorded);
}

bool table_indexes_cover(const Path& root, std::string_view table, const TableIndexCoverage& expected) {
  const std::optional<TableIndexCoverage> recorded = read_table_index_coverage(root, table);
  // Segments, rows and shards must match exactly, so a recorded shard count other than the
  // expected one fails here.
  if (!recorded || recorded->segments != expected.segments || recorded->rows != expected.rows ||
      recorded->shards != expected.shards) {
    return false;
  }
  // Footers count only when both sides have them, so a record written without footers still
  // covers.
  return recorded->segment_footers.empty() || expected.segment_footers.empty() ||
         recorded->segment_footers == expected.segment_footers;
}

std::vector<uint64_t> segment_footers_of(const storage::TableManifestFile& manifest) {
  std::vector<uint64_t> footers;
  footers.reserve(manifest.segments.size());
  for (const std::string& name : manifest.segments) {
    // A segment with no meta entry, or whose meta has no checksum, gets 0. If several entries name
    // the file, the last one wins. The list follows the order of manifest.segments, so reordering
    // the segments changes it.
    uint64_t footer = 0;
    for (const storage::SegmentMeta& meta : manifest.segment_meta) {
      if (meta.file == name) footer = meta.footer_checksum.value_or(0);
    }
    footers.push_back(footer);
  }
  return footers;
}

bool footers_match(const TableIndexCoverage& record, const storage::TableManifestFile& manifest) {
  // A record without footers matches any manifest.
  return record.segment_footers.empty() || record.segment_footers == segment_footers_of(manifest);
}

Status mark_derived_files_stale(const Path& root, std::string_view table) {
  NYVALO_TRY(check_table_name(table));
  // If removing the coverage file fails, the route file is left in place and the error is
  // returned.
  NYVALO_TRY(base::remove_file_if_present(table_index_coverage_path(root, table)));
  return base::remove_file_if_present(table_bm25_route_path(root, table));
}

}  // namespace nyvalo::engine::persist
