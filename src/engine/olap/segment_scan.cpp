/*
 * Reads the wanted columns of one segment file without decoding whole rows where the file allows
 * it. scan_segment_projected visits live rows with the printed values of chosen columns.
 * read_segment_layout reads the footer once, and read_row_group_columns uses that layout to fill
 * interned code columns for chosen row groups. On both typed paths an empty typed cell makes the
 * row's metadata_json be decoded, at most once per row, and its value is taken from there. A
 * legacy schema, or a wanted column without a matching typed field, sends the row scan to
 * scan_whole, which decodes every row's metadata.
 */
#include "engine/olap/segment_scan.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/utf8.h"
#include "engine/expr/metadata_filter.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/batch_decoder.h"
#include "storage/columnar/metadata_codec.h"
#include "storage/columnar/scan.h"
#include "storage/columnar/segment_file.h"
#include "storage/columnar/typed_schema.h"

namespace nyvalo::engine::olap {

namespace {

namespace columnar = storage::columnar;

// Batch size handed to open_segment_file for the projected row scan; the row-group read sets
// kGroupBatchRows through reader properties instead.
constexpr int64_t kBatchRows = 16384;

// A declared column with one of these names is never read from a typed field:
// scan_segment_projected falls back to scan_whole for it and read_segment_layout leaves it out of
// typed_leaves.
bool is_standard_name(std::string_view name) {
  return name == "id" || name == "text" || name == "embedding" || name == "metadata_json";
}

// The first field of a name; only asked for names that are not standard fields.
int typed_field_index(const arrow::Schema& schema, std::string_view name) {
  // Linear search by exact name; -1 tells callers the column has no typed field in this schema.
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
  // Owns the printed text of non-text typed cells and of values taken from metadata_json, so the
  // view handed to the visitor points here until this column's next row overwrites it.
  std::string text;            // the printed value of the current row
};

// Prints row r of a typed column as the segment reader does; false when the cell holds nothing.
// Text cells are handed out as views of the batch.
bool cell_text(WantedColumn& column, int64_t r, std::string_view& out) {
  // Text, Json and Uuid cells come out as views; null or invalid UTF-8 returns false, so the
  // caller looks in metadata_json. Vector cells always return false. Other types are printed by
  // typed_cell_text into column.text.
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
  // `out` is set only when decoding succeeds; on failure the error is passed back and `out` stays
  // as it was.
  auto decoded = columnar::metadata_codec::row_metadata_from_batch(batch, declared, r);
  if (!decoded.has_value()) return Err(decoded.error());
  out.emplace(std::move(decoded.value()));
  return {};
}

// Fallback that decodes each row's full metadata map. The views stored in `values` point into that
// map, so they are valid only during the visit call. A column missing from the map is visited as
// nullopt.
Status scan_whole(const columnar::SegmentSource& path, std::span<const columnar::ColumnTypeEntry> declared,
                  std::span<const std::string> columns, const std::unordered_set<uint64_t>* deleted,
                  const ProjectedRowVisitor& visit) {
  // Reused across rows: every slot is rewritten before each visit.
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

Status scan_segment_projected(const columnar::SegmentSource& path,
                              std::span<const columnar::ColumnTypeEntry> declared,
                              std::span<const std::string> columns,
                              const std::unordered_set<uint64_t>* deleted,
                              const ProjectedRowVisitor& visit) {
  // Any failure to open the file is returned before a fallback path is chosen.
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
  // A single column that is unknown, a standard name, a vector, absent from the file, or of a
  // different Arrow type makes the whole file be scanned by scan_whole.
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
  // Checked after the fallback decisions, so a file without an id field can still be scanned whole
  // when some column forces scan_whole.
  if (id_field < 0) return Err("missing id column");

  std::vector<int> fields = {id_field};
  for (const auto& column : wanted) fields.push_back(column.field);
  if (json_field >= 0) fields.push_back(json_field);
  // Sorting and unique drop repeated fields, which come from a column named twice in `columns`.
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
  NYVALO_ASSIGN_OR_RETURN(auto batches, file.batches(file.all_row_groups(), file.leaf_columns(fields)));

  std::vector<std::optional<std::string_view>> values(columns.size());
  std::string fallback;
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, columnar::read_next_batch(*batches));
    // A null batch marks the end of the file: the scan ends with success.
    if (!batch) return {};
    const arrow::Schema& batch_schema = *batch->schema();
    const int id_index = columnar::first_field_index(batch_schema, "id");
    // Ids are read through raw UInt64 values below, so any other id type fails the scan.
    if (id_index < 0 || batch->column(id_index)->type_id() != arrow::Type::UINT64) return Err("id type");
    const auto& ids = static_cast<const arrow::UInt64Array&>(*batch->column(id_index));
    for (size_t i = 0; i < wanted.size(); ++i) {
      // Indexes are looked up in each batch's schema, which holds only the projected fields, so
      // they differ from the file schema's indexes.
      const int index = typed_field_index(batch_schema, columns[i]);
      if (index < 0) return Err("missing column " + columns[i]);
      wanted[i].array = batch->column(index).get();
    }
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      const uint64_t id = ids.Value(r);
      if (deleted && deleted->contains(id)) continue;
      // Shared by all wanted columns of the row: the first empty cell decodes the row and later
      // ones reuse the map.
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
      // An error from the visitor stops the scan and is returned.
      NYVALO_TRY(visit(id, values));
    }
  }
}

namespace {

// Rows per batch of a row-group read: a whole row group of the usual size in one batch.
constexpr int64_t kGroupBatchRows = 65536;

// A code for a text cell that must be read from metadata_json instead (not valid UTF-8).
constexpr uint32_t kFromJson = UINT32_MAX;
// A dictionary entry not looked at yet.
constexpr uint32_t kUnseen = UINT32_MAX - 1;

// The codes of typed values seen so far, by the value's 64 bits: open addressing with linear
// probing over a power-of-two table, code 0 marking an empty place (codes start at 1).
class ValueCodes {
 public:
  // The code slot of the value: 0 when the value is new (the caller stores its code there).
  uint32_t& find_or_add(uint64_t value) {
    // Keeps the table at most half full, so probing always reaches an empty place. The first call
    // grows an empty table to 64; when 32 values are held, the next call sees (33)*2 = 66 > 64 and
    // grows it to 128.
    if ((count_ + 1) * 2 > codes_.size()) grow();
    size_t at = place(value);
    while (codes_[at] != 0 && values_[at] != value) at = (at + 1) & (codes_.size() - 1);
    // A new value is stored and counted with code 0; the caller must store a nonzero code in the
    // returned slot before the next call, or the place reads as empty.
    if (codes_[at] == 0) {
      values_[at] = value;
      ++count_;
    }
    return codes_[at];
  }

 private:
  size_t place(uint64_t value) const {
    // Multiplicative hashing: the product's top log2(size) bits pick the place, and countr_zero of
    // a power-of-two size is that log2. With 64 places the shift is 58, giving places 0 to 63.
    return static_cast<size_t>((value * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(codes_.size())));
  }
  // Doubles the table (at least 64 places) and reinserts every occupied place with its code
  // unchanged, so codes already handed out stay valid.
  void grow() {
    std::vector<uint64_t> values = std::move(values_);
    std::vector<uint32_t> codes = std::move(codes_);
    const size_t size = std::max<size_t>(64, codes.size() * 2);
    values_.assign(size, 0);
    codes_.assign(size, 0);
    for (size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == 0) continue;
      size_t at = place(values[i]);
      while (codes_[at] != 0) at = (at + 1) & (size - 1);
      values_[at] = values[i];
      codes_[at] = codes[i];
    }
  }

  std::vector<uint64_t> values_;
  std::vector<uint32_t> codes_;
  size_t count_ = 0;
};

// One wanted column of a row-group read: its output column and what turns cells into codes.
struct ColumnDecoder {
  // Points at a name in the caller's `columns`, which must outlive the read.
  const std::string* name = nullptr;
  core::ColumnType type = core::ColumnType::Text;
  // Owned by the output SegmentColumns; the decoder only appends to it.
  index::TextColumn* column = nullptr;
  ValueCodes by_value;  // typed value bits -> code
  std::shared_ptr<arrow::Array> dictionary;         // the text dictionary `remap` belongs to
  // Meaningful only for `dictionary`; a batch with a different dictionary array resets it.
  std::vector<uint32_t> remap;                      // dictionary entry -> code
  std::string text;
  // Row indexes within the current batch only; decode_column clears the list for each batch.
  std::vector<int64_t> empty;  // rows of the batch whose typed cell holds nothing
};

// Appends the codes of a typed number, date or truth column: each distinct value is printed once,
// as the segment reader prints it.
template <class ArrayT>
void decode_typed(ColumnDecoder& d, const arrow::Array& array) {
  const auto& typed = static_cast<const ArrayT&>(array);
  // Skips the per-row IsNull test when the array has no nulls.
  const bool nulls = array.null_count() > 0;
  for (int64_t r = 0; r < array.length(); ++r) {
    if (nulls && array.IsNull(r)) {
      // A null cell gets code 0 and is listed in `empty` so its value can be looked up in
      // metadata_json.
      d.empty.push_back(r);
      d.column->rows.push_back(0);
      continue;
    }
    uint64_t key;
    if constexpr (std::is_same_v<ArrayT, arrow::DoubleArray>) {
      // Doubles are keyed by their bits, so 0.0 and -0.0 get separate keys and are each printed on
      // their own.
      key = std::bit_cast<uint64_t>(typed.Value(r));
    } else {
      key = static_cast<uint64_t>(typed.Value(r));
    }
    uint32_t& code = d.by_value.find_or_add(key);
    // First sight of this value: it is printed once, interned, and the code is kept in the table
    // for every later row with the same bits.
    if (code == 0) {
      columnar::metadata_codec::typed_cell_text(array, d.type, r, d.text);
      code = d.column->intern(d.text);
    }
    d.column->rows.push_back(code);
  }
}

// The code of one text value; kFromJson when it is not valid UTF-8.
uint32_t text_code(ColumnDecoder& d, std::string_view value) {
  return base::utf8::is_valid(value) ? d.column->intern(value) : kFromJson;
}

// kFromJson becomes code 0 in the output, with the row listed in `empty` for a later metadata_json
// lookup.
void push_text_code(ColumnDecoder& d, int64_t r, uint32_t code) {
  if (code == kFromJson) {
    d.empty.push_back(r);
    code = 0;
  }
  d.column->rows.push_back(code);
}

// Appends the codes of a text column read as a Parquet dictionary: each entry is interned once.
Status decode_dictionary_text(ColumnDecoder& d, const arrow::DictionaryArray& array) {
  if (array.dictionary()->type_id() != arrow::Type::STRING) return Err("typed column " + *d.name + " type");
  // A different dictionary array (compared by pointer) starts a fresh remap with every entry
  // kUnseen.
  if (array.dictionary() != d.dictionary) {
    d.dictionary = array.dictionary();
    d.remap.assign(static_cast<size_t>(d.dictionary->length()), kUnseen);
  }
  const auto& values = static_cast<const arrow::StringArray&>(*d.dictionary);
  const bool nulls = array.null_count() > 0;
  for (int64_t r = 0; r < array.length(); ++r) {
    if (nulls && array.IsNull(r)) {
      push_text_code(d, r, kFromJson);
      continue;
    }
    const int64_t entry = array.GetValueIndex(r);
    // A dictionary index outside the dictionary fails the read instead of indexing past the remap.
    if (entry < 0 || entry >= values.length()) return Err("typed column " + *d.name + " dictionary index");
    uint32_t& code = d.remap[static_cast<size_t>(entry)];
    // Each entry is interned at most once per dictionary; an invalid UTF-8 entry is cached as
    // kFromJson, so every row using it goes to `empty`.
    if (code == kUnseen) code = text_code(d, values.GetView(entry));
    push_text_code(d, r, code);
  }
  return {};
}

// Decodes the array as ArrayT when it holds that Arrow type; false when it does not.
template <class ArrayT>
bool decode_typed_as(ColumnDecoder& d, const arrow::Array& array, arrow::Type::type want) {
  // A mismatch is reported as not decoded, which decode_column turns into a type error.
  if (array.type_id() != want) return false;
  decode_typed<ArrayT>(d, array);
  return true;
}

Status decode_column(ColumnDecoder& d, const arrow::Array& array) {
  // `empty` is cleared first because its indexes belong to the batch being decoded.
  d.empty.clear();
  bool decoded = false;
  switch (d.type) {
    case core::ColumnType::Int: decoded = decode_typed_as<arrow::Int64Array>(d, array, arrow::Type::INT64); break;
    case core::ColumnType::Float: decoded = decode_typed_as<arrow::DoubleArray>(d, array, arrow::Type::DOUBLE); break;
    case core::ColumnType::Date: decoded = decode_typed_as<arrow::Date32Array>(d, array, arrow::Type::DATE32); break;
    case core::ColumnType::Timestamp:
      decoded = decode_typed_as<arrow::TimestampArray>(d, array, arrow::Type::TIMESTAMP);
      break;
    case core::ColumnType::Bool: decoded = decode_typed_as<arrow::BooleanArray>(d, array, arrow::Type::BOOL); break;
    case core::ColumnType::Text:
    case core::ColumnType::Json:
    case core::ColumnType::Uuid:
      if (array.type_id() == arrow::Type::DICTIONARY) {
        return decode_dictionary_text(d, static_cast<const arrow::DictionaryArray&>(array));
      }
      // A text column that is neither dictionary nor plain Utf8 leaves `decoded` false and fails
      // the read.
      if (array.type_id() != arrow::Type::STRING) break;
      for (int64_t r = 0; r < array.length(); ++r) {
        const auto& strings = static_cast<const arrow::StringArray&>(array);
        push_text_code(d, r, strings.IsNull(r) ? kFromJson : text_code(d, strings.GetView(r)));
      }
      decoded = true;
      break;
    // Vector columns are never decoded here; they reach the type error below.
    case core::ColumnType::Vector: break;
  }
  if (!decoded) return Err("typed column " + *d.name + " type");
  return {};
}

}  // namespace

// Linear search by exact name; nullptr when the column is not a typed leaf of this file.
const SegmentLayout::TypedLeaf* SegmentLayout::typed_leaf(std::string_view name) const {
  for (const TypedLeaf& leaf : typed_leaves) {
    if (leaf.name == name) return &leaf;
  }
  return nullptr;
}

// Requires the typed layout and an id leaf. An empty `columns` then passes, since all_of over
// nothing is true.
bool SegmentLayout::reads_typed(std::span<const std::string> columns) const {
  if (!typed || id_leaf < 0) return false;
  return std::all_of(columns.begin(), columns.end(), [&](const std::string& c) { return typed_leaf(c) != nullptr; });
}

// Without a metadata_json leaf every empty typed cell is a missing field, so the answer is true. A
// group or leaf index the statistics do not cover gives false. Otherwise the column is empty when
// its nulls equal the group's rows, for example 100 nulls in a 100-row group.
bool SegmentLayout::json_empty(size_t group) const {
  if (json_leaf < 0) return true;
  if (group >= groups.size() || static_cast<size_t>(json_leaf) >= groups[group].leaves.size()) return false;
  return groups[group].leaves[static_cast<size_t>(json_leaf)].nulls == groups[group].rows;
}

Result<SegmentLayout> read_segment_layout(const columnar::SegmentSource& path,
                                          std::span<const columnar::ColumnTypeEntry> declared) {
  NYVALO_ASSIGN_OR_RETURN(columnar::SegmentFile file, columnar::open_segment_file(path));
  SegmentLayout layout;
  // Row-group statistics are kept even for a legacy file, which returns here with typed false.
  layout.groups = columnar::read_row_group_stats(file);
  const arrow::Schema& schema = *file.schema;
  if (columnar::typed_schema::is_legacy_arrow_schema(schema)) return layout;
  layout.typed = true;
  // -1 when the field maps to zero or several Parquet leaves.
  const auto single_leaf = [&](int field) {
    const std::vector<int> leaves = file.leaf_columns({field});
    return leaves.size() == 1 ? leaves.front() : -1;
  };
  const int id_field = columnar::first_field_index(schema, "id");
  const int json_field = columnar::last_field_index(schema, "metadata_json");
  // An id that is not UINT64 leaves id_leaf at -1, so reads_typed refuses every column list.
  if (id_field >= 0 && schema.field(id_field)->type()->id() == arrow::Type::UINT64) layout.id_leaf = single_leaf(id_field);
  if (json_field >= 0) {
    layout.json_leaf = single_leaf(json_field);
    if (layout.json_leaf < 0) layout.typed = false;  // not a plain column: read the file whole
  }
  // Uses the same admission rules as scan_segment_projected, plus a single leaf; a column that
  // fails any of them is left out, so reads_typed refuses lists naming it.
  for (const auto& [name, spec] : columnar::typed_schema::sorted_column_types(declared)) {
    if (is_standard_name(name) || spec.base == core::ColumnType::Vector) continue;
    const int field = typed_field_index(schema, name);
    if (field < 0 || field == id_field || field == json_field ||
        !schema.field(field)->type()->Equals(columnar::typed_schema::arrow_type_for(spec.base))) {
      continue;
    }
    const int leaf = single_leaf(field);
    if (leaf >= 0) layout.typed_leaves.push_back({name, spec.base, leaf});
  }
  return layout;
}

Status read_row_group_columns(const columnar::SegmentSource& path,
                              std::span<const columnar::ColumnTypeEntry> declared, const SegmentLayout& layout,
                              std::span<const size_t> groups, std::span<const std::string> columns,
                              index::SegmentColumns& out) {
  // Precondition: every column has a typed leaf. The error is returned before the file is opened.
  if (!layout.reads_typed(columns)) return Err("columns not typed in " + path.path.string());
  size_t rows = 0;
  bool read_json = false;
  std::vector<int> row_groups;
  // Validates every group, totals its rows for the reserves, and reads metadata_json if any chosen
  // group may hold values there.
  for (const size_t group : groups) {
    if (group >= layout.groups.size()) return Err("no row group " + std::to_string(group) + " in " + path.path.string());
    rows += static_cast<size_t>(layout.groups[group].rows);
    read_json = read_json || !layout.json_empty(group);
    row_groups.push_back(static_cast<int>(group));
  }
  parquet::ArrowReaderProperties properties(/*use_threads=*/false);
  properties.set_batch_size(kGroupBatchRows);
  std::vector<int> leaves = {layout.id_leaf};
  std::vector<ColumnDecoder> decoders;
  decoders.reserve(columns.size());
  for (const std::string& name : columns) {
    // A column named twice is decoded once; later occurrences are skipped.
    if (std::any_of(decoders.begin(), decoders.end(), [&](const ColumnDecoder& d) { return *d.name == name; })) continue;
    // Non-null because reads_typed above checked every name.
    const SegmentLayout::TypedLeaf& leaf = *layout.typed_leaf(name);
    ColumnDecoder& d = decoders.emplace_back();
    d.name = &name;
    d.type = leaf.type;
    // Replaces any column of the same name already in `out`.
    auto& column = out.columns[name];
    column = std::make_unique<index::TextColumn>();
    d.column = column.get();
    d.column->rows.reserve(rows);
    leaves.push_back(leaf.leaf);
    // Text-like leaves are read as Parquet dictionaries, so decode_dictionary_text interns each
    // entry once.
    if (metadata_filter::text_like(leaf.type)) properties.set_read_dictionary(leaf.leaf, true);
  }
  if (read_json) leaves.push_back(layout.json_leaf);
  std::sort(leaves.begin(), leaves.end());
  leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());

  NYVALO_ASSIGN_OR_RETURN(columnar::SegmentFile file,
                          columnar::open_segment_file_with(path, parquet::default_reader_properties(), properties));
  NYVALO_ASSIGN_OR_RETURN(auto batches, file.batches(row_groups, leaves));
  out.ids.clear();
  out.ids.reserve(rows);
  // Keyed by batch row, so it is cleared for each batch; one decode serves all columns of that
  // row.
  std::unordered_map<int64_t, std::optional<columnar::MetadataMap>> decoded;  // rows read from metadata_json
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, columnar::read_next_batch(*batches));
    if (!batch) break;
    const arrow::Schema& batch_schema = *batch->schema();
    NYVALO_ASSIGN_OR_RETURN(const arrow::UInt64Array* ids, columnar::metadata_codec::id_column(*batch));
    // Offset of this batch in the output: each decoder appends one code per batch row, so
    // rows[base + r] is this batch's row r.
    const size_t base = out.ids.size();
    out.ids.insert(out.ids.end(), ids->raw_values(), ids->raw_values() + ids->length());
    const int json_index = read_json ? columnar::last_field_index(batch_schema, "metadata_json") : -1;
    const arrow::Array* json = json_index >= 0 ? batch->column(json_index).get() : nullptr;
    decoded.clear();
    for (ColumnDecoder& d : decoders) {
      const int index = typed_field_index(batch_schema, *d.name);
      if (index < 0) return Err("missing column " + *d.name);
      NYVALO_TRY(decode_column(d, *batch->column(index)));
      if (json == nullptr) continue;
      // An empty typed cell may have its value in metadata_json, as a full read finds it.
      for (const int64_t r : d.empty) {
        // A null metadata_json cell keeps code 0 for the row.
        if (json->IsNull(r)) continue;
        auto [row, fresh] = decoded.try_emplace(r);
        if (fresh) NYVALO_TRY(decode_row(*batch, declared, r, row->second));
        const auto it = row->second->find(*d.name);
        // A field found in metadata_json replaces the placeholder code 0; a field that is absent
        // leaves 0.
        if (it != row->second->end()) d.column->rows[base + static_cast<size_t>(r)] = d.column->intern(it->second);
      }
    }
  }
  // Every column must end with one code per id, or the read fails naming the column.
  for (ColumnDecoder& d : decoders) {
    if (d.column->rows.size() != out.ids.size()) return Err("column " + *d.name + " rows differ from ids in " + path.path.string());
  }
  return {};
}

}  // namespace nyvalo::engine::olap
