/*
 * Turns an Arrow record batch into columnar documents. record_batch_to_columnar validates the
 * batch and picks each column's role once from the schema. It then walks the rows, keeps those
 * with non-empty text, gives them ids and records which batch rows were kept. The metadata and
 * vector helpers fill the kept documents column by column from that list, so position k in docs
 * and in the row list name the same row. utf8_value reads a single text cell for callers that hold
 * the columns.
 */
#include "engine/arrow_batch.h"

#include <arrow/api.h>
#include <arrow/util/float16.h>

#include <string_view>

#include "base/env_number.h"
#include "base/json_number.h"
#include "base/text_format.h"

namespace nyvalo::engine::arrow_batch {

using storage::columnar::ColumnarDoc;

namespace {

constexpr uint64_t kMaxId = ~uint64_t{0};

bool is_string_type(arrow::Type::type id) { return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING; }

// The text of a cell of a Utf8 or LargeUtf8 column known to be one; none for null.
std::optional<std::string_view> string_view_at(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return std::nullopt;
  // Only STRING and LARGE_STRING arrays reach here, so one type test picks the cast.
  if (array.type_id() == arrow::Type::STRING) return static_cast<const arrow::StringArray&>(array).GetView(row);
  return static_cast<const arrow::LargeStringArray&>(array).GetView(row);
}


// The id a cell gives, when it reads.
std::optional<uint64_t> id_at(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return std::nullopt;
  // Int64, UInt64 and Utf8 cells give ids, a Utf8 cell through parse_env_u64. Null cells and any
  // other type, LargeUtf8 included, give none, and the row then takes the running id.
  switch (array.type_id()) {
    case arrow::Type::INT64:
      return static_cast<uint64_t>(static_cast<const arrow::Int64Array&>(array).Value(row));
    case arrow::Type::UINT64:
      return static_cast<const arrow::UInt64Array&>(array).Value(row);
    case arrow::Type::STRING:
      return base::parse_env_u64(static_cast<const arrow::StringArray&>(array).GetView(row));
    default:
      return std::nullopt;
  }
}

// Writes one metadata column's values into the kept rows' maps (column at a time: the type is
// decided once per column).
void add_metadata_column(const arrow::Array& array, const std::string& name, const std::vector<int64_t>& rows,
                         std::vector<ColumnarDoc>& docs) {
  // docs[k] belongs to rows[k]. A null cell adds no key, and insert_or_assign lets a later column
  // of the same name replace an earlier value.
  auto each = [&](auto&& text_of) {
    for (size_t k = 0; k < rows.size(); ++k) {
      if (array.IsNull(rows[k])) continue;
      docs[k].metadata.insert_or_assign(name, text_of(rows[k]));
    }
  };
  switch (array.type_id()) {
    case arrow::Type::STRING: {
      const auto& a = static_cast<const arrow::StringArray&>(array);
      each([&](int64_t r) { return std::string(a.GetView(r)); });
      break;
    }
    case arrow::Type::LARGE_STRING: {
      const auto& a = static_cast<const arrow::LargeStringArray&>(array);
      each([&](int64_t r) { return std::string(a.GetView(r)); });
      break;
    }
    case arrow::Type::INT32: {
      const auto& a = static_cast<const arrow::Int32Array&>(array);
      each([&](int64_t r) { return std::to_string(a.Value(r)); });
      break;
    }
    case arrow::Type::INT64: {
      const auto& a = static_cast<const arrow::Int64Array&>(array);
      each([&](int64_t r) { return std::to_string(a.Value(r)); });
      break;
    }
    case arrow::Type::UINT32: {
      const auto& a = static_cast<const arrow::UInt32Array&>(array);
      each([&](int64_t r) { return std::to_string(a.Value(r)); });
      break;
    }
    case arrow::Type::UINT64: {
      const auto& a = static_cast<const arrow::UInt64Array&>(array);
      each([&](int64_t r) { return std::to_string(a.Value(r)); });
      break;
    }
    // Every value is stored as text: integers by to_string, floats by the plain JSON number
    // formatters.
    case arrow::Type::FLOAT: {
      const auto& a = static_cast<const arrow::FloatArray&>(array);
      each([&](int64_t r) { return base::json::plain_f32_text(a.Value(r)); });
      break;
    }
    case arrow::Type::DOUBLE: {
      const auto& a = static_cast<const arrow::DoubleArray&>(array);
      each([&](int64_t r) { return base::json::plain_f64_text(a.Value(r)); });
      break;
    }
    default:
      break;  // other types add no entry
  }
}

// Appends values [begin, end) of a float child array as float32.
void append_floats(const arrow::Array& values, int64_t begin, int64_t end, std::vector<float>& out) {
  // out arrives empty, so assign in the float case and push_back in the others both leave exactly
  // end - begin values.
  out.reserve(static_cast<size_t>(end - begin));
  switch (values.type_id()) {
    case arrow::Type::FLOAT: {
      const float* raw = static_cast<const arrow::FloatArray&>(values).raw_values();
      // raw_values already starts at the child array's own offset, so begin and end index it
      // directly.
      out.assign(raw + begin, raw + end);
      break;
    }
    case arrow::Type::DOUBLE: {
      const double* raw = static_cast<const arrow::DoubleArray&>(values).raw_values();
      for (int64_t i = begin; i < end; ++i) out.push_back(static_cast<float>(raw[i]));
      break;
    }
    case arrow::Type::HALF_FLOAT: {
      const uint16_t* raw = static_cast<const arrow::HalfFloatArray&>(values).raw_values();
      for (int64_t i = begin; i < end; ++i) out.push_back(arrow::util::Float16::FromBits(raw[i]).ToFloat());
      break;
    }
    default:
      break;
  }
}

bool is_float_type(arrow::Type::type id) {
  return id == arrow::Type::FLOAT || id == arrow::Type::DOUBLE || id == arrow::Type::HALF_FLOAT;
}

// Fills the kept rows' vectors from the vector column; refuses column types that hold no floats.
Status add_vector_column(const arrow::Array& array, const std::vector<int64_t>& rows, std::vector<ColumnarDoc>& docs) {
  const arrow::Type::type id = array.type_id();
  auto unsupported = [&] { return Err(base::format_text("unsupported vector column type {}", array.type()->ToString())); };
  // A null list cell leaves the embedding unset, while an empty list gives an empty vector. bounds
  // maps a row to its [begin, end) in the child values.
  auto fill = [&](const arrow::Array& values, auto&& bounds) {
    for (size_t k = 0; k < rows.size(); ++k) {
      if (array.IsNull(rows[k])) continue;
      const auto [begin, end] = bounds(rows[k]);
      std::vector<float> vector;
      append_floats(values, begin, end, vector);
      docs[k].embedding = std::move(vector);
    }
  };
  if (id == arrow::Type::LIST) {
    const auto& list = static_cast<const arrow::ListArray&>(array);
    // The element type is checked once for the whole column, so an unsupported one fails the batch
    // even when every cell is null.
    if (!is_float_type(list.values()->type_id())) return unsupported();
    fill(*list.values(), [&](int64_t r) {
      return std::pair<int64_t, int64_t>(list.value_offset(r), list.value_offset(r) + list.value_length(r));
    });
    return {};
  }
  if (id == arrow::Type::LARGE_LIST) {
    const auto& list = static_cast<const arrow::LargeListArray&>(array);
    if (!is_float_type(list.values()->type_id())) return unsupported();
    fill(*list.values(), [&](int64_t r) {
      return std::pair<int64_t, int64_t>(list.value_offset(r), list.value_offset(r) + list.value_length(r));
    });
    return {};
  }
  if (id == arrow::Type::FIXED_SIZE_LIST) {
    const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
    if (!is_float_type(list.values()->type_id())) return unsupported();
    // Every row has the same length, so in an array without offset, size 4 puts row 2 at values 8
    // to 12.
    fill(*list.values(), [&](int64_t r) {
      return std::pair<int64_t, int64_t>(list.value_offset(r), list.value_offset(r) + list.value_length(r));
    });
    return {};
  }
  return unsupported();
}

}  // namespace

std::optional<std::string> utf8_value(const std::vector<std::shared_ptr<arrow::Array>>& columns, size_t column,
                                      int64_t row) {
  // Returns none when the column index is past the end, the column is not Utf8 or LargeUtf8, or
  // the cell is null.
  if (column >= columns.size()) return std::nullopt;
  const arrow::Array& array = *columns[column];
  if (!is_string_type(array.type_id())) return std::nullopt;
  auto view = string_view_at(array, row);
  if (!view) return std::nullopt;
  return std::string(*view);
}

Result<std::vector<ColumnarDoc>> record_batch_to_columnar(const arrow::RecordBatch& batch, uint64_t first_id) {
  std::vector<ColumnarDoc> docs;
  // An empty batch returns no documents before validation or any column check, so it needs no text
  // column.
  if (batch.num_rows() == 0) return docs;
  // Full validation checks offsets and buffer lengths, which the raw reads below rely on.
  if (const arrow::Status valid = batch.ValidateFull(); !valid.ok()) return Err(valid.ToString());

  // Column roles, once per batch.
  const arrow::Schema& schema = *batch.schema();
  // A column named "text" is used when present; otherwise the first Utf8 or LargeUtf8 column by
  // position serves as text.
  int text_column = schema.GetFieldIndex("text");
  if (text_column < 0) {
    for (int i = 0; i < schema.num_fields(); ++i) {
      if (is_string_type(schema.field(i)->type()->id())) {
        text_column = i;
        break;
      }
    }
  }
  if (text_column < 0) return Err("Arrow batch requires a Utf8 text column");
  const int id_column = schema.GetFieldIndex("id");
  int vector_column = schema.GetFieldIndex("embedding");
  // "embedding" is used when both it and "vector" exist.
  if (vector_column < 0) vector_column = schema.GetFieldIndex("vector");
  std::vector<int> metadata_columns;
  for (int i = 0; i < schema.num_fields(); ++i) {
    const std::string& name = schema.field(i)->name();
    // Every other column becomes metadata, including a fallback text column whose name is not
    // "text".
    if (name != "text" && name != "id" && name != "embedding" && name != "vector") metadata_columns.push_back(i);
  }

  // Text and ids, row by row; rows with empty text yield nothing.
  const arrow::Array& texts = *batch.column(text_column);
  // A "text" column of another type makes the first row fail as missing text.
  const bool text_is_string = is_string_type(texts.type_id());
  const arrow::Array* ids = id_column >= 0 ? batch.column(id_column).get() : nullptr;
  std::vector<int64_t> kept_rows;
  uint64_t running = first_id;
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    std::optional<std::string_view> text;
    if (text_is_string) text = string_view_at(texts, r);
    if (!text) return Err(base::format_text("missing text at row {}", r));
    // Skipped rows use up no id and are left out of kept_rows.
    if (text->empty()) continue;
    std::optional<uint64_t> id;
    if (ids != nullptr) id = id_at(*ids, r);
    // With first_id 10 and id cells null, 50, null, the rows get 10, 50 and 51, and running ends
    // at 52. An explicit id below running still advances running by one.
    const uint64_t row_id = id.value_or(running);
    running = std::max(running, row_id);
    if (running != kMaxId) ++running;
    ColumnarDoc doc;
    doc.id = row_id;
    doc.text.assign(text->data(), text->size());
    docs.push_back(std::move(doc));
    kept_rows.push_back(r);
  }

  for (int column : metadata_columns) {
    add_metadata_column(*batch.column(column), schema.field(column)->name(), kept_rows, docs);
  }
  // A vector column that is not a list of floats fails the whole batch, and the documents built so
  // far are not returned.
  if (vector_column >= 0) NYVALO_TRY(add_vector_column(*batch.column(vector_column), kept_rows, docs));
  return docs;
}

}  // namespace nyvalo::engine::arrow_batch
