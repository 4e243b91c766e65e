/*
 * Builds the vector snapshots of a segment's rows: raw floats, the 8-bit form and TurboQuant. They
 * are built either from decoded rows or straight from a segment file's id and embedding columns.
 * The raw and 8-bit builders first run count_vector_rows to fix one shared length and a row count,
 * then copy each vector once into storage reserved up front. The TurboQuant builders gather (id,
 * vector) pairs in row order and seed the codec from those ids. Any source with no vector, with
 * lengths that differ, or that the codec refuses yields an absent snapshot.
 */
#include "engine/index_build/vector_snapshots.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <vector>

#include "storage/columnar/arrow_util.h"
#include "storage/columnar/batch_decoder.h"
#include "storage/columnar/segment_file.h"
#include "storage/columnar/segment_stream.h"

namespace nyvalo::engine::persist {

namespace {

// Copies every non-empty vector with its id in row order and checks no lengths, so the TurboQuant
// codec gets the rows as they stand.
std::vector<index::dense::VectorPair> vector_pairs(std::span<const ColumnarDoc> docs) {
  std::vector<index::dense::VectorPair> pairs;
  for (const ColumnarDoc& doc : docs) {
    if (doc.embedding && !doc.embedding->empty()) pairs.emplace_back(doc.id, *doc.embedding);
  }
  return pairs;
}

// How many rows have a vector, all of length dim.
struct VectorRows {
  uint32_t dim = 0;
  size_t rows = 0;
};

// None when no row has a vector or two lengths differ.
std::optional<VectorRows> count_vector_rows(std::span<const ColumnarDoc> docs) {
  size_t dim = 0;
  size_t rows = 0;
  for (const ColumnarDoc& doc : docs) {
    if (!doc.embedding || doc.embedding->empty()) continue;
    // The first vector fixes the length. Lengths 4, none, 4 count as {4, 2}, while lengths 4,
    // none, 4, 3 give none at the fourth row.
    if (rows == 0) dim = doc.embedding->size();
    if (doc.embedding->size() != dim) return std::nullopt;
    ++rows;
  }
  // The snapshot stores its length as uint32_t, so a longer vector yields none rather than a
  // truncated length.
  if (rows == 0 || dim > UINT32_MAX) return std::nullopt;
  return VectorRows{static_cast<uint32_t>(dim), rows};
}

}  // namespace

std::optional<index::dense::VectorSnapshot> snapshot_for_columnar_vectors(std::span<const ColumnarDoc> docs) {
  // Counted first, so the rows are copied once, straight into the snapshot.
  const std::optional<VectorRows> counted = count_vector_rows(docs);
  if (!counted) return std::nullopt;
  index::dense::VectorSnapshot snapshot;
  snapshot.dim = counted->dim;
  snapshot.ids.reserve(counted->rows);
  // With 1000 rows of length 768 this reserves 768000 floats, so the inserts below never
  // reallocate.
  snapshot.data.reserve(counted->rows * counted->dim);
  for (const ColumnarDoc& doc : docs) {
    if (!doc.embedding || doc.embedding->empty()) continue;
    snapshot.ids.push_back(doc.id);
    snapshot.data.insert(snapshot.data.end(), doc.embedding->begin(), doc.embedding->end());
  }
  return snapshot;
}

std::optional<index::dense::QuantVectorSnapshot> snapshot_for_columnar_quant(std::span<const ColumnarDoc> docs) {
  const std::optional<VectorRows> counted = count_vector_rows(docs);
  if (!counted) return std::nullopt;
  index::dense::QuantVectorSnapshot snapshot;
  snapshot.dim = counted->dim;
  // Sized from the same count as the raw path; each non-empty vector then goes to push_row with
  // its id.
  snapshot.reserve_rows(counted->rows);
  for (const ColumnarDoc& doc : docs) {
    if (doc.embedding && !doc.embedding->empty()) snapshot.push_row(doc.id, *doc.embedding);
  }
  return snapshot;
}

std::optional<index::dense::QuantVectorSnapshot> quant_for_vectors(const index::dense::VectorSnapshot& vectors) {
  // A snapshot that from_vectors refuses becomes none.
  auto snapshot = index::dense::QuantVectorSnapshot::from_vectors(vectors);
  if (!snapshot) return std::nullopt;
  return *std::move(snapshot);
}

Result<std::optional<index::dense::VectorSnapshot>> segment_file_vectors(const std::filesystem::path& path) {
  namespace columnar = storage::columnar;
  // Streamed through a small buffer: a whole row group's vector column read ahead would be held
  // beside the snapshot it is copied into.
  NYVALO_ASSIGN_OR_RETURN(columnar::SegmentFile file,
                          columnar::open_segment_file_streaming(path, columnar::kDefaultReadBatchRows));
  // The id column is looked up by its first match and the vector column by its last match.
  const int id_field = columnar::first_field_index(*file.schema, "id");
  const int vector_field = columnar::last_field_index(*file.schema, "embedding");
  // A file without ids is an error, while a file without vectors just has no snapshot.
  if (id_field < 0) return Err("missing id column");
  if (vector_field < 0) return std::optional<index::dense::VectorSnapshot>();
  std::vector<int> fields{id_field, vector_field};
  std::sort(fields.begin(), fields.end());
  NYVALO_ASSIGN_OR_RETURN(auto batches, file.batches(file.all_row_groups(), file.leaf_columns(fields)));
  index::dense::VectorSnapshot snapshot;
  size_t rows = 0;
  bool mixed = false;
  while (true) {
    NYVALO_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, columnar::read_next_batch(*batches));
    if (!batch) break;
    if (mixed) continue;  // read to the end, so a damaged page is still reported
    NYVALO_ASSIGN_OR_RETURN(const arrow::UInt64Array* ids, columnar::metadata_codec::id_column(*batch));
    const arrow::ListArray* column = columnar::metadata_codec::embedding_column(*batch);
    // A batch whose embedding column the codec cannot find ends the read with no snapshot.
    if (column == nullptr) return std::optional<index::dense::VectorSnapshot>();
    const arrow::ListArray& lists = *column;
    const float* values = static_cast<const arrow::FloatArray&>(*lists.values()).raw_values();
    if (snapshot.ids.capacity() == 0) snapshot.ids.reserve(static_cast<size_t>(file.row_count()));
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      if (lists.IsNull(r)) continue;
      const int64_t begin = lists.value_offset(r);
      const size_t length = static_cast<size_t>(lists.value_offset(r + 1) - begin);
      if (length == 0) continue;
      // The first non-empty vector in the file sets dim and reserves data for every file row at
      // that length.
      if (rows == 0) {
        if (length > UINT32_MAX) return std::optional<index::dense::VectorSnapshot>();
        snapshot.dim = static_cast<uint32_t>(length);
        snapshot.data.reserve(static_cast<size_t>(file.row_count()) * length);
      }
      if (length != snapshot.dim) {
        mixed = true;
        break;
      }
      snapshot.ids.push_back(ids->Value(r));
      snapshot.data.insert(snapshot.data.end(), values + begin, values + begin + length);
      ++rows;
    }
  }
  if (mixed || rows == 0) return std::optional<index::dense::VectorSnapshot>();
  snapshot.ids.shrink_to_fit();
  return std::optional<index::dense::VectorSnapshot>(std::move(snapshot));
}

TurboQuantSeeds turboquant_seeds(std::span<const index::dense::VectorPair> pairs) {
  // Ids 3 then 5 give h = 3, then 3 * 40503 + 5 = 121514, so rotation = 121515 and sign =
  // rotl(121514, 17) | 1 = 15927083009. Both seeds are always odd.
  uint64_t h = 0;
  for (const auto& pair : pairs) h = h * 40503u + pair.first;
  return {h | 1u, std::rotl(h, 17) | 1u};
}

namespace {

std::optional<index::dense::TurboQuantSnapshot> turboquant_of_pairs(std::span<const index::dense::VectorPair> pairs,
                                                                    TurboQuantMode mode, uint8_t bits) {
  // With no vector at all there is no snapshot, and no seed is derived.
  if (pairs.empty()) return std::nullopt;
  const TurboQuantSeeds seeds = turboquant_seeds(pairs);
  auto snapshot = index::dense::TurboQuantSnapshot::from_pairs(pairs, mode == TurboQuantMode::kInnerProduct, bits,
                                                               seeds.rotation, seeds.sign);
  if (!snapshot) return std::nullopt;
  return *std::move(snapshot);
}

}  // namespace

std::optional<index::dense::TurboQuantSnapshot> snapshot_for_columnar_turboquant(std::span<const ColumnarDoc> docs,
                                                                                 TurboQuantMode mode, uint8_t bits) {
  return turboquant_of_pairs(vector_pairs(docs), mode, bits);
}

std::optional<index::dense::TurboQuantSnapshot> turboquant_for_vectors(const index::dense::VectorSnapshot& vectors,
                                                                       TurboQuantMode mode, uint8_t bits) {
  std::vector<index::dense::VectorPair> pairs;
  const size_t rows = vectors.complete_rows();
  pairs.reserve(rows);
  // Only complete rows are copied, each into its own pair. The ids therefore reach
  // turboquant_seeds in the same order as through snapshot_for_columnar_turboquant, and the seeds
  // come out the same.
  for (size_t r = 0; r < rows; ++r) {
    const float* row = vectors.data.data() + r * vectors.dim;
    pairs.emplace_back(vectors.ids[r], std::vector<float>(row, row + vectors.dim));
  }
  return turboquant_of_pairs(pairs, mode, bits);
}

}  // namespace nyvalo::engine::persist
