#include "storage/columnar/reader.h"

#include <arrow/api.h>
#include <parquet/file_reader.h>
#include <parquet/exception.h>
#include <parquet/metadata.h>
#include <parquet/statistics.h>
#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "storage/columnar/arrow_util.h"
#include "storage/columnar/batch_decoder.h"
#include "storage/columnar/metadata_codec.h"
#include "storage/columnar/row_group_stats.h"
#include "storage/columnar/segment_file.h"

namespace nyvalo::storage::columnar::reader {
namespace {

using metadata_codec::DecodePlan;

// The decode plan of a projected read: the file's own plan with the parts of the projection, and
// only the typed columns of the wanted keys when the projection names some.
DecodePlan projected_plan(const SegmentFile& file, const RowProjection& projection) {
  DecodePlan plan = metadata_codec::make_decode_plan(file.schema, {});
  plan.text = projection.text;
  plan.metadata = projection.metadata;
  plan.embedding = projection.embedding;
  if (!projection.metadata) {
    plan.types.clear();
  } else if (!projection.metadata_keys.empty()) {
    const auto& keys = projection.metadata_keys;
    std::erase_if(plan.types, [&](const ColumnTypeEntry& entry) {
      return std::find(keys.begin(), keys.end(), entry.first) == keys.end();
    });
  }
  return plan;
}

// Leaf columns a projected read decodes: the id, the parts of the plan and, for metadata, the
// fields its typed columns are told apart by.
std::vector<int> projected_leaves(const SegmentFile& file, const DecodePlan& plan, const RowProjection& projection) {
  const bool whole_row = plan.text && plan.metadata && plan.embedding && projection.metadata_keys.empty();
  if (whole_row) return file.all_leaves();
  std::vector<int> fields;
  if (plan.metadata) {
    fields = metadata_codec::id_metadata_fields(*file.schema, plan);
  } else if (const int id = first_field_index(*file.schema, "id"); id >= 0) {
    fields.push_back(id);
  }
  auto add = [&](int field) {
    if (field >= 0 && std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(field);
  };
  if (plan.text) add(first_field_index(*file.schema, "text"));
  if (plan.embedding) add(last_field_index(*file.schema, "embedding"));
  std::sort(fields.begin(), fields.end());
  return file.leaf_columns(fields);
}

// Decodes the projected documents of the given file rows (ascending, distinct), reading only the
// row groups that hold them and stopping after the batch that holds the last one.
Result<std::vector<ColumnarDoc>> read_rows(const SegmentFile& file, const std::vector<int64_t>& rows,
                                           const RowProjection& projection) {
  std::vector<ColumnarDoc> docs;
  if (rows.empty()) return docs;
  const std::vector<int64_t> starts = file.row_group_starts();
  // Row groups to read, and each wanted row's position in the stream of those groups.
  std::vector<int> groups;
  std::vector<int64_t> positions;
  positions.reserve(rows.size());
  int64_t skipped = 0;  // rows of unread groups before the current one
  size_t g = 0;
  for (int64_t row : rows) {
    while (g + 1 < starts.size() && starts[g + 1] <= row) {
      if (groups.empty() || groups.back() != static_cast<int>(g)) skipped += starts[g + 1] - starts[g];
      ++g;
    }
    if (g + 1 >= starts.size()) break;  // past the end of the file
    if (groups.empty() || groups.back() != static_cast<int>(g)) groups.push_back(static_cast<int>(g));
    positions.push_back(row - skipped);
  }
  if (groups.empty()) return docs;
  const DecodePlan plan = projected_plan(file, projection);
  NYVALO_ASSIGN_OR_RETURN(auto batches, file.batches(groups, projected_leaves(file, plan, projection)));
  std::vector<int64_t> local;
  size_t next = 0;
  int64_t position = 0;
  while (next < positions.size()) {
    NYVALO_ASSIGN_OR_RETURN(auto batch, read_next_batch(*batches));
    if (!batch) break;
    const int64_t end = position + batch->num_rows();
    local.clear();
    while (next < positions.size() && positions[next] < end) local.push_back(positions[next++] - position);
    if (!local.empty()) {
      NYVALO_TRY(metadata_codec::append_docs(*batch, plan, &local, docs));
    }
    position = end;
  }
  return docs;
}

// Reads the leading 8 bytes of an encoded statistic as a little-endian unsigned id.
std::optional<uint64_t> stat_id(const std::string& encoded) {
  if (encoded.size() < 8) return std::nullopt;
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(encoded[i]);
  return value;
}

// The general path: prune row groups by id statistics, find the wanted rows from the id column
// alone, then decode just those rows.
Result<std::vector<ColumnarDoc>> read_segment_by_id_filter(const SegmentSource& path,
                                                           const std::unordered_set<uint64_t>& wanted,
                                                           const RowProjection& projection) {
  NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file(path));
  const auto [wmin_it, wmax_it] = std::minmax_element(wanted.begin(), wanted.end());
  const uint64_t wmin = *wmin_it, wmax = *wmax_it;

  const int id_field = first_field_index(*file.schema, "id");
  if (id_field < 0 || file.schema->field(id_field)->type()->id() != arrow::Type::UINT64) {
    return Err("Schema error: expected id column");
  }
  const std::vector<int> id_leaves = file.leaf_columns({id_field});
  const auto metadata = file.reader->parquet_reader()->metadata();
  const std::vector<int64_t> starts = file.row_group_starts();
  std::vector<int> kept;
  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    try {
      auto chunk = metadata->RowGroup(g)->ColumnChunk(id_leaves.front());
      auto stats = chunk->statistics();
      if (stats && stats->HasMinMax()) {
        std::optional<uint64_t> lo = stat_id(stats->EncodeMin());
        std::optional<uint64_t> hi = stat_id(stats->EncodeMax());
        if (lo && hi && (*hi < wmin || *lo > wmax)) continue;
      }
    } catch (const parquet::ParquetException&) {
      // Unreadable statistics prune nothing: the group is read.
    }
    kept.push_back(g);
  }

  std::vector<int64_t> rows;
  if (!kept.empty()) {
    NYVALO_ASSIGN_OR_RETURN(auto batches, file.batches(kept, id_leaves));
    size_t group = 0;
    int64_t in_group = 0;  // position inside kept[group]
    while (true) {
      NYVALO_ASSIGN_OR_RETURN(auto batch, read_next_batch(*batches));
      if (!batch) break;
      const auto& ids = static_cast<const arrow::UInt64Array&>(*batch->column(0));
      for (int64_t r = 0; r < ids.length(); ++r) {
        while (group < kept.size() && in_group >= starts[kept[group] + 1] - starts[kept[group]]) {
          ++group;
          in_group = 0;
        }
        // More rows than the footer gives the kept groups: the file is damaged.
        if (group == kept.size()) return Err("Invalid: row groups hold more rows than their footer counts");
        if (wanted.contains(ids.Value(r))) rows.push_back(starts[kept[group]] + in_group);
        ++in_group;
      }
    }
  }
  return read_rows(file, rows, projection);
}

}  // namespace

Result<bool> segment_uses_legacy_layout(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file(path));
  return typed_schema::is_legacy_arrow_schema(*file.schema);
}

Result<std::vector<ColumnarDoc>> read_segment(const std::filesystem::path& path) {
  return read_segment(path, RowProjection{});
}

namespace {

// The rows of every batch of the file in order; with `runs`, their metadata goes into one run per
// batch instead of the rows' maps.
Result<std::vector<ColumnarDoc>> read_all_rows(const std::filesystem::path& path, const RowProjection& projection,
                                               std::vector<index::ColumnRun>* runs) {
  NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file(path));
  const DecodePlan plan = projected_plan(file, projection);
  NYVALO_ASSIGN_OR_RETURN(auto batches, file.batches(file.all_row_groups(), projected_leaves(file, plan, projection)));

  // Batches are read one after another, decoded in parallel and appended in file order, so only a
  // few batches of Arrow data are alive at any time.
  std::vector<ColumnarDoc> docs;
  // The footer's row count is only a hint: a damaged file must not make the reservation fail.
  docs.reserve(static_cast<size_t>(std::clamp<int64_t>(file.row_count(), 0, int64_t{1} << 20)));
  struct Work {
    std::shared_ptr<arrow::RecordBatch> batch;
    std::vector<ColumnarDoc> rows;
    index::ColumnRun run;
    Status status;
  };
  std::optional<base::Failure> read_error;
  std::optional<base::Failure> decode_error;
  std::atomic<bool> stop = false;
  tbb::parallel_pipeline(
      /*max_number_of_live_tokens=*/32,
      tbb::make_filter<void, std::shared_ptr<Work>>(
          tbb::filter_mode::serial_in_order,
          [&](tbb::flow_control& control) -> std::shared_ptr<Work> {
            if (stop) {
              control.stop();
              return nullptr;
            }
            auto batch = read_next_batch(*batches);
            if (!batch || !*batch) {
              if (!batch) read_error = std::move(batch.error());
              control.stop();
              return nullptr;
            }
            auto work = std::make_shared<Work>();
            work->batch = std::move(*batch);
            return work;
          }) &
          tbb::make_filter<std::shared_ptr<Work>, std::shared_ptr<Work>>(
              tbb::filter_mode::parallel,
              [&](std::shared_ptr<Work> work) {
                work->status = metadata_codec::append_docs(*work->batch, plan, nullptr, work->rows,
                                                           runs != nullptr ? &work->run : nullptr);
                work->batch.reset();
                return work;
              }) &
          tbb::make_filter<std::shared_ptr<Work>, void>(tbb::filter_mode::serial_in_order,
                                                        [&](std::shared_ptr<Work> work) {
                                                          if (stop) return;
                                                          if (!work->status) {
                                                            decode_error = std::move(work->status.error());
                                                            stop = true;
                                                            return;
                                                          }
                                                          std::move(work->rows.begin(), work->rows.end(),
                                                                    std::back_inserter(docs));
                                                          if (runs != nullptr) runs->push_back(std::move(work->run));
                                                        }));
  // The first failing batch in file order decides the message.
  if (decode_error) return Err(std::move(*decode_error));
  if (read_error) return Err(std::move(*read_error));
  return docs;
}

}  // namespace

Result<std::vector<ColumnarDoc>> read_segment(const std::filesystem::path& path, const RowProjection& projection) {
  return read_all_rows(path, projection, nullptr);
}

Result<SegmentRows> read_segment_columns(const std::filesystem::path& path, const RowProjection& projection) {
  SegmentRows out;
  NYVALO_ASSIGN_OR_RETURN(out.rows, read_all_rows(path, projection, &out.metadata));
  out.overflow = std::any_of(out.metadata.begin(), out.metadata.end(), [](const auto& run) { return run.overflow; });
  return out;
}

Result<bool> segment_has_vector_column(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file(path));
  return last_field_index(*file.schema, "embedding") >= 0;
}

Result<uint64_t> parquet_row_count(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file(path));
  return static_cast<uint64_t>(file.row_count());
}

Result<FooterShape> read_segment_footer_shape(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file(path));
  FooterShape shape;
  shape.rows = static_cast<uint64_t>(std::max<int64_t>(file.row_count(), 0));
  const int id_field = first_field_index(*file.schema, "id");
  if (id_field < 0 || shape.rows == 0) return shape;
  const std::vector<int> leaves = file.leaf_columns({id_field});
  if (leaves.size() != 1) return shape;
  const size_t leaf = static_cast<size_t>(leaves[0]);
  IdBounds bounds{UINT64_MAX, 0};
  for (const RowGroupStats& group : read_row_group_stats(file)) {
    if (group.rows == 0) continue;
    if (leaf >= group.leaves.size()) return shape;
    const ChunkStats& stats = group.leaves[leaf];
    if (stats.kind != ChunkStats::Kind::kInteger || stats.low_integer < 0 || stats.high_integer < 0) return shape;
    bounds.first = std::min(bounds.first, static_cast<uint64_t>(stats.low_integer));
    bounds.second = std::max(bounds.second, static_cast<uint64_t>(stats.high_integer));
  }
  if (bounds.first <= bounds.second) shape.ids = bounds;
  return shape;
}

Result<IdBounds> read_segment_id_bounds(const std::filesystem::path& path) {
  NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file(path));
  const int id_field = first_field_index(*file.schema, "id");
  // Columns are checked batch by batch: a file without rows has no batch to lack them.
  if (id_field < 0) return Err(file.row_count() > 0 ? "missing id column" : "segment has no ids");
  NYVALO_ASSIGN_OR_RETURN(auto batches,
                          file.batches(file.all_row_groups(), file.leaf_columns({id_field})));
  bool any = false;
  uint64_t lo = UINT64_MAX, hi = 0;
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(auto batch, read_next_batch(*batches));
    if (!batch) break;
    NYVALO_ASSIGN_OR_RETURN(const arrow::UInt64Array* ids, metadata_codec::id_column(*batch));
    const uint64_t* values = ids->raw_values();
    for (int64_t r = 0; r < ids->length(); ++r) {
      lo = std::min(lo, values[r]);
      hi = std::max(hi, values[r]);
    }
    any = any || ids->length() > 0;
  }
  if (!any) return Err("segment has no ids");
  return IdBounds{lo, hi};
}

Result<std::vector<ColumnarDoc>> read_segment_matching_ids(const SegmentSource& path,
                                                           const std::unordered_set<uint64_t>& wanted,
                                                           std::optional<IdBounds> bounds,
                                                           const RowProjection& projection) {
  if (wanted.empty()) return std::vector<ColumnarDoc>{};
  const bool in_bounds =
      bounds && std::all_of(wanted.begin(), wanted.end(),
                            [&](uint64_t id) { return id >= bounds->first && id <= bounds->second; });
  if (in_bounds) {
    // Fast path: a flush segment holds consecutive ids from its first row, so id min + i is row i.
    NYVALO_ASSIGN_OR_RETURN(SegmentFile file, open_segment_file(path));
    const int64_t rows = file.row_count();
    std::vector<int64_t> offsets;
    offsets.reserve(wanted.size());
    for (uint64_t id : wanted) {
      const uint64_t offset = id - bounds->first;
      if (offset < static_cast<uint64_t>(rows)) offsets.push_back(static_cast<int64_t>(offset));
    }
    if (!offsets.empty()) {
      std::sort(offsets.begin(), offsets.end());
      offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
      Result<std::vector<ColumnarDoc>> docs = read_rows(file, offsets, projection);
      if (!docs) return docs;
      if (docs->size() == wanted.size()) {
        std::unordered_set<uint64_t> found;
        found.reserve(docs->size());
        for (const ColumnarDoc& doc : *docs) found.insert(doc.id);
        if (std::all_of(wanted.begin(), wanted.end(), [&](uint64_t id) { return found.contains(id); })) {
          return docs;
        }
      }
    }
  }
  return read_segment_by_id_filter(path, wanted, projection);
}

}  // namespace nyvalo::storage::columnar::reader
