// The compaction driver: everything around segment storage's merge that concerns the table's
// other files. It finishes a compaction the log says was interrupted, runs the merge, deletes the
// index files of the merged-away segments and drops their cache entries, takes the rows the merge
// dropped as deleted out of the in-memory corpus, builds the new segments' index files, rewrites
// the table-level files, and records, checkpoints and clears the compaction in the logs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/index_build/paths.h"
#include "index/corpus.h"
#include "storage/cache.h"
#include "storage/compaction.h"

namespace nyvalo::engine::persist {

// One compaction request; the report of the merge. A merge count of 0 touches no index file,
// cache or log. The term route file is removed as soon as segments were merged (its positions are
// stale; the lexicons decide meanwhile) and rebuilt at the end. Every failure is the failing
// step's message unchanged; what was done before it stays. The table-level index files are
// written again unless the mode is Auto (the merge a flush offers), which leaves them to the
// caller's next checkpoint.
Result<storage::CompactReport> compact_table(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                             storage::CompactMode mode, const storage::CompactPolicy& policy,
                                             storage::cache::StorageCaches* caches);

// What a compaction offered after a flush needs of the in-memory table while an add changes that
// table beside it, and what it leaves for the corpus once the add is done. Owned by the caller.
struct CorpusAside {
  bool vectors_in_memory = false;        // the table holds its vectors in memory (after the add)
  std::vector<uint64_t> forgotten_ids;  // rows a merge dropped as deleted, for the corpus to forget
};

// The Auto compaction of compact_table without touching the corpus: the ids it would have the
// corpus forget go to `aside.forgotten_ids` instead, also when a later step fails.
Result<storage::CompactReport> compact_table_aside(const Path& root, std::string_view table, CorpusAside& aside,
                                                   const storage::CompactPolicy& policy,
                                                   storage::cache::StorageCaches* caches);

}  // namespace nyvalo::engine::persist
