// What the table-level index files (bm25.bin, sparse.bin, vectors.bin, the shard graphs, hnsw.bin,
// diskann.bin) were written from: indexes/table_indexes.json names the manifest's segments, the
// row count of the corpus and the number of shards the rows were split into at that write, and
// the checksum of the bm25.bin written with them. An open loads those files only when the record
// matches the manifest, the rows it loaded and the shards it splits them into; otherwise (a crash
// between a manifest save and the files' rewrite, a failed rewrite, files of an older version
// without a record) they are stale and are rebuilt from the rows. The record is a file of its own
// so the index files keep their formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "engine/index_build/paths.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

// Content of table_indexes.json.
struct TableIndexCoverage {
  std::vector<std::string> segments;  // the manifest's list, in its order
  uint64_t rows = 0;                   // rows of the corpus the files were written from
  uint32_t shards = 0;                 // shard graphs the rows were split into
  // Whether sparse.bin was written with them: the only copy of the learned-sparse weights, so
  // its absence while the record holds is damage, not a file to rebuild. False in older records.
  bool learned_sparse = false;
  // The checksum trailer of the bm25.bin written with them: an open may take the table's BM25
  // from that file instead of merging the segments' files only while the file carries this
  // checksum (another table's bm25.bin verifies by itself, but not against this record). 0: none
  // recorded (older records, a file without a trailer): the open merges the segments' files.
  uint64_t bm25_checksum = 0;
  // The footer checksums manifest.json records for those segments, in their order (0 for an entry
  // without one): the files are tied to the segments' contents, not only to their names and row
  // counts. Empty in older records, which are then held to the names alone.
  std::vector<uint64_t> segment_footers;
  // The layout the files were written in: kCheckedTableLayout from the builds whose sparse.bin
  // always carries its checksum trailer, so that one claiming the older layout is damage; 0 in
  // older records.
  uint32_t layout = 0;

  bool operator==(const TableIndexCoverage&) const = default;
};

constexpr auto json_fields(base::json::Tag<TableIndexCoverage>) {
  using namespace base::json::fields;
  return record("TableIndexCoverage",
                required("segments", &TableIndexCoverage::segments),
                required("rows", &TableIndexCoverage::rows),
                required("shards", &TableIndexCoverage::shards),
                defaulted("learned_sparse", &TableIndexCoverage::learned_sparse),
                defaulted("bm25_checksum", &TableIndexCoverage::bm25_checksum),
                defaulted("segment_footers", &TableIndexCoverage::segment_footers),
                defaulted("layout", &TableIndexCoverage::layout));
}

inline constexpr uint32_t kCheckedTableLayout = 1;

// The footer checksums the manifest records for its listed segments, in their order (0 for a
// segment without one).
std::vector<uint64_t> segment_footers_of(const storage::TableManifestFile& manifest);

// Whether a record's footer checksums (when it has them) are the manifest's.
bool footers_match(const TableIndexCoverage& record, const storage::TableManifestFile& manifest);

// Replaces the record durably.
Status record_table_index_coverage(const Path& root, std::string_view table, const TableIndexCoverage& coverage);

// The record; none when it is absent or does not parse.
std::optional<TableIndexCoverage> read_table_index_coverage(const Path& root, std::string_view table);

// Whether the record is present, parses and equals `expected` in its segments, rows and shards,
// and in its segments' footer checksums when both hold them.
bool table_indexes_cover(const Path& root, std::string_view table, const TableIndexCoverage& expected);

// Removes the record, so the next open rebuilds the table-level files, and the term route file,
// whose segment positions may miss a segment (without it the segments' lexicons decide).
Status mark_derived_files_stale(const Path& root, std::string_view table);

}  // namespace nyvalo::engine::persist
