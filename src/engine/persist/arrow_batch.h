// Arrow record batches of bulk ingest made into segment rows: which columns are the text, the id,
// the vector and the metadata (decided once per batch), how each cell becomes a value, and how
// ids are given.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/columnar/declared_columns.h"
#include "storage/columnar/schema.h"

namespace nyvalo::engine::arrow_batch {

// Rows of the batch with non-empty text, in row order, with their ids. The batch is validated
// whole (offsets, UTF-8) before any buffer is read. Vector columns: lists (or fixed-size lists) of
// float32, float64 or float16 (the latter two rounded to float32); any other vector column type
// fails with "unsupported vector column type {}". Columns as column_roles gives them; an id
// column of Int32, Int64, UInt32, UInt64, Utf8 or LargeUtf8 (of another type it fails the batch,
// naming it). An id no document may carry fails the batch: a negative one ("Arrow batch id {} at
// row {} is negative", a negative integer or "-" and digits, of any length), one at the end marker
// 2^64-1 or beyond ("... is at or above the end marker 18446744073709551615") and one just below
// it, which would leave no id for the table's next document; so does a row left to take the
// running id once it has reached the end marker.
// `validated`: the caller has run the batch through plan_record_batch (or ValidateFull) already.
Result<std::vector<storage::columnar::ColumnarDoc>> record_batch_to_columnar(const arrow::RecordBatch& batch,
                                                                             uint64_t first_id, bool validated = false);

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
