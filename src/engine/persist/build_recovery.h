// What an open does about index builds a crash interrupted. A build the engine ran itself (the
// per-segment rebuild of a flush-time compaction, a bulk finalisation) is completed; a table kept
// in segments whose listed segments lack their index files is left "building" for a resume
// (resume_index_build, or the automatic resume at open), whatever its status file said.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "engine/index_build/paths.h"
#include "index/corpus.h"
#include "storage/cache.h"

namespace nyvalo::engine::persist {

// One table, after it was loaded (or not: an open without reload). For a merged table (its rows
// are searched in memory, so it never waits for a build): segments without their files get them,
// and a "building" status becomes "ready". For a table kept in segments: a "building" status with
// a phase, or "ready" over segments without their files (BM25, lexicon, and the vector file of a
// segment whose rows hold vectors: a build killed between them), runs the index build again; segments
// without their files under any other status make the table "building" without a phase.
// Failures of the rebuild are the call's error (the open reports them and goes on).
Status settle_index_build(const Path& root, std::string_view table, index::CorpusStore& corpus, uint32_t workers,
                          storage::cache::StorageCaches* caches);

// settle_index_build for every table of the root; each failure is one "nyvalo: " line on standard
// error, never the open's failure.
void settle_index_builds(const Path& root, index::CorpusStore& corpus, storage::cache::StorageCaches* caches);

}  // namespace nyvalo::engine::persist
