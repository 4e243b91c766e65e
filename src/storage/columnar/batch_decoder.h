// Decoding of segment record batches into rows, for callers that read a file's columns
// selectively: the layout (legacy or typed) and the decoding column types are decided once from
// the file schema, then applied to batches that may hold only some of the file's columns.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "index/table_columns.h"
#include "storage/columnar/schema.h"
#include "storage/columnar/typed_schema.h"

namespace nyvalo::storage::columnar::metadata_codec {

// How rows of one file are decoded: its layout and the (effective) column types. Owned by the
// read that builds it.
struct DecodePlan {
  bool legacy = false;
  ColumnTypes types;
  // Parts of a document that append_docs fills besides the id; a part left out stays empty and
  // its column need not be in the batch.
  bool text = true;
  bool metadata = true;
  bool embedding = true;
};

// The plan for batches of a file whose Arrow schema is `file_schema`.
DecodePlan make_decode_plan(const std::shared_ptr<arrow::Schema>& file_schema,
                            std::span<const ColumnTypeEntry> declared);

// Indices of the file fields that decoding ids and metadata under `plan` reads: the first `id`,
// the last `metadata_json` and the field of each typed column (with the standard field of the
// same name, for a typed column named text or embedding), in field order.
std::vector<int> id_metadata_fields(const arrow::Schema& file_schema, const DecodePlan& plan);

// Appends the documents of the given rows of the batch (all rows when `rows` is null), with the
// parts the plan asks for. With `metadata`, their metadata goes into that run (a row each) instead
// of the rows' maps, unless it overflows (or had): the rows then keep their maps.
Status append_docs(const arrow::RecordBatch& batch, const DecodePlan& plan,
                   const std::vector<int64_t>* rows, std::vector<ColumnarDoc>& out,
                   index::ColumnRun* metadata = nullptr);

// Appends (id, metadata) of every row of the batch; text and embedding are not touched.
Status append_id_metadata(const arrow::RecordBatch& batch, const DecodePlan& plan,
                          std::vector<std::pair<uint64_t, MetadataMap>>& out);

// Checks the id column of a batch: the UInt64 array, or "missing id column" / "id type".
Result<const arrow::UInt64Array*> id_column(const arrow::RecordBatch& batch);

// Checks the text column of a batch: the Utf8 array, or "missing text column" / "text type".
Result<const arrow::StringArray*> text_column(const arrow::RecordBatch& batch);

// The batch's embedding column when it is a list of floats; null when there is none or it has
// another type (rows then carry no vector).
const arrow::ListArray* embedding_column(const arrow::RecordBatch& batch);

// Prints row r of a typed column read as `base` (its Arrow type checked by the caller) the way
// every read shows a declared value: dates and timestamps as calendar texts, floats in their
// shortest form, vectors as compact JSON arrays. False when the cell holds nothing to keep (null,
// an empty vector, which is how an absent value is stored, or text that is not UTF-8).
bool typed_cell_text(const arrow::Array& array, core::ColumnType base, int64_t r, std::string& out);

// The document text of a stored value; invalid UTF-8 bytes become U+FFFD.
void assign_text(std::string& out, std::string_view stored);

}  // namespace nyvalo::storage::columnar::metadata_codec
