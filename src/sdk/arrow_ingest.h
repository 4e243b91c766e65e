// Arrow tables arriving through `Table.add_arrow`: the record batches of one stream and their
// conversion into documents outside bulk-ingest mode. Plain C++ over Arrow arrays; touches no
// Python object and no engine state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_number.h"
#include "base/result.h"
#include "sdk/engine_api.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace nyvalo::sdk::arrow_ingest {

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Every batch passes Arrow's full validation (offsets, bounds, UTF-8 of string arrays); the
// first failure's text.
Status validate_batches(const Batches& batches);

// The batches' rows as documents, in batch and row order: the text column ("text", else the
// first Utf8 or LargeUtf8 column), the vector column ("embedding", else "vector") and every
// other column, "id" included, as metadata text (engine::arrow_batch::column_roles and
// metadata_cell_text: a column of a type no text is made of is refused by name, never dropped).
// Rows with an empty text are skipped; batches without rows are skipped whole. Fails with
// "Arrow batch requires a Utf8 text column", "missing text at row {}" or column_roles' refusals.
Result<std::vector<IngestDoc>> ingest_pytable(const Batches& batches);

// The text of one cell, or none when the column is neither Utf8 nor LargeUtf8 or the cell is
// null.
std::optional<std::string> utf8_value(const arrow::Array& column, int64_t row);

// A numeric array as 32-bit floats: Float32 as it is, Float16, Float64, Int64 and Int32 to the
// nearest float; none for any other element type. Null flags are not consulted.
std::optional<std::vector<float>> floats_from_array(const arrow::Array& array);

// Shortest decimal that reads back to the same f32, without exponent (2, 0.1); "NaN", "inf",
// "-inf".
using base::json::plain_f32_text;

}  // namespace nyvalo::sdk::arrow_ingest
