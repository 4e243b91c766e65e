#include "engine/persist/arrow_batch.h"

#include <arrow/api.h>
#include <arrow/util/float16.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/env_number.h"
#include "base/json_number.h"
#include "base/text_format.h"
#include "core/civil_time.h"
#include "storage/columnar/declared_columns.h"

namespace nyvalo::engine::arrow_batch {

using storage::columnar::ColumnarDoc;

namespace {

constexpr uint64_t kMaxId = ~uint64_t{0};

bool is_string_type(arrow::Type::type id) { return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING; }

// The text of a cell of a Utf8 or LargeUtf8 column known to be one; none for null.
std::optional<std::string_view> string_view_at(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return std::nullopt;
  if (array.type_id() == arrow::Type::STRING) return static_cast<const arrow::StringArray&>(array).GetView(row);
  return static_cast<const arrow::LargeStringArray&>(array).GetView(row);
}


// One id cell: none (null, or text that does not read: the running id is used), a value, or the
// refusal of an id no document may carry.
using IdCell = Result<std::optional<uint64_t>>;

IdCell refuse_id(std::string_view id, int64_t row, std::string_view why) {
  return Err(base::format_text("Arrow batch id {} at row {} {}", id, row, why));
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The end marker: no document carries the largest 64-bit id, and an id just below it would leave
// no id for the table's next document.
IdCell checked_id(uint64_t id, int64_t row) {
  if (id == kMaxId) return refuse_id(std::to_string(id), row, "is at or above the end marker 18446744073709551615");
  if (id == kMaxId - 1) {
    return refuse_id(std::to_string(id), row, "leaves no id for the next document below the end marker 18446744073709551615");
  }
  return std::optional<uint64_t>(id);
}

// Id readers, one per id column type, chosen once per batch.
struct NoIds {
  IdCell at(int64_t) const { return std::optional<uint64_t>(); }
};

template <class IntArray>
struct IntegerIds {
  const IntArray& array;
  IdCell at(int64_t row) const {
    if (array.IsNull(row)) return std::optional<uint64_t>();
    if constexpr (std::is_signed_v<typename IntArray::value_type>) {
      if (array.Value(row) < 0) return refuse_id(std::to_string(array.Value(row)), row, "is negative");
    }
    return checked_id(static_cast<uint64_t>(array.Value(row)), row);
  }
};

template <class TextArray>
struct TextIds {
  const TextArray& array;
  IdCell at(int64_t row) const {
    if (array.IsNull(row)) return std::optional<uint64_t>();
    const std::string_view text = array.GetView(row);
    if (text.size() > 1 && text[0] == '-' && all_digits(text.substr(1))) return refuse_id(text, row, "is negative");
    const std::optional<uint64_t> id = base::parse_decimal_u64(text);
    if (!id) {
      // Digits beyond the 64-bit range are past the end marker too.
      if (all_digits(text.starts_with('+') ? text.substr(1) : text)) {
        return refuse_id(text, row, "is at or above the end marker 18446744073709551615");
      }
      return std::optional<uint64_t>();
    }
    return checked_id(*id, row);
  }
};

using IdReader = std::variant<NoIds, IntegerIds<arrow::Int32Array>, IntegerIds<arrow::Int64Array>,
                              IntegerIds<arrow::UInt32Array>, IntegerIds<arrow::UInt64Array>,
                              TextIds<arrow::StringArray>, TextIds<arrow::LargeStringArray>>;

// The reader of an id column; an id column of a type that holds no ids is refused by name, so
// that its values are never dropped.
Result<IdReader> id_reader(const arrow::Array* array) {
  if (array == nullptr) return IdReader{NoIds{}};
  switch (array->type_id()) {
    case arrow::Type::NA:
      return IdReader{NoIds{}};
    case arrow::Type::INT32:
      return IdReader{IntegerIds<arrow::Int32Array>{static_cast<const arrow::Int32Array&>(*array)}};
    case arrow::Type::INT64:
      return IdReader{IntegerIds<arrow::Int64Array>{static_cast<const arrow::Int64Array&>(*array)}};
    case arrow::Type::UINT32:
      return IdReader{IntegerIds<arrow::UInt32Array>{static_cast<const arrow::UInt32Array&>(*array)}};
    case arrow::Type::UINT64:
      return IdReader{IntegerIds<arrow::UInt64Array>{static_cast<const arrow::UInt64Array&>(*array)}};
    case arrow::Type::STRING:
      return IdReader{TextIds<arrow::StringArray>{static_cast<const arrow::StringArray&>(*array)}};
    case arrow::Type::LARGE_STRING:
      return IdReader{TextIds<arrow::LargeStringArray>{static_cast<const arrow::LargeStringArray&>(*array)}};
    default:
      return Err(base::format_text("Arrow column 'id' has type {}, which holds no document ids",
                                   array->type()->ToString()));
  }
}

// Takes the rows with non-empty text, giving each its id (the texts are copied later, in
// parallel); the text column's type and the id reader are fixed for the whole loop. A null text
// fails the batch.
template <class TextArray, class Ids>
Result<uint64_t> collect_rows(const TextArray& texts, const Ids& ids, uint64_t first_id,
                              std::vector<uint64_t>& kept_ids, std::vector<int64_t>& kept_rows) {
  uint64_t running = first_id;
  for (int64_t r = 0; r < texts.length(); ++r) {
    if (texts.IsNull(r)) return Err(base::format_text("missing text at row {}", r));
    const std::string_view text = texts.GetView(r);
    if (text.empty()) continue;
    NYVALO_ASSIGN_OR_RETURN(const std::optional<uint64_t> given, ids.at(r));
    if (!given && running == kMaxId) return Err(base::format_text("document ids exhausted at row {}", r));
    const uint64_t row_id = given.value_or(running);
    running = std::max(running, row_id);
    if (running != kMaxId) ++running;
    kept_ids.push_back(row_id);
    kept_rows.push_back(r);
  }
  return running;
}

// Rows [begin, end) of a list of kept rows.
struct RowSpan {
  size_t begin;
  size_t end;
};

// Texts of the cells of the date and time types: a day number as "YYYY-MM-DD", a point in time as
// "YYYY-MM-DDTHH:MM:SS[.mmm]" (UTC; finer units cut to milliseconds), the texts declared DATE and
// TIMESTAMP columns hold. A year without a four-character form keeps the number itself.
std::string day_text(int64_t days) {
  std::optional<std::string> text = core::date_text(days);
  return text ? *std::move(text) : std::to_string(days);
}

int64_t floor_div(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return quotient * divisor > value ? quotient - 1 : quotient;
}

std::string millis_text(int64_t millis) {
  std::optional<std::string> text = core::timestamp_text(millis);
  return text ? *std::move(text) : std::to_string(millis);
}

std::string timestamp_cell_text(int64_t value, arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: {
      int64_t millis = 0;
      if (__builtin_mul_overflow(value, int64_t{1000}, &millis)) return std::to_string(value);
      return millis_text(millis);
    }
    case arrow::TimeUnit::MILLI:
      return millis_text(value);
    case arrow::TimeUnit::MICRO:
      return millis_text(floor_div(value, 1000));
    case arrow::TimeUnit::NANO:
      return millis_text(floor_div(value, 1000000));
  }
  return std::to_string(value);
}

constexpr int64_t kMillisPerDay = 86400000;

// Calls f(k, text) with the text of every non-null cell of the given rows (k indexes `rows`,
// within `span`): a view into the batch for text columns, a string made for the other types
// (numbers, booleans as "1" and "0", dates and timestamps as above); the column's type is decided
// once. False, calling nothing, for a type whose cells make no text (metadata_type_taken).
template <class F>
bool each_cell_text(const arrow::Array& array, std::span<const int64_t> rows, RowSpan span, F&& f) {
  auto each = [&](auto&& text_of) {
    for (size_t k = span.begin; k < span.end; ++k) {
      if (!array.IsNull(rows[k])) f(k, text_of(rows[k]));
    }
    return true;
  };
  auto integers = [&](const auto& a) { return each([&](int64_t r) { return std::to_string(a.Value(r)); }); };
  switch (array.type_id()) {
    case arrow::Type::NA:
      return true;  // every cell is null
    case arrow::Type::STRING: {
      const auto& a = static_cast<const arrow::StringArray&>(array);
      return each([&](int64_t r) { return a.GetView(r); });
    }
    case arrow::Type::LARGE_STRING: {
      const auto& a = static_cast<const arrow::LargeStringArray&>(array);
      return each([&](int64_t r) { return a.GetView(r); });
    }
    case arrow::Type::INT8:
      return integers(static_cast<const arrow::Int8Array&>(array));
    case arrow::Type::INT16:
      return integers(static_cast<const arrow::Int16Array&>(array));
    case arrow::Type::INT32:
      return integers(static_cast<const arrow::Int32Array&>(array));
    case arrow::Type::INT64:
      return integers(static_cast<const arrow::Int64Array&>(array));
    case arrow::Type::UINT8:
      return integers(static_cast<const arrow::UInt8Array&>(array));
    case arrow::Type::UINT16:
      return integers(static_cast<const arrow::UInt16Array&>(array));
    case arrow::Type::UINT32:
      return integers(static_cast<const arrow::UInt32Array&>(array));
    case arrow::Type::UINT64:
      return integers(static_cast<const arrow::UInt64Array&>(array));
    case arrow::Type::HALF_FLOAT: {
      const auto& a = static_cast<const arrow::HalfFloatArray&>(array);
      return each([&](int64_t r) {
        return base::json::plain_f32_text(arrow::util::Float16::FromBits(a.Value(r)).ToFloat());
      });
    }
    case arrow::Type::FLOAT: {
      const auto& a = static_cast<const arrow::FloatArray&>(array);
      return each([&](int64_t r) { return base::json::plain_f32_text(a.Value(r)); });
    }
    case arrow::Type::DOUBLE: {
      const auto& a = static_cast<const arrow::DoubleArray&>(array);
      return each([&](int64_t r) { return base::json::plain_f64_text(a.Value(r)); });
    }
    case arrow::Type::BOOL: {
      const auto& a = static_cast<const arrow::BooleanArray&>(array);
      return each([&](int64_t r) { return std::string_view(a.Value(r) ? "1" : "0"); });
    }
    case arrow::Type::DATE32: {
      const auto& a = static_cast<const arrow::Date32Array&>(array);
      return each([&](int64_t r) { return day_text(a.Value(r)); });
    }
    case arrow::Type::DATE64: {
      const auto& a = static_cast<const arrow::Date64Array&>(array);
      return each([&](int64_t r) { return day_text(floor_div(a.Value(r), kMillisPerDay)); });
    }
    case arrow::Type::TIMESTAMP: {
      const auto& a = static_cast<const arrow::TimestampArray&>(array);
      const arrow::TimeUnit::type unit = static_cast<const arrow::TimestampType&>(*array.type()).unit();
      return each([&](int64_t r) { return timestamp_cell_text(a.Value(r), unit); });
    }
    default:
      return false;
  }
}

// Writes one metadata column's values into the kept rows' maps (column at a time: the type is
// decided once per column). Doc: a segment row (bulk mode) or an IngestDoc (outside it).
template <class Doc>
void add_metadata_column(const arrow::Array& array, const std::string& name, const std::vector<int64_t>& rows,
                         RowSpan span, std::span<Doc> docs) {
  each_cell_text(array, rows, span,
                 [&](size_t k, auto&& text) { docs[k].metadata.insert_or_assign(name, std::string(std::move(text))); });
}

}  // namespace

bool metadata_type_taken(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::NA:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::HALF_FLOAT:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::BOOL:
    case arrow::Type::DATE32:
    case arrow::Type::DATE64:
    case arrow::Type::TIMESTAMP:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> metadata_cell_text(const arrow::Array& array, int64_t row) {
  std::optional<std::string> out;
  each_cell_text(array, std::span<const int64_t>(&row, 1), {0, 1}, [&](size_t, auto&& text) { out.emplace(std::string(std::move(text))); });
  return out;
}

Result<ColumnRoles> column_roles(const arrow::Schema& schema, bool id_is_metadata) {
  ColumnRoles roles;
  roles.text = schema.GetFieldIndex("text");
  if (roles.text < 0) {
    for (int i = 0; i < schema.num_fields(); ++i) {
      if (is_string_type(schema.field(i)->type()->id())) {
        roles.text = i;
        break;
      }
    }
  }
  if (roles.text < 0) return Err("Arrow batch requires a Utf8 text column");
  roles.id = id_is_metadata ? -1 : schema.GetFieldIndex("id");
  roles.vector = schema.GetFieldIndex("embedding");
  if (roles.vector < 0) {
    roles.vector = schema.GetFieldIndex("vector");
  } else if (schema.GetFieldIndex("vector") >= 0) {
    return Err("Arrow column 'vector' is not taken beside the column 'embedding': a batch gives one vector column");
  }
  for (int i = 0; i < schema.num_fields(); ++i) {
    const arrow::Field& field = *schema.field(i);
    const std::string& name = field.name();
    if (name == "text" || name == "embedding" || name == "vector" || (name == "id" && !id_is_metadata)) continue;
    if (!metadata_type_taken(field.type()->id())) {
      return Err(base::format_text("Arrow column '{}' has type {}, which add_arrow does not take", name,
                                   field.type()->ToString()));
    }
    roles.metadata.push_back(i);
  }
  return roles;
}

bool vector_value_type_taken(arrow::Type::type id) {
  switch (id) {
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
    case arrow::Type::HALF_FLOAT:
    case arrow::Type::INT64:
    case arrow::Type::INT32:
      return true;
    default:
      return false;
  }
}

bool vector_column_type_taken(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::NA:
      return true;  // every cell is null: no vectors
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
      return vector_value_type_taken(static_cast<const arrow::BaseListType&>(type).value_type()->id());
    default:
      return false;
  }
}

namespace {

// Converts values [begin, end) of a child array whose element type vector_value_type_taken takes
// to float32 (the nearest one); one instance per value type.
template <class ValueArray>
void append_floats(const ValueArray& values, int64_t begin, int64_t end, std::vector<float>& out) {
  const auto* raw = values.raw_values();
  if constexpr (std::is_same_v<ValueArray, arrow::FloatArray>) {
    out.assign(raw + begin, raw + end);
  } else if constexpr (std::is_same_v<ValueArray, arrow::HalfFloatArray>) {
    out.reserve(static_cast<size_t>(end - begin));
    for (int64_t i = begin; i < end; ++i) out.push_back(arrow::util::Float16::FromBits(raw[i]).ToFloat());
  } else {
    out.reserve(static_cast<size_t>(end - begin));
    for (int64_t i = begin; i < end; ++i) out.push_back(static_cast<float>(raw[i]));
  }
}

// Calls f.template operator()<ValueArray>() with the array type of a value type
// vector_value_type_taken takes; false (calling nothing) for any other.
template <class F>
bool with_value_array(arrow::Type::type id, F&& f) {
  switch (id) {
    case arrow::Type::FLOAT:
      f.template operator()<arrow::FloatArray>();
      return true;
    case arrow::Type::DOUBLE:
      f.template operator()<arrow::DoubleArray>();
      return true;
    case arrow::Type::HALF_FLOAT:
      f.template operator()<arrow::HalfFloatArray>();
      return true;
    case arrow::Type::INT64:
      f.template operator()<arrow::Int64Array>();
      return true;
    case arrow::Type::INT32:
      f.template operator()<arrow::Int32Array>();
      return true;
    default:
      return false;
  }
}

void set_vector(ColumnarDoc& doc, std::vector<float> vector) { doc.embedding = std::move(vector); }
void set_vector(index::IngestDoc& doc, std::vector<float> vector) { doc.vector = std::move(vector); }

// Fills the kept rows' vectors from one list column whose list and value types are settled.
template <class ListArray, class ValueArray, class Doc>
void fill_vectors(const ListArray& list, const std::vector<int64_t>& rows, RowSpan span, std::span<Doc> docs) {
  const auto& values = static_cast<const ValueArray&>(*list.values());
  for (size_t k = span.begin; k < span.end; ++k) {
    const int64_t r = rows[k];
    if (list.IsNull(r)) continue;
    const int64_t begin = list.value_offset(r);
    std::vector<float> vector;
    append_floats(values, begin, begin + list.value_length(r), vector);
    set_vector(docs[k], std::move(vector));
  }
}

// The value type of a vector list column, decided once per column.
template <class ListArray, class Doc>
void fill_list_column(const ListArray& list, const std::vector<int64_t>& rows, RowSpan span, std::span<Doc> docs) {
  with_value_array(list.values()->type_id(), [&]<class ValueArray>() {
    fill_vectors<ListArray, ValueArray>(list, rows, span, docs);
  });
}

// Fills the kept rows' vectors from the vector column, of a type vector_column_type_taken takes.
template <class Doc>
void add_vector_column(const arrow::Array& array, const std::vector<int64_t>& rows, RowSpan span,
                       std::span<Doc> docs) {
  switch (array.type_id()) {
    case arrow::Type::LIST:
      return fill_list_column(static_cast<const arrow::ListArray&>(array), rows, span, docs);
    case arrow::Type::LARGE_LIST:
      return fill_list_column(static_cast<const arrow::LargeListArray&>(array), rows, span, docs);
    case arrow::Type::FIXED_SIZE_LIST:
      return fill_list_column(static_cast<const arrow::FixedSizeListArray&>(array), rows, span, docs);
    default:
      return;  // the null type: no vectors
  }
}

// Rows per task when the kept rows are filled on the pool.
constexpr size_t kFillRows = 4096;

}  // namespace

std::optional<std::string> utf8_value(const std::vector<std::shared_ptr<arrow::Array>>& columns, size_t column,
                                      int64_t row) {
  if (column >= columns.size()) return std::nullopt;
  const arrow::Array& array = *columns[column];
  if (!is_string_type(array.type_id())) return std::nullopt;
  auto view = string_view_at(array, row);
  if (!view) return std::nullopt;
  return std::string(*view);
}

namespace {

// The rows a batch keeps (non-empty text) with their ids, after the checks every conversion of
// the batch makes (validation, column roles, the id column, the text column, the vector column's
// type); `next_id` is the running id after the batch.
struct KeptRows {
  ColumnRoles roles;
  const arrow::Array* texts = nullptr;
  const arrow::Array* vectors = nullptr;
  std::vector<int64_t> rows;
  std::vector<uint64_t> ids;
  uint64_t next_id = 0;
};

// `id_is_metadata`: outside bulk mode (column_roles); the running ids are then not used.
Result<KeptRows> keep_rows(const arrow::RecordBatch& batch, uint64_t first_id, bool validated, bool id_is_metadata) {
  KeptRows kept;
  kept.next_id = first_id;
  if (batch.num_rows() == 0) return kept;
  if (!validated) {
    if (const arrow::Status valid = batch.ValidateFull(); !valid.ok()) return Err(valid.ToString());
  }

  // Column roles, once per batch.
  const arrow::Schema& schema = *batch.schema();
  NYVALO_ASSIGN_OR_RETURN(kept.roles, column_roles(schema, id_is_metadata));
  NYVALO_ASSIGN_OR_RETURN(const IdReader ids,
                          id_reader(kept.roles.id >= 0 ? batch.column(kept.roles.id).get() : nullptr));
  kept.vectors = kept.roles.vector >= 0 ? batch.column(kept.roles.vector).get() : nullptr;
  if (kept.vectors != nullptr && !vector_column_type_taken(*kept.vectors->type())) {
    return Err(base::format_text("unsupported vector column type {}", kept.vectors->type()->ToString()));
  }

  // Text and ids, row by row; rows with empty text yield nothing.
  kept.texts = batch.column(kept.roles.text).get();
  const arrow::Array& texts = *kept.texts;
  if (!is_string_type(texts.type_id())) return Err("missing text at row 0");
  kept.rows.reserve(static_cast<size_t>(batch.num_rows()));
  kept.ids.reserve(static_cast<size_t>(batch.num_rows()));
  NYVALO_ASSIGN_OR_RETURN(kept.next_id, std::visit(
      [&](const auto& reader) -> Result<uint64_t> {
        if (texts.type_id() == arrow::Type::STRING) {
          return collect_rows(static_cast<const arrow::StringArray&>(texts), reader, first_id, kept.ids, kept.rows);
        }
        return collect_rows(static_cast<const arrow::LargeStringArray&>(texts), reader, first_id, kept.ids,
                            kept.rows);
      },
      ids));
  return kept;
}

// The length of each kept row's vector (0 for none) and the first value that is not a finite
// 32-bit float, for one list column whose list and value types are settled.
template <class ListArray, class ValueArray>
Status plan_vectors(const ListArray& list, const std::vector<int64_t>& rows, std::vector<uint32_t>& lengths) {
  const auto& values = static_cast<const ValueArray&>(*list.values());
  const auto* raw = values.raw_values();
  for (size_t k = 0; k < rows.size(); ++k) {
    const int64_t r = rows[k];
    if (list.IsNull(r)) continue;
    const int64_t begin = list.value_offset(r);
    const int64_t length = list.value_length(r);
    lengths[k] = static_cast<uint32_t>(length);
    for (int64_t i = 0; i < length; ++i) {
      float value = 0.0f;
      if constexpr (std::is_same_v<ValueArray, arrow::HalfFloatArray>) {
        value = arrow::util::Float16::FromBits(raw[begin + i]).ToFloat();
      } else {
        value = static_cast<float>(raw[begin + i]);
      }
      if (!std::isfinite(value)) {
        return Err(base::format_text("vector value {} at position {} of document {} is not a finite number", value, i,
                                     k));
      }
    }
  }
  return {};
}

template <class ListArray>
Status plan_list_column(const ListArray& list, const std::vector<int64_t>& rows, std::vector<uint32_t>& lengths) {
  Status planned;
  with_value_array(list.values()->type_id(), [&]<class ValueArray>() {
    planned = plan_vectors<ListArray, ValueArray>(list, rows, lengths);
  });
  return planned;
}

}  // namespace

Result<BatchPlan> plan_record_batch(const arrow::RecordBatch& batch, uint64_t first_id) {
  NYVALO_ASSIGN_OR_RETURN(KeptRows kept, keep_rows(batch, first_id, false, false));
  BatchPlan plan;
  plan.next_id = kept.next_id;
  plan.vector_lengths.assign(kept.rows.size(), 0);
  if (kept.vectors != nullptr) {
    const arrow::Array& column = *kept.vectors;
    switch (column.type_id()) {
      case arrow::Type::LIST:
        NYVALO_TRY(plan_list_column(static_cast<const arrow::ListArray&>(column), kept.rows, plan.vector_lengths));
        break;
      case arrow::Type::LARGE_LIST:
        NYVALO_TRY(
            plan_list_column(static_cast<const arrow::LargeListArray&>(column), kept.rows, plan.vector_lengths));
        break;
      case arrow::Type::FIXED_SIZE_LIST:
        NYVALO_TRY(plan_list_column(static_cast<const arrow::FixedSizeListArray&>(column), kept.rows,
                                    plan.vector_lengths));
        break;
      default:
        break;  // the null type: no vectors
    }
  }
  plan.ids = std::move(kept.ids);
  return plan;
}

namespace {

// Fills the kept rows' documents (one per kept row, in order) with their text, metadata and vector.
template <class Doc>
void fill_rows(const arrow::RecordBatch& batch, const KeptRows& kept, std::span<Doc> docs) {
  if (docs.empty()) return;
  const arrow::Schema& schema = *batch.schema();
  const ColumnRoles& roles = kept.roles;
  const arrow::Array& texts = *kept.texts;
  const arrow::Array* vectors = kept.vectors;
  const std::vector<int64_t>& kept_rows = kept.rows;
  // Each task fills only its own rows: text, then the metadata columns in schema order, then the
  // vector, as one row at a time would.
  tbb::task_arena arena;
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, docs.size(), kFillRows), [&](const tbb::blocked_range<size_t>& r) {
      const RowSpan span{r.begin(), r.end()};
      for (size_t k = span.begin; k < span.end; ++k) {
        const std::string_view text = *string_view_at(texts, kept_rows[k]);
        docs[k].text.assign(text.data(), text.size());
        if (!roles.metadata.empty()) docs[k].metadata.reserve(roles.metadata.size());
      }
      for (int column : roles.metadata) {
        add_metadata_column(*batch.column(column), schema.field(column)->name(), kept_rows, span, docs);
      }
      if (vectors != nullptr) add_vector_column(*vectors, kept_rows, span, docs);
    });
  });
}

}  // namespace

Result<std::vector<ColumnarDoc>> record_batch_to_columnar(const arrow::RecordBatch& batch, uint64_t first_id,
                                                          bool validated) {
  NYVALO_ASSIGN_OR_RETURN(const KeptRows kept, keep_rows(batch, first_id, validated, false));
  std::vector<ColumnarDoc> docs(kept.ids.size());
  for (size_t k = 0; k < docs.size(); ++k) docs[k].id = kept.ids[k];
  fill_rows(batch, kept, std::span<ColumnarDoc>(docs));
  return docs;
}

Result<std::vector<index::IngestDoc>> record_batches_to_documents(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  std::vector<index::IngestDoc> docs;
  for (const auto& batch : batches) {
    NYVALO_ASSIGN_OR_RETURN(const KeptRows kept, keep_rows(*batch, 0, true, true));
    const size_t first = docs.size();
    docs.resize(first + kept.rows.size());
    fill_rows(*batch, kept, std::span<index::IngestDoc>(docs).subspan(first));
  }
  return docs;
}

std::optional<std::vector<float>> floats_from_array(const arrow::Array& array) {
  std::vector<float> out;
  if (!with_value_array(array.type_id(), [&]<class ValueArray>() {
        append_floats(static_cast<const ValueArray&>(array), 0, array.length(), out);
      })) {
    return std::nullopt;
  }
  return out;
}

Status check_declared_values(const arrow::RecordBatch& batch, const storage::columnar::DeclaredColumns& declared) {
  if (declared.empty() || batch.num_rows() == 0) return {};
  const arrow::Schema& schema = *batch.schema();
  auto roles = column_roles(schema, false);
  if (!roles) return {};  // the conversion refuses the batch itself
  std::string lower;
  std::vector<std::pair<int, int>> checked;  // batch column, declared column
  for (int column : roles->metadata) {
    if (const int at = declared.column_of(schema.field(column)->name(), lower); at >= 0) checked.emplace_back(column, at);
  }
  if (checked.empty()) return {};

  // The rows the conversion keeps: those with a non-empty text. Only the lengths of the texts are
  // read, which the buffer sizes checked by Validate make safe.
  const arrow::Array& texts = *batch.column(roles->text);
  if (!is_string_type(texts.type_id()) || !texts.Validate().ok()) return {};
  std::vector<int64_t> rows;
  rows.reserve(static_cast<size_t>(batch.num_rows()));
  for (int64_t r = 0; r < texts.length(); ++r) {
    if (texts.IsNull(r)) continue;
    const int64_t length = texts.type_id() == arrow::Type::STRING
                               ? static_cast<const arrow::StringArray&>(texts).value_length(r)
                               : static_cast<const arrow::LargeStringArray&>(texts).value_length(r);
    if (length != 0) rows.push_back(r);
  }
  // Each block of rows keeps its own first refusal; the first block that has one holds the
  // first refused row of the column.
  const size_t n_blocks = (rows.size() + kFillRows - 1) / kFillRows;
  std::vector<Status> refused(n_blocks);
  tbb::task_arena arena;
  for (const auto& [column, declared_column] : checked) {
    const arrow::Array& array = *batch.column(column);
    if (const arrow::Status valid = array.ValidateFull(); !valid.ok()) return Err(valid.ToString());
    const std::string& name = schema.field(column)->name();
    arena.execute([&] {
      tbb::parallel_for(size_t{0}, n_blocks, [&](size_t b) {
        Status& first = refused[b];
        first = {};
        const RowSpan span{b * kFillRows, std::min(rows.size(), (b + 1) * kFillRows)};
        each_cell_text(array, rows, span, [&](size_t, const auto& text) {
          if (first) first = declared.check(declared_column, name, text);
        });
      });
    });
    for (Status& block : refused) NYVALO_TRY(std::move(block));
  }
  return {};
}

}  // namespace nyvalo::engine::arrow_batch
