#include "engine/olap/segment_scan.h"

#include <arrow/api.h>

#include <optional>
#include <vector>

#include "base/utf8.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/batch_decoder.h"
#include "storage/columnar/metadata_codec.h"
#include "storage/columnar/scan.h"
#include "storage/columnar/segment_file.h"

namespace nyvalo::engine::olap {

namespace {

namespace columnar = storage::columnar;

constexpr int64_t kBatchRows = 16384;

bool is_standard_name(std::string_view name) {
  return name == "id" || name == "text" || name == "embedding" || name == "metadata_json";
}

// The first field of a name; only asked for names that are not standard fields.
int typed_field_index(const arrow::Schema& schema, std::string_view name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

// One wanted column of the projected read.
struct WantedColumn {
  core::ColumnType type = core::ColumnType::Text;
  int field = -1;              // in the file schema
  const arrow::Array* array = nullptr;  // in the current batch
  std::string text;            // the printed value of the current row
};

// Prints row r of a typed column as the segment reader does; false when the cell holds nothing.
// Text cells are handed out as views of the batch.
bool cell_text(WantedColumn& column, int64_t r, std::string_view& out) {
  const arrow::Array& array = *column.array;
  switch (column.type) {
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      if (array.IsNull(r)) return false;
      out = static_cast<const arrow::StringArray&>(array).GetView(r);
      return base::utf8::is_valid(out);
    case core::ColumnType::Vector: return false;
    default:
      if (!columnar::metadata_codec::typed_cell_text(array, column.type, r, column.text)) return false;
      out = column.text;
      return true;
  }
}

// The whole metadata of row r, for a typed cell that is empty (its value may sit in
// metadata_json). Kept out of line: it is the rare path.
[[gnu::noinline]] Status decode_row(const arrow::RecordBatch& batch,
                                    std::span<const columnar::ColumnTypeEntry> declared, int64_t r,
                                    std::optional<columnar::MetadataMap>& out) {
  auto decoded = columnar::metadata_codec::row_metadata_from_batch(batch, declared, r);
  if (!decoded.has_value()) return Err(decoded.error());
  out.emplace(std::move(decoded.value()));
  return {};
}

Status scan_whole(const std::filesystem::path& path, std::span<const columnar::ColumnTypeEntry> declared,
                  std::span<const std::string> columns, const std::unordered_set<uint64_t>* deleted,
                  const ProjectedRowVisitor& visit) {
  std::vector<std::optional<std::string_view>> values(columns.size());
  return columnar::reader::scan_segment_id_metadata(
      path, declared, [&](uint64_t id, const columnar::MetadataMap& metadata) -> Status {
        if (deleted && deleted->contains(id)) return {};
        for (size_t i = 0; i < columns.size(); ++i) {
          const auto it = metadata.find(columns[i]);
          values[i] = it == metadata.end() ? std::nullopt : std::optional<std::string_view>(it->second);
        }
        return visit(id, values);
      });
}

}  // namespace

Status scan_segment_projected(const std::filesystem::path& path,
                              std::span<const columnar::ColumnTypeEntry> declared,
                              std::span<const std::string> columns,
                              const std::unordered_set<uint64_t>* deleted,
                              const ProjectedRowVisitor& visit) {
  NYVALO_ASSIGN_OR_RETURN(columnar::SegmentFile file, columnar::open_segment_file(path, kBatchRows));
  const arrow::Schema& schema = *file.schema;
  const columnar::ColumnTypes types = columnar::typed_schema::sorted_column_types(declared);
  if (columnar::typed_schema::is_legacy_arrow_schema(schema)) {
    return scan_whole(path, declared, columns, deleted, visit);
  }
  // Every wanted column must be a typed field of the file, of the Arrow type of its declared type.
  std::vector<WantedColumn> wanted(columns.size());
  const int id_field = columnar::first_field_index(schema, "id");
  const int json_field = columnar::last_field_index(schema, "metadata_json");
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto type = std::find_if(types.begin(), types.end(),
                                   [&](const auto& entry) { return entry.first == columns[i]; });
    if (type == types.end() || is_standard_name(columns[i]) ||
        type->second.base == core::ColumnType::Vector) {
      return scan_whole(path, declared, columns, deleted, visit);
    }
    const int field = typed_field_index(schema, columns[i]);
    if (field < 0 || field == id_field || field == json_field ||
        !schema.field(field)->type()->Equals(columnar::typed_schema::arrow_type_for(type->second.base))) {
      return scan_whole(path, declared, columns, deleted, visit);
    }
    wanted[i].type = type->second.base;
    wanted[i].field = field;
  }
  if (id_field < 0) return Err("missing id column");

  std::vector<int> fields = {id_field};
  for (const auto& column : wanted) fields.push_back(column.field);
  if (json_field >= 0) fields.push_back(json_field);
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  NYVALO_ASSIGN_OR_RETURN(auto batches, file.batches(file.all_row_groups(), file.leaf_columns(fields)));

  std::vector<std::optional<std::string_view>> values(columns.size());
  std::string fallback;
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, columnar::read_next_batch(*batches));
    if (!batch) return {};
    const arrow::Schema& batch_schema = *batch->schema();
    const int id_index = columnar::first_field_index(batch_schema, "id");
    if (id_index < 0 || batch->column(id_index)->type_id() != arrow::Type::UINT64) return Err("id type");
    const auto& ids = static_cast<const arrow::UInt64Array&>(*batch->column(id_index));
    for (size_t i = 0; i < wanted.size(); ++i) {
      const int index = typed_field_index(batch_schema, columns[i]);
      if (index < 0) return Err("missing column " + columns[i]);
      wanted[i].array = batch->column(index).get();
    }
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      const uint64_t id = ids.Value(r);
      if (deleted && deleted->contains(id)) continue;
      std::optional<columnar::MetadataMap> row_metadata;  // decoded only for an empty typed cell
      for (size_t i = 0; i < wanted.size(); ++i) {
        std::string_view text;
        if (cell_text(wanted[i], r, text)) {
          values[i] = text;
          continue;
        }
        if (!row_metadata) NYVALO_TRY(decode_row(*batch, declared, r, row_metadata));
        const auto it = row_metadata->find(columns[i]);
        if (it == row_metadata->end()) {
          values[i] = std::nullopt;
        } else {
          wanted[i].text = it->second;
          values[i] = wanted[i].text;
        }
      }
      NYVALO_TRY(visit(id, values));
    }
  }
}

}  // namespace nyvalo::engine::olap
