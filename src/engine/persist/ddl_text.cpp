/*
 * Builds the user-visible answer texts for DESCRIBE, SHOW CREATE TABLE and ALTER COLUMN TYPE from
 * its arguments alone, using string concatenation and base::format_text with no I/O or shared
 * state.
 */
#include "engine/persist/ddl_text.h"

#include "base/text_format.h"

namespace nyvalo::engine::persist {

std::string format_describe_table(std::string_view table, uint64_t rows, std::optional<uint64_t> vector_dim,
                                  std::optional<uint32_t> segments, std::optional<uint32_t> segment_workers,
                                  const std::vector<std::string>& index_files, const ColumnTypeList& columns) {
  std::string out = base::format_text("table: {}\nrows: {}\nvector_dim: ", table, rows);
  // A missing dimension prints as "vector_dim: none". The optional segment lines below are left
  // out entirely when absent.
  out += vector_dim ? std::to_string(*vector_dim) : "none";
  if (segments) out += base::format_text("\nsegments: {}", *segments);
  if (segment_workers) out += base::format_text("\nsegment_workers: {}", *segment_workers);
  out += "\nindexes: ";
  if (index_files.empty()) {
    out += "none";
  } else {
    // Index file names are joined by ", ". For example, {"a", "b"} gives "indexes: a, b".
    for (size_t i = 0; i < index_files.size(); ++i) {
      if (i > 0) out += ", ";
      out += index_files[i];
    }
  }
  if (!columns.empty()) {
    out += "\ncolumn_types:";
    // Each column becomes a two-space-indented line of its name and SQL type name, in list order.
    for (const auto& [name, spec] : columns) out += base::format_text("\n  {} {}", name, spec.sql_name());
  }
  return out;
}

std::string format_create_table_ddl(std::string_view table, const ColumnTypeList& columns, std::string_view using_) {
  // With no columns, the parenthesised list is left out entirely.
  if (columns.empty()) return base::format_text("CREATE TABLE {} USING {}", table, using_);
  std::string list;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) list += ", ";
    list += base::format_text("{} {}", columns[i].first, columns[i].second.sql_name());
  }
  return base::format_text("CREATE TABLE {} ({}) USING {}", table, list, using_);
}

std::string format_alter_column_type_message(std::string_view table, std::string_view column,
                                             const core::ColumnTypeSpec& spec, bool needs_rewrite,
                                             const std::optional<std::string>& note) {
  std::string out = base::format_text("ok: set column {} type {} on {}", column, spec.sql_name(), table);
  // A note takes precedence over the rewrite hint. With neither, the message ends after the table
  // name.
  if (note) {
    out += "; ";
    out += *note;
  } else if (needs_rewrite) {
    out += base::format_text(" (run COMPACT TABLE {} FULL to rewrite segments)", table);
  }
  return out;
}

}  // namespace nyvalo::engine::persist
