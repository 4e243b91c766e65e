// Streaming passes over one segment file: its record batches as they are, its (id, text) rows,
// and its (id, metadata) rows for a caller's visitor. At most one batch of decoded rows is held.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "storage/columnar/schema.h"
#include "storage/columnar/segment_file.h"
#include "storage/columnar/typed_schema.h"

namespace nyvalo::storage::columnar::reader {

// The record batches of one segment file in file order, all columns, in the file's own layout.
// Keeps the file open until dropped.
struct SegmentBatchIterator {
  SegmentFile file;
  std::unique_ptr<arrow::RecordBatchReader> batches;  // null for a file without rows
  bool done = false;

  // The next batch, Arrow's error text for a batch that cannot be read (the sequence ends after
  // it), or none after the last batch.
  std::optional<Result<std::shared_ptr<arrow::RecordBatch>>> next();
};

// Opens the file for batches of at most `batch_size` rows (at least 1).
Result<SegmentBatchIterator> iter_segment_batches(const std::filesystem::path& path, uint64_t batch_size);

// (id, text) of every row of the batch, in order.
Result<std::vector<std::pair<uint64_t, std::string>>> batch_to_text_rows(const arrow::RecordBatch& batch);

// Rows of one decoded batch of an id-and-metadata scan.
using IdMetadataRows = std::vector<std::pair<uint64_t, MetadataMap>>;

// Reads the id, metadata_json and typed columns of the file batch by batch (text and vectors are
// never read) and hands each decoded batch to `on_batch`; an error from it ends the scan with
// that message.
Status scan_id_metadata_batches(const SegmentSource& path, std::span<const ColumnTypeEntry> column_types,
                                const std::function<Status(IdMetadataRows&)>& on_batch);

// Calls visitor(id, metadata) for every row of the file in file order. The declared column types
// decide which typed columns are read; without them the file's own typed columns are. A batch is
// decoded whole before its rows are visited, so a failing batch shows the visitor none of its rows.
// A visitor may return nothing, or a Status whose error ends the scan with that message.
template <class Visitor>
Status scan_segment_id_metadata(const SegmentSource& path, std::span<const ColumnTypeEntry> column_types,
                                Visitor&& visitor) {
  return scan_id_metadata_batches(path, column_types, [&](IdMetadataRows& rows) -> Status {
    for (auto& [id, metadata] : rows) {
      const MetadataMap& row = metadata;
      if constexpr (std::is_void_v<std::invoke_result_t<Visitor&, uint64_t, const MetadataMap&>>) {
        visitor(id, row);
      } else {
        if (Status status = visitor(id, row); !status) return status;
      }
    }
    return {};
  });
}

}  // namespace nyvalo::storage::columnar::reader
