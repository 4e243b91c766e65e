// The index build that turns a bulk-ingested table into a searchable one, and the durable end of
// its flush log. finalize_bulk_table_indexes is the state machine that finish_bulk_ingest and
// resume_index_build run; its progress is recorded in indexes/build_status.json throughout.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "engine/index_build/paths.h"
#include "index/corpus.h"
#include "storage/cache.h"

namespace nyvalo::engine::persist {

// Makes every segment the manifest lists durable (each present file, then the segments folder:
// bulk ingest never synced them), forces the flush log to disk and checkpoints it.
Status finalize_bulk_wal(const Path& root, std::string_view table);

// The index build: status "building", the flush log finalised, the per-segment index files built
// (vector files only when the in-memory table has vectors), then for a table kept in segments
// only the term route file, for a merged table the in-memory indexes, the table-level index files
// and (reload_texts) the rows reloaded; then the segments' id ranges and "ready". A failing step
// leaves "failed" with its message and returns it. "ready" is written only at the end.
Status finalize_bulk_table_indexes(const Path& root, std::string_view table, index::CorpusStore& corpus,
                                   uint32_t workers, storage::cache::StorageCaches* caches, bool reload_texts);

}  // namespace nyvalo::engine::persist
