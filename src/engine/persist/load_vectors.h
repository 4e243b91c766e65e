// The vector steps of a merged table load around its segment reads: before them, the table's
// vector store is readied for the segments' vector files (stage_vector_rows); after them, the
// readied rows go to the table as its store where its rows are stored in the order they were read
// (hand_staged_rows); the graph restore then takes the hashes taken as the rows were read
// (staged_row_hashes). See staged_vectors.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/persist/load_segments.h"
#include "engine/persist/load_support.h"
#include "engine/persist/staged_vectors.h"
#include "index/corpus.h"

namespace nyvalo::engine::persist {

// Readies rows for the vectors of the segments about to be read, from the first on while each has
// a vector file of the checked layout, all of one length, and points each of those loads at its
// rows (its vector_target); the other segments' files are read in place. The rows are hashed as
// they are read when a graph file of the table (of `shards` shard graphs) takes its rows from the
// table.
void stage_vector_rows(const Path& root, std::string_view table, uint32_t shards, std::span<SegmentLoad> loads,
                       StagedVectorRows& staged);

// Before the rows are stored: the readied rows become the table's vector store when the store will
// put each row where it was read (distinct ids, every segment's vectors taken from its file, in
// the order read, and a table that holds no row yet), so that no vector is copied. Otherwise the
// rows are copied into the store as from any file.
void hand_staged_rows(index::CorpusStore& corpus, std::string_view table, std::span<const SegmentLoad> loads,
                      bool distinct_ids, StagedVectorRows& staged);

// After the rows are stored: notes the table's vector epoch, and lets go of rows readied that did
// not become the store (the loads that view them must be gone).
void note_rows_stored(const index::CorpusStore& corpus, std::string_view table, StagedVectorRows& staged);
void drop_unhanded_rows(StagedVectorRows& staged);

// The hash of each row readied, taken as the rows were read (the first rows of the table's vector
// store), when the store took the rows readied and is unchanged since they were stored; else empty.
// Rows without one are hashed when a graph file asks.
std::vector<uint64_t> staged_row_hashes(const index::CorpusStore& corpus, std::string_view table,
                                        StagedVectorRows& staged);

}  // namespace nyvalo::engine::persist
