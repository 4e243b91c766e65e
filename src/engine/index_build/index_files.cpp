/*
 * Loads a table's index files into their in-memory forms, saves them through their codecs, and
 * answers whether they exist. Every mapped loader goes through load_mapped, which takes the whole
 * file from the caches (or maps it) and hands its bytes to a decoder. Optional loaders wrap that
 * in load_if_present, so an absent file gives none while a present file that fails to decode gives
 * an error. When a graph file is loaded with the table's rows, rows_of supplies each node's vector
 * from the corpus instead of from the file. Every saver except remove_segment_index_files checks
 * the table name before it writes, and the per-segment BM25 and lexicon images are keyed to their
 * segment's owner before they are written.
 */
#include "engine/index_build/index_files.h"

#include <system_error>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "index/corpus.h"
#include "index/dense/diskann_codec.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/snapshot_blob.h"
#include "index/sparse/bm25_lexicon.h"
#include "index/sparse/bm25_nbm3.h"
#include "index/sparse/learned_sparse.h"
#include "storage/manifest.h"

namespace nyvalo::engine::persist {

namespace sparse = index::sparse;
namespace dense = index::dense;
using storage::TableManifestFile;

namespace {

// Maps the file and decodes its bytes.
template <class T, class Decode>
Result<T> load_mapped(const Path& path, StorageCaches* caches, Decode&& decode) {
  // A failed map or cache lookup returns its error before the decoder runs; the decoder sees the
  // file's bytes whole.
  NYVALO_ASSIGN_OR_RETURN(const base::MappedFile map, storage::cache::get_or_mmap(path, caches));
  return decode(map.bytes());
}

// None for an absent file, else the loader's result.
template <class T, class Load>
MaybeResult<T> load_if_present(const Path& path, Load&& load) {
  // Presence is checked first, so a missing file is never passed to the loader; a present file
  // whose load fails returns that failure rather than none.
  if (!is_present(path)) return std::optional<T>();
  NYVALO_ASSIGN_OR_RETURN(T value, load(path));
  return std::optional<T>(std::move(value));
}

// Whether a segment of the manifest has its per-segment file of the kind `path_of` names.
template <class PathOf>
Result<bool> any_segment_has(const Path& root, std::string_view table, PathOf&& path_of) {
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  // A table without a manifest has no listed segments, so it counts as having none of the files
  // rather than as an error.
  if (!is_present(manifest_path)) return false;
  NYVALO_ASSIGN_OR_RETURN(const TableManifestFile manifest, TableManifestFile::load(manifest_path));
  for (const std::string& segment : manifest.segments) {
    // Stops at the first listed segment whose file is present; segments named in the manifest but
    // missing their file are passed over.
    if (is_present(path_of(root, table, segment))) return true;
  }
  return false;
}

// Each node's vector from the table's stored documents; a row of the vector store comes with its
// chunk, so the graph reads it there instead of a copy, and with its hash when `hashes` keeps them.
dense::RowOf rows_of(const index::TableCorpus& held, dense::RowHashMemo* hashes) {
  // `held` is captured by reference, so the corpus must outlive every use of the returned
  // function; `hashes` is copied as a pointer and may be null.
  return [&held, hashes](uint64_t id) -> dense::TableRow {
    // Rows of consecutive ids stored in id order lie at consecutive rows: the row at the id's
    // distance from the first row's is the document's own when it holds the id.
    const std::vector<uint64_t>& row_ids = held.arena.ids;
    // Fast path, e.g. ids {100,101,102,105}: id 102 gives 102-100=2, which is below the size 4,
    // and ids[2]==102, so row 2. Id 105 gives 5, which is not below 4, so it goes to the map
    // lookup. The id >= ids[0] test keeps the unsigned subtraction from wrapping for an id such as
    // 50.
    size_t row = !row_ids.empty() && id >= row_ids[0] && id - row_ids[0] < row_ids.size() && row_ids[id - row_ids[0]] == id
                     ? static_cast<size_t>(id - row_ids[0])
                     : index::kNoRow;
    if (row == index::kNoRow) {
      const auto it = held.docs.find(id);
      // An id the corpus does not hold yields a default TableRow, with no values, chunk or hash.
      if (it == held.docs.end()) return {};
      // A document without an arena row returns the vector_of result for that document, with no
      // chunk or hash attached.
      if (it->second.row == index::kNoRow) return held.vector_of(it->second);
      row = it->second.row;
    }
    const std::span<const float> values = held.arena.row(row);
    std::optional<uint64_t> hash;
    // Hashing happens only when a memo is given, so graph loads without one get rows with no hash.
    if (hashes != nullptr) hash = hashes->hash(row, values);
    return {values, held.arena.chunk_of(row), hash};
  };
}

}  // namespace

// `owner` is empty for the table-level bm25.bin; per-segment files pass their segment_file_owner
// so a keyed image is read against it.
Result<sparse::Bm25Snapshot> load_bm25_snapshot_mmap(const Path& path, StorageCaches* caches,
                                                     std::optional<std::string_view> owner) {
  return load_mapped<sparse::Bm25Snapshot>(
      path, caches, [&](std::span<const uint8_t> bytes) { return sparse::snapshot_from_nbm3(bytes, owner); });
}

Result<dense::HnswIndex> load_hnsw_index_mmap(const Path& path, StorageCaches* caches) {
  return load_mapped<dense::HnswIndex>(path, caches, dense::hnsw_codec::decode_index);
}

Result<dense::HnswIndex> load_graph_mmap(const Path& path, index::index_blob::Magic magic, StorageCaches* caches,
                                         const index::TableCorpus* rows, dense::RowHashMemo* hashes) {
  return load_mapped<dense::HnswIndex>(path, caches, [&](std::span<const uint8_t> bytes) -> Result<dense::HnswIndex> {
    // Without rows the graph is decoded from the file alone; with rows each node's vector is
    // looked up through rows_of.
    if (rows == nullptr) return dense::hnsw_codec::decode_graph(magic, bytes);
    return dense::hnsw_codec::decode_with_rows(magic, bytes, rows_of(*rows, hashes));
  });
}

Result<dense::VectorSnapshot> load_vector_snapshot_mmap(const Path& path, StorageCaches* caches) {
  return load_mapped<dense::VectorSnapshot>(
      path, caches, [](std::span<const uint8_t> bytes) { return dense::vector_codec::decode_snapshot(bytes); });
}

MaybeResult<sparse::Bm25Snapshot> load_bm25_sidecar(const Path& root, std::string_view table, StorageCaches* caches) {
  // Read with no owner, like any table-level bm25.bin.
  return load_if_present<sparse::Bm25Snapshot>(bm25_table_bin_path(root, table),
                                               [&](const Path& p) { return load_bm25_snapshot_mmap(p, caches); });
}

MaybeResult<sparse::SparseSnapshot> load_sparse_sidecar(const Path& root, std::string_view table,
                                                        StorageCaches* caches, bool checked_only) {
  return load_if_present<sparse::SparseSnapshot>(sparse_table_bin_path(root, table), [&](const Path& p) {
    return load_mapped<sparse::SparseSnapshot>(p, caches, [&](std::span<const uint8_t> bytes) {
      // The table name and `checked_only` go to the decoder unchanged; the mapping and cache
      // handling are the same as for the other files.
      return sparse::snapshot_from_lsp1(bytes, table, checked_only);
    });
  });
}

MaybeResult<dense::HnswIndex> load_table_hnsw_sidecar(const Path& root, std::string_view table,
                                                      StorageCaches* caches, const index::TableCorpus* rows,
                                                      dense::RowHashMemo* hashes) {
  return load_if_present<dense::HnswIndex>(table_hnsw_bin_path(root, table), [&](const Path& p) {
    return load_graph_mmap(p, index::index_blob::kMagicHnsw, caches, rows, hashes);
  });
}

MaybeResult<dense::HnswIndex> load_table_diskann_sidecar(const Path& root, std::string_view table,
                                                         StorageCaches* caches, const index::TableCorpus* rows,
                                                         dense::RowHashMemo* hashes) {
  return load_if_present<dense::HnswIndex>(table_diskann_bin_path(root, table), [&](const Path& p) {
    return load_graph_mmap(p, index::index_blob::kMagicDiskann, caches, rows, hashes);
  });
}

MaybeResult<dense::VectorSnapshot> load_table_vector_sidecar(const Path& root, std::string_view table,
                                                             StorageCaches* caches) {
  return load_if_present<dense::VectorSnapshot>(table_vectors_bin_path(root, table),
                                                [&](const Path& p) { return load_vector_snapshot_mmap(p, caches); });
}

MaybeResult<sparse::Bm25Snapshot> load_segment_bm25_sidecar(const Path& root, std::string_view table,
                                                            std::string_view segment, StorageCaches* caches) {
  // Built once and captured by reference; it stays alive because load_if_present calls the loader
  // before returning.
  const std::string owner = segment_file_owner(table, segment);
  return load_if_present<sparse::Bm25Snapshot>(segment_bm25_bin_path(root, table, segment),
                                               [&](const Path& p) { return load_bm25_snapshot_mmap(p, caches, owner); });
}

Result<ShardGraphs> load_segment_hnsw_shards(const Path& root, std::string_view table, uint32_t count,
                                             StorageCaches* caches, const index::TableCorpus* rows) {
  ShardGraphs shards;
  // Each shard number below `count` is probed, and absent files are skipped. For example, with
  // count 3 and only shards 0 and 2 on disk, the map holds keys {0, 2}.
  for (uint32_t shard = 0; shard < count; ++shard) {
    const Path path = segment_hnsw_shard_path(root, table, shard);
    if (!is_present(path)) continue;
    // No hash memo is passed, so these loads share no row hashes with the table-level graph loads.
    NYVALO_ASSIGN_OR_RETURN(dense::HnswIndex graph, load_graph_mmap(path, index::index_blob::kMagicHnsw, caches, rows));
    shards.emplace(shard, std::move(graph));
  }
  return shards;
}

Result<std::vector<dense::TurboQuantSnapshot>> load_turboquant_sidecars(const Path& root, std::string_view table) {
  std::vector<dense::TurboQuantSnapshot> out;
  const Path manifest_path = TableManifestFile::path_for_table(root, table);
  // Without a manifest the result is an empty list, not an error.
  if (!is_present(manifest_path)) return out;
  NYVALO_ASSIGN_OR_RETURN(const TableManifestFile manifest, TableManifestFile::load(manifest_path));
  for (const std::string& segment : manifest.segments) {
    const Path path = segment_turboquant_bin_path(root, table, segment);
    if (!is_present(path)) continue;
    // Read into memory rather than mapped; the first read or decode failure ends the call, and
    // snapshots decoded so far are dropped.
    NYVALO_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, base::read_file(path));
    NYVALO_ASSIGN_OR_RETURN(dense::TurboQuantSnapshot snapshot, dense::turboquant_codec::decode_snapshot(bytes));
    out.push_back(std::move(snapshot));
  }
  return out;
}

Status save_sparse_sidecar(const Path& root, std::string_view table, const sparse::SparseSnapshot& snapshot) {
  NYVALO_TRY(check_table_name(table));
  std::error_code ec;
  // The indexes folder must exist before the durable write. Creation reports through `ec`, which
  // is turned into the OS error text.
  std::filesystem::create_directories(indexes_dir(root, table), ec);
  if (ec) return Err(base::os_error_text(ec.value()));
  // The only copy of the learned-sparse weights: replaced durably, so a crash leaves the old file
  // or the new one, never a torn or empty one.
  return sparse::write_lsp1_file(sparse_table_bin_path(root, table), snapshot, base::Durability::kDurable, table);
}

Status save_table_hnsw_sidecar(const Path& root, std::string_view table, const dense::HnswIndex& graph,
                               dense::GraphFileRows rows) {
  NYVALO_TRY(check_table_name(table));
  return dense::hnsw_codec::write_index_file(table_hnsw_bin_path(root, table), graph, rows);
}

Status save_table_diskann_sidecar(const Path& root, std::string_view table, const dense::HnswIndex& graph,
                                  dense::GraphFileRows rows) {
  NYVALO_TRY(check_table_name(table));
  return dense::diskann_codec::write_index_file(table_diskann_bin_path(root, table), graph, rows);
}

Status save_segment_hnsw_shards(const Path& root, std::string_view table, const ShardGraphs& shards,
                                dense::GraphFileRows rows) {
  NYVALO_TRY(check_table_name(table));
  // Shards are written in map order. A failure stops the loop, and shard files already written are
  // left in place.
  for (const auto& [shard, graph] : shards) {
    NYVALO_TRY(dense::hnsw_codec::write_index_file(segment_hnsw_shard_path(root, table, shard), graph, rows));
  }
  return {};
}

Status save_segment_bm25_sidecar(const Path& root, std::string_view table, std::string_view segment,
                                 const sparse::Bm25Snapshot& snapshot) {
  NYVALO_TRY(check_table_name(table));
  // Encoded first so the key can be applied to the image in memory before any byte reaches disk.
  NYVALO_ASSIGN_OR_RETURN(std::vector<uint8_t> image, sparse::encode_nbm3(snapshot));
  sparse::key_nbm3_image(image, segment_file_owner(table, segment));
  // Written through a temporary "nbm3.tmp" file. The lexicon below is written only when this
  // succeeds, and its terms come from the snapshot's posting keys.
  NYVALO_TRY(base::write_file_via_temp(segment_bm25_bin_path(root, table, segment), image, "nbm3.tmp"));
  return sparse::write_lexicon_file(segment_bm25_lex_path(root, table, segment),
                                    sparse::terms_from_posting_keys(snapshot.postings),
                                    segment_file_owner(table, segment));
}

Status save_segment_bm25_images(const Path& root, std::string_view table, std::string_view segment,
                                const sparse::Bm25BatchImages& images) {
  NYVALO_TRY(check_table_name(table));
  // Copied so the key can be applied without altering the caller's images.
  std::vector<uint8_t> postings = images.postings;
  sparse::key_nbm3_image(postings, segment_file_owner(table, segment));
  // Postings go first; a failure here returns before the lexicon is keyed or written.
  NYVALO_TRY(base::write_file_via_temp(segment_bm25_bin_path(root, table, segment), postings, "nbm3.tmp"));
  std::vector<uint8_t> lexicon = images.lexicon;
  sparse::key_lexicon_image(lexicon, segment_file_owner(table, segment));
  // The lexicon takes its own temporary suffix, "lex.tmp", distinct from the postings file's.
  return base::write_file_via_temp(segment_bm25_lex_path(root, table, segment), lexicon, "lex.tmp");
}

Status save_segment_vector_sidecar(const Path& root, std::string_view table, std::string_view segment,
                                   const dense::VectorSnapshot& snapshot) {
  NYVALO_TRY(check_table_name(table));
  return dense::vector_codec::write_checked_snapshot_file(segment_vectors_bin_path(root, table, segment), snapshot,
                                                         segment_file_owner(table, segment));
}

Status save_segment_quant_sidecar(const Path& root, std::string_view table, std::string_view segment,
                                  const dense::QuantVectorSnapshot& snapshot) {
  NYVALO_TRY(check_table_name(table));
  return dense::quant_codec::write_snapshot_file(segment_quant_bin_path(root, table, segment), snapshot);
}

Status save_segment_turboquant_sidecar(const Path& root, std::string_view table, std::string_view segment,
                                       const dense::TurboQuantSnapshot& snapshot) {
  NYVALO_TRY(check_table_name(table));
  return dense::turboquant_codec::write_snapshot_file(segment_turboquant_bin_path(root, table, segment), snapshot);
}

Status remove_segment_index_files(const Path& root, std::string_view table, std::string_view segment) {
  // Lists six paths: the BM25 postings, the lexicon, raw vectors, quant, TurboQuant and the
  // segment graph.
  const Path paths[] = {segment_bm25_bin_path(root, table, segment), segment_bm25_lex_path(root, table, segment),
                        segment_vectors_bin_path(root, table, segment), segment_quant_bin_path(root, table, segment),
                        segment_turboquant_bin_path(root, table, segment), segment_graph_bin_path(root, table, segment)};
  // Absent files are not an error; the first removal that fails returns, and the paths after it
  // are left untouched.
  for (const Path& path : paths) NYVALO_TRY(base::remove_file_if_present(path));
  return {};
}

bool table_has_diskann_sidecar(const Path& root, std::string_view table) {
  // A plain presence check on the table-level file, with no manifest read.
  return is_present(table_diskann_bin_path(root, table));
}

Result<bool> table_has_segment_bm25_sidecars(const Path& root, std::string_view table) {
  return any_segment_has(root, table, segment_bm25_bin_path);
}

Result<bool> table_has_segment_vector_sidecars(const Path& root, std::string_view table) {
  return any_segment_has(root, table, segment_vectors_bin_path);
}

Result<bool> table_has_quant_sidecars(const Path& root, std::string_view table) {
  return any_segment_has(root, table, segment_quant_bin_path);
}

Result<bool> table_has_turboquant_sidecars(const Path& root, std::string_view table) {
  return any_segment_has(root, table, segment_turboquant_bin_path);
}

Result<bool> table_has_segment_hnsw_sidecars(const Path& root, std::string_view table) {
  const Path dir = indexes_dir(root, table);
  // A table with no indexes folder has no shard graphs.
  if (!is_present(dir)) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Err(base::os_error_text(ec.value()));
  // Uses the non-throwing increment, so each step's error is checked through `ec` at the top of
  // the loop.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(base::os_error_text(ec.value()));
    const std::string name = it->path().filename().string();
    // Only the entry's file name is tested; the first name in shard-graph form answers true
    // without reading the file.
    if (storage::has_shard_graph_file_form(name)) return true;
  }
  // Covers an increment that failed on the step that would have ended the loop, which the check
  // inside the loop never sees.
  if (ec) return Err(base::os_error_text(ec.value()));
  return false;
}

}  // namespace nyvalo::engine::persist
