// The row storing of a table load: the rows the segment reads gave go into the table's store,
// each with its vector (from its segment's vector file, another file of the table, or the row).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/persist/load_segments.h"
#include "engine/persist/load_support.h"
#include "index/corpus.h"
#include "storage/cache.h"

namespace nyvalo::engine::persist {

// Stores the rows of every segment read into the table, each with its vector: its segment's
// vector file, else the table-wide map (built once a row misses its own, from the segments' files
// or the table's vector file), else the one its row holds. Distinct ids (`distinct_ids`) into a
// table that holds none (every open of a sound table) are stored at once. Each load's rows are
// handed over (`rows_stored`); answers the rows stored.
uint64_t store_segment_rows(const Path& root, std::string_view table, index::CorpusStore& corpus,
                            StorageCaches* caches, std::span<SegmentLoad> loads, bool distinct_ids, uint32_t shards);

}  // namespace nyvalo::engine::persist
