// Conversion between document rows and Arrow record batches of segment files: which metadata
// keys feed typed columns, how rows become a batch on the way in, and how a batch's rows become
// documents, or ids with metadata, on the way out. Both layouts are decoded by the same code.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "storage/columnar/schema.h"
#include "storage/columnar/typed_schema.h"
#include "storage/columnar/value_codec.h"

namespace nyvalo::storage::columnar::metadata_codec {

// Values of one document split for writing: typed holds lower-cased column name -> value for the
// keys that feed a typed column, rest every other entry with its key as written.
struct SplitMetadata {
  MetadataMap typed;
  MetadataMap rest;
};

// Column types that decode a file: the declared ones (sorted, lower-cased) when there are any;
// none for a legacy file; else the file's own non-standard fields by their Arrow types (a field
// named metadata_json or embedding before the last field of that name is a declared column).
ColumnTypes effective_column_types(const std::shared_ptr<arrow::Schema>& schema,
                                   std::span<const ColumnTypeEntry> declared);

SplitMetadata split_metadata_for_write(const MetadataMap& metadata,
                                       std::span<const ColumnTypeEntry> column_types);

// One record batch of `schema` (table_doc_schema of the same column types) holding the documents
// in order. Fails with Arrow's message when a column would pass its 32-bit offsets.
Result<std::shared_ptr<arrow::RecordBatch>> docs_to_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                          std::span<const ColumnTypeEntry> column_types,
                                                          std::span<const ColumnarDoc> documents);

// The same rows cut into consecutive batches, each within `offset_limit` bytes of text and values
// of every string or list column (and at most `max_rows` rows); built in parallel. Any document
// count fits unless one document alone passes the limit.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> docs_to_batches(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const ColumnTypeEntry> column_types,
    std::span<const ColumnarDoc> documents, int64_t offset_limit = INT32_MAX, int64_t max_rows = 16384);

// Every row of the batch as a document; typed columns decoded by effective_column_types.
Result<std::vector<ColumnarDoc>> batch_to_docs(const arrow::RecordBatch& batch,
                                               std::span<const ColumnTypeEntry> column_types);

// Every row's id and metadata; text and embedding are not read.
Result<std::vector<std::pair<uint64_t, MetadataMap>>> batch_to_id_metadata(
    const arrow::RecordBatch& batch, std::span<const ColumnTypeEntry> column_types);

// Metadata of row r: legacy batches read metadata_json as it is; typed batches lower-case its keys
// and add the typed columns of `column_types` printed back as strings.
Result<MetadataMap> row_metadata_from_batch(const arrow::RecordBatch& batch,
                                            std::span<const ColumnTypeEntry> column_types, int64_t r);

}  // namespace nyvalo::storage::columnar::metadata_codec
