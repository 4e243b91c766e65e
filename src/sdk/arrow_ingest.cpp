/*
 * Turns Arrow record batches into ingest documents outside bulk-ingest mode. ingest_pytable asks
 * column_roles, per batch, which columns hold the text, the vector and the metadata, and refuses a
 * vector column whose element type append_floats cannot read. It then scans the text column
 * serially, so the first null or non-string cell fails the call. Only after that does it fill a
 * pre-sized slice of the output on a TBB pool, one document per kept row. row_vector and
 * floats_from_array both go through append_floats, which reads raw value buffers; validate_batches
 * is a separate full-validation pass.
 */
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
#include "engine/persist/arrow_batch.h"

namespace nyvalo::sdk::arrow_ingest {

namespace {

// Pairs a metadata column's field name with its array, so each row's cell text can be keyed by
// name without going back to the schema.
struct MetadataColumn {
  std::string name;
  std::shared_ptr<arrow::Array> array;
};

// Appends `length` elements of `values` from position `begin` (relative to the array's own
// offset) as floats; false for an unsupported element type.
bool append_floats(const arrow::Array& values, int64_t begin, int64_t length,
                   std::vector<float>& out) {
  // Reserved up front so the push_back loops do not reallocate; values already in `out` stay in
  // front of the new ones.
  out.reserve(out.size() + static_cast<size_t>(length));
  // raw_values() of a primitive array already points past that array's own offset, so `begin` only
  // adds the list's value offset: a list row at offset 6 with length 3 reads data[6], data[7] and
  // data[8].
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
    // Half floats are stored as raw 16-bit patterns, so each one is widened through Float16 rather
    // than cast.
    case arrow::Type::HALF_FLOAT: {
      const uint16_t* bits = static_cast<const arrow::HalfFloatArray&>(values).raw_values();
      for (int64_t i = 0; i < length; ++i) {
        out.push_back(arrow::util::Float16::FromBits(bits[begin + i]).ToFloat());
      }
      return true;
    }
    // Every other element type, unsigned and 8- or 16-bit integers included, copies nothing and
    // reports false.
    default:
      return false;
  }
}

// The vector of one row of the vector column; none for a null cell or an unusable type.
std::optional<std::vector<float>> row_vector(const arrow::Array& column, int64_t row) {
  // A null cell is not an error: the document is simply stored without a vector.
  if (column.IsNull(row)) return std::nullopt;
  std::vector<float> out;
  bool ok = false;
  switch (column.type_id()) {
    // The three list layouts differ only in their class; each gives the row's start in the shared
    // child array and its element count.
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
  // For a column that passed vector_column_taken, the element type is always readable, so none
  // here comes only from a null cell.
  if (!ok) return std::nullopt;
  return out;
}

// The byte length of a Utf8 or LargeUtf8 cell; none for a null cell or another column type.
std::optional<int64_t> utf8_length(const arrow::Array& column, int64_t row) {
  // Reads only the offsets, never the bytes, which keeps the serial pre-pass over the text column
  // cheap; a column of any other type makes every row look missing.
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


// Whether a vector column holds numbers the vectors are made of: a list type of a value type
// append_floats reads, or the null type (no vectors).
bool vector_column_taken(const arrow::Array& column) {
  // A zero-length read at position 0 copies nothing and only reports whether the child element
  // type is one that append_floats accepts.
  std::vector<float> probe;
  switch (column.type_id()) {
    // Every cell of Arrow's null type is null, so the column is accepted and each of its rows gets
    // no vector.
    case arrow::Type::NA:
      return true;
    case arrow::Type::LIST:
      return append_floats(*static_cast<const arrow::ListArray&>(column).values(), 0, 0, probe);
    case arrow::Type::LARGE_LIST:
      return append_floats(*static_cast<const arrow::LargeListArray&>(column).values(), 0, 0, probe);
    case arrow::Type::FIXED_SIZE_LIST:
      return append_floats(*static_cast<const arrow::FixedSizeListArray&>(column).values(), 0, 0, probe);
    default:
      return false;
  }
}

}  // namespace

// Stops at the first batch that fails, so later batches are not checked; an empty list passes.
Status validate_batches(const Batches& batches) {
  for (const auto& batch : batches) {
    const arrow::Status status = batch->ValidateFull();
    if (!status.ok()) return Err(status.ToString());
  }
  return {};
}

// Copies the cell's bytes out of the Arrow buffer, so the string outlives the batch.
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

// Covers the array's whole length from position 0, which raw_values has already shifted by the
// array's own offset.
std::optional<std::vector<float>> floats_from_array(const arrow::Array& array) {
  std::vector<float> out;
  if (!append_floats(array, 0, array.length(), out)) return std::nullopt;
  return out;
}

Result<std::vector<IngestDoc>> ingest_pytable(const Batches& batches) {
  std::vector<IngestDoc> docs;
  for (const auto& batch : batches) {
    const int64_t rows = batch->num_rows();
    // A batch without rows is skipped before column_roles, so its schema is never checked and
    // cannot fail the call.
    if (rows == 0) continue;
    const arrow::Schema& schema = *batch->schema();

    // Roles come from each batch's own schema, so the batches of one stream are resolved
    // separately.
    NYVALO_ASSIGN_OR_RETURN(const engine::arrow_batch::ColumnRoles roles,
                            engine::arrow_batch::column_roles(schema, true));
    const int text_index = roles.text;
    const int vector_index = roles.vector;
    std::vector<MetadataColumn> metadata;
    for (int c : roles.metadata) metadata.push_back({schema.field(c)->name(), batch->column(c)});

    const std::shared_ptr<arrow::Array> text_column = batch->column(text_index);
    // A negative index means the batch has no vector column, and every document of the batch then
    // has no vector.
    const std::shared_ptr<arrow::Array> vector_column =
        vector_index < 0 ? nullptr : batch->column(vector_index);
    if (vector_column != nullptr && !vector_column_taken(*vector_column)) {
      return Err("unsupported vector column type " + vector_column->type()->ToString());
    }
    // The rows kept (non-empty text) first, so the first missing text fails the batch; then
    // each block of rows is converted on the pool into its own documents.
    std::vector<int64_t> kept;
    kept.reserve(static_cast<size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
      const std::optional<int64_t> length = utf8_length(*text_column, r);
      // The row number counts within the batch. Returning here also drops the documents already
      // built from earlier batches.
      if (!length) return Err("missing text at row " + std::to_string(r));
      // Empty texts are skipped without an error, so the k-th document of the batch comes from row
      // kept[k], not from row k.
      if (*length != 0) kept.push_back(r);
    }
    // Resizing before the parallel loop gives each kept row its own slot. The workers therefore
    // write disjoint elements and need no lock, and `first` keeps the batch order in the output.
    const size_t first = docs.size();
    docs.resize(first + kept.size());
    // The loop runs in a task arena of its own, so its workers take only this loop's blocks.
    tbb::task_arena arena;
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, kept.size(), 4096), [&](const tbb::blocked_range<size_t>& block) {
        for (size_t k = block.begin(); k < block.end(); ++k) {
          const int64_t r = kept[k];
          IngestDoc& doc = docs[first + k];
          // The dereference holds because the pre-pass found a string of non-zero length in this
          // row.
          doc.text = *utf8_value(*text_column, r);
          doc.metadata.reserve(metadata.size());
          for (const MetadataColumn& column : metadata) {
            // A cell for which metadata_cell_text gives none adds no entry, so documents of one
            // batch can carry different metadata names.
            std::optional<std::string> text = engine::arrow_batch::metadata_cell_text(*column.array, r);
            if (text) doc.metadata.emplace_back(column.name, *std::move(text));
          }
          if (vector_column != nullptr) doc.vector = row_vector(*vector_column, r);
        }
      });
    });
  }
  return docs;
}

}  // namespace nyvalo::sdk::arrow_ingest
