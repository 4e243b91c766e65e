// DagRunner::run: the fixed tiered retrieval pipeline.
#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "engine/search/crag.h"
#include "engine/dag_runner.h"
#include "engine/search/pipeline.h"
#include "engine/search/fusion.h"
#include "engine/search/rescore.h"
#include "engine/persist/build_settings.h"
#include "engine/persist/index_files.h"
#include "engine/persist/reads.h"
#include "engine/persist/segment_search.h"
#include "engine/persist/table_settings.h"
#include "engine/persist/tombstones.h"
#include "engine/search/scheduler.h"
#include "storage/manifest.h"
#include "storage/table_paths.h"

namespace nyvalo::engine {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_us(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// Segment count of a table on disk is at least this (the manifest's segments otherwise).
constexpr uint32_t kMinSegmentCount = 4;

uint32_t count_u32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max())); }

void cut(core::CandidateSet& set, size_t n) {
  if (set.ids.size() > n) set.ids.resize(n);
  if (set.scores.size() > n) set.scores.resize(n);
}

// Drops the deleted ids, keeping the order of the rest (looked up in the shared sorted set).
void remove_deleted(core::CandidateSet& set, const std::set<uint64_t>& deleted) {
  if (deleted.empty()) return;
  const size_t n = set.size();
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (deleted.contains(set.ids[i])) continue;
    set.ids[out] = set.ids[i];
    set.scores[out] = set.scores[i];
    ++out;
  }
  cut(set, out);
}

// Best k of a segment step's result, always ranked by score (NaN last, ties by id).
void rank_segment_result(core::CandidateSet& set, size_t k) {
  if (set.size() > k) {
    SegmentScheduler::local_top_k(set, k);
  } else {
    set.sort_by_score(true);
  }
}

// The deleted ids of the table: the cached set, read from the tombstone file on first use. The
// set is shared, never copied per search.
const std::set<uint64_t>& deleted_ids(DagRunner& runner, std::string_view table) {
  static const std::set<uint64_t> kNone;
  if (table.empty()) return kNone;
  auto it = runner.tombstone_cache.find(table);
  if (it == runner.tombstone_cache.end()) {
    std::set<uint64_t> ids;
    if (runner.db_path) ids = persist::load_tombstones(*runner.db_path, table);
    it = runner.tombstone_cache.emplace(std::string(table), std::move(ids)).first;
  }
  return it->second;
}

// k grown by the deleted ids it may have to make room for: k + min(|deleted|, k), saturating.
size_t room_for_deleted(size_t k, size_t deleted) {
  const size_t extra = std::min(deleted, k);
  return k > std::numeric_limits<size_t>::max() - extra ? std::numeric_limits<size_t>::max() : k + extra;
}

struct SegmentStepInput {
  DagRunner& runner;
  const core::Batch& batch;
  const core::TierBudgets& budgets;
  const TableDiskView& view;
  const std::set<uint64_t>& deleted;
};

// The BM25 segment step: the candidates of the table's per-segment BM25 files (locally or on the
// cluster). Empty when nothing was found.
core::CandidateSet bm25_segment_step(const SegmentStepInput& in, DagRunStats& stats) {
  DagRunner& runner = in.runner;
  const std::string& table = in.batch.table;
  const persist::Path& root = *runner.db_path;
  const uint32_t nseg = in.view.segment_count;
  const uint32_t workers = in.view.workers;
  const bool parallel = in.batch.distributed || (nseg >= 2 && workers >= 2 && in.view.segment_only);
  stats.segment_workers = parallel && nseg >= 2 ? workers : 1;
  const size_t per_segment_k =
      room_for_deleted(std::min<uint64_t>(in.budgets.tier1, 2 * uint64_t{in.budgets.tier3}), in.deleted.size());

  std::vector<uint32_t> indices;
  if (nseg >= 2 && in.view.segment_only) {
    auto filtered = persist::filter_bm25_segment_indices(root, table, nseg, in.batch.query, &runner.caches);
    if (filtered) indices = std::move(*filtered);
  }
  if (indices.empty()) {
    indices.resize(nseg);
    for (uint32_t s = 0; s < nseg; ++s) indices[s] = s;
  }
  stats.segments_scanned = count_u32(indices.size());

  if (in.batch.distributed && runner.cluster && in.view.segment_only) {
    auto hits = runner.cluster->segment_bm25_search(table, in.batch.query, per_segment_k, indices);
    if (!hits) {
      write_diagnostic_line(
          base::format_text("nyvalo: distributed segment BM25 failed for table {}: {}", table, hits.error()));
      return {};
    }
    return std::move(*hits);
  }

  std::vector<core::CandidateSet> answers(indices.size());
  auto search_one = [&](size_t i) {
    const uint32_t s = indices[i];
    const bool has_path = s < in.view.bm25_bins.size() && in.view.bm25_bins[s].has_value();
    try {
      if (has_path) {
        const persist::Path& path = *in.view.bm25_bins[s];
        auto hits = persist::search_segment_bm25_at_path(path, in.batch.query, per_segment_k, &runner.caches);
        if (hits) {
          answers[i] = std::move(*hits);
        } else {
          write_diagnostic_line(
              base::format_text("nyvalo: segment BM25 failed at {}: {}", path.string(), hits.error()));
        }
      } else if (in.view.segment_only) {
        // A position without a BM25 file (the count is at least 4) has nothing to search.
        return;
      } else {
        answers[i] = runner.runtime.segment_candidates(table, s, in.batch.query, in.budgets);
      }
    } catch (...) {
      // Reported as the line of the search that failed: by file, or by segment index.
      answers[i] = {};
      if (has_path) {
        write_diagnostic_line(base::format_text("nyvalo: segment BM25 failed at {}: {}", in.view.bm25_bins[s]->string(),
                                                current_exception_text()));
      } else {
        write_diagnostic_line(base::format_text("nyvalo: segment BM25 fallback failed table={} seg={}: {}", table, s,
                                                current_exception_text()));
      }
    }
  };
  if (workers >= 2 && parallel && indices.size() >= 2) {
    run_on_worker_pool(persist::segment_worker_threads(workers), indices.size(), search_one);
  } else {
    for (size_t i = 0; i < indices.size(); ++i) search_one(i);
  }
  core::CandidateSet merged = core::CandidateSet::with_capacity(kMergedSegmentReserve);
  for (core::CandidateSet& answer : answers) SegmentScheduler::merge_local(merged, std::move(answer));
  return merged;
}

// The dense segment step: each shard's graph (or exact scan) searched for the query vector.
core::CandidateSet dense_segment_step(const SegmentStepInput& in, DagRunStats& stats) {
  const uint32_t nseg = in.view.segment_count;
  const uint32_t workers = in.view.workers;
  stats.segments_scanned = nseg;
  stats.segment_workers = in.batch.distributed && workers >= 2 && nseg >= 2 ? workers : 1;
  // Shards the corpus was last split into stay searched after a compaction lowers the count.
  const uint32_t shards = std::max(nseg, in.runner.corpus().last_segment_count(in.batch.table));
  const size_t k = room_for_deleted(in.budgets.tier2, in.deleted.size());
  SegmentScheduler scheduler{persist::segment_worker_threads(workers)};
  const index::RetrievalRuntime& runtime = in.runner.runtime;
  const std::string& table = in.batch.table;
  const std::vector<float>& query = *in.batch.query_vector;
  return scheduler.run_for_segments(shards, in.batch.distributed, [&](uint32_t s) {
    return runtime.segment_dense_candidates(table, s, query, k);
  });
}

}  // namespace

TableDiskView read_table_disk_view(const DagRunner& runner, std::string_view table) {
  TableDiskView view;
  view.workers = runner.segment_worker_count(table);  // a setting cached per manifest change
  if (!runner.db_path || table.empty() || !persist::check_table_name(table)) {
    view.segment_count = runner.segment_parallelism(table);
    return view;
  }
  const persist::Path& root = *runner.db_path;
  view.on_disk = true;
  const auto mode = persist::table_index_mode(root, table);
  view.segment_only = mode && *mode == storage::manifest::IndexMode::segment_only;
  // The one read of the manifest: the segment count (at least 4) and the per-segment files.
  const auto manifest = persist::load_manifest_if_present(root, table);
  if (!manifest) {
    view.manifest_ok = false;
    view.segment_count = runner.segment_parallelism(table);
    return view;
  }
  view.segment_count = kMinSegmentCount;
  if (!*manifest) return view;
  view.segment_count = std::max(kMinSegmentCount, count_u32((*manifest)->segments.size()));
  const persist::Path dir = storage::TableManifestFile::segments_dir(root, table);
  view.bm25_bins.reserve((*manifest)->segments.size());
  for (const std::string& name : (*manifest)->segments) {
    if (!storage::segment_file_path(dir, name)) {
      view.bm25_bins.emplace_back();
      continue;
    }
    persist::Path bm25 = persist::segment_bm25_bin_path(root, table, name);
    if (persist::is_present(bm25)) {
      view.has_bm25_files = true;
      view.bm25_bins.emplace_back(std::move(bm25));
    } else {
      view.bm25_bins.emplace_back();
    }
    persist::Path quant = persist::segment_quant_bin_path(root, table, name);
    if (persist::is_present(quant)) view.quant_files.push_back(std::move(quant));
  }
  return view;
}

DagRunStats DagRunner::run(core::Batch& batch, const core::TierBudgets& budgets) {
  const TableDiskView view = read_table_disk_view(*this, batch.table);
  return run_pipeline(*this, batch, budgets, view);
}

DagRunStats run_pipeline(DagRunner& runner, core::Batch& batch, const core::TierBudgets& budgets,
                         const TableDiskView& view) {
  DagRunStats stats;
  const bool named = !batch.table.empty();
  // 1. Admission.
  if (named) {
    if (auto admitted = runner.ensure_table_queryable(batch.table); !admitted) {
      write_diagnostic_line(base::format_text("nyvalo: {}", admitted.error()));
      return stats;
    }
    if (batch.hyde) batch.query = runner.corpus().expand_query_terms(batch.table, batch.query);
  }
  const std::set<uint64_t>& deleted = deleted_ids(runner, batch.table);
  auto collector = [&]() -> core::ProvenanceCollector* {
    return batch.provenance ? &*batch.provenance : nullptr;
  };

  // 2. Tier 1.
  // The runtime is asked for room for the deleted ids it may return, so the cuts stay full.
  core::TierBudgets asked = budgets;
  asked.tier1 = count_u32(room_for_deleted(budgets.tier1, deleted.size()));
  asked.tier2 = count_u32(room_for_deleted(budgets.tier2, deleted.size()));
  const Clock::time_point tier1_start = Clock::now();
  runner.runtime.run_tier1(batch, asked);
  remove_deleted(batch.candidates, deleted);
  stats.tier1 = count_u32(batch.candidates.size());
  cut(batch.candidates, budgets.tier1);
  if (auto* c = collector(); c && c->enabled) c->record.tier1.latency_us = elapsed_us(tier1_start);

  // 3. Tier 2 and fusion.
  const Clock::time_point tier2_start = Clock::now();
  const core::CandidateSet tier1_list = batch.candidates;
  runner.runtime.run_tier2(batch, asked);
  remove_deleted(batch.candidates, deleted);
  cut(batch.candidates, budgets.tier2);
  batch.candidates = fusion::rrf_merge(tier1_list, batch.candidates, batch.fusion_k == 0 ? 1 : batch.fusion_k);
  if (auto* c = collector()) {
    for (size_t i = 0; i < batch.candidates.size(); ++i) c->record_rrf(batch.candidates.ids[i], batch.candidates.scores[i]);
  }

  // 4. CRAG.
  if (batch.crag) {
    const std::vector<uint64_t> before = batch.candidates.ids;
    advanced::apply_crag(batch.candidates);
    if (auto* c = collector(); c && before.size() != batch.candidates.size()) {
      const std::unordered_set<uint64_t> kept(batch.candidates.ids.begin(), batch.candidates.ids.end());
      for (uint64_t id : before) {
        if (!kept.contains(id)) c->record_drop(id, core::DropStage::CragFilter, "removed by CRAG median relevance filter");
      }
    }
  }

  // 5. Tier-2 cut.
  cut(batch.candidates, budgets.tier2);
  stats.tier2 = count_u32(batch.candidates.size());
  if (auto* c = collector(); c && c->enabled) c->record.tier2.latency_us = elapsed_us(tier2_start);

  // 6-8. Segment step.
  if (named && view.on_disk) {
    const index::TableCorpus* held = runner.corpus().table(batch.table);
    const bool memory_bm25_empty = held == nullptr || held->bm25.doc_count == 0;
    const SegmentStepInput input{runner, batch, budgets, view, deleted};
    std::optional<core::CandidateSet> result;
    if (view.has_bm25_files && (view.segment_only || memory_bm25_empty)) {
      result = bm25_segment_step(input, stats);
    } else if (batch.use_dense && batch.query_vector) {
      auto has_shards = persist::table_has_segment_hnsw_sidecars(*runner.db_path, batch.table);
      if (has_shards && *has_shards) result = dense_segment_step(input, stats);
    }
    if (result) {
      remove_deleted(*result, deleted);
      if (!result->empty()) {
        rank_segment_result(*result, budgets.tier2);
        batch.candidates = std::move(*result);
      }
    }
  }

  // 9. Tier 3.
  const Clock::time_point tier3_start = Clock::now();
  const std::vector<uint64_t> before_tier3 = collector() ? batch.candidates.ids : std::vector<uint64_t>{};
  if (runner.db_path) {
    lowering::tier3_rescore(batch, budgets, runner.corpus(), view.quant_files, &runner.caches);
  }
  cut(batch.candidates, budgets.tier3);
  stats.tier3 = count_u32(batch.candidates.size());
  if (auto* c = collector()) {
    const std::unordered_set<uint64_t> kept(batch.candidates.ids.begin(), batch.candidates.ids.end());
    for (uint64_t id : before_tier3) {
      if (!kept.contains(id)) c->record_drop(id, core::DropStage::Tier2BudgetCut, "cut at tier2\u2192tier3 budget");
    }
    if (c->enabled) c->record.tier3.latency_us = elapsed_us(tier3_start);
  }

  // 10. Decompressions.
  if (named && view.on_disk && !view.quant_files.empty()) stats.decompressions = stats.tier3;
  return stats;
}

}  // namespace nyvalo::engine
