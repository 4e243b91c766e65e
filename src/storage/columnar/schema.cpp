/*
 * Builds the Arrow types of the legacy segment layout: the nullable float list shared by
 * embeddings and vector columns, and the four-field document schema that uses it.
 */
#include "storage/columnar/schema.h"

#include <arrow/api.h>

namespace nyvalo::storage::columnar::schema {

std::shared_ptr<arrow::DataType> float_list_type() {
  return arrow::list(arrow::field("item", arrow::float32(), /*nullable=*/true));
}

std::shared_ptr<arrow::Schema> doc_schema() {
  return arrow::schema({
      arrow::field("id", arrow::uint64(), /*nullable=*/false),
      arrow::field("text", arrow::utf8(), /*nullable=*/false),
      arrow::field("metadata_json", arrow::utf8(), /*nullable=*/true),
      arrow::field("embedding", float_list_type(), /*nullable=*/true),
  });
}

}  // namespace nyvalo::storage::columnar::schema
