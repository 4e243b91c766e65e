/*
 * Merges segment files into one Parquet file ordered by id. Each written batch is cast to the
 * canonical schema, and rows whose ids are in the deleted set are dropped. Each member's id range
 * comes from its footer statistics, else from a caller hint, else is left fully open. While more
 * members overlap at one id than the fan-in allows, rounds merge runs of members into temporary
 * files, and a final ordered pass then writes the output. MergeSource streams one member's batches
 * and tracks its head id and whether its ids still ascend. OutputFile tracks id bounds and row
 * count, gathers small batches and writes to Parquet. If any member's ids turn out not to ascend,
 * the output is rewritten by concatenating members in their given order.
 */
#include "storage/compaction_merge.h"

#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/compute/initialize.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/statistics.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "base/file_io.h"
#include "base/text_format.h"
#include "storage/columnar/arrow_util.h"
#include "storage/columnar/segment_file.h"
#include "storage/columnar/segment_stream.h"
#include "storage/columnar/writer.h"
#include "storage/columnar/value_codec.h"

namespace nyvalo::storage::compaction {
namespace {

using columnar::status_failure;

// The compute functions (filter, cast) are registered once per process.
Status ensure_compute() {
  // A function-local static is initialised once even under concurrent callers. Its stored status
  // means a failed registration returns the same error on every later call.
  static const arrow::Status registered = arrow::compute::Initialize();
  if (!registered.ok()) return Err(status_failure(registered));
  return {};
}

// Returns null when the first "id" field is absent or not uint64. Callers read null as having no
// id column: write_kept fails on it, while filtering leaves the batch alone.
std::shared_ptr<arrow::UInt64Array> id_array(const arrow::RecordBatch& batch) {
  const int index = columnar::first_field_index(*batch.schema(), "id");
  if (index < 0) return nullptr;
  std::shared_ptr<arrow::Array> column = batch.column(index);
  if (column->type_id() != arrow::Type::UINT64) return nullptr;
  return std::static_pointer_cast<arrow::UInt64Array>(column);
}

std::string missing_column(std::string_view name) {
  return base::format_text("merge: source batch missing column '{}'", name);
}

// ---- value-by-value conversion for columns Arrow refuses to cast whole ----------------------

template <class Builder, class Parse>
Result<std::shared_ptr<arrow::Array>> parse_strings(const arrow::Array& source, Builder builder, Parse parse) {
  // convert_each calls this only for STRING sources.
  const auto& strings = static_cast<const arrow::StringArray&>(source);
  // Reserving the full length up front is what lets the UnsafeAppend calls below skip capacity
  // checks.
  if (auto st = builder.Reserve(strings.length()); !st.ok()) return Err(status_failure(st));
  for (int64_t i = 0; i < strings.length(); ++i) {
    // A null input gives an empty result, and so does a value the parser rejects; both become null
    // in the output.
    auto parsed = strings.IsNull(i) ? decltype(parse(std::string_view())){} : parse(strings.GetView(i));
    if (parsed) {
      builder.UnsafeAppend(*parsed);
    } else {
      builder.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = builder.Finish(&out); !st.ok()) return Err(status_failure(st));
  return out;
}

Result<std::shared_ptr<arrow::Array>> parse_vectors(const arrow::Array& source,
                                                    const std::shared_ptr<arrow::DataType>& type) {
  const auto& strings = static_cast<const arrow::StringArray&>(source);
  // Building with the target list type keeps the child field exactly as the canonical schema has
  // it.
  arrow::ListBuilder builder(arrow::default_memory_pool(), std::make_shared<arrow::FloatBuilder>(), type);
  auto* values = static_cast<arrow::FloatBuilder*>(builder.value_builder());
  std::vector<float> parsed;
  for (int64_t i = 0; i < strings.length(); ++i) {
    arrow::Status st;
    if (strings.IsNull(i)) {
      st = builder.AppendNull();
    } else {
      parsed.clear();
      // Append opens a new list slot, and the parsed floats then fill it as that slot's values.
      columnar::metadata_codec::parse_vector_value(strings.GetView(i), parsed);
      st = builder.Append();
      if (st.ok()) st = values->AppendValues(parsed.data(), static_cast<int64_t>(parsed.size()));
    }
    if (!st.ok()) return Err(status_failure(st));
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = builder.Finish(&out); !st.ok()) return Err(status_failure(st));
  return out;
}

// Text values go through the segment files' own parsers of typed values; anything else is cast
// one value at a time. A value that does not convert becomes null.
Result<std::shared_ptr<arrow::Array>> convert_each(const std::shared_ptr<arrow::Array>& source,
                                                   const std::shared_ptr<arrow::DataType>& type) {
  namespace codec = columnar::metadata_codec;
  // Text sources that target typed columns go through the segment-value parsers; any other pairing
  // falls through to the row-by-row cast.
  if (source->type_id() == arrow::Type::STRING) {
    switch (type->id()) {
      case arrow::Type::INT64:
        return parse_strings(*source, arrow::Int64Builder(), codec::parse_int);
      case arrow::Type::DOUBLE:
        return parse_strings(*source, arrow::DoubleBuilder(), codec::parse_float);
      case arrow::Type::BOOL:
        return parse_strings(*source, arrow::BooleanBuilder(), codec::parse_bool);
      case arrow::Type::DATE32:
        return parse_strings(*source, arrow::Date32Builder(), codec::parse_date_days);
      case arrow::Type::TIMESTAMP:
        return parse_strings(*source, arrow::TimestampBuilder(type, arrow::default_memory_pool()),
                             codec::parse_timestamp_millis);
      case arrow::Type::LIST:
        return parse_vectors(*source, type);
      default:
        break;
    }
  }
  // Each row is cast as its own one-row slice, so a value the safe cast refuses becomes null
  // instead of failing the whole column.
  arrow::ArrayVector pieces;
  pieces.reserve(static_cast<size_t>(source->length()));
  for (int64_t i = 0; i < source->length(); ++i) {
    auto one = arrow::compute::Cast(*source->Slice(i, 1), type, arrow::compute::CastOptions::Safe());
    if (one.ok()) {
      pieces.push_back(*one);
      continue;
    }
    auto null = arrow::MakeArrayOfNull(type, 1);
    if (!null.ok()) return Err(status_failure(null.status()));
    pieces.push_back(*null);
  }
  // Arrow's Concatenate needs at least one array, so a zero-length source gets an empty array of
  // the target type.
  if (pieces.empty()) {
    auto empty = arrow::MakeEmptyArray(type);
    if (!empty.ok()) return Err(status_failure(empty.status()));
    return *empty;
  }
  auto joined = arrow::Concatenate(pieces);
  if (!joined.ok()) return Err(status_failure(joined.status()));
  return *joined;
}

// Field of the batch that feeds occurrence `nth` of `name` in the canonical schema: id and text,
// and every repeated name but its last, by position among equal names; the last (or only)
// occurrence of other names by the last field of that name (metadata_json and embedding close
// every layout).
int source_field(const arrow::Schema& source, const std::string& name, int nth, int canonical_count) {
  std::vector<int> indices = source.GetAllFieldIndices(name);
  if (indices.empty()) return -1;
  // For example, take a source with three "tags" fields and a canonical schema with two.
  // Occurrence 0 maps positionally to the source's first tags field, while occurrence 1, the last,
  // maps to the source's third. id and text always map by position.
  const bool positional = name == "id" || name == "text" || nth < canonical_count - 1;
  if (positional) return nth < static_cast<int>(indices.size()) ? indices[static_cast<size_t>(nth)] : -1;
  return indices.back();
}

// ---- the output file ----------------------------------------------------------------------------

// The merge's output: a Parquet writer over the file with running id bounds and row count.
class OutputFile {
 public:
  // Creates parent directories and a truncating segment file, then opens a Parquet writer with the
  // segment settings. The sink is closed on every failure after it exists.
  static Result<std::unique_ptr<OutputFile>> create(const std::filesystem::path& path,
                                                    const std::shared_ptr<arrow::Schema>& schema, bool zstd,
                                                    uint64_t batch_size) {
    NYVALO_TRY(base::create_parent_directories(path));
    NYVALO_ASSIGN_OR_RETURN(auto sink, columnar::writer::create_segment_file(path));
    parquet::WriterProperties::Builder properties = columnar::writer::segment_writer_properties(zstd, *schema);
    // A row group is buffered whole until it closes: keep it near one read batch.
    const int64_t group_rows = static_cast<int64_t>(
        std::clamp<uint64_t>(batch_size, 1024, static_cast<uint64_t>(parquet::DEFAULT_MAX_ROW_GROUP_LENGTH)));
    properties.max_row_group_length(group_rows);
    auto out = std::unique_ptr<OutputFile>(new OutputFile());
    out->schema_ = schema;
    out->sink_ = sink;
    // FileWriter::Open can throw ParquetException as well as return a bad status, and both paths
    // close the sink.
    try {
      auto writer = parquet::arrow::FileWriter::Open(*schema, columnar::segment_memory_pool(), sink, properties.build(),
                                                     columnar::writer::segment_arrow_writer_properties());
      if (!writer.ok()) {
        (void)sink->Close();
        return Err(status_failure(writer.status()));
      }
      out->writer_ = std::move(*writer);
    } catch (const parquet::ParquetException& e) {
      (void)sink->Close();
      return Err(e.what());
    }
    return out;
  }

  // Closes the sink when close() was never reached, as on error paths. The partial file stays on
  // disk, and callers unlink it.
  ~OutputFile() {
    if (sink_ && !sink_->closed()) (void)sink_->Close();
  }

  // Drops deleted rows, casts to the canonical schema and writes what is left. Sparse deletions
  // leave long runs of kept rows, written as slices of the batch; dense ones go through the filter
  // kernel (one copy of the kept rows).
  Status write(const std::shared_ptr<arrow::RecordBatch>& batch, const IdSet& deleted,
               std::vector<uint64_t>& dropped) {
    // With no deletions, or no uint64 id column, the batch goes to write_kept whole, and
    // write_kept rejects a missing id itself.
    auto ids = deleted.empty() ? nullptr : id_array(*batch);
    if (!ids) return write_kept(batch);
    const uint64_t* values = ids->raw_values();
    const int64_t rows = batch->num_rows();
    runs_.clear();
    const size_t dropped_before = dropped.size();
    int64_t run_start = 0;
    // Collects kept row ranges between deleted rows. For example, with 5 rows and deleted rows at
    // 1 and 3, the runs are [0,1), [2,3) and [4,5), and two ids are dropped.
    for (int64_t r = 0; r < rows; ++r) {
      if (!deleted.contains(values[r])) continue;
      if (r > run_start) runs_.emplace_back(run_start, r);
      dropped.push_back(values[r]);
      run_start = r + 1;
    }
    if (dropped.size() == dropped_before) return write_kept(batch);
    if (rows > run_start) runs_.emplace_back(run_start, rows);
    // Picks the filter when the runs are dense. For example, 1000 rows in 20 runs gives 1280 >
    // 1000, so the filter is used, while 10 runs gives 640, so the slices are written.
    if (static_cast<int64_t>(runs_.size()) * kSmallRows > rows) {
      // The dropped list is cut back first because filter_batch_by_deleted appends the same ids
      // again.
      dropped.resize(dropped_before);  // the filter reports them again
      NYVALO_ASSIGN_OR_RETURN(auto filtered, filter_batch_by_deleted(batch, deleted, &dropped));
      // An empty answer from the filter means there was nothing to drop, so the batch is written
      // whole.
      return filtered ? write_kept(*filtered) : write_kept(batch);
    }
    for (const auto& [begin, end] : runs_) NYVALO_TRY(write_kept(batch->Slice(begin, end - begin)));
    return {};
  }

  // Writes the footer and closes the file.
  Status close() {
    // Buffered small rows must reach the writer before the footer, or they would be missing from
    // the file.
    NYVALO_TRY(flush_small());
    arrow::Status st;
    try {
      // The sink is closed even when the writer's close fails, and the writer's error is reported
      // before the sink's.
      st = writer_->Close();
    } catch (const parquet::ParquetException& e) {
      st = arrow::Status::IOError(e.what());
    }
    arrow::Status closed = sink_->Close();
    if (!st.ok()) return Err(status_failure(st));
    if (!closed.ok()) return Err(status_failure(closed));
    return {};
  }

  // Bounds read 0 when no row was written. dropped_ids stays empty here because
  // merge_segments_streaming fills it.
  MergeResult result() const { return MergeResult{rows_ ? min_id_ : 0, rows_ ? max_id_ : 0, rows_, {}}; }

 private:
  // Batches below this many rows are gathered before they are written.
  static constexpr int64_t kSmallRows = 64;

  OutputFile() = default;

  // Writes rows that are all kept: bounds and count, cast, then to the file (few rows gathered).
  Status write_kept(const std::shared_ptr<arrow::RecordBatch>& kept) {
    // An empty slice is skipped so that it cannot set the bounds.
    if (kept->num_rows() == 0) return {};
    // The bounds use the minimum and maximum over all rows, not the first and last row, because
    // the concatenating pass may write ids that do not ascend.
    const auto lo = batch_min_id(*kept);
    const auto hi = batch_max_id(*kept);
    if (!lo || !hi) return Err(missing_column("id"));
    // The first rows set the bounds outright (rows_ is still zero); later rows only widen them.
    min_id_ = rows_ == 0 ? *lo : std::min(min_id_, *lo);
    max_id_ = rows_ == 0 ? *hi : std::max(max_id_, *hi);
    rows_ += static_cast<uint64_t>(kept->num_rows());
    // Batches are cast before they are buffered, so every gathered small batch shares one schema
    // when they are concatenated.
    NYVALO_ASSIGN_OR_RETURN(auto canonical, cast_batch_to_canonical(kept, schema_));
    if (canonical->num_rows() >= kSmallRows) {
      // Pending small rows are written first so the file keeps the order in which rows arrived.
      NYVALO_TRY(flush_small());
      return write_to_file(*canonical);
    }
    // Interleaved members give slices of a few rows: gathered (a copy of those few rows only)
    // into one batch before the writer sees them.
    small_rows_ += canonical->num_rows();
    small_.push_back(std::move(canonical));
    if (small_rows_ >= kSmallRows) return flush_small();
    return {};
  }

  Status write_to_file(const arrow::RecordBatch& batch) {
    try {
      if (auto st = writer_->WriteRecordBatch(batch); !st.ok()) return Err(status_failure(st));
    } catch (const parquet::ParquetException& e) {
      return Err(e.what());
    }
    return {};
  }

  // The buffer is cleared before the error check, so a failed concatenation is not retried with
  // the same batches.
  Status flush_small() {
    if (small_.empty()) return {};
    auto joined = arrow::ConcatenateRecordBatches(small_);
    small_.clear();
    small_rows_ = 0;
    if (!joined.ok()) return Err(status_failure(joined.status()));
    return write_to_file(**joined);
  }

  // Canonical batches under kSmallRows rows wait here until kSmallRows rows have gathered, or
  // until close().
  std::vector<std::shared_ptr<arrow::RecordBatch>> small_;
  int64_t small_rows_ = 0;
  std::vector<std::pair<int64_t, int64_t>> runs_;  // kept row ranges of the batch being written

  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<arrow::io::FileOutputStream> sink_;
  std::unique_ptr<parquet::arrow::FileWriter> writer_;
  uint64_t min_id_ = 0;
  uint64_t max_id_ = 0;
  uint64_t rows_ = 0;
};

// ---- member bounds and order --------------------------------------------------------------------

// A member of one pass with what is known of its ids.
struct Member {
  std::filesystem::path path;
  IdBounds bounds{0, UINT64_MAX};  // unknown bounds open the member first and overlap everything
  bool empty = false;              // known to hold no rows
};

// The id bounds from the row-group statistics of the file's id column, when every row group has
// them; `empty` for a file without rows.
Result<std::optional<IdBounds>> footer_id_bounds(const std::filesystem::path& path, bool& empty) {
  // Every member's footer is read here once. A file with no rows is marked empty and takes no part
  // in ordering or overlap.
  NYVALO_ASSIGN_OR_RETURN(columnar::SegmentFile file, columnar::open_segment_file(path));
  empty = file.row_count() == 0;
  if (empty) return std::optional<IdBounds>();
  const int id_field = columnar::first_field_index(*file.schema, "id");
  // Without a uint64 id column there are no bounds, so the caller falls back to its hint or to the
  // open range {0, UINT64_MAX}.
  if (id_field < 0 || file.schema->field(id_field)->type()->id() != arrow::Type::UINT64) {
    return std::optional<IdBounds>();
  }
  // The id field has to map to exactly one Parquet leaf column for its chunk statistics to be
  // read.
  const std::vector<int> leaves = file.leaf_columns({id_field});
  if (leaves.size() != 1) return std::optional<IdBounds>();
  auto metadata = file.reader->parquet_reader()->metadata();
  IdBounds bounds{UINT64_MAX, 0};
  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    auto group = metadata->RowGroup(g);
    if (group->num_rows() == 0) continue;
    auto stats = group->ColumnChunk(leaves[0])->statistics();
    // One non-empty row group without min/max statistics leaves the whole file unbounded, since
    // that group could hold any id.
    if (!stats || !stats->HasMinMax() || stats->physical_type() != parquet::Type::INT64) {
      return std::optional<IdBounds>();
    }
    const auto& typed = static_cast<const parquet::Int64Statistics&>(*stats);
    // The id statistics come as INT64 physical values and are reinterpreted as uint64 here.
    bounds.first = std::min(bounds.first, static_cast<uint64_t>(typed.min()));
    bounds.second = std::max(bounds.second, static_cast<uint64_t>(typed.max()));
  }
  // When every row group is empty, the start value {UINT64_MAX, 0} is never narrowed, so no bounds
  // are returned.
  if (bounds.first > bounds.second) return std::optional<IdBounds>();
  return std::optional<IdBounds>(bounds);
}

// The most members whose id ranges hold one id.
size_t overlap_depth(std::span<const Member> members) {
  // Example: [1,5], [3,8] and [6,9] give depths 1,2,1,2,1,0, so the answer is 2. Opens sort before
  // closes at the same id, so [1,5] and [5,7] also count as 2.
  std::vector<std::pair<uint64_t, int>> events;  // (id, +1 open / -1 after close)
  for (const Member& m : members) {
    if (m.empty) continue;
    events.emplace_back(m.bounds.first, 0);   // opens sort before closes at the same id
    events.emplace_back(m.bounds.second, 1);  // closes after the id itself
  }
  std::sort(events.begin(), events.end());
  size_t depth = 0, deepest = 0;
  for (const auto& [id, kind] : events) {
    if (kind == 0) {
      deepest = std::max(deepest, ++depth);
    } else {
      --depth;
    }
  }
  return deepest;
}

// ---- passes --------------------------------------------------------------------------------------

enum class PassOutcome { kDone, kOutOfOrder };

// K-way merge by id of the members into `out`, opening each member when the merge reaches its
// smallest id. Answers kOutOfOrder as soon as a row would be written below the last one.
Result<PassOutcome> ordered_pass(std::span<const Member> members, OutputFile& out, const IdSet& deleted,
                                 uint64_t batch_size, std::vector<uint64_t>& dropped) {
  // A stable sort keeps member order among members with equal smallest ids, and that order also
  // decides ties between open sources.
  std::vector<size_t> pending;  // member indices by smallest id, member order among equals
  for (size_t i = 0; i < members.size(); ++i) {
    if (!members[i].empty) pending.push_back(i);
  }
  std::stable_sort(pending.begin(), pending.end(),
                   [&](size_t a, size_t b) { return members[a].bounds.first < members[b].bounds.first; });
  size_t next_pending = 0;
  struct Open {
    size_t member;
    MergeSource source;
  };
  std::vector<Open> open;
  std::optional<uint64_t> last_written;

  // Each turn either opens the next pending member or writes some rows of the chosen source.
  while (true) {
    // The open source with the smallest head; member order breaks ties.
    Open* chosen = nullptr;
    for (Open& o : open) {
      if (!chosen || o.source.head_id < chosen->source.head_id ||
          (o.source.head_id == chosen->source.head_id && o.member < chosen->member)) {
        chosen = &o;
      }
    }
    if (next_pending < pending.size()) {
      const uint64_t pending_min = members[pending[next_pending]].bounds.first;
      // A pending member opens as soon as its smallest id could reach the smallest open head, so
      // its rows join the merge before anything past them is written.
      if (!chosen || pending_min <= chosen->source.head_id) {
        const size_t index = pending[next_pending++];
        NYVALO_ASSIGN_OR_RETURN(MergeSource source, MergeSource::open(members[index].path, batch_size));
        if (!source.ascending) return PassOutcome::kOutOfOrder;
        // A member that yields no rows is never kept open.
        if (source.batch) open.push_back(Open{index, std::move(source)});
        continue;
      }
    }
    if (!chosen) break;

    // The bound is the smallest id any other source could still produce, whether an open head or
    // the next pending member's minimum. The chosen source may write up to it.
    std::optional<uint64_t> bound;
    for (const Open& o : open) {
      if (&o != chosen && (!bound || o.source.head_id < *bound)) bound = o.source.head_id;
    }
    if (next_pending < pending.size()) {
      const uint64_t pending_min = members[pending[next_pending]].bounds.first;
      if (!bound || pending_min < *bound) bound = pending_min;
    }

    MergeSource& source = chosen->source;
    // Ids come out lower than already written when hints or bounds were wrong, or when a member
    // opened late holds smaller ids; the caller then falls back to concatenation.
    if (last_written && source.head_id < *last_written) return PassOutcome::kOutOfOrder;
    const int64_t rows = source.batch->num_rows();
    std::shared_ptr<arrow::RecordBatch> emit;
    // Example: with chosen ids [1,2,5,7] and bound 5, upper_bound gives cut 3, so 1, 2 and 5 are
    // written and the head moves to 7. The other source's 5 then passes the check, since it equals
    // the last written id.
    if (!bound || source.ids[rows - 1] < *bound) {
      emit = std::move(source.batch);
      last_written = source.ids[rows - 1];
      NYVALO_TRY(source.advance());
      if (!source.ascending) return PassOutcome::kOutOfOrder;
    } else {
      // Rows up to and including the bound: equal ids of two members are both kept.
      const uint64_t* end = std::upper_bound(source.ids, source.ids + rows, *bound);
      const int64_t cut = end - source.ids;
      emit = source.batch->Slice(0, cut);
      last_written = source.ids[cut - 1];
      if (cut == rows) {
        NYVALO_TRY(source.advance());
        if (!source.ascending) return PassOutcome::kOutOfOrder;
      } else {
        source.keep_from(cut);
      }
    }
    NYVALO_TRY(out.write(emit, deleted, dropped));
    // An exhausted source is dropped only after its rows are written; erasing it ends its batch
    // stream.
    if (!chosen->source.batch) {
      open.erase(open.begin() + (chosen - open.data()));  // closes the member's file
    }
  }
  return PassOutcome::kDone;
}

// Every member's rows, member after member, in file order.
Status concatenating_pass(std::span<const std::filesystem::path> paths, OutputFile& out, const IdSet& deleted,
                          uint64_t batch_size, std::vector<uint64_t>& dropped) {
  // Ids are not checked for order here; only the presence of a uint64 id column is required.
  for (const std::filesystem::path& path : paths) {
    NYVALO_ASSIGN_OR_RETURN(auto batches, columnar::reader::iter_segment_batches_streaming(path, batch_size));
    while (auto item = batches.next()) {
      if (!*item) return std::unexpected(std::move(*item).error());
      if (!id_array(***item)) return Err(missing_column("id"));
      NYVALO_TRY(out.write(**item, deleted, dropped));
    }
  }
  return {};
}

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// Example: output "a.parquet", round 1 and index 2 give "a.parquet.round1.2.tmp", placed beside
// the output.
std::filesystem::path round_file(const std::filesystem::path& output, size_t round, size_t index) {
  std::filesystem::path temp = output;
  temp += base::format_text(".round{}.{}.tmp", round, index);
  return temp;
}

}  // namespace

// Scans every row, because ids are not assumed to ascend.
std::optional<uint64_t> batch_min_id(const arrow::RecordBatch& batch) {
  auto ids = id_array(batch);
  if (!ids || ids->length() == 0) return std::nullopt;
  const uint64_t* values = ids->raw_values();
  return *std::min_element(values, values + ids->length());
}

std::optional<uint64_t> batch_max_id(const arrow::RecordBatch& batch) {
  auto ids = id_array(batch);
  if (!ids || ids->length() == 0) return std::nullopt;
  const uint64_t* values = ids->raw_values();
  return *std::max_element(values, values + ids->length());
}

// Answers an empty optional when nothing is dropped (no deletions, no id column, or no deleted
// id), else the filtered batch. Dropped ids are appended when `dropped` is given.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> filter_batch_by_deleted(
    const std::shared_ptr<arrow::RecordBatch>& batch, const IdSet& deleted, std::vector<uint64_t>* dropped) {
  using Filtered = std::optional<std::shared_ptr<arrow::RecordBatch>>;
  if (deleted.empty()) return Filtered();
  auto ids = id_array(*batch);
  if (!ids) return Filtered();
  const int64_t rows = ids->length();
  const uint64_t* values = ids->raw_values();
  int64_t first_drop = 0;
  while (first_drop < rows && !deleted.contains(values[first_drop])) ++first_drop;
  if (first_drop == rows) return Filtered();

  auto mask_buffer = arrow::AllocateBitmap(rows);
  if (!mask_buffer.ok()) return Err(status_failure(mask_buffer.status()));
  uint8_t* mask = (*mask_buffer)->mutable_data();
  for (int64_t r = 0; r < rows; ++r) {
    // Rows before first_drop are already known to be kept and are not looked up again.
    const bool keep = r < first_drop || !deleted.contains(values[r]);
    arrow::bit_util::SetBitTo(mask, r, keep);
    if (!keep && dropped) dropped->push_back(values[r]);
  }
  NYVALO_TRY(ensure_compute());
  auto filter = std::make_shared<arrow::BooleanArray>(rows, std::move(*mask_buffer));
  auto result = arrow::compute::Filter(arrow::Datum(batch), arrow::Datum(filter));
  if (!result.ok()) return Err(status_failure(result.status()).prefixed("merge: filter: "));
  return Filtered(result->record_batch());
}

// Matches each canonical field to a source field through source_field. An absent id or text is an
// error, and any other absent field becomes all nulls.
Result<std::shared_ptr<arrow::RecordBatch>> cast_batch_to_canonical(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                   const std::shared_ptr<arrow::Schema>& schema) {
  const arrow::Schema& source = *batch->schema();
  // Schemas that match apart from metadata need no cast, and the batch is returned unchanged.
  if (source.Equals(*schema, /*check_metadata=*/false)) return batch;
  arrow::ArrayVector columns;
  columns.reserve(static_cast<size_t>(schema->num_fields()));
  for (int f = 0; f < schema->num_fields(); ++f) {
    const auto& field = schema->field(f);
    const std::string& name = field->name();
    const std::vector<int> same_name = schema->GetAllFieldIndices(name);
    // nth is this field's position among the canonical fields sharing its name.
    const int nth = static_cast<int>(std::find(same_name.begin(), same_name.end(), f) - same_name.begin());
    const int index = source_field(source, name, nth, static_cast<int>(same_name.size()));
    if (index < 0) {
      if (name == "id" || name == "text") return Err(missing_column(name));
      auto nulls = arrow::MakeArrayOfNull(field->type(), batch->num_rows());
      if (!nulls.ok()) return Err(status_failure(nulls.status()));
      columns.push_back(std::move(*nulls));
      continue;
    }
    std::shared_ptr<arrow::Array> column = batch->column(index);
    // An id column is never cast: it must already be uint64.
    if (name == "id" && column->type_id() != arrow::Type::UINT64) return Err(missing_column(name));
    if (column->type()->Equals(*field->type())) {
      columns.push_back(std::move(column));
      continue;
    }
    NYVALO_TRY(ensure_compute());
    // A safe cast of the whole column is tried first, and convert_each is used only when that cast
    // fails.
    auto cast = arrow::compute::Cast(*column, field->type(), arrow::compute::CastOptions::Safe());
    if (cast.ok()) {
      columns.push_back(std::move(*cast));
      continue;
    }
    auto each = convert_each(column, field->type());
    if (!each) return Err(base::format_text("merge: cast column '{}': {}", name, each.error()));
    columns.push_back(std::move(*each));
  }
  return arrow::RecordBatch::Make(schema, batch->num_rows(), std::move(columns));
}

// A batch size of 0 is raised to 1. The first advance loads the first non-empty batch or marks the
// source exhausted.
Result<MergeSource> MergeSource::open(std::filesystem::path path, uint64_t batch_size) {
  MergeSource source;
  source.path = std::move(path);
  NYVALO_ASSIGN_OR_RETURN(auto batches, columnar::reader::iter_segment_batches_streaming(source.path, std::max<uint64_t>(batch_size, 1)));
  source.batches.emplace(std::move(batches));
  NYVALO_TRY(source.advance());
  return source;
}

// Resets to the exhausted state (no batch, head UINT64_MAX), then loads the next non-empty batch.
// `ascending` is checked both within and across batches.
Status MergeSource::advance() {
  batch.reset();
  ids = nullptr;
  head_id = UINT64_MAX;
  while (batches) {
    auto item = batches->next();
    if (!item) {
      batches.reset();  // exhausted: close the file
      break;
    }
    if (!*item) return std::unexpected(std::move(*item).error());
    std::shared_ptr<arrow::RecordBatch> next = std::move(**item);
    auto id_values = id_array(*next);
    if (!id_values) return Err(missing_column("id"));
    if (next->num_rows() == 0) continue;
    const uint64_t* values = id_values->raw_values();
    const int64_t rows = next->num_rows();
    // Once false, `ascending` stays false, and the loop stops checking.
    for (int64_t r = 1; r < rows && ascending; ++r) ascending = values[r - 1] <= values[r];
    // Compares this batch's first id against the previous batch's last id.
    if (last_loaded && values[0] < *last_loaded) ascending = false;
    last_loaded = values[rows - 1];
    batch = std::move(next);
    ids = values;
    head_id = values[0];
    break;
  }
  return {};
}

// `row` has to be inside the batch; the raw id pointer moves in step with the slice.
void MergeSource::keep_from(int64_t row) {
  batch = batch->Slice(row);
  ids += row;
  head_id = ids[0];
}

Result<MergeResult> merge_segments_streaming(std::span<const std::filesystem::path> paths,
                                             const std::filesystem::path& output,
                                             const std::shared_ptr<arrow::Schema>& schema, const IdSet& deleted,
                                             uint64_t batch_size,
                                             const std::optional<core::CompressionConfig>& compression,
                                             const MergeLimits& limits) {
  if (paths.empty()) return Err("merge_segments_streaming: no source segments");
  // The fan-in is forced to at least 2 so that each merged run replaces two or more members.
  batch_size = std::max<uint64_t>(batch_size, 1);
  const size_t fan_in = std::max<size_t>(limits.fan_in, 2);
  const bool zstd = compression.has_value() && compression->enabled;

  std::vector<Member> members;
  members.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    Member member;
    member.path = paths[i];
    // Footer bounds win over the caller's hint, and with neither the member keeps the open range
    // {0, UINT64_MAX}.
    NYVALO_ASSIGN_OR_RETURN(auto bounds, footer_id_bounds(paths[i], member.empty));
    if (bounds) {
      member.bounds = *bounds;
    } else if (i < limits.hints.size() && limits.hints[i]) {
      member.bounds = *limits.hints[i];
    }
    members.push_back(std::move(member));
  }

  std::vector<uint64_t> dropped;
  std::vector<std::filesystem::path> temporaries;  // round files still on disk
  auto drop_temporaries = [&] {
    for (const auto& temp : temporaries) remove_quietly(temp);
    temporaries.clear();
  };
  bool out_of_order = false;

  // Rounds: while more members overlap than the fan-in, merge runs of fan-in members (by smallest
  // id) into temporary files beside the output.
  for (size_t round = 0; members.size() > fan_in && overlap_depth(members) > fan_in && !out_of_order; ++round) {
    // Sorting by smallest id puts neighbouring id ranges in the same run.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.bounds.first < b.bounds.first; });
    std::vector<Member> next;
    std::vector<std::filesystem::path> written;
    for (size_t begin = 0; begin < members.size(); begin += fan_in) {
      const size_t end = std::min(members.size(), begin + fan_in);
      // A lone member at the end is carried into the next round unmerged.
      if (end - begin == 1) {
        next.push_back(members[begin]);
        continue;
      }
      Member merged;
      merged.path = round_file(output, round, begin / fan_in);
      written.push_back(merged.path);
      // Temporary round files are written uncompressed; only the final output follows the
      // compression setting.
      auto file = OutputFile::create(merged.path, schema, false, batch_size);
      if (!file) {
        // On failure, this round's files and those still left from the previous round are both
        // removed.
        for (const auto& temp : written) remove_quietly(temp);
        drop_temporaries();
        return std::unexpected(std::move(file).error());
      }
      auto outcome = ordered_pass(std::span<const Member>(members).subspan(begin, end - begin), **file, deleted,
                                  batch_size, dropped);
      Status closed = (*file)->close();
      if (!outcome || !closed) {
        for (const auto& temp : written) remove_quietly(temp);
        drop_temporaries();
        return std::unexpected(!outcome ? std::move(outcome).error() : std::move(closed).error());
      }
      if (*outcome == PassOutcome::kOutOfOrder) {
        out_of_order = true;
        break;
      }
      const MergeResult part = (*file)->result();
      merged.bounds = {part.min_id, part.max_id};
      merged.empty = part.rows == 0;
      next.push_back(std::move(merged));
    }
    // The previous round's files are removed only after every run of this round has read them.
    drop_temporaries();  // the previous round's files are merged now
    temporaries = std::move(written);
    members = std::move(next);
  }

  MergeResult result;
  if (!out_of_order) {
    NYVALO_ASSIGN_OR_RETURN(auto file, OutputFile::create(output, schema, zstd, batch_size));
    auto outcome = ordered_pass(members, *file, deleted, batch_size, dropped);
    Status closed = file->close();
    // Temporaries are removed before any error of the final pass returns.
    drop_temporaries();
    if (!outcome) return std::unexpected(std::move(outcome).error());
    NYVALO_TRY(closed);
    out_of_order = *outcome == PassOutcome::kOutOfOrder;
    result = file->result();
  }
  // Also removes the files of a round that stopped on out-of-order ids.
  drop_temporaries();
  if (out_of_order) {
    // Ids that do not ascend: no order can be trusted, so every member's rows go out in member
    // order instead (deleted ids still dropped).
    dropped.clear();
    NYVALO_ASSIGN_OR_RETURN(auto file, OutputFile::create(output, schema, zstd, batch_size));
    // Reads the original member paths, not round files, and recreates the output over any partial
    // file.
    NYVALO_TRY(concatenating_pass(paths, *file, deleted, batch_size, dropped));
    NYVALO_TRY(file->close());
    result = file->result();
  }
  // The same id can be dropped from several members, so the list is sorted and deduplicated.
  std::sort(dropped.begin(), dropped.end());
  dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
  result.dropped_ids = std::move(dropped);
  return result;
}

}  // namespace nyvalo::storage::compaction
