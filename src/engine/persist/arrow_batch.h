// Arrow record batches of bulk ingest made into segment rows: which columns are the text, the id,
// the vector and the metadata (decided once per batch), how each cell becomes a value, and how
// ids are given.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "storage/columnar/declared_columns.h"
#include "storage/columnar/schema.h"

namespace nyvalo::engine::arrow_batch {

// Rows of the batch with non-empty text, in row order, with their ids. The batch is validated
// whole (offsets, UTF-8) before any buffer is read. Vector columns: lists (or fixed-size lists) of
// float32, float64 or float16 (the latter two rounded to float32); any other vector column type
// fails with "unsupported vector column type {}". An id no document may carry fails the batch:
// a negative one ("Arrow batch id {} at row {} is negative", Int64 or "-" and digits) and one at
// the end marker 2^64-1 or beyond ("... is at or above the end marker 18446744073709551615");
// so does a row left to take the running id once it has reached the end marker.
Result<std::vector<storage::columnar::ColumnarDoc>> record_batch_to_columnar(const arrow::RecordBatch& batch,
                                                                             uint64_t first_id);

// Checks the values that columns of the batch give to the declared columns, in the rows the
// conversion keeps, as the text the conversion makes of them: the first that does not read as its
// column's type fails with DeclaredColumns::canonical's message. The batch is read, not changed.
Status check_declared_values(const arrow::RecordBatch& batch, const storage::columnar::DeclaredColumns& declared);

// The text of one cell: the string of a non-null Utf8 or LargeUtf8 cell, none otherwise.
std::optional<std::string> utf8_value(const std::vector<std::shared_ptr<arrow::Array>>& columns, size_t column,
                                      int64_t row);

}  // namespace nyvalo::engine::arrow_batch
