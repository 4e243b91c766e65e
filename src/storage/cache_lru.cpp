#include "storage/cache_lru.h"

namespace nyvalo::storage::cache {

bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  auto inner = path.begin();
  for (auto part = folder.begin(); part != folder.end(); ++part) {
    // "r/t/" iterates as "r", "t", "": the empty last part is the trailing separator.
    if (part->empty() && std::next(part) == folder.end()) break;
    if (inner == path.end() || *inner != *part) return false;
    ++inner;
  }
  return inner != path.end() && !inner->empty();
}

}  // namespace nyvalo::storage::cache
