// Answer texts of DESCRIBE, SHOW CREATE TABLE and ALTER COLUMN TYPE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/schema.h"

namespace nyvalo::engine::persist {

using ColumnTypeList = std::vector<std::pair<std::string, core::ColumnTypeSpec>>;

// Lines "table: {}", "rows: {}", "vector_dim: {}|none", ["segments: {}"], ["segment_workers: {}"],
// "indexes: {}|none", ["column_types:" and "  {name} {type}" per column], joined by "\n".
std::string format_describe_table(std::string_view table, uint64_t rows, std::optional<uint64_t> vector_dim,
                                  std::optional<uint32_t> segments, std::optional<uint32_t> segment_workers,
                                  const std::vector<std::string>& index_files, const ColumnTypeList& columns);

// "CREATE TABLE {} USING {}" or "CREATE TABLE {} ({name type, ...}) USING {}".
std::string format_create_table_ddl(std::string_view table, const ColumnTypeList& columns, std::string_view using_);

// "ok: set column {} type {} on {}", then "; {note}" or the COMPACT TABLE hint when a rewrite is needed.
std::string format_alter_column_type_message(std::string_view table, std::string_view column,
                                             const core::ColumnTypeSpec& spec, bool needs_rewrite,
                                             const std::optional<std::string>& note);

}  // namespace nyvalo::engine::persist
