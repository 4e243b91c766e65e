// The HIGHLIGHT column of a SELECT: a snippet of each row's text around the sparse query's terms.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "index/corpus_doc.h"
#include "sql/ast.h"

namespace nyvalo::engine::sql_exec {

// A snippet of each row's text around the sparse query's terms (no terms without a sparse
// query), of `snippet_len` bytes (160 by default); empty without a document.
std::vector<std::string> snippet_texts(const sql::SelectStmt& stmt,
                                       std::span<const index::IngestDoc* const> rows);

}  // namespace nyvalo::engine::sql_exec
