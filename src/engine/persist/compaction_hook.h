// The compaction a normal flush offers the table once its segment is committed: run when the
// tiered trigger holds for the policy read from the environment at this call.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "engine/persist/compaction_driver.h"
#include "engine/index_build/paths.h"
#include "index/corpus.h"
#include "storage/cache.h"
#include "storage/compaction.h"

namespace nyvalo::engine::persist {

// The report of the compaction that ran, or none when there is no manifest, the trigger does not
// hold or nothing was merged; a manifest that does not load, or a failing compaction, fails.
Result<std::optional<storage::CompactReport>> maybe_compact_after_flush(const Path& root, std::string_view table,
                                                                        index::CorpusStore& corpus,
                                                                        storage::cache::StorageCaches* caches);
// The same beside an add that changes the in-memory table meanwhile (compact_table_aside).
Result<std::optional<storage::CompactReport>> maybe_compact_after_flush(const Path& root, std::string_view table,
                                                                        CorpusAside& aside,
                                                                        storage::cache::StorageCaches* caches);

}  // namespace nyvalo::engine::persist
