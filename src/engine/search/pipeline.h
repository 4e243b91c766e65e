// The retrieval pipeline of the engine (DagRunner::run), one ranking per query whatever page is
// asked: tier 1 (the in-memory lists, each replaced by its segment step over the table's on-disk
// segments, deleted ids removed), the dense side ranked by exact dot products, rank fusion at a
// fixed depth, tier 2 (filter refinement, graph expansion) fused with it, the corrective filter,
// and tier 3 (a dense-only answer ranked by dot product). Also what one search reads of the
// table's directory, read once and handed to every step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/batch.h"
#include "core/query_types.h"
#include "engine/index_build/paths.h"
#include "engine/run_stats.h"
#include "engine/table_disk_view.h"
#include "engine/search/search_table.h"

namespace nyvalo::engine {

struct DagRunner;

// The segment steps a search runs: the BM25 step (its answer is the lexical list) and the dense
// step (its answer is the dense list), each only when its retriever is on.
struct SegmentSteps {
  enum class Dense : uint8_t { kNone, kTableGraph, kShards, kFiles };
  bool bm25 = false;
  // kTableGraph: one walk over the table graph, which holds every document the shard graphs hold
  // (built from exactly the current vectors); kShards: the in-memory shard graphs; kFiles: the
  // segments' vector files, for vectors not held in memory (after a bulk ingest).
  Dense dense = Dense::kNone;
};

SegmentSteps segment_steps_for(const DagRunner& runner, const core::Batch& batch, const TableDiskView& view);

// The explain name of the steps: "bm25_shards"; "hnsw_table" (the table graph walked) or
// "hnsw_shards" (the shard graphs or the segments' vector files); the two joined by "+"; or
// "table_level" without a segment step.
std::string_view segment_scan_name(const SegmentSteps& steps);

// The graph the dense retriever walks, for the explain lines: "diskann" when the batch asks for
// the DiskANN graph, no dense segment step replaces its walk and the table holds one of at least
// 32 nodes; "hnsw" for any other dense retrieval (the table, shard or segment graphs, or an exact
// scan); "none" without dense retrieval.
std::string_view dense_graph_name(const DagRunner& runner, const core::Batch& batch, const SegmentSteps& steps);

// The view of an opened table, from its manifest snapshot (no further read of the manifest);
// shared with the engine's read cache, which keeps it while no file changes.
std::shared_ptr<const TableDiskView> read_table_disk_view(const DagRunner& runner, const SearchTable& table);
// The same for a table name; a name that does not pass the check searches memory only.
std::shared_ptr<const TableDiskView> read_table_disk_view(const DagRunner& runner, std::string_view table);

// DagRunner::run with the directory view already read (the table search reads it once). With
// `admitted`, the caller found the table queryable just before and the pipeline does not check
// it again (the check reads the table's build status file). Fails when the table's deleted ids
// cannot be read (a damaged tombstone file): no answer could leave them out. The answer keeps the
// first max(budgets.tier3, keep) entries of the ranking: the entries past tier3 are those the
// same budgets rank next.
Result<DagRunStats> run_pipeline(DagRunner& runner, core::Batch& batch, const core::TierBudgets& budgets,
                                 const TableDiskView& view, bool admitted = false, size_t keep = 0);

}  // namespace nyvalo::engine
