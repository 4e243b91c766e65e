#include "engine/persist/load_vectors.h"

#include <utility>

#include "engine/index_build/index_files.h"
#include "engine/index_build/paths.h"
#include "engine/index_build/segment_vector_file.h"
#include "index/dense/hnsw_codec.h"
#include "index/dense/snapshot_blob.h"
#include "index/index_blob.h"

namespace nyvalo::engine::persist {

namespace {

// Whether the graph file at `path` takes its rows from the table (the second layout), by its header.
bool takes_table_rows(const Path& path, index::index_blob::Magic magic) {
  if (!is_present(path)) return false;
  const std::optional<uint8_t> version = index::index_blob::file_header_version(magic, path);
  return version && dense::hnsw_codec::rows_from_table(*version);
}

bool any_graph_takes_table_rows(const Path& root, std::string_view table, uint32_t shards) {
  using index::index_blob::kMagicDiskann;
  using index::index_blob::kMagicHnsw;
  if (takes_table_rows(table_hnsw_bin_path(root, table), kMagicHnsw)) return true;
  if (takes_table_rows(table_diskann_bin_path(root, table), kMagicDiskann)) return true;
  for (uint32_t shard = 0; shard < shards; ++shard) {
    if (takes_table_rows(segment_hnsw_shard_path(root, table, shard), kMagicHnsw)) return true;
  }
  return false;
}

}  // namespace

void stage_vector_rows(const Path& root, std::string_view table, uint32_t shards, std::span<SegmentLoad> loads,
                       StagedVectorRows& staged) {
  // The segments from the first on that have such a file (later ones, an add's segments not yet
  // merged, usually have none): the rows of any segment after one without a file would be stored
  // at a place not known before that segment is read.
  std::vector<VectorRowsTarget> targets;
  uint32_t dim = 0;
  size_t total = 0;
  for (const SegmentLoad& load : loads) {
    const Path path = segment_vectors_bin_path(root, table, load.name);
    if (!is_present(path)) break;
    Result<base::MappedFile> map = base::MappedFile::open(path);
    if (!map) break;
    const Result<dense::vector_codec::SnapshotView> view = dense::vector_codec::view_snapshot(map->bytes());
    if (!view || !has_owner_checksum(*view) || view->dim == 0 || view->ids.empty()) break;
    if (dim != 0 && view->dim != dim) break;
    dim = view->dim;
    VectorRowsTarget& target = targets.emplace_back();
    target.staged = &staged;
    target.first = total;
    target.rows = view->ids.size();
    target.map = std::move(*map);
    total += view->ids.size();
  }
  if (total == 0) return;
  staged.arena.set_dim(dim);
  staged.arena.reserve(total);
  for (size_t row = 0; row < total; row += staged.arena.rows_per_chunk()) {
    staged.blocks.push_back(staged.arena.ready_row(row));
  }
  staged.hashing = any_graph_takes_table_rows(root, table, shards);
  if (staged.hashing) staged.row_hashes.resize(total);
  for (size_t i = 0; i < targets.size(); ++i) loads[i].vector_target = std::move(targets[i]);
}

void hand_staged_rows(index::CorpusStore& corpus, std::string_view table, std::span<const SegmentLoad> loads,
                      bool distinct_ids, StagedVectorRows& staged) {
  if (staged.blocks.empty() || !distinct_ids) return;
  // Each segment's rows are stored in row order, each with its file's vector, one segment after
  // another: row k of the store is then row k as read, for every row readied (the rows of the
  // segments read in place follow them).
  size_t at = 0;
  for (const SegmentLoad& load : loads) {
    if (load.vector_target.staged == nullptr) break;
    if (!load.rows || !load.vectors_in_file || !load.vectors || load.vectors->blocks != staged.blocks.data() ||
        load.vectors->first != at || load.vectors->ids.size() != load.rows->size()) {
      return;
    }
    at += load.vectors->ids.size();
  }
  index::TableCorpus& held = corpus.ensure_table(table);
  if (!held.docs.empty() || !held.arena.empty() || (held.vector_dim && *held.vector_dim != staged.arena.dim())) return;
  held.arena = std::move(staged.arena);
  staged.handed = true;
}

void note_rows_stored(const index::CorpusStore& corpus, std::string_view table, StagedVectorRows& staged) {
  if (const index::TableCorpus* held = corpus.table(table)) staged.stored_epoch = held->vector_epoch;
}

void drop_unhanded_rows(StagedVectorRows& staged) {
  if (!staged.handed) staged = StagedVectorRows{};
}

std::vector<uint64_t> staged_row_hashes(const index::CorpusStore& corpus, std::string_view table,
                                        StagedVectorRows& staged) {
  const index::TableCorpus* held = corpus.table(table);
  if (!staged.handed || !staged.hashing || held == nullptr || held->vector_epoch != staged.stored_epoch ||
      held->arena.size() < staged.row_hashes.size()) {
    return {};
  }
  return std::move(staged.row_hashes);
}

}  // namespace nyvalo::engine::persist
