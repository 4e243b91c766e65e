/*
 * Keeps mapped lexicon files with their parsed views in a path table that has no size limit. An
 * entry stays until its path or folder is invalidated. find compares the stored file identity with
 * the file now at the path on every lookup.
 */
#include "storage/cache_lexicon.h"

#include <utility>

#include "storage/cache_lru.h"

namespace nyvalo::storage::cache {

LexiconMap LexiconMap::over(base::MappedFile file) {
  LexiconMap map;
  // The file is moved into the result before parsing, so the view borrows bytes the result owns.
  map.file = std::move(file);
  // A parse failure still yields a map, with no view.
  if (Result<index::sparse::Bm25LexiconView> view = index::sparse::Bm25LexiconView::parse(map.file.bytes())) {
    map.view = std::move(*view);
  }
  return map;
}

SharedLexiconMap LexiconMapTable::find(std::string_view path) const {
  auto it = maps_.find(path);
  if (it == maps_.end()) return nullptr;
  const std::optional<base::FileIdentity> current = base::file_identity(it->first.c_str());
  // A file that cannot be identified also counts as stale; it is reported absent but not removed.
  if (!current || it->second->file.identity() != *current) return nullptr;
  return it->second;
}

void LexiconMapTable::insert(const std::string& path, SharedLexiconMap map) {
  maps_.insert_or_assign(path, std::move(map));
}

void LexiconMapTable::invalidate(std::string_view path) {
  if (auto it = maps_.find(path); it != maps_.end()) maps_.erase(it);
}

void LexiconMapTable::invalidate_under(const std::filesystem::path& folder) {
  std::erase_if(maps_, [&](const auto& item) { return path_is_under(std::filesystem::path(item.first), folder); });
}

}  // namespace nyvalo::storage::cache
