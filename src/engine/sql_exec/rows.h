// The row-shaping steps every row-answering SELECT path shares: ORDER BY a metadata column or a
// function, SELECT DISTINCT, and the projection of the page into output columns. They work on a
// candidate list in place (the projection returns the columns) over the documents the statement
// fetched once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "core/candidate.h"
#include "engine/expr/functions.h"
#include "engine/expr/metadata_filter.h"
#include "engine/sql_exec/sort.h"
#include "engine/sql_exec/result.h"
#include "index/corpus.h"
#include "sql/ast.h"
#include "storage/columnar/reader.h"

namespace nyvalo::engine {
struct DagRunner;
}  // namespace nyvalo::engine

namespace nyvalo::engine::sql_exec {

// Documents of one statement by id, fetched once and read by every later step. Owns them.
struct StatementDocs {
  std::vector<index::DocEntry> entries;
  index::IdMap<uint32_t> positions;  // id -> index into entries

  static StatementDocs from(std::vector<index::DocEntry> entries);
  const index::IngestDoc* find(uint64_t id) const;
};

// The documents of the ids; rows read from segments carry only the projection's parts.
Result<StatementDocs> fetch_statement_docs(DagRunner& runner, std::string_view table,
                                           std::span<const uint64_t> ids,
                                           const storage::columnar::reader::RowProjection& projection = {});

// The table's declared column types (an in-memory engine has none).
Result<scalar::ColumnTypeMap> column_type_map(const DagRunner& runner, std::string_view table);

// The WHERE cut over documents already fetched: keeps, in order, the candidates whose document
// satisfies the predicate (the row's "id" field is its id, typed int); drops those without one.
void filter_where_with_docs(core::CandidateSet& candidates, const sql::WherePred& predicate,
                            const StatementDocs& docs, scalar::ColumnTypeMap types, int64_t now_ms);

// Stable sort of the candidates by the ORDER BY key of each row (a function's value, or the
// metadata field `order_by.column`, typed by its declared type). Keys are computed once; a pair
// of keys compares by the first key's type, by bytes when the type gives no order, reversed for
// DESC. Rows without a document or field have the empty text.
void order_by_metadata_sort(core::CandidateSet& candidates, const sql::OrderBy& order_by,
                            const StatementDocs& docs, const scalar::ColumnTypeMap& types,
                            int64_t now_ms);

// The place of each key text in the order order_by_key_texts gives (equal keys share a rank),
// when that order is a strict weak order over the texts: the type is text-like, or every text
// reads under it. None otherwise.
std::optional<std::vector<uint32_t>> order_key_ranks(std::span<const std::string_view> texts, core::ColumnType type,
                                                     bool descending);

// order_key_ranks over keys already read under a type that is not text-like (every key read).
std::vector<uint32_t> typed_key_ranks(std::span<const metadata_filter::TypedKey> keys, core::ColumnType type,
                                      bool descending);

// order_by_metadata_sort over keys already read: key_texts[i] is the ORDER BY column's value of
// candidate i (the empty text when missing), all of the column's declared type.
void order_by_key_texts(core::CandidateSet& candidates, std::vector<std::string> key_texts, core::ColumnType type,
                        bool descending);

// Appends one part of a DISTINCT key: its length in decimal, ':' and its bytes.
void append_key_part(std::string& key, std::string_view part);

// Keeps the first row of each distinct select-list key ("*" is id, score with six decimals and
// text; an empty list the id).
void apply_distinct(core::CandidateSet& candidates, std::span<const sql::SelectExpr> select_list,
                    const StatementDocs* docs, const scalar::ColumnTypeMap& types, int64_t now_ms);

// Adds the column names an expression reads, "id", "score" and repeats left out.
void collect_columns(const sql::Expr& expr, std::vector<std::string>& names);

// The output columns of the page. Uses `docs` when the statement fetched every candidate's
// document already, else fetches the page's documents when a column or HIGHLIGHT needs them.
Result<std::vector<NamedColumn>> project_retrieval_columns(DagRunner& runner, std::string_view table,
                                                           const sql::SelectStmt& stmt,
                                                           std::span<const uint64_t> ids,
                                                           std::span<const float> scores,
                                                           const StatementDocs* docs, int64_t now_ms);

}  // namespace nyvalo::engine::sql_exec
