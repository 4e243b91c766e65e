// The segment reads of a table load: each listed segment's rows, its vector file (checked against
// the rows, or taken as their vectors) and its BM25 snapshot (from its file, or rebuilt from the
// rows), then the files a read found wanting written again (vectors, TurboQuant codes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/persist/load_checks.h"
#include "engine/persist/load_support.h"
#include "engine/persist/staged_vectors.h"
#include "index/corpus_doc.h"
#include "index/table_columns.h"
#include "index/dense/turboquant_codec.h"
#include "index/sparse/bm25.h"
#include "storage/cache.h"
#include "storage/columnar/schema.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

// One present segment of a merged load: its rows, its BM25 snapshot (from its file, or built from
// the rows when the file is absent or does not decode) and its vector file. When that file is
// verified and holds the vector of every row in row order, the rows are read without theirs
// (`vectors_in_file`); otherwise the rows are read whole and the file is compared with them, and
// `rewrite_vectors` asks for it to be written again (rebuilt from the rows, in the checked layout).
struct SegmentLoad {
  std::string name;
  Path path;
  const SegmentMeta* meta = nullptr;
  Result<std::vector<ColumnarDoc>> rows = std::vector<ColumnarDoc>{};
  std::optional<sparse::Bm25Snapshot> bm25;
  // Where the vector file is read when the load readied the store's rows for it (see
  // staged_vectors.h); else unset, and the file is read in place.
  VectorRowsTarget vector_target;
  std::optional<SegmentVectorFile> vectors;
  bool vectors_in_file = false;
  bool rewrite_vectors = false;
  std::string vectors_failure;  // why the present vector file was not used (empty: it was, or is absent)
  // The rows' ids in row order, kept once the rows went into the store (`rows_stored`; `rows`
  // is then empty) for a BM25 file still to be checked against them.
  std::vector<uint64_t> ids;
  bool rows_stored = false;
  // The rows' metadata as columns, as the store keeps it, made by the segment read (one run per
  // batch, in row order; the rows' own maps are then empty); none when the rows name more fields
  // than a run takes (they keep their maps). See ingest_row.
  std::vector<index::ColumnRun> metadata;
};

// Row r of the load as the store takes it, its metadata from `metadata` when load_segment made it.
index::IngestDoc ingest_row(SegmentLoad& load, size_t r);

// Reads one segment's BM25 snapshot; a missing or damaged file is rebuilt from the rows (read
// again when they went into the store already) and written again (a failure to write is only
// reported: the snapshot is still used). A segment that can no longer be read fails its load.
void load_segment_bm25(const Path& root, std::string_view table, SegmentLoad& load);

// Reads one segment's rows and, with `bm25`, its BM25 snapshot.
void load_segment(const Path& root, std::string_view table, SegmentLoad& load, bool bm25);

// The ids of the rows read, ascending, and whether no id was read twice.
struct RowIds {
  std::vector<uint64_t> sorted;
  bool distinct = false;
};

RowIds row_ids_of(std::span<const SegmentLoad> loads);

// A segment's TurboQuant codes: its file, or, when the file is present but does not decode, the
// codes rebuilt from the segment's rows (and written again); none when there is no file. Rows read
// without their vectors are read again whole for the rebuild.
Result<std::optional<dense::TurboQuantSnapshot>> segment_turboquant(const Path& root, std::string_view table,
                                                                    const SegmentLoad& load, LoadWrites& writes);

// Writes again a segment's vector file that check_segment_vectors found wanting: from the rows
// (with a "nyvalo: " line when the file did not hold them), in the checked layout. A failure to
// write is at most reported: the rows' own vectors are still used.
void rewrite_segment_vectors(const Path& root, std::string_view table, const SegmentLoad& load,
                             StorageCaches* caches, LoadWrites& writes);

}  // namespace nyvalo::engine::persist
