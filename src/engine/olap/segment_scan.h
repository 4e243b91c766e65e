// The projected row scan of one segment file for the aggregate path: in the typed layout only the
// id, the typed fields of the wanted columns and metadata_json are read, and metadata_json is
// decoded only for a row whose typed cell is empty. Values read as the segment reader prints them,
// so the rows are those of a full scan. A legacy file, or a wanted column without a typed field, is scanned whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_set>

#include "base/result.h"
#include "engine/expr/table_source.h"
#include "storage/columnar/typed_schema.h"

namespace nyvalo::engine::olap {

// Visits the live rows of the file (ids in `deleted` skipped) in file order with the values of
// `columns` in that order. `declared` are the table's column types.
Status scan_segment_projected(const std::filesystem::path& path,
                              std::span<const storage::columnar::ColumnTypeEntry> declared,
                              std::span<const std::string> columns,
                              const std::unordered_set<uint64_t>* deleted,
                              const ProjectedRowVisitor& visit);

}  // namespace nyvalo::engine::olap
