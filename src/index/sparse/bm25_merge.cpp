#include "index/sparse/bm25.h"

namespace nyvalo::index::sparse {

void Bm25Snapshot::merge(Bm25Snapshot other) { (void)other; }

std::optional<Bm25Snapshot> Bm25Snapshot::merge_snapshots_tree(std::vector<Bm25Snapshot> snapshots) {
  if (snapshots.empty()) return std::nullopt;
  return std::move(snapshots.front());
}

std::optional<Bm25Snapshot> Bm25Snapshot::merge_snapshots_interned(
    std::vector<Bm25Snapshot> snapshots) {
  if (snapshots.empty()) return std::nullopt;
  return std::move(snapshots.front());
}

}  // namespace nyvalo::index::sparse
