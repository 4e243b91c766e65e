// The lexicon maps: memory maps of segment lexicon files (NLEX), each kept with its parsed term
// list, so the segment pre-filter of a search probes a lexicon without reading or parsing it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mapped_file.h"
#include "base/siphash.h"
#include "index/sparse/bm25_lexicon.h"

namespace nyvalo::storage::cache {

// One mapped lexicon. `view` borrows the map's bytes (which never move while `file` lives); none
// when the bytes do not parse as a lexicon. Immutable, shared.
struct LexiconMap {
  base::MappedFile file;
  std::optional<index::sparse::Bm25LexiconView> view;

  // Parses the view over the map.
  static LexiconMap over(base::MappedFile file);
};

using SharedLexiconMap = std::shared_ptr<const LexiconMap>;

// Path -> lexicon map, identity-checked on every lookup; entries leave when their folder or path
// is invalidated (a dropped table, a compaction). Lives behind StorageCaches' third lock.
class LexiconMapTable {
 public:
  // The map of `path` when the file there is still the mapped one; none otherwise.
  SharedLexiconMap find(std::string_view path) const;
  // Stores the map, replacing any map of the path.
  void insert(const std::string& path, SharedLexiconMap map);
  void invalidate(std::string_view path);
  void invalidate_under(const std::filesystem::path& folder);
  size_t size() const { return maps_.size(); }

 private:
  base::StringMap<SharedLexiconMap> maps_;
};

}  // namespace nyvalo::storage::cache
