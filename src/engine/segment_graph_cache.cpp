// The engine's cache of decoded per-segment graph files.
#include <algorithm>
#include <system_error>

#include "base/diagnostic.h"
#include "base/text_format.h"

#include "engine/dag_runner.h"
#include "engine/index_build/index_files.h"
#include "engine/index_build/segment_entry_check.h"

namespace nyvalo::engine {

std::shared_ptr<const index::dense::HnswIndex> SegmentGraphCache::get(const persist::Path& path,
                                                                      storage::cache::StorageCaches* caches) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return nullptr;
  const std::filesystem::file_time_type mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return nullptr;
  {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(path.native());
    if (it != entries_.end() && it->second.size == size && it->second.mtime == mtime) return it->second.graph;
  }
  // Per-segment graph files hold their vectors: these tables' rows are not in memory.
  auto graph = persist::load_hnsw_index_mmap(path, caches);
  if (!graph) return nullptr;
  // A graph built from other rows (another table's file, an older segment's) is not searched:
  // the segment's vector file answers for it.
  if (const auto owner = persist::segment_of_graph_bin_path(path)) {
    std::optional<std::pair<uint64_t, uint64_t>> bounds;
    if (!graph->ids.empty()) {
      const auto [lo, hi] = std::minmax_element(graph->ids.begin(), graph->ids.end());
      bounds.emplace(*lo, *hi);
    }
    if (Status matches = persist::check_against_segment_entry(*owner, graph->size(), bounds); !matches) {
      base::write_diagnostic_line(base::format_text("nyvalo: index file {} does not load ({}); not used",
                                                    path.string(), matches.error()));
      std::lock_guard guard(lock_);
      entries_.insert_or_assign(path.native(), Entry{size, mtime, nullptr});  // not read again until it changes
      return nullptr;
    }
  }
  auto shared = std::make_shared<const index::dense::HnswIndex>(std::move(*graph));
  std::lock_guard guard(lock_);
  entries_.insert_or_assign(path.native(), Entry{size, mtime, shared});
  return shared;
}

void SegmentGraphCache::retain(const persist::Path& folder, std::span<const persist::Path> keep) {
  const std::string prefix = folder.native();
  std::lock_guard guard(lock_);
  std::erase_if(entries_, [&](const auto& entry) {
    if (!entry.first.starts_with(prefix)) return false;
    for (const persist::Path& path : keep) {
      if (path.native() == entry.first) return false;
    }
    return true;
  });
}

}  // namespace nyvalo::engine
