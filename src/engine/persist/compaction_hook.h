// The compaction a normal flush offers the table once its segment is committed. Answers "no
// compaction" until the compaction driver is in place.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "engine/persist/paths.h"
#include "index/corpus.h"
#include "storage/cache.h"
#include "storage/compaction.h"

namespace nyvalo::engine::persist {

// The report of the compaction that ran, or none when nothing was merged.
Result<std::optional<storage::CompactReport>> maybe_compact_after_flush(const Path& root, std::string_view table,
                                                                        index::CorpusStore& corpus,
                                                                        storage::cache::StorageCaches* caches);

}  // namespace nyvalo::engine::persist
