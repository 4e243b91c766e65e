// Projected reads of one segment file for the aggregate path. The row scan visits rows with the
// values of the wanted columns; the row-group read fills dictionary-encoded columns of one row
// group straight from the typed Parquet columns. In the typed layout only the id, the typed fields
// of the wanted columns and metadata_json are read, and metadata_json is decoded only for a row
// whose typed cell is empty. Values read as the segment reader prints them, so the rows are those
// of a full scan. A legacy file, or a wanted column without a typed field, is scanned whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "engine/expr/table_source.h"
#include "index/table_columns.h"
#include "storage/columnar/row_group_stats.h"
#include "storage/columnar/segment_file.h"
#include "storage/columnar/typed_schema.h"

namespace nyvalo::engine::olap {

// Visits the live rows of the file (ids in `deleted` skipped) in file order with the values of
// `columns` in that order. `declared` are the table's column types.
Status scan_segment_projected(const storage::columnar::SegmentSource& path,
                              std::span<const storage::columnar::ColumnTypeEntry> declared,
                              std::span<const std::string> columns,
                              const std::unordered_set<uint64_t>* deleted,
                              const ProjectedRowVisitor& visit);

// What the row-group reads keep of one segment file's footer: the row groups with their
// statistics and each declared scalar column the file holds as a typed field of its declared
// Arrow type. Read once per file; valid while the file is unchanged.
struct SegmentLayout {
  // A declared column stored as a typed field of the file.
  struct TypedLeaf {
    std::string name;  // the declared name, lower-cased
    core::ColumnType type = core::ColumnType::Text;
    int leaf = -1;     // its Parquet leaf column
  };
  bool typed = false;  // the typed layout; a legacy file has no typed leaves
  int id_leaf = -1;
  int json_leaf = -1;  // metadata_json, when the file has it
  std::vector<storage::columnar::RowGroupStats> groups;
  std::vector<TypedLeaf> typed_leaves;

  // The typed leaf holding the column of this exact name; none when the column is not one.
  const TypedLeaf* typed_leaf(std::string_view name) const;
  // Whether every one of the columns can be read by read_row_group_columns.
  bool reads_typed(std::span<const std::string> columns) const;
  // Whether metadata_json holds no value in the row group (so an empty typed cell is a missing
  // field); false when the statistics do not say.
  bool json_empty(size_t group) const;
};

// Opens the file and reads its layout from the footer; no row data is read.
Result<SegmentLayout> read_segment_layout(const storage::columnar::SegmentSource& path,
                                          std::span<const storage::columnar::ColumnTypeEntry> declared);

// Reads the ids of the row groups `groups` (in that order, rows in file order) and the values of
// `columns` (each one the layout reads typed) into `out`: out.ids is replaced, and each column
// becomes a fresh column of out.columns. Numbers, dates and other typed cells are printed once per
// distinct value, and text cells are interned once per entry of their Parquet dictionary.
Status read_row_group_columns(const storage::columnar::SegmentSource& path,
                              std::span<const storage::columnar::ColumnTypeEntry> declared,
                              const SegmentLayout& layout, std::span<const size_t> groups,
                              std::span<const std::string> columns, index::SegmentColumns& out);

}  // namespace nyvalo::engine::olap
