// The row record exchanged with segment files and the Arrow schema of the legacy segment layout.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nyvalo::storage::columnar {

// All metadata of one document, every value a string; no key order.
using MetadataMap = std::unordered_map<std::string, std::string>;

// One document row of a segment file. Owns all its data; built by table persistence from
// ingested documents and by the segment readers from files.
struct ColumnarDoc {
  uint64_t id = 0;
  std::string text;
  MetadataMap metadata;
  std::optional<std::vector<float>> embedding;

  bool operator==(const ColumnarDoc&) const = default;
};

namespace schema {

// Arrow type shared by `embedding` and every vector column: a list (32-bit offsets) of a nullable
// Float32 child field named "item".
std::shared_ptr<arrow::DataType> float_list_type();

// Schema of the legacy layout: id (UInt64), text (Utf8), metadata_json (Utf8, nullable),
// embedding (float list, nullable). The returned schema is a new shared value.
std::shared_ptr<arrow::Schema> doc_schema();

}  // namespace schema

}  // namespace nyvalo::storage::columnar
