// The one conversion of Arrow record batches given to `Table.add_arrow`, for both modes: in bulk
// ingest into segment rows with their ids (record_batch_to_columnar), outside it into documents
// the table numbers (record_batches_to_documents). Which columns are the text, the id, the vector
// and the metadata (decided once per batch), how each cell becomes a value, and how ids are given;
// the element types of a vector column both modes take are stated once (vector_value_type_taken).
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "index/corpus_doc.h"
#include "storage/columnar/declared_columns.h"
#include "storage/columnar/schema.h"

namespace nyvalo::engine::arrow_batch {

// The element types of a vector list column that both modes take, each read as the nearest
// 32-bit float: float32, float64, float16, int64 and int32.
bool vector_value_type_taken(arrow::Type::type id);

// A vector column both modes take: a list, large list or fixed-size list of an element type
// vector_value_type_taken takes, or the null type (no vectors). Any other fails the batch with
// "unsupported vector column type {}".
bool vector_column_type_taken(const arrow::DataType& type);

// Rows of the batch with non-empty text, in row order, with their ids (bulk ingest). The batch is
// validated whole (offsets, UTF-8) before any buffer is read. Vector columns as
// vector_column_type_taken takes them; a null cell gives no vector. Columns as column_roles gives them; an id
// column of Int32, Int64, UInt32, UInt64, Utf8 or LargeUtf8 (of another type it fails the batch,
// naming it). An id no document may carry fails the batch: a negative one ("Arrow batch id {} at
// row {} is negative", a negative integer or "-" and digits, of any length), one at the end marker
// 2^64-1 or beyond ("... is at or above the end marker 18446744073709551615") and one just below
// it, which would leave no id for the table's next document; so does a row left to take the
// running id once it has reached the end marker.
// `validated`: the caller has run the batch through plan_record_batch (or ValidateFull) already.
Result<std::vector<storage::columnar::ColumnarDoc>> record_batch_to_columnar(const arrow::RecordBatch& batch,
                                                                             uint64_t first_id, bool validated = false);

// Outside bulk ingest: the rows of every batch, in batch and row order, as documents (text,
// metadata, vector; the table gives the ids, and an "id" column is a metadata field as any
// other). The batches are validated already (the binding's stream reader does it). Rows with an
// empty text are skipped; a batch without rows is skipped before its columns are looked at. Fails
// where record_batch_to_columnar fails on the same batch, but for the id column: "Arrow batch
// requires a Utf8 text column", "missing text at row {}", column_roles' refusals and "unsupported
// vector column type {}".
Result<std::vector<index::IngestDoc>> record_batches_to_documents(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

// A numeric array as 32-bit floats, for an element type vector_value_type_taken takes; none for
// any other. Null flags are not consulted.
std::optional<std::vector<float>> floats_from_array(const arrow::Array& array);

// Which columns of a batch hold the text, the id, the vector and the metadata.
struct ColumnRoles {
  int text = -1;
  int id = -1;
  int vector = -1;
  std::vector<int> metadata;
};

// The roles by name: "text" (else the first Utf8 or LargeUtf8 column), "id" (unless
// `id_is_metadata`: outside bulk ingest the table gives the ids, and an "id" column is a metadata
// field as any other), "embedding" (else "vector"); every other column is metadata. No column is
// dropped: the conversion fails when there is no text column ("Arrow batch requires a Utf8 text
// column"), for a metadata column of a type metadata_type_taken refuses ("Arrow column '{}' has
// type {}, which add_arrow does not take") and for a "vector" column beside an "embedding" one.
Result<ColumnRoles> column_roles(const arrow::Schema& schema, bool id_is_metadata);

// Whether the cells of a metadata column of this type become text: Utf8, LargeUtf8, integers,
// floats (float16 included), booleans ("1", "0", as a dict document's True and False give), date32
// and date64 ("YYYY-MM-DD"), timestamps ("YYYY-MM-DDTHH:MM:SS[.mmm]", UTC, cut to milliseconds),
// and the null type (no value).
bool metadata_type_taken(arrow::Type::type id);

// The text of one cell of a metadata column whose type metadata_type_taken takes; none for a null
// cell (or another type).
std::optional<std::string> metadata_cell_text(const arrow::Array& array, int64_t row);

// What a bulk batch writes, found before anything of its call is written: the ids of the rows it
// keeps (row order), the length of each one's vector (0 for none) and the running id after it.
struct BatchPlan {
  std::vector<uint64_t> ids;
  std::vector<uint32_t> vector_lengths;
  uint64_t next_id = 0;
};

// The plan of converting the batch from `first_id` with record_batch_to_columnar, which fails
// where that conversion fails; and a vector value that is not a finite 32-bit float (NaN, an
// infinity, a float64 beyond the float range) fails it with "vector value {} at position {} of
// document {} is not a finite number" (the document's place among the kept rows). Reads no text
// or metadata cell.
Result<BatchPlan> plan_record_batch(const arrow::RecordBatch& batch, uint64_t first_id);

// Checks the values that columns of the batch give to the declared columns, in the rows the
// conversion keeps, as the text the conversion makes of them: the first that does not read as its
// column's type fails with DeclaredColumns::canonical's message. The batch is read, not changed.
Status check_declared_values(const arrow::RecordBatch& batch, const storage::columnar::DeclaredColumns& declared);

// The text of one cell: the string of a non-null Utf8 or LargeUtf8 cell, none otherwise.
std::optional<std::string> utf8_value(const std::vector<std::shared_ptr<arrow::Array>>& columns, size_t column,
                                      int64_t row);

}  // namespace nyvalo::engine::arrow_batch
