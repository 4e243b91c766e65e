/*
 * Writes a table's derived index files from the corpus held in memory, and rebuilds the files and
 * manifest fields that come from its segment files. save_table_indexes writes in stages marked by
 * crash points. The stages are bm25.bin and the learned sparse file, then vectors.bin only when
 * some segment cannot supply its own vectors, then the shard, DiskANN and HNSW graphs with stale
 * shard files removed, and last the coverage record. table_files_due reads that record to decide
 * whether a checkpoint is due; the remaining functions rebuild the BM25 route, the segment id
 * ranges and the in-memory texts from the manifest's segments.
 */
#include "engine/index_build/table_indexes.h"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/heap_release.h"
#include "base/os_error.h"
#include "core/schema.h"
#include "engine/index_build/index_coverage.h"
#include "base/text_format.h"
#include "engine/index_build/index_files.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/snapshot_blob.h"
#include "index/dense/vector_codec.h"
#include "index/sparse/bm25_lexicon.h"
#include "index/sparse/bm25_nbm3.h"
#include "index/sparse/bm25_route.h"
#include "storage/columnar/reader.h"
#include "storage/crash_point.h"
#include "storage/manifest.h"
#include "storage/table_paths.h"

namespace nyvalo::engine::persist {

using storage::TableManifestFile;
namespace dense = index::dense;
namespace sparse = index::sparse;

namespace {

// The raw-vector snapshot of every stored vector in ascending id order; none when there is no
// vector or two lengths differ.
std::optional<dense::VectorSnapshot> table_vector_snapshot(const index::TableCorpus& corpus) {
  if (!corpus.has_vectors() && corpus.other_vector_ids.empty()) return std::nullopt;
  std::vector<std::pair<uint64_t, std::span<const float>>> rows;
  rows.reserve(corpus.docs.size());
  for (const auto& [id, doc] : corpus.docs) {
    if (doc.has_vector()) rows.emplace_back(id, corpus.vector_of(doc));
  }
  if (rows.empty()) return std::nullopt;
  // Sorted by id so the file's rows come in ascending id order, whatever order the docs are kept
  // in.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The smallest id's vector sets the length; any other length later makes the whole snapshot
  // none, and vectors.bin is then removed. The length must also fit the snapshot's uint32 dim.
  const size_t dim = rows.front().second.size();
  if (dim == 0 || dim > UINT32_MAX) return std::nullopt;
  dense::VectorSnapshot snapshot;
  snapshot.dim = static_cast<uint32_t>(dim);
  snapshot.ids.reserve(rows.size());
  snapshot.data.reserve(rows.size() * dim);
  for (const auto& [id, vector] : rows) {
    if (vector.size() != dim) return std::nullopt;
    snapshot.ids.push_back(id);
    snapshot.data.insert(snapshot.data.end(), vector.begin(), vector.end());
  }
  return snapshot;
}

// Removes every shard graph file whose shard is not among `kept`, so no stale graph is restored.
Status remove_other_shard_files(const Path& root, std::string_view table, const std::set<uint32_t>& kept) {
  const Path dir = indexes_dir(root, table);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A missing indexes directory has no shard files to remove, so it is not an error.
  if (ec) return ec == std::errc::no_such_file_or_directory ? Status{} : Status{Err(base::os_error_text(ec.value()))};
  std::vector<Path> stale;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto shard = storage::shard_graph_file_number(name);
    // Only names that parse as a shard number and whose path is exactly that shard's path are
    // removed; any other file is left.
    if (shard && !kept.contains(*shard) && segment_hnsw_shard_path(root, table, *shard) == it->path()) {
      // Collected first and removed after the loop, so the directory is not changed while it is
      // iterated.
      stale.push_back(it->path());
    }
  }
  if (ec) return Err(base::os_error_text(ec.value()));
  for (const Path& path : stale) NYVALO_TRY(base::remove_file_if_present(path));
  return {};
}

}  // namespace

index::Metadata ingest_metadata(storage::columnar::MetadataMap&& metadata) {
  index::Metadata out;
  out.reserve(metadata.size());
  // The entries move over whole, in the map's order (no entry made again): only their keys are
  // hashed again, by the store's keyed hash.
  while (!metadata.empty()) out.insert(metadata.extract(metadata.begin()));
  return out;
}

// Text moves over; empty metadata leaves the doc's default, and an absent or empty embedding
// leaves it without a vector.
index::IngestDoc columnar_to_ingest(storage::columnar::ColumnarDoc&& row) {
  index::IngestDoc doc;
  doc.text = std::move(row.text);
  if (!row.metadata.empty()) doc.metadata = ingest_metadata(std::move(row.metadata));
  if (row.embedding && !row.embedding->empty()) doc.vector = std::move(row.embedding);
  return doc;
}

TableFilesDue table_files_due(const Path& root, std::string_view table, const index::TableCorpus& held) {
  const std::optional<TableIndexCoverage> covered = read_table_index_coverage(root, table);
  if (!covered) return TableFilesDue::kPresence;
  const uint64_t rows = held.doc_count();
  // The first test guards the unsigned subtraction. The growth needed is the larger of
  // kCheckpointRows and the covered count, so the bound doubles: with 5000 rows covered and
  // kCheckpointRows at most 5000, kBound first comes at 10000 rows.
  if (rows > covered->rows && rows - covered->rows >= std::max(kCheckpointRows, covered->rows)) {
    return TableFilesDue::kBound;
  }
  // A DiskANN graph large enough to be stored whose file is missing also makes the files due.
  const bool diskann_missing = held.diskann.size() >= index::kTableGraphMinNodes && !table_has_diskann_sidecar(root, table);
  return diskann_missing ? TableFilesDue::kPresence : TableFilesDue::kNotYet;
}

// With no snapshot, the sparse index is rebuilt once and asked again; if there is still none,
// nothing is written and the call succeeds.
Status save_learned_sparse(const Path& root, std::string_view table, index::CorpusStore& corpus) {
  auto learned = corpus.sparse_snapshot(table);
  if (!learned) {
    corpus.rebuild_sparse(table);
    learned = corpus.sparse_snapshot(table);
  }
  if (learned) NYVALO_TRY(save_sparse_sidecar(root, table, *learned));
  return {};
}

Result<std::set<uint32_t>> write_segment_graphs(const Path& root, std::string_view table,
                                                const index::TableCorpus& held, uint32_t shards) {
  std::set<uint32_t> written;
  for (const auto& [shard, slot] : held.segment_hnsw) {
    // Shards numbered at or beyond the current count and empty graphs are skipped; the returned
    // set is what remove_other_shard_files keeps.
    if (shard >= shards || slot.size() == 0) continue;
    NYVALO_TRY(dense::hnsw_codec::write_index_file(segment_hnsw_shard_path(root, table, shard), *slot.graph,
                                                   kTableGraphRows));
    written.insert(shard);
  }
  return written;
}

namespace {

Status write_table_index_files(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                               ShardGraphFiles shard_graphs) {
  NYVALO_TRY(check_table_name(table));
  shards = std::max<uint32_t>(shards, 1);
  // bm25.bin's checksum goes into the coverage record, which ties the file to these rows.
  uint64_t bm25_checksum = 0;
  // With no table held, bm25.bin is not written and the record's checksum stays 0; a checksum that
  // does not compute is recorded as 0 too.
  if (const index::TableCorpus* t = corpus.table(table)) {
    NYVALO_ASSIGN_OR_RETURN(const std::vector<uint8_t> image, sparse::encode_nbm3(t->bm25));
    NYVALO_TRY(base::write_file_via_temp(bm25_table_bin_path(root, table), image, "nbm3.tmp"));
    bm25_checksum = sparse::nbm3_checksum(image).value_or(0);
  }
  NYVALO_TRY(save_learned_sparse(root, table, corpus));
  storage::crash_point("table_indexes.text_written");

  const index::TableCorpus* held = corpus.table(table);
  // With no table held, only the text files were touched and no coverage record is written.
  if (held == nullptr) return {};
  std::vector<std::string> segments;
  std::vector<uint64_t> segment_footers;
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  // Without a manifest there are no segments: the record names none, and a table holding vectors
  // gets vectors.bin built from the corpus.
  if (is_present(manifest_path)) {
    NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(manifest_path));
    segment_footers = segment_footers_of(manifest);
    segments = std::move(manifest.segments);
  }
  // vectors.bin only when a segment holds its rows' vectors neither in its own vector file nor in
  // its file's vector column (an open reads them from either): else it would repeat theirs.
  // (A table without vectors has none to write: its segment files are not opened.)
  const bool holds_vectors = !held->arena.empty() || !held->other_vector_ids.empty();
  // Starts false only for a table holding vectors with no segments. The loop turns it false at the
  // first segment with neither its own vector file nor a vector column (or whose check fails), and
  // stops there: with three segments where the second has neither, vectors.bin is written from the
  // corpus.
  bool own_vector_files = !segments.empty() || !holds_vectors;
  const Path segments_dir = TableManifestFile::segments_dir(root, table);
  for (const std::string& name : segments) {
    if (!own_vector_files || !holds_vectors) break;
    if (is_present(segment_vectors_bin_path(root, table, name))) continue;
    const auto segment = storage::segment_file_path(segments_dir, name);
    const Result<bool> carried = segment ? storage::columnar::reader::segment_has_vector_column(*segment)
                                         : Result<bool>(false);
    own_vector_files = carried && *carried;
  }
  std::optional<dense::VectorSnapshot> vectors;
  // When the segments carry every vector, no snapshot is built and any old vectors.bin is removed;
  // the same happens when the snapshot comes out none.
  if (!own_vector_files) vectors = table_vector_snapshot(*held);
  if (vectors) {
    NYVALO_TRY(dense::vector_codec::write_snapshot_file(table_vectors_bin_path(root, table), *vectors));
  } else {
    NYVALO_TRY(base::remove_file_if_present(table_vectors_bin_path(root, table)));
  }
  vectors.reset();

  // Graphs of a table that no longer stores any vector (its vector rows were all merged away as
  // deleted) would bring those rows back as graph hits after a reopen.
  if (!holds_vectors) {
    NYVALO_TRY(base::remove_file_if_present(table_hnsw_bin_path(root, table)));
    NYVALO_TRY(base::remove_file_if_present(table_diskann_bin_path(root, table)));
  }

  std::set<uint32_t> written_shards;
  // Gated on has_vectors, not holds_vectors; when it fails no shard is written, and
  // remove_other_shard_files below removes every shard file.
  if (held->has_vectors()) {
    if (shard_graphs == ShardGraphFiles::kCatchUp) corpus.catch_up_segment_hnsw(table, shards);
    // corpus.table(table) is looked up again after the catch-up, and again into `held` after
    // rebuild_diskann, so the graphs read here are the current ones.
    NYVALO_ASSIGN_OR_RETURN(written_shards, write_segment_graphs(root, table, *corpus.table(table), shards));
    storage::crash_point("table_indexes.shards_written");

    corpus.rebuild_diskann(table);
    held = corpus.table(table);
    const dense::HnswIndex* table_graph = held->hnsw.size() >= index::kTableGraphMinNodes ? held->hnsw.get() : nullptr;
    const dense::HnswIndex* diskann = held->diskann.size() >= index::kTableGraphMinNodes ? held->diskann.get() : nullptr;
    // One graph is stored once, in diskann.bin (whose presence picks the dense backend); an open
    // finding diskann.bin without hnsw.bin takes it as the table graph too.
    const bool one_graph = table_graph != nullptr && diskann != nullptr && (table_graph == diskann || *table_graph == *diskann);
    if (diskann != nullptr) {
      NYVALO_TRY(save_table_diskann_sidecar(root, table, *diskann, kTableGraphRows));
    }
    if (one_graph) {
      NYVALO_TRY(base::remove_file_if_present(table_hnsw_bin_path(root, table)));
    } else if (table_graph != nullptr) {
      NYVALO_TRY(save_table_hnsw_sidecar(root, table, *table_graph, kTableGraphRows));
    }
  }
  // Every shard not written this time is removed, so a table with no graphs keeps no shard file.
  NYVALO_TRY(remove_other_shard_files(root, table, written_shards));
  storage::crash_point("table_indexes.graphs_written");
  // Only once every file is written does the record name the segments they were written from.
  if (held->doc_count() == 0) return {};
  TableIndexCoverage coverage;
  coverage.rows = held->doc_count();
  coverage.shards = shards;
  coverage.segments = std::move(segments);
  coverage.learned_sparse = is_present(sparse_table_bin_path(root, table));
  coverage.bm25_checksum = bm25_checksum;
  coverage.segment_footers = std::move(segment_footers);
  coverage.layout = kCheckedTableLayout;
  return record_table_index_coverage(root, table, coverage);
}

}  // namespace

Status save_table_indexes(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t shards,
                          ShardGraphFiles shard_graphs) {
  // The heap is released whether the write succeeded or not, and the write's status is returned
  // unchanged.
  Status saved = write_table_index_files(root, table, corpus, shards, shard_graphs);
  // A checkpoint frees the buffers of the graphs it caught up and the snapshots it wrote.
  base::return_free_heap();
  return saved;
}

// Returns whether the route file existed before the removal; the cached route for that path is
// dropped so it is not served afterwards.
Result<bool> drop_bm25_route(const Path& root, std::string_view table, storage::cache::StorageCaches* caches) {
  const Path route = table_bm25_route_path(root, table);
  const bool present = is_present(route);
  NYVALO_TRY(base::remove_file_if_present(route));
  if (caches != nullptr) caches->invalidate_route(route);
  return present;
}

// Without a manifest there is nothing to route. Each segment with a lexicon file contributes its
// terms under its manifest position; segments without one are left out.
Status build_bm25_route_index(const Path& root, std::string_view table) {
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  if (!is_present(manifest_path)) return {};
  NYVALO_TRY(check_table_name(table));
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(manifest_path));
  std::vector<std::pair<uint32_t, std::vector<std::string>>> lexicons;
  for (size_t position = 0; position < manifest.segments.size(); ++position) {
    const Path path = segment_bm25_lex_path(root, table, manifest.segments[position]);
    if (!is_present(path)) continue;
    NYVALO_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, base::read_file(path));
    NYVALO_ASSIGN_OR_RETURN(const sparse::Bm25LexiconView view, sparse::Bm25LexiconView::parse(bytes));
    // A null entry passes false to written_for. A single lexicon not written for its segment's
    // owner refuses the whole route, which is then not written and the manifest not saved.
    const storage::SegmentMeta* entry = manifest.meta_of(manifest.segments[position], position);
    if (!view.written_for(segment_file_owner(table, manifest.segments[position]),
                          entry != nullptr && entry->derived_layout.has_value())) {
      return Err(base::format_text("{}: lexicon not written for this segment", path.string()));
    }
    lexicons.emplace_back(static_cast<uint32_t>(position),
                          std::vector<std::string>(view.terms.begin(), view.terms.end()));
  }
  NYVALO_TRY(sparse::write_route_file(table_bm25_route_path(root, table),
                                      sparse::merge_lexicons_into_route(std::move(lexicons))));
  // At 8 or more segments the manifest switches to routed queries; below that it keeps the mode it
  // was loaded with.
  if (manifest.segments.size() >= 8) manifest.query_mode = storage::QueryMode::routed;
  return manifest.save(manifest_path);
}

Status rebuild_segment_id_ranges(const Path& root, std::string_view table) {
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  if (!is_present(manifest_path)) return {};
  NYVALO_ASSIGN_OR_RETURN(TableManifestFile manifest, TableManifestFile::load(manifest_path));
  // Every range is cleared first, so segments whose files are missing end with no range; a path or
  // bounds read that fails stops before the manifest is saved.
  manifest.segment_id_ranges.clear();
  const Path dir = TableManifestFile::segments_dir(root, table);
  for (const std::string& name : manifest.segments) {
    NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(dir, name));
    if (!is_present(path)) continue;
    NYVALO_ASSIGN_OR_RETURN(const auto bounds, storage::columnar::reader::read_segment_id_bounds(path));
    manifest.record_segment_id_range(name, bounds.first, bounds.second);
  }
  return manifest.save(manifest_path);
}

Result<uint64_t> reload_table_texts_from_segments(const Path& root, std::string_view table,
                                                  index::CorpusStore& corpus, uint32_t shards) {
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  // Returns the number of rows inserted over all present segment files; missing files are skipped.
  if (!is_present(manifest_path)) return uint64_t{0};
  NYVALO_ASSIGN_OR_RETURN(const TableManifestFile manifest, TableManifestFile::load(manifest_path));
  shards = std::max<uint32_t>(shards, 1);
  const Path dir = TableManifestFile::segments_dir(root, table);
  uint64_t stored = 0;
  for (const std::string& name : manifest.segments) {
    NYVALO_ASSIGN_OR_RETURN(const Path path, storage::segment_file_path(dir, name));
    if (!is_present(path)) continue;
    NYVALO_ASSIGN_OR_RETURN(std::vector<storage::columnar::ColumnarDoc> rows,
                            storage::columnar::reader::read_segment(path));
    for (auto& row : rows) {
      const uint64_t id = row.id;
      corpus.insert_stored(table, id, columnar_to_ingest(std::move(row)), shards);
      ++stored;
    }
  }
  return stored;
}

}  // namespace nyvalo::engine::persist
