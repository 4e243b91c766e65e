/*
 * Gives one empty snippet per row, whatever the statement.
 */
#include "engine/sql_exec_rows.h"

namespace nyvalo::engine::sql_exec {

std::vector<std::string> snippet_texts(const sql::SelectStmt&, std::span<const index::IngestDoc* const> rows) {
  return std::vector<std::string>(rows.size());
}

}  // namespace nyvalo::engine::sql_exec
