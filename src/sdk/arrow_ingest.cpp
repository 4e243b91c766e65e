#include "sdk/arrow_ingest.h"

#include <arrow/api.h>
#include <arrow/util/float16.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <charconv>
#include <cmath>
#include <string_view>

#include "base/json_number.h"

namespace nyvalo::sdk::arrow_ingest {

namespace {

// How the cells of a metadata column become text, resolved once per batch.
enum class CellText : uint8_t {
  kNone,  // no entry for any cell
  kUtf8,
  kLargeUtf8,
  kInt32,
  kInt64,
  kUInt32,
  kUInt64,
  kFloat32,
  kFloat64,
};

CellText cell_text_kind(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::STRING:
      return CellText::kUtf8;
    case arrow::Type::LARGE_STRING:
      return CellText::kLargeUtf8;
    case arrow::Type::INT32:
      return CellText::kInt32;
    case arrow::Type::INT64:
      return CellText::kInt64;
    case arrow::Type::UINT32:
      return CellText::kUInt32;
    case arrow::Type::UINT64:
      return CellText::kUInt64;
    case arrow::Type::FLOAT:
      return CellText::kFloat32;
    case arrow::Type::DOUBLE:
      return CellText::kFloat64;
    default:
      return CellText::kNone;
  }
}

struct MetadataColumn {
  std::string name;
  std::shared_ptr<arrow::Array> array;
  CellText kind;
};

// Position of the first column named `name`, or -1.
int column_named(const arrow::Schema& schema, std::string_view name) {
  for (int c = 0; c < schema.num_fields(); ++c) {
    if (schema.field(c)->name() == name) return c;
  }
  return -1;
}

template <class Int>
std::string int_text(Int v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

// The text of a non-null metadata cell.
std::string cell_text(const MetadataColumn& column, int64_t row) {
  const arrow::Array& a = *column.array;
  switch (column.kind) {
    case CellText::kUtf8:
      return std::string(static_cast<const arrow::StringArray&>(a).GetView(row));
    case CellText::kLargeUtf8:
      return std::string(static_cast<const arrow::LargeStringArray&>(a).GetView(row));
    case CellText::kInt32:
      return int_text(static_cast<const arrow::Int32Array&>(a).Value(row));
    case CellText::kInt64:
      return int_text(static_cast<const arrow::Int64Array&>(a).Value(row));
    case CellText::kUInt32:
      return int_text(static_cast<const arrow::UInt32Array&>(a).Value(row));
    case CellText::kUInt64:
      return int_text(static_cast<const arrow::UInt64Array&>(a).Value(row));
    case CellText::kFloat32:
      return plain_f32_text(static_cast<const arrow::FloatArray&>(a).Value(row));
    case CellText::kFloat64:
      return base::json::plain_f64_text(static_cast<const arrow::DoubleArray&>(a).Value(row));
    case CellText::kNone:
      break;
  }
  return {};
}

// Appends `length` elements of `values` from position `begin` (relative to the array's own
// offset) as floats; false for an unsupported element type.
bool append_floats(const arrow::Array& values, int64_t begin, int64_t length,
                   std::vector<float>& out) {
  out.reserve(out.size() + static_cast<size_t>(length));
  auto copy = [&](const auto* data) {
    for (int64_t i = 0; i < length; ++i) out.push_back(static_cast<float>(data[begin + i]));
  };
  switch (values.type_id()) {
    case arrow::Type::FLOAT:
      copy(static_cast<const arrow::FloatArray&>(values).raw_values());
      return true;
    case arrow::Type::DOUBLE:
      copy(static_cast<const arrow::DoubleArray&>(values).raw_values());
      return true;
    case arrow::Type::INT64:
      copy(static_cast<const arrow::Int64Array&>(values).raw_values());
      return true;
    case arrow::Type::INT32:
      copy(static_cast<const arrow::Int32Array&>(values).raw_values());
      return true;
    case arrow::Type::HALF_FLOAT: {
      const uint16_t* bits = static_cast<const arrow::HalfFloatArray&>(values).raw_values();
      for (int64_t i = 0; i < length; ++i) {
        out.push_back(arrow::util::Float16::FromBits(bits[begin + i]).ToFloat());
      }
      return true;
    }
    default:
      return false;
  }
}

// The vector of one row of the vector column; none for a null cell or an unusable type.
std::optional<std::vector<float>> row_vector(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  std::vector<float> out;
  bool ok = false;
  switch (column.type_id()) {
    case arrow::Type::LIST: {
      const auto& list = static_cast<const arrow::ListArray&>(column);
      ok = append_floats(*list.values(), list.value_offset(row), list.value_length(row), out);
      break;
    }
    case arrow::Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListArray&>(column);
      ok = append_floats(*list.values(), list.value_offset(row), list.value_length(row), out);
      break;
    }
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(column);
      ok = append_floats(*list.values(), list.value_offset(row), list.value_length(row), out);
      break;
    }
    default:
      break;
  }
  if (!ok) return std::nullopt;
  return out;
}

// The byte length of a Utf8 or LargeUtf8 cell; none for a null cell or another column type.
std::optional<int64_t> utf8_length(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  switch (column.type_id()) {
    case arrow::Type::STRING:
      return static_cast<const arrow::StringArray&>(column).value_length(row);
    case arrow::Type::LARGE_STRING:
      return static_cast<const arrow::LargeStringArray&>(column).value_length(row);
    default:
      return std::nullopt;
  }
}

bool is_utf8(arrow::Type::type id) {
  return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING;
}

}  // namespace

Status validate_batches(const Batches& batches) {
  for (const auto& batch : batches) {
    const arrow::Status status = batch->ValidateFull();
    if (!status.ok()) return Err(status.ToString());
  }
  return {};
}

std::optional<std::string> utf8_value(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  switch (column.type_id()) {
    case arrow::Type::STRING:
      return std::string(static_cast<const arrow::StringArray&>(column).GetView(row));
    case arrow::Type::LARGE_STRING:
      return std::string(static_cast<const arrow::LargeStringArray&>(column).GetView(row));
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<float>> floats_from_array(const arrow::Array& array) {
  std::vector<float> out;
  if (!append_floats(array, 0, array.length(), out)) return std::nullopt;
  return out;
}

Result<std::vector<IngestDoc>> ingest_pytable(const Batches& batches) {
  std::vector<IngestDoc> docs;
  for (const auto& batch : batches) {
    const int64_t rows = batch->num_rows();
    if (rows == 0) continue;
    const arrow::Schema& schema = *batch->schema();
    const int columns = batch->num_columns();

    int text_index = column_named(schema, "text");
    if (text_index < 0) {
      for (int c = 0; c < columns; ++c) {
        if (is_utf8(schema.field(c)->type()->id())) {
          text_index = c;
          break;
        }
      }
    }
    if (text_index < 0) return Err("Arrow batch requires a Utf8 text column");
    int vector_index = column_named(schema, "embedding");
    if (vector_index < 0) vector_index = column_named(schema, "vector");

    std::vector<MetadataColumn> metadata;
    for (int c = 0; c < columns; ++c) {
      const std::string& name = schema.field(c)->name();
      if (name == "text" || name == "id" || name == "embedding" || name == "vector") continue;
      std::shared_ptr<arrow::Array> array = batch->column(c);
      const CellText kind = cell_text_kind(array->type_id());
      metadata.push_back({name, std::move(array), kind});
    }

    const std::shared_ptr<arrow::Array> text_column = batch->column(text_index);
    const std::shared_ptr<arrow::Array> vector_column =
        vector_index < 0 ? nullptr : batch->column(vector_index);
    // The rows kept (non-empty text) first, so the first missing text fails the batch; then
    // each block of rows is converted on the pool into its own documents.
    std::vector<int64_t> kept;
    kept.reserve(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
      const std::optional<int64_t> length = utf8_length(*text_column, r);
      if (!length) return Err("missing text at row " + std::to_string(r));
      if (*length != 0) kept.push_back(r);
    }
    const size_t first = docs.size();
    docs.resize(first + kept.size());
    tbb::task_arena arena;
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, kept.size(), 4096), [&](const tbb::blocked_range<size_t>& block) {
        for (size_t k = block.begin(); k < block.end(); ++k) {
          const int64_t r = kept[k];
          IngestDoc& doc = docs[first + k];
          doc.text = *utf8_value(*text_column, r);
          doc.metadata.reserve(metadata.size());
          for (const MetadataColumn& column : metadata) {
            if (column.kind == CellText::kNone || column.array->IsNull(r)) continue;
            doc.metadata.emplace_back(column.name, cell_text(column, r));
          }
          if (vector_column != nullptr) doc.vector = row_vector(*vector_column, r);
        }
      });
    });
  }
  return docs;
}

}  // namespace nyvalo::sdk::arrow_ingest
