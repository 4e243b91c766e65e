#include "engine/persist/compaction_hook.h"

namespace nyvalo::engine::persist {

Result<std::optional<storage::CompactReport>> maybe_compact_after_flush(const Path& /*root*/,
                                                                        std::string_view /*table*/,
                                                                        index::CorpusStore& /*corpus*/,
                                                                        storage::cache::StorageCaches* /*caches*/) {
  return std::optional<storage::CompactReport>();
}

}  // namespace nyvalo::engine::persist
