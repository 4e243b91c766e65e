// The encoding half of the metadata codec: segment record batches built from documents (the typed
// columns, metadata_json and the embedding column), cut into batches that respect the 32-bit offsets
// of Arrow strings and lists. The decoding half is in batch_decoder.cpp.
#include "storage/columnar/metadata_codec.h"

#include <arrow/api.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "base/utf8.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/declared_columns.h"

namespace nyvalo::storage::columnar::metadata_codec {
namespace {

// The typed columns of a write with the segment schema they make.
struct TypedColumns {
  // Routes metadata keys to columns; entries refers into it, so this member must stay declared
  // first and be built first.
  DeclaredColumns declared;
  const ColumnTypes& entries;
  // Built from the column types as given; build_batch refuses any caller schema that is not equal
  // to it.
  std::shared_ptr<arrow::Schema> schema;

  explicit TypedColumns(std::span<const ColumnTypeEntry> column_types)
      : declared(column_types), entries(declared.entries()), schema(typed_schema::table_doc_schema(column_types)) {}
  // A copy would keep entries pointing into the source's declared, so copying is refused.
  TypedColumns(const TypedColumns&) = delete;

  int column_of(std::string_view key, std::string& lower) const { return declared.column_of(key, lower); }
};

// A consecutive run of documents that becomes one record batch.
struct ChunkRange {
  size_t begin = 0;
  size_t end = 0;
};

// Upper bound of the bytes (or list values) any metadata-fed column takes for one document:
// the JSON text of every entry fully escaped, which also bounds typed strings and vectors.
int64_t metadata_bound(const MetadataMap& metadata) {
  int64_t bound = 2;
  for (const auto& [key, value] : metadata) bound += 6 * static_cast<int64_t>(key.size() + value.size()) + 8;
  return bound;
}

Result<std::vector<ChunkRange>> plan_chunks(std::span<const ColumnarDoc> docs, int64_t offset_limit,
                                            int64_t max_rows) {
  std::vector<ChunkRange> chunks;
  ChunkRange current;
  int64_t text = 0, embedding = 0, metadata = 0;
  for (size_t i = 0; i < docs.size(); ++i) {
    const ColumnarDoc& doc = docs[i];
    // Invalid text is repaired to U+FFFD, three bytes in UTF-8, so each byte is counted three
    // times as the worst case.
    const int64_t doc_text = static_cast<int64_t>(doc.text.size()) * (base::utf8::is_valid(doc.text) ? 1 : 3);
    const int64_t doc_embedding = doc.embedding ? static_cast<int64_t>(doc.embedding->size()) : 0;
    const int64_t doc_metadata = doc.metadata.empty() ? 0 : metadata_bound(doc.metadata);
    // One document that passes the limit alone can never fit any batch, so the whole call fails
    // instead of building an oversized batch.
    if (doc_text > offset_limit || doc_embedding > offset_limit || doc_metadata > offset_limit) {
      return Err("Capacity error: document " + std::to_string(doc.id) +
                 " is larger than one segment batch can hold");
    }
    // The chunk is full when it already holds max_rows rows or when adding this document would
    // pass the limit in any of the three columns.
    const bool full = static_cast<int64_t>(i - current.begin) >= max_rows || text + doc_text > offset_limit ||
                      embedding + doc_embedding > offset_limit || metadata + doc_metadata > offset_limit;
    // The guard keeps every chunk non-empty: a document that starts a chunk is always taken,
    // having passed the single-document check. Example with limit 10 and texts of 6, 5 and 4
    // bytes: 6+5 passes 10, so chunk [0,1) is emitted; 5+4 fits, so the last chunk is [1,3).
    if (full && i > current.begin) {
      current.end = i;
      chunks.push_back(current);
      current.begin = i;
      text = embedding = metadata = 0;
    }
    text += doc_text;
    embedding += doc_embedding;
    metadata += doc_metadata;
  }
  current.end = docs.size();
  // The trailing run is always non-empty when there were documents; empty input still gives one
  // empty chunk, so a zero-row batch is built.
  if (current.end > current.begin || chunks.empty()) chunks.push_back(current);
  return chunks;
}

// Turns a failed Arrow status into this code's failure through status_failure and returns it at
// once.
#define NYVALO_RETURN_NOT_OK(expr)                                        \
  do {                                                                    \
    ::arrow::Status _st = (expr);                                         \
    if (!_st.ok()) return std::unexpected(status_failure(_st));              \
  } while (false)

// A list column without validity mask from its offsets and values.
std::shared_ptr<arrow::Array> make_float_list(const std::shared_ptr<arrow::DataType>& type,
                                              std::vector<int32_t> offsets, std::vector<float> values) {
  // Offsets hold one more entry than rows. With no validity buffer and a null count of 0, every
  // row is a list, possibly empty, never null.
  const int64_t length = static_cast<int64_t>(offsets.size()) - 1;
  const int64_t value_count = static_cast<int64_t>(values.size());
  auto value_array = std::make_shared<arrow::FloatArray>(value_count, arrow::Buffer::FromVector(std::move(values)));
  return std::make_shared<arrow::ListArray>(type, length, arrow::Buffer::FromVector(std::move(offsets)),
                                            std::move(value_array), nullptr, 0);
}

template <class Builder, class Parse>
Result<std::shared_ptr<arrow::Array>> build_scalar_column(Builder builder, std::span<const std::string* const> values,
                                                          Parse parse) {
  // UnsafeAppend and UnsafeAppendNull below rely on this capacity of one slot per row.
  NYVALO_RETURN_NOT_OK(builder.Reserve(static_cast<int64_t>(values.size())));
  for (const std::string* value : values) {
    // A row without a value gets the empty result of parse's own return type, so it is appended as
    // null, exactly like a value that fails to parse.
    auto parsed = value ? parse(*value) : decltype(parse(std::string())){};
    if (parsed) {
      builder.UnsafeAppend(*parsed);
    } else {
      builder.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::Array> out;
  NYVALO_RETURN_NOT_OK(builder.Finish(&out));
  return out;
}

// Builds one typed column from the value of each row (null when the document has none).
Result<std::shared_ptr<arrow::Array>> build_typed_column(const core::ColumnTypeSpec& spec,
                                                         const std::shared_ptr<arrow::DataType>& type,
                                                         std::span<const std::string* const> values) {
  switch (spec.base) {
    case core::ColumnType::Int:
      return build_scalar_column(arrow::Int64Builder(), values, parse_int);
    case core::ColumnType::Float:
      return build_scalar_column(arrow::DoubleBuilder(), values, parse_float);
    case core::ColumnType::Bool:
      return build_scalar_column(arrow::BooleanBuilder(), values, parse_bool);
    case core::ColumnType::Date:
      return build_scalar_column(arrow::Date32Builder(), values, parse_date_days);
    case core::ColumnType::Timestamp:
      // The builder takes the field's type so that it stores the unit that type declares.
      return build_scalar_column(arrow::TimestampBuilder(type, arrow::default_memory_pool()), values,
                                 parse_timestamp_millis);
    case core::ColumnType::Vector: {
      std::vector<int32_t> offsets;
      offsets.reserve(values.size() + 1);
      offsets.push_back(0);
      std::vector<float> numbers;
      for (const std::string* value : values) {
        if (value) parse_vector_value(*value, numbers);
        // Each offset is the running count of numbers, so a row without a value gets an empty list
        // rather than null. Example: rows with 3 numbers, none and 2 numbers give offsets 0, 3, 3,
        // 5.
        offsets.push_back(static_cast<int32_t>(numbers.size()));
      }
      return make_float_list(type, std::move(offsets), std::move(numbers));
    }
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid: {
      arrow::StringBuilder builder;
      NYVALO_RETURN_NOT_OK(builder.Reserve(static_cast<int64_t>(values.size())));
      for (const std::string* value : values) {
        // A value that is not valid UTF-8 cannot be stored as text: it is dropped like any value
        // that does not convert.
        if (value && base::utf8::is_valid(*value)) {
          NYVALO_RETURN_NOT_OK(builder.Append(*value));
        } else {
          NYVALO_RETURN_NOT_OK(builder.AppendNull());
        }
      }
      std::shared_ptr<arrow::Array> out;
      NYVALO_RETURN_NOT_OK(builder.Finish(&out));
      return out;
    }
  }
  // Reached only for an enumerator outside the cases above.
  return Err("unknown column type");
}

Result<std::shared_ptr<arrow::Array>> build_embedding_column(const std::shared_ptr<arrow::DataType>& type,
                                                             std::span<const ColumnarDoc> docs, bool any_embedding) {
  // any_embedding covers the whole input, not this chunk, so every batch of one call agrees: all
  // nulls when no document has an embedding, lists otherwise.
  if (!any_embedding) {
    auto nulls = arrow::MakeArrayOfNull(type, static_cast<int64_t>(docs.size()));
    if (!nulls.ok()) return Err(status_failure(nulls.status()));
    return *nulls;
  }
  std::vector<int32_t> offsets;
  offsets.reserve(docs.size() + 1);
  offsets.push_back(0);
  size_t total = 0;
  for (const ColumnarDoc& doc : docs) {
    total += doc.embedding ? doc.embedding->size() : 0;
    // A document without an embedding repeats the previous offset and so gets an empty list. The
    // int32 cast relies on the chunk plan keeping the total within the offset limit.
    offsets.push_back(static_cast<int32_t>(total));
  }
  auto buffer = arrow::AllocateBuffer(static_cast<int64_t>(total * sizeof(float)));
  if (!buffer.ok()) return Err(status_failure(buffer.status()));
  float* out = reinterpret_cast<float*>((*buffer)->mutable_data());
  for (const ColumnarDoc& doc : docs) {
    if (doc.embedding && !doc.embedding->empty()) {
      // Values are copied in the same document order the offsets were built in, so row i's slice
      // is offsets[i] to offsets[i+1].
      std::memcpy(out, doc.embedding->data(), doc.embedding->size() * sizeof(float));
      out += doc.embedding->size();
    }
  }
  auto values = std::make_shared<arrow::FloatArray>(static_cast<int64_t>(total), std::move(*buffer));
  return std::make_shared<arrow::ListArray>(type, static_cast<int64_t>(docs.size()),
                                            arrow::Buffer::FromVector(std::move(offsets)), std::move(values), nullptr,
                                            0);
}

Result<std::shared_ptr<arrow::RecordBatch>> build_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                        const TypedColumns& typed,
                                                        std::span<const ColumnarDoc> docs, bool any_embedding) {
  const size_t rows = docs.size();
  const size_t k = typed.entries.size();
  // Field metadata is ignored. Equality fixes the layout the code below fills by position: id,
  // text, the k typed columns in entries order from field 2, metadata_json, and embedding last.
  if (!schema->Equals(*typed.schema, /*check_metadata=*/false)) {
    return Err("Invalid: schema " + schema->ToString() + " is not the segment schema of the column types");
  }
  arrow::ArrayVector columns;
  columns.reserve(schema->num_fields());

  // id
  std::vector<uint64_t> ids(rows);
  for (size_t i = 0; i < rows; ++i) ids[i] = docs[i].id;
  columns.push_back(std::make_shared<arrow::UInt64Array>(static_cast<int64_t>(rows),
                                                         arrow::Buffer::FromVector(std::move(ids))));

  // text: stored as written, except that invalid UTF-8 bytes become U+FFFD.
  {
    arrow::StringBuilder builder;
    int64_t bytes = 0;
    // The reservation uses the raw sizes; a repaired text can be longer, and Append then grows the
    // data buffer.
    for (const ColumnarDoc& doc : docs) bytes += static_cast<int64_t>(doc.text.size());
    NYVALO_RETURN_NOT_OK(builder.Reserve(static_cast<int64_t>(rows)));
    NYVALO_RETURN_NOT_OK(builder.ReserveData(bytes));
    std::string repaired;
    for (const ColumnarDoc& doc : docs) {
      if (base::utf8::is_valid(doc.text)) {
        NYVALO_RETURN_NOT_OK(builder.Append(doc.text));
      } else {
        repaired.clear();
        base::utf8::append_valid(repaired, doc.text);
        NYVALO_RETURN_NOT_OK(builder.Append(repaired));
      }
    }
    std::shared_ptr<arrow::Array> out;
    NYVALO_RETURN_NOT_OK(builder.Finish(&out));
    columns.push_back(std::move(out));
  }

  // Resolve every document's metadata once: typed values by column, the rest into metadata_json.
  std::vector<const std::string*> typed_values(rows * k, nullptr);
  arrow::StringBuilder json_builder;
  NYVALO_RETURN_NOT_OK(json_builder.Reserve(static_cast<int64_t>(rows)));
  std::string lower;
  std::string json;
  for (size_t i = 0; i < rows; ++i) {
    json.clear();
    for (const auto& [key, value] : docs[i].metadata) {
      const int column = typed.column_of(key, lower);
      if (column >= 0) {
        // Two keys that differ only in ASCII case feed the same column; the later one in the map's
        // iteration order wins.
        typed_values[i * k + column] = &value;
        continue;
      }
      // An entry that is not valid UTF-8 cannot be written as JSON text: it is dropped alone.
      if (!base::utf8::is_valid(key) || !base::utf8::is_valid(value)) continue;
      // The first kept entry opens the object and each later one is preceded by a comma.
      json.push_back(json.empty() ? '{' : ',');
      base::json::append_escaped(json, key);
      json.push_back(':');
      base::json::append_escaped(json, value);
    }
    // A row whose entries all went to typed columns or were dropped stores null, not an empty
    // object.
    if (json.empty()) {
      json_builder.UnsafeAppendNull();
    } else {
      json.push_back('}');
      NYVALO_RETURN_NOT_OK(json_builder.Append(json));
    }
  }
  // Reused for every column: gathers column c of each row into the row-ordered span
  // build_typed_column expects.
  std::vector<const std::string*> column_values(rows);
  for (size_t c = 0; c < k; ++c) {
    const auto& type = schema->field(static_cast<int>(2 + c))->type();
    for (size_t i = 0; i < rows; ++i) column_values[i] = typed_values[i * k + c];
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> column,
                            build_typed_column(typed.entries[c].second, type, column_values));
    columns.push_back(std::move(column));
  }
  {
    std::shared_ptr<arrow::Array> out;
    NYVALO_RETURN_NOT_OK(json_builder.Finish(&out));
    columns.push_back(std::move(out));
  }
  NYVALO_ASSIGN_OR_RETURN(
      std::shared_ptr<arrow::Array> embedding,
      build_embedding_column(schema->field(schema->num_fields() - 1)->type(), docs, any_embedding));
  columns.push_back(std::move(embedding));

  auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows), std::move(columns));
  // Validation catches any mismatch between the schema, the row count and the lengths or offsets
  // of the built arrays.
  NYVALO_RETURN_NOT_OK(batch->Validate());
  return batch;
}

bool has_any_embedding(std::span<const ColumnarDoc> docs) {
  // A present but empty embedding counts, so it turns the column from all nulls into lists.
  return std::any_of(docs.begin(), docs.end(), [](const ColumnarDoc& d) { return d.embedding.has_value(); });
}

}  // namespace

SplitMetadata split_metadata_for_write(const MetadataMap& metadata, std::span<const ColumnTypeEntry> column_types) {
  const TypedColumns typed(column_types);
  SplitMetadata split;
  std::string lower;
  for (const auto& [key, value] : metadata) {
    if (typed.column_of(key, lower) >= 0) {
      // Typed values are keyed by the lower-cased name; keys that fold to the same name keep the
      // later value in iteration order.
      split.typed.insert_or_assign(lower, value);
    } else {
      // Untyped entries keep their key as written.
      split.rest.emplace(key, value);
    }
  }
  return split;
}

Result<std::shared_ptr<arrow::RecordBatch>> docs_to_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                          std::span<const ColumnTypeEntry> column_types,
                                                          std::span<const ColumnarDoc> documents) {
  NYVALO_ASSIGN_OR_RETURN(std::vector<ChunkRange> chunks,
                          plan_chunks(documents, INT32_MAX, INT64_MAX));
  if (chunks.size() > 1) {
    return Err("Capacity error: the documents exceed the 32-bit offsets of one record batch");
  }
  return build_batch(schema, TypedColumns(column_types), documents, has_any_embedding(documents));
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> docs_to_batches(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const ColumnTypeEntry> column_types,
    std::span<const ColumnarDoc> documents, int64_t offset_limit, int64_t max_rows) {
  NYVALO_ASSIGN_OR_RETURN(std::vector<ChunkRange> chunks,
                          plan_chunks(documents, offset_limit, std::max<int64_t>(max_rows, 1)));
  const TypedColumns typed(column_types);
  const bool any_embedding = has_any_embedding(documents);
  // One slot per chunk, so each parallel task writes only its own result and no lock is needed;
  // the shared typed columns are only read.
  std::vector<Result<std::shared_ptr<arrow::RecordBatch>>> built(chunks.size());
  tbb::parallel_for(size_t{0}, chunks.size(), [&](size_t c) {
    const ChunkRange& range = (chunks)[c];
    built[c] = build_batch(schema, typed, documents.subspan(range.begin, range.end - range.begin), any_embedding);
  });
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  batches.reserve(built.size());
  for (auto& batch : built) {
    // Results are checked in chunk order, so the first failing chunk in document order decides the
    // error even if later chunks also failed.
    NYVALO_TRY(batch);
    batches.push_back(std::move(*batch));
  }
  return batches;
}

}  // namespace nyvalo::storage::columnar::metadata_codec

#undef NYVALO_RETURN_NOT_OK
