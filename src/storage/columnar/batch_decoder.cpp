#include "storage/columnar/batch_decoder.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/metadata_codec.h"

namespace nyvalo::storage::columnar::metadata_codec {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// True for the standard fields of a segment schema. id and text open the schema and
// metadata_json and embedding close it, so any other field of these names is a declared column.
bool is_standard_field(const arrow::Schema& schema, int index) {
  const std::string& name = schema.field(index)->name();
  if (name == "id" || name == "text") return first_field_index(schema, name) == index;
  if (name == "embedding" || name == "metadata_json") return last_field_index(schema, name) == index;
  return false;
}

// The field of a declared column: the first field of its name that is not a standard field.
int typed_field_index(const arrow::Schema& schema, std::string_view name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name && !is_standard_field(schema, i)) return i;
  }
  return -1;
}

// Column type of a file field with no declared type, by its Arrow type.
core::ColumnType column_type_of_arrow(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::BOOL:
      return core::ColumnType::Bool;
    case arrow::Type::INT64:
      return core::ColumnType::Int;
    case arrow::Type::DOUBLE:
      return core::ColumnType::Float;
    case arrow::Type::TIMESTAMP:
      return static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MILLI
                 ? core::ColumnType::Timestamp
                 : core::ColumnType::Text;
    case arrow::Type::DATE32:
      return core::ColumnType::Date;
    case arrow::Type::LIST:
      return core::ColumnType::Vector;
    default:
      return core::ColumnType::Text;
  }
}

// True when the column holds values the way a column of `base` is read back.
bool column_reads_as(const arrow::Array& array, core::ColumnType base) {
  const arrow::DataType& type = *array.type();
  switch (base) {
    case core::ColumnType::Int:
      return type.id() == arrow::Type::INT64;
    case core::ColumnType::Float:
      return type.id() == arrow::Type::DOUBLE;
    case core::ColumnType::Bool:
      return type.id() == arrow::Type::BOOL;
    case core::ColumnType::Date:
      return type.id() == arrow::Type::DATE32;
    case core::ColumnType::Timestamp:
      return type.id() == arrow::Type::TIMESTAMP &&
             static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MILLI;
    case core::ColumnType::Vector:
      return type.id() == arrow::Type::LIST &&
             static_cast<const arrow::ListType&>(type).value_type()->id() == arrow::Type::FLOAT;
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      return type.id() == arrow::Type::STRING;
  }
  return false;
}

// A typed column of one batch ready to be printed back row by row.
struct TypedColumn {
  const std::string* name;
  core::ColumnType base;
  const arrow::Array* array;
};

// The metadata columns of one batch, looked up once.
struct MetadataColumns {
  bool legacy = false;
  const arrow::StringArray* metadata_json = nullptr;
  std::vector<TypedColumn> typed;
};

Result<MetadataColumns> prepare_metadata_columns(const arrow::RecordBatch& batch, const DecodePlan& plan) {
  MetadataColumns columns;
  columns.legacy = plan.legacy;
  const arrow::Schema& schema = *batch.schema();
  const int json_index = last_field_index(schema, "metadata_json");
  if (json_index < 0) {
    if (plan.legacy) return Err("missing metadata_json column");
  } else {
    const arrow::Array& array = *batch.column(json_index);
    if (array.type_id() != arrow::Type::STRING) return Err("metadata_json type");
    columns.metadata_json = static_cast<const arrow::StringArray*>(&array);
  }
  if (plan.legacy) return columns;
  for (const auto& [name, spec] : plan.types) {
    const int index = typed_field_index(schema, name);
    if (index < 0) continue;
    const arrow::Array* array = batch.column(index).get();
    if (!column_reads_as(*array, spec.base)) continue;  // a mismatch only hides the column
    columns.typed.push_back(TypedColumn{&name, spec.base, array});
  }
  return columns;
}

// Most members a metadata_json value may have for compact_members to read it.
constexpr size_t kCompactMembers = 16;

// The members of a metadata_json value as the writer lays it out: an object of at most
// kCompactMembers string members, without whitespace, escapes, control characters or bytes past
// ASCII. Answers how many it put in `members`, in order; none for any other text (the full
// reader reads it, and reads this one alike).
std::optional<size_t> compact_members(std::string_view text,
                                      std::array<std::pair<std::string_view, std::string_view>, kCompactMembers>& members) {
  size_t p = 0;
  const auto string_at = [&]() -> std::optional<std::string_view> {
    if (p >= text.size() || text[p] != '"') return std::nullopt;
    const size_t start = ++p;
    while (p < text.size()) {
      const auto b = static_cast<unsigned char>(text[p]);
      if (b == '"') return text.substr(start, p++ - start);
      if (b == '\\' || b < 0x20 || b >= 0x80) return std::nullopt;
      ++p;
    }
    return std::nullopt;
  };
  if (text.size() < 2 || text.front() != '{') return std::nullopt;
  p = 1;
  size_t count = 0;
  if (text[p] == '}') return p + 1 == text.size() ? std::optional<size_t>(0) : std::nullopt;
  while (true) {
    if (count == kCompactMembers) return std::nullopt;
    const std::optional<std::string_view> key = string_at();
    if (!key || p >= text.size() || text[p++] != ':') return std::nullopt;
    const std::optional<std::string_view> value = string_at();
    if (!value || p >= text.size()) return std::nullopt;
    members[count++] = {*key, *value};
    const char next = text[p++];
    if (next == '}') return p == text.size() ? std::optional<size_t>(count) : std::nullopt;
    if (next != ',') return std::nullopt;
  }
}

// A metadata key as read: lower-cased for typed files (in `scratch` when that changes it).
std::string_view read_key(std::string_view key, bool lower_keys, std::string& scratch) {
  if (!lower_keys || std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return key;
  scratch = base::utf8::to_lower_ascii(key);
  return scratch;
}

// Reads one metadata_json value, an object of string members, member by member into put(key,
// value) (a later member of a key replaces an earlier one); keys are lower-cased for typed files.
// A value holding invalid UTF-8 is read with those bytes marked, and the members they touch are
// dropped: one damaged member never hides the others.
template <class Put>
Status read_metadata_json(std::string_view text, bool lower_keys, Put&& put) {
  std::string lowered;
  std::string repaired;
  bool damaged = false;
  if (!base::utf8::is_valid(text)) {
    base::utf8::append_valid(repaired, text);
    text = repaired;
    damaged = true;
  } else {
    std::array<std::pair<std::string_view, std::string_view>, kCompactMembers> members;
    if (const std::optional<size_t> count = compact_members(text, members)) {
      for (size_t i = 0; i < *count; ++i) put(read_key(members[i].first, lower_keys, lowered), members[i].second);
      return {};
    }
  }
  return base::json::read_document(text, [&](base::json::Cursor& c) -> Status {
    NYVALO_TRY(base::json::begin_object(c, "a map"));
    base::json::ListState state;
    std::string_view key_view;
    while (true) {
      NYVALO_ASSIGN_OR_RETURN(bool more, base::json::next_member(c, state, key_view));
      if (!more) return {};
      // The key is copied: reading the value may move the cursor's buffer.
      std::string key(read_key(key_view, lower_keys, lowered));
      NYVALO_ASSIGN_OR_RETURN(std::string_view value, base::json::read_string_view(c));
      if (damaged && (key.find(kReplacementChar) != std::string::npos ||
                      value.find(kReplacementChar) != std::string_view::npos)) {
        continue;
      }
      put(key, value);
    }
  });
}

// Row r's metadata into put(key, value), a later value of a key replacing an earlier one: the
// metadata_json members, then the typed columns.
template <class Put>
Status decode_row_metadata_into(const MetadataColumns& columns, int64_t r, std::string& text, Put&& put) {
  if (columns.metadata_json != nullptr && !columns.metadata_json->IsNull(r)) {
    NYVALO_TRY(read_metadata_json(columns.metadata_json->GetView(r), !columns.legacy, put));
  }
  for (const TypedColumn& column : columns.typed) {
    if (typed_cell_text(*column.array, column.base, r, text)) put(*column.name, text);
  }
  return {};
}

Status decode_row_metadata(const MetadataColumns& columns, int64_t r, MetadataMap& out) {
  std::string text;
  return decode_row_metadata_into(columns, r, text, [&](std::string_view key, std::string_view value) {
    out.insert_or_assign(std::string(key), std::string(value));
  });
}

// One row's fields on their way into a ColumnRun: a later value of a key replaces an earlier one,
// as in a map. The strings keep their room from row to row.
struct RowFields {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t count = 0;

  void put(std::string_view key, std::string_view value) {
    for (size_t i = 0; i < count; ++i) {
      if (fields[i].first == key) {
        fields[i].second.assign(value);
        return;
      }
    }
    if (count == fields.size()) fields.emplace_back();
    fields[count].first.assign(key);
    fields[count].second.assign(value);
    ++count;
  }
};

// The batch's rows' metadata (the given rows, or all) appended to `run`, one row each; false when
// the run overflowed.
Status append_run(const MetadataColumns& columns, const std::vector<int64_t>* rows, int64_t count,
                  index::ColumnRun& run) {
  RowFields row;
  std::string text;
  run.expect_rows(static_cast<size_t>(count));
  for (int64_t k = 0; k < count && !run.overflow; ++k) {
    row.count = 0;
    NYVALO_TRY(decode_row_metadata_into(columns, rows ? (*rows)[k] : k, text,
                                        [&](std::string_view key, std::string_view value) { row.put(key, value); }));
    for (size_t i = 0; i < row.count; ++i) run.add(row.fields[i].first, row.fields[i].second);
    run.end_row();
  }
  return {};
}

// The embedding of row r, when the batch has a usable embedding column.
std::optional<std::vector<float>> row_embedding(const arrow::ListArray* list, int64_t r) {
  if (list == nullptr || list->IsNull(r)) return std::nullopt;
  const auto& values = static_cast<const arrow::FloatArray&>(*list->values());
  const float* base = values.raw_values();
  return std::vector<float>(base + list->value_offset(r), base + list->value_offset(r + 1));
}

}  // namespace

bool typed_cell_text(const arrow::Array& array, core::ColumnType base, int64_t r, std::string& out) {
  if (array.IsNull(r)) return false;
  const auto decimal = [&](int64_t v) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.assign(buf, end);
  };
  switch (base) {
    case core::ColumnType::Int:
      decimal(static_cast<const arrow::Int64Array&>(array).Value(r));
      return true;
    case core::ColumnType::Timestamp:
      out = format_timestamp_millis(static_cast<const arrow::TimestampArray&>(array).Value(r));
      return true;
    case core::ColumnType::Float:
      out = format_float(static_cast<const arrow::DoubleArray&>(array).Value(r));
      return true;
    case core::ColumnType::Bool:
      out = static_cast<const arrow::BooleanArray&>(array).Value(r) ? "true" : "false";
      return true;
    case core::ColumnType::Date:
      out = format_date_days(static_cast<const arrow::Date32Array&>(array).Value(r));
      return true;
    case core::ColumnType::Vector: {
      const auto& list = static_cast<const arrow::ListArray&>(array);
      const auto& values = static_cast<const arrow::FloatArray&>(*list.values());
      const int32_t begin = list.value_offset(r);
      const int32_t end = list.value_offset(r + 1);
      if (begin == end) return false;  // an absent value is stored as an empty list
      out.clear();
      append_vector_value(out, std::span<const float>(values.raw_values() + begin, end - begin));
      return true;
    }
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid: {
      std::string_view value = static_cast<const arrow::StringArray&>(array).GetView(r);
      if (!base::utf8::is_valid(value)) return false;  // a damaged value is dropped like a null
      out.assign(value);
      return true;
    }
  }
  return false;
}

ColumnTypes effective_column_types(const std::shared_ptr<arrow::Schema>& schema,
                                   std::span<const ColumnTypeEntry> declared) {
  if (!declared.empty()) return typed_schema::sorted_column_types(declared);
  if (typed_schema::is_legacy_arrow_schema(*schema)) return {};
  ColumnTypes types;
  for (int i = 0; i < schema->num_fields(); ++i) {
    if (is_standard_field(*schema, i)) continue;
    const auto& field = schema->field(i);
    types.emplace_back(field->name(), core::ColumnTypeSpec{column_type_of_arrow(*field->type()), std::nullopt});
  }
  return types;
}

DecodePlan make_decode_plan(const std::shared_ptr<arrow::Schema>& file_schema,
                            std::span<const ColumnTypeEntry> declared) {
  DecodePlan plan;
  plan.legacy = typed_schema::is_legacy_arrow_schema(*file_schema);
  plan.types = typed_schema::sorted_column_types(effective_column_types(file_schema, declared));
  return plan;
}

std::vector<int> id_metadata_fields(const arrow::Schema& file_schema, const DecodePlan& plan) {
  std::vector<bool> wanted(file_schema.num_fields(), false);
  auto want = [&](std::string_view name) {
    if (int i = first_field_index(file_schema, name); i >= 0) wanted[i] = true;
  };
  want("id");
  if (int i = last_field_index(file_schema, "metadata_json"); i >= 0) wanted[i] = true;
  if (!plan.legacy) {
    for (const auto& [name, spec] : plan.types) {
      if (int i = typed_field_index(file_schema, name); i >= 0) wanted[i] = true;
      // A declared column named text or embedding is told from the standard field by position,
      // so the standard field is read along with it.
      if (name == "text") want("text");
      if (name == "embedding") {
        if (int i = last_field_index(file_schema, "embedding"); i >= 0) wanted[i] = true;
      }
    }
  }
  std::vector<int> fields;
  for (int i = 0; i < file_schema.num_fields(); ++i) {
    if (wanted[i]) fields.push_back(i);
  }
  return fields;
}

Result<const arrow::UInt64Array*> id_column(const arrow::RecordBatch& batch) {
  const int index = first_field_index(*batch.schema(), "id");
  if (index < 0) return Err("missing id column");
  const arrow::Array& array = *batch.column(index);
  if (array.type_id() != arrow::Type::UINT64) return Err("id type");
  return static_cast<const arrow::UInt64Array*>(&array);
}

const arrow::ListArray* embedding_column(const arrow::RecordBatch& batch) {
  const int index = last_field_index(*batch.schema(), "embedding");
  if (index < 0) return nullptr;
  const arrow::Array& array = *batch.column(index);
  if (array.type_id() != arrow::Type::LIST) return nullptr;
  const auto& list = static_cast<const arrow::ListArray&>(array);
  if (list.values()->type_id() != arrow::Type::FLOAT) return nullptr;
  return &list;
}

Result<const arrow::StringArray*> text_column(const arrow::RecordBatch& batch) {
  const int index = first_field_index(*batch.schema(), "text");
  if (index < 0) return Err("missing text column");
  const arrow::Array& array = *batch.column(index);
  if (array.type_id() != arrow::Type::STRING) return Err("text type");
  return static_cast<const arrow::StringArray*>(&array);
}

void assign_text(std::string& out, std::string_view stored) {
  if (base::utf8::is_valid(stored)) {
    out.assign(stored);
  } else {
    out.clear();
    base::utf8::append_valid(out, stored);
  }
}

Status append_docs(const arrow::RecordBatch& batch, const DecodePlan& plan, const std::vector<int64_t>* rows,
                   std::vector<ColumnarDoc>& out, index::ColumnRun* metadata) {
  NYVALO_ASSIGN_OR_RETURN(const arrow::UInt64Array* ids, id_column(batch));
  const arrow::StringArray* texts = nullptr;
  if (plan.text) {
    NYVALO_ASSIGN_OR_RETURN(texts, text_column(batch));
  }
  const int64_t count = rows ? static_cast<int64_t>(rows->size()) : batch.num_rows();
  if (count == 0) return {};
  MetadataColumns columns;
  if (plan.metadata) {
    NYVALO_ASSIGN_OR_RETURN(columns, prepare_metadata_columns(batch, plan));
  }
  // Into the run when the caller gave one and it takes them; else into each row's map.
  bool into_maps = plan.metadata;
  if (plan.metadata && metadata != nullptr && !metadata->overflow) {
    NYVALO_TRY(append_run(columns, rows, count, *metadata));
    into_maps = metadata->overflow;
  }
  const arrow::ListArray* embeddings = plan.embedding ? embedding_column(batch) : nullptr;
  const size_t first = out.size();
  out.resize(first + count);
  for (int64_t k = 0; k < count; ++k) {
    const int64_t r = rows ? (*rows)[k] : k;
    ColumnarDoc& doc = out[first + k];
    doc.id = ids->Value(r);
    if (texts != nullptr) assign_text(doc.text, texts->GetView(r));
    if (into_maps) {
      if (Status s = decode_row_metadata(columns, r, doc.metadata); !s) {
        out.resize(first);
        return s;
      }
    }
    doc.embedding = row_embedding(embeddings, r);
  }
  return {};
}

Status append_id_metadata(const arrow::RecordBatch& batch, const DecodePlan& plan,
                          std::vector<std::pair<uint64_t, MetadataMap>>& out) {
  NYVALO_ASSIGN_OR_RETURN(const arrow::UInt64Array* ids, id_column(batch));
  if (batch.num_rows() == 0) return {};
  NYVALO_ASSIGN_OR_RETURN(MetadataColumns columns, prepare_metadata_columns(batch, plan));
  const size_t first = out.size();
  out.reserve(first + batch.num_rows());
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    out.emplace_back(ids->Value(r), MetadataMap{});
    if (Status s = decode_row_metadata(columns, r, out.back().second); !s) {
      out.resize(first);
      return s;
    }
  }
  return {};
}

Result<std::vector<ColumnarDoc>> batch_to_docs(const arrow::RecordBatch& batch,
                                               std::span<const ColumnTypeEntry> column_types) {
  std::vector<ColumnarDoc> docs;
  NYVALO_TRY(append_docs(batch, make_decode_plan(batch.schema(), column_types), nullptr, docs));
  return docs;
}

Result<std::vector<std::pair<uint64_t, MetadataMap>>> batch_to_id_metadata(
    const arrow::RecordBatch& batch, std::span<const ColumnTypeEntry> column_types) {
  std::vector<std::pair<uint64_t, MetadataMap>> rows;
  NYVALO_TRY(append_id_metadata(batch, make_decode_plan(batch.schema(), column_types), rows));
  return rows;
}

Result<MetadataMap> row_metadata_from_batch(const arrow::RecordBatch& batch,
                                            std::span<const ColumnTypeEntry> column_types, int64_t r) {
  if (r < 0 || r >= batch.num_rows()) return Err("row index out of range");
  DecodePlan plan;
  plan.legacy = typed_schema::is_legacy_arrow_schema(*batch.schema());
  if (!plan.legacy) plan.types = typed_schema::sorted_column_types(column_types);
  NYVALO_ASSIGN_OR_RETURN(MetadataColumns columns, prepare_metadata_columns(batch, plan));
  MetadataMap map;
  NYVALO_TRY(decode_row_metadata(columns, r, map));
  return map;
}

}  // namespace nyvalo::storage::columnar::metadata_codec
