// The engine's cache of decoded per-segment graph files.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <system_error>

#include "base/diagnostic.h"
#include "base/map_guard.h"
#include "base/text_format.h"

#include "engine/dag_runner.h"
#include "engine/index_build/index_files.h"
#include "engine/index_build/segment_entry_check.h"
#include "engine/index_build/segment_rebuild.h"

namespace nyvalo::engine {

namespace {

using Path = persist::Path;

std::optional<std::pair<uintmax_t, std::filesystem::file_time_type>> size_and_mtime(const Path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  const std::filesystem::file_time_type mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::pair{size, mtime};
}

// Why the graph's rows are not the segment's vector file's (empty when they are): a node whose id
// the file lacks or whose vector differs bit for bit, or a count that differs.
std::string rows_disagreement(const index::dense::HnswIndex& graph, const index::dense::VectorSnapshot& vectors) {
  const size_t complete = vectors.complete_rows();
  if (vectors.dim != graph.dim || complete != graph.size()) {
    return base::format_text("it holds {} rows of {} values where the vector file holds {} of {}", graph.size(),
                             graph.dim, complete, vectors.dim);
  }
  std::unordered_map<uint64_t, size_t> by_id;
  for (size_t node = 0; node < graph.size(); ++node) {
    size_t at = node;
    if (vectors.ids[node] != graph.ids[node]) {
      if (by_id.empty()) {
        by_id.reserve(complete);
        for (size_t i = 0; i < complete; ++i) by_id.emplace(vectors.ids[i], i);
      }
      const auto it = by_id.find(graph.ids[node]);
      if (it == by_id.end()) return base::format_text("the vector file has no row {}", graph.ids[node]);
      at = it->second;
    }
    if (std::memcmp(graph.vector(node).data(), vectors.data.data() + at * vectors.dim, vectors.dim * sizeof(float)) !=
        0) {
      return base::format_text("its vector of row {} differs from the vector file's", graph.ids[node]);
    }
  }
  return {};
}

// The graph file decoded and checked: its row count and ids against the segment's manifest entry
// and its rows against the segment's vector file (the two are written from the same vectors).
Result<index::dense::HnswIndex> checked_graph(const Path& path, const std::optional<persist::SegmentFileOwner>& owner,
                                              storage::cache::StorageCaches* caches) {
  NYVALO_ASSIGN_OR_RETURN(index::dense::HnswIndex graph, persist::load_hnsw_index_mmap(path, caches));
  if (!owner) return graph;
  std::optional<std::pair<uint64_t, uint64_t>> bounds;
  if (!graph.ids.empty()) {
    const auto [lo, hi] = std::minmax_element(graph.ids.begin(), graph.ids.end());
    bounds.emplace(*lo, *hi);
  }
  NYVALO_TRY(persist::check_against_segment_entry(*owner, graph.size(), bounds));
  NYVALO_ASSIGN_OR_RETURN(const auto vectors,
                          persist::load_segment_vector_sidecar(owner->root, owner->table, owner->segment, caches));
  if (!vectors) return graph;
  if (std::string why = rows_disagreement(graph, *vectors); !why.empty()) return Err(std::move(why));
  return graph;
}

}  // namespace

std::shared_ptr<const index::dense::HnswIndex> SegmentGraphCache::get(const persist::Path& path,
                                                                      storage::cache::StorageCaches* caches,
                                                                      const GraphRead& read) {
  // Under the folder's lock an entry confirmed at the current file-change count is the file the
  // table holds: no look at the path (see base::MappedFile::still_at).
  const bool held = caches != nullptr && caches->held_files;
  const uint64_t changes = base::file_changes();
  const uint64_t cuts = base::mapping_cuts();
  if (held) {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(path.native());
    if (it != entries_.end() && it->second.confirmed_at == changes && it->second.cuts_at == cuts) {
      return it->second.graph;
    }
  }
  const auto identity = size_and_mtime(path);
  if (!identity) return nullptr;
  const auto [size, mtime] = *identity;
  {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(path.native());
    if (it != entries_.end() && it->second.size == size && it->second.mtime == mtime && it->second.cuts_at == cuts) {
      it->second.confirmed_at = changes;
      return it->second.graph;
    }
  }
  // Per-segment graph files hold their vectors: these tables' rows are not in memory.
  const auto owner = persist::segment_of_graph_bin_path(path);
  Result<index::dense::HnswIndex> graph = owner || !read ? checked_graph(path, owner, caches) : read(path);
  if (!graph && !owner) {
    base::write_diagnostic_line(base::format_text("nyvalo: index file {} is not used: {}", path.string(), graph.error()));
  }
  if (!graph && owner) {
    // The graph or the vector file beside it is damaged (or another's): both are written again
    // from the segment file, once at a time in this process, and the new graph is read.
    std::lock_guard repairing(repair_lock_);
    const Path vectors = persist::segment_vectors_bin_path(owner->root, owner->table, owner->segment);
    Status rebuilt = persist::rebuild_segment_vector_files(owner->root, owner->table, owner->segment);
    base::write_diagnostic_line(base::format_text("nyvalo: index file {} does not load ({}); {}", path.string(),
                                                  graph.error(),
                                                  rebuilt ? "the segment's vector files are rebuilt from the segment"
                                                          : "not used (" + rebuilt.error().message + ")"));
    if (caches != nullptr) {
      caches->invalidate_index_blob(path);
      caches->invalidate_index_blob(vectors);
    }
    if (rebuilt) graph = checked_graph(path, owner, caches);
  }
  if (!graph) {
    // Not read again until the file changes; the segment's vector file answers for it.
    std::lock_guard guard(lock_);
    if (std::optional<std::pair<uintmax_t, std::filesystem::file_time_type>> now = size_and_mtime(path)) {
      entries_.insert_or_assign(path.native(), Entry{now->first, now->second, nullptr, Entry::kNever, cuts});
    }
    return nullptr;
  }
  auto shared = std::make_shared<const index::dense::HnswIndex>(std::move(*graph));
  const uint64_t before = base::file_changes();
  const auto now = size_and_mtime(path);
  std::lock_guard guard(lock_);
  if (now) entries_.insert_or_assign(path.native(), Entry{now->first, now->second, shared, before, cuts});
  return shared;
}

void SegmentGraphCache::retain(const persist::Path& folder, std::span<const persist::Path> keep,
                               const persist::Path& also) {
  const std::string prefix = folder.native();
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [&](const auto& entry) {
    if (!entry.first.starts_with(prefix) || entry.first == also.native()) return false;
    for (const persist::Path& path : keep) {
      if (path.native() == entry.first) return false;
    }
    return true;
  });
}

void SegmentGraphCache::forget(const persist::Path& folder) {
  const std::string prefix = (folder / "").native();
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

void SegmentGraphCache::clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

}  // namespace nyvalo::engine
