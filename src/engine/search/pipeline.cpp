// DagRunner::run: the fixed tiered retrieval pipeline.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "engine/search/crag.h"
#include "engine/dag_runner.h"
#include "engine/search/pipeline.h"
#include "engine/search/fusion.h"
#include "engine/search/id_table.h"
#include "engine/search/rescore.h"
#include "engine/index_build/build_settings.h"
#include "engine/index_build/index_files.h"
#include "engine/index_build/segments_graph.h"
#include "engine/persist/reads.h"
#include "engine/persist/segment_search.h"
#include "engine/persist/table_settings.h"
#include "engine/persist/tombstones.h"
#include "engine/search/scheduler.h"
#include "engine/index_build/segment_vector_file.h"
#include "index/dense/exact_scan.h"
#include "index/dense/quant_codec.h"
#include "index/dense/ranked.h"
#include "index/dense/snapshot_blob.h"
#include "simd/distance.h"
#include "storage/cache.h"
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

// The deleted ids of the table (the engine's cached set); none for a batch naming no table.
Result<const std::set<uint64_t>*> deleted_ids(DagRunner& runner, std::string_view table) {
  static const std::set<uint64_t> kNone;
  if (table.empty()) return &kNone;
  return runner.deleted_ids(table);
}

// k grown by the deleted ids it may have to make room for: k + min(|deleted|, k), saturating.
size_t room_for_deleted(size_t k, size_t deleted) {
  const size_t extra = std::min(deleted, k);
  return k > std::numeric_limits<size_t>::max() - extra ? std::numeric_limits<size_t>::max() : k + extra;
}

// Runs search_one(i) for every answer slot, on the worker pool when `workers` >= 2 and there are
// at least two slots, else serially; then the answers appended in slot order.
core::CandidateSet run_segment_tasks(uint32_t workers, std::vector<core::CandidateSet>& answers,
                                     const std::function<void(size_t)>& search_one) {
  if (workers >= 2 && answers.size() >= 2) {
    run_on_worker_pool(persist::segment_worker_threads(workers), answers.size(), search_one);
  } else {
    for (size_t i = 0; i < answers.size(); ++i) search_one(i);
  }
  core::CandidateSet merged = core::CandidateSet::with_capacity(kMergedSegmentReserve);
  for (core::CandidateSet& answer : answers) SegmentScheduler::merge_local(merged, std::move(answer));
  return merged;
}

// The view's stored segment-worker count, else the processor count.
uint32_t segment_workers_of(const TableDiskView& view) {
  return view.workers != 0 ? view.workers : persist::default_segment_workers();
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
  const uint32_t workers = segment_workers_of(in.view);
  const bool parallel = in.batch.distributed || (nseg >= 2 && workers >= 2 && in.view.segment_only);
  stats.segment_workers = parallel && nseg >= 2 ? workers : 1;
  // Each segment answers at least the fusion depth: the best of the table may all lie in one.
  const size_t per_segment_k = room_for_deleted(
      std::max<uint64_t>(fusion::kFusionDepth, std::min<uint64_t>(in.budgets.tier1, 2 * uint64_t{in.budgets.tier3})),
      in.deleted.size());

  // The query is tokenized once, for the pre-filter and every segment searched.
  const index::sparse::QueryTerms terms = index::sparse::QueryTerms::of(in.batch.query);
  std::vector<uint32_t> indices;
  if (nseg >= 2 && in.view.segment_only) {
    auto filtered = persist::filter_bm25_segment_indices(root, table, nseg, terms.terms, &runner.caches,
                                                        in.view.manifest.get());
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
        auto hits = persist::search_segment_bm25_at_path(path, terms, per_segment_k, &runner.caches);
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
  return run_segment_tasks(workers >= 2 && parallel ? workers : 1, answers, search_one);
}

// The dense segment step over the in-memory shards: each shard graph searched, and one exact scan
// of the documents no graph holds, so every document is searched once. `exact` tells whether
// every score is the exact dot product the rescoring would give (one walk over the table graph
// built from exactly the current vectors, scored by the same row kernel).
core::CandidateSet dense_shard_step(const SegmentStepInput& in, DagRunStats& stats, bool& exact) {
  stats.segments_scanned = in.view.segment_count;
  stats.segment_workers = 1;
  const size_t k = room_for_deleted(in.budgets.tier2, in.deleted.size());
  // Only the first tier-3 candidates reach the answer (fusion and the final cut keep no more, and
  // a dense-only list is ranked by score first): the walks keep that breadth, the rest are spares.
  const size_t breadth = std::min(k, room_for_deleted(in.budgets.tier3, in.deleted.size()));
  // A table graph built from exactly the current vectors holds every document the shards hold:
  // one walk over it searches them all once, at a fraction of a walk per shard.
  const index::TableCorpus* held = in.runner.corpus().table(in.batch.table);
  if (const index::dense::HnswIndex* whole = held ? held->current_table_graph() : nullptr) {
    exact = true;
    return whole->search(*in.batch.query_vector, k, breadth);
  }
  return in.runner.corpus().sharded_vector_search(in.batch.table, *in.batch.query_vector, k, breadth);
}

// The best k rows of one segment vector file (as read by read_segment_vector_rows) by exact dot
// product; empty when the file does not read or its dimension differs from the query's.
core::CandidateSet search_vector_file(const persist::Path& path, const Result<persist::SegmentVectorRows>& file,
                                      std::span<const float> query, size_t k) {
  if (!file) {
    write_diagnostic_line(base::format_text("nyvalo: segment vectors failed at {}: {}", path.string(), file.error()));
    return {};
  }
  if (file->dim() != query.size()) return {};
  if (const auto& snapshot = file->quant) {
    index::dense::RankedTopK top(k, snapshot->ids.size());
    std::vector<float> row(snapshot->dim);
    for (size_t r = 0; r < snapshot->ids.size(); ++r) {
      if (!snapshot->decompress_into(r, row)) break;
      top.offer(snapshot->ids[r], simd::distance::dot_f32(query, row), r);
    }
    return top.finish();
  }
  // Scanned in place in the mapped file: no copy of the rows per query.
  const auto& rows = file->raw;
  return index::dense::scan_top_k(rows->data, rows->ids.data(), rows->ids.size(), rows->dim, query, k,
                                  [](size_t) { return true; });
}

// The graph over several segments' vectors the view names, when it loads over their vector files
// with the node count its record gives; none otherwise (those segments are then walked through
// their own graphs).
std::shared_ptr<const index::dense::HnswIndex> segments_graph_of(const SegmentStepInput& in) {
  if (in.view.segments_graph.empty() || !in.view.segments_graph_record || !in.runner.db_path) return nullptr;
  auto graph = in.runner.segment_graphs.get(in.view.segments_graph, &in.runner.caches, [&](const persist::Path&) {
    return persist::load_segments_graph(*in.runner.db_path, in.batch.table, *in.view.segments_graph_record,
                                        &in.runner.caches);
  });
  if (graph && graph->size() != in.view.segments_graph_rows) return nullptr;
  return graph;
}

// The dense segment step of a table whose vectors are not held in memory: one walk over the graph
// that holds several segments' rows (a finished bulk ingest's), and each other segment through
// its own graph, else its vector file (raw, else 8-bit) scanned exactly; on the segment workers.
core::CandidateSet dense_file_step(const SegmentStepInput& in, DagRunStats& stats) {
  const std::vector<persist::Path>& files = in.view.vector_files;
  const uint32_t workers = segment_workers_of(in.view);
  stats.segments_scanned = count_u32(files.size());
  const size_t k = room_for_deleted(in.budgets.tier2, in.deleted.size());
  const size_t breadth = std::min(k, room_for_deleted(in.budgets.tier3, in.deleted.size()));  // as in the shard step
  const std::span<const float> query(*in.batch.query_vector);
  // Graphs of segments no longer listed leave the cache.
  if (!files.empty()) {
    in.runner.segment_graphs.retain(files.front().parent_path(), in.view.graph_files, in.view.segments_graph);
  }
  // The storage caches are used under the caller's exclusive access only, never from the tasks:
  // graphs and vector files are found here, on the calling thread.
  const std::shared_ptr<const index::dense::HnswIndex> whole = segments_graph_of(in);
  // Task 0 walks `whole` when there is one; the others are the files it does not hold.
  std::vector<size_t> walked;
  walked.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const bool held = whole && i < in.view.in_segments_graph.size() && in.view.in_segments_graph[i] != 0;
    if (!held) walked.push_back(i);
  }
  const size_t first = whole ? 1 : 0;
  std::vector<std::shared_ptr<const index::dense::HnswIndex>> graphs(walked.size());
  for (size_t t = 0; t < walked.size(); ++t) {
    const size_t i = walked[t];
    if (i < in.view.graph_files.size() && !in.view.graph_files[i].empty()) {
      graphs[t] = in.runner.segment_graphs.get(in.view.graph_files[i], &in.runner.caches);
    }
  }
  // The vector files of segments without a graph, mapped through the caches here too: the tasks
  // scan the maps the table holds, whose owner checksum is summed once per map.
  std::vector<std::optional<Result<persist::SegmentVectorRows>>> rows(walked.size());
  for (size_t t = 0; t < walked.size(); ++t) {
    if (!graphs[t]) rows[t].emplace(persist::read_segment_vector_rows(files[walked[t]], &in.runner.caches));
  }
  std::vector<core::CandidateSet> answers(first + walked.size());
  stats.segment_workers = workers >= 2 && answers.size() >= 2 ? workers : 1;
  auto search_one = [&](size_t task) {
    const persist::Path& path = task < first ? in.view.segments_graph : files[walked[task - first]];
    try {
      if (task < first) {
        answers[task] = whole->search(query, k, breadth);
        return;
      }
      const size_t t = task - first;
      if (graphs[t]) {
        answers[task] = graphs[t]->search(query, k, breadth);
        return;
      }
      answers[task] = search_vector_file(path, *rows[t], query, k);
    } catch (...) {
      answers[task] = {};
      write_diagnostic_line(
          base::format_text("nyvalo: segment vectors failed at {}: {}", path.string(), current_exception_text()));
    }
  };
  return run_segment_tasks(stats.segment_workers, answers, search_one);
}

// Adds to `view` the segment count and the index files the manifest's segments have.
void add_segment_files(const persist::Path& root, std::string_view table, const storage::TableManifestFile& manifest,
                       TableDiskView& view) {
  view.segment_count = std::max(kMinSegmentCount, count_u32(manifest.segments.size()));
  const std::optional<persist::SegmentsGraphCoverage> whole =
      view.segment_only ? persist::current_segments_graph(root, table, manifest) : std::nullopt;
  const persist::Path dir = storage::TableManifestFile::segments_dir(root, table);
  view.bm25_bins.reserve(manifest.segments.size());
  for (const std::string& name : manifest.segments) {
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
    const bool has_quant = persist::is_present(quant);
    persist::Path raw = persist::segment_vectors_bin_path(root, table, name);
    const bool has_raw = persist::is_present(raw);
    if (has_raw || has_quant) {
      view.vector_files.push_back(has_raw ? std::move(raw) : quant);
      persist::Path graph = persist::segment_graph_bin_path(root, table, name);
      view.graph_files.push_back(persist::is_present(graph) ? std::move(graph) : persist::Path());
      // The segments graph was built from raw vector files only.
      size_t at = 0;
      while (whole && at < whole->segments.size() && whole->segments[at] != name) ++at;
      const bool held = whole && has_raw && at < whole->segments.size();
      view.in_segments_graph.push_back(held ? 1 : 0);
      if (held) view.segments_graph_rows += whole->rows[at];
    }
    if (has_quant) view.quant_files.push_back(std::move(quant));
  }
  view.has_vector_files = !view.vector_files.empty();
  if (view.segments_graph_rows != 0) {
    view.segments_graph = persist::segments_graph_bin_path(root, table);
    view.segments_graph_record = std::make_shared<const persist::SegmentsGraphCoverage>(std::move(*whole));
  }
  view.has_diskann_file = persist::table_has_diskann_sidecar(root, table);
}

}  // namespace

std::shared_ptr<const TableDiskView> read_table_disk_view(const DagRunner& runner, const SearchTable& handle) {
  const std::string_view table = handle.name;
  TableDiskView view;
  view.workers = handle.worker_setting().value_or(0);
  if (handle.root == nullptr || table.empty()) {
    view.segment_count = runner.segment_parallelism(table);
    return std::make_shared<const TableDiskView>(std::move(view));
  }
  const persist::Path& root = *handle.root;
  view.on_disk = true;
  view.segment_only = handle.segment_only();
  // The segment count (at least 4) and the per-segment files, from the table's manifest snapshot.
  const MaybeResult<storage::TableManifestFile>* manifest = handle.manifest.get();
  if (manifest != nullptr && !*manifest) {
    view.manifest_ok = false;
    view.segment_count = runner.segment_parallelism(table);
    view.has_diskann_file = persist::table_has_diskann_sidecar(root, table);
    return std::make_shared<const TableDiskView>(std::move(view));
  }
  view.segment_count = kMinSegmentCount;
  if (manifest == nullptr || !**manifest) {
    view.has_diskann_file = persist::table_has_diskann_sidecar(root, table);
    return std::make_shared<const TableDiskView>(std::move(view));
  }
  // The index files the manifest's segments have, as an earlier search at the same file-change
  // count found them (the manifest it read is then this one too, and so is its worker count).
  const uint32_t workers = view.workers;
  std::shared_ptr<const TableDiskView> found = runner.search_reads.disk_views.read_shared(
      runner.folder_lock, root, table, handle.file_changes, [&] {
        add_segment_files(root, table, ***manifest, view);
        // Shares the search's manifest, which the read cache holds.
        view.manifest = std::shared_ptr<const storage::TableManifestFile>(handle.manifest, &***manifest);
        return std::move(view);
      });
  if (found->workers == workers) return found;
  TableDiskView changed = *found;
  changed.workers = workers;
  return std::make_shared<const TableDiskView>(std::move(changed));
}

std::shared_ptr<const TableDiskView> read_table_disk_view(const DagRunner& runner, std::string_view table) {
  const auto handle = open_search_table(runner, table);
  if (handle) return read_table_disk_view(runner, *handle);
  TableDiskView view;
  view.segment_count = runner.segment_parallelism(table);
  return std::make_shared<const TableDiskView>(std::move(view));
}

Result<DagRunStats> DagRunner::run(core::Batch& batch, const core::TierBudgets& budgets) {
  const std::shared_ptr<const TableDiskView> view = read_table_disk_view(*this, batch.table);
  return run_pipeline(*this, batch, budgets, *view);
}

namespace {

// Records every id of `before` that `after` no longer holds as a tier-1 drop with the reason.
void record_replaced(core::ProvenanceCollector* collector, const core::CandidateSet& before,
                     const core::CandidateSet& after, std::string_view reason) {
  if (collector == nullptr || !collector->enabled || before.empty()) return;
  const std::unordered_set<uint64_t> kept(after.ids.begin(), after.ids.end());
  for (uint64_t id : before.ids) {
    if (!kept.contains(id)) collector->record_tier1_drop(id, std::string(reason));
  }
}

// The same for the ids `cut` removes from the list, recorded at the given stage.
void cut_recorded(core::CandidateSet& set, size_t n, core::ProvenanceCollector* collector, bool tier1,
                  std::string_view reason) {
  if (set.size() <= n) return;
  if (collector != nullptr && collector->enabled) {
    for (size_t i = n; i < set.size(); ++i) {
      if (tier1) {
        collector->record_tier1_drop(set.ids[i], std::string(reason));
      } else {
        collector->record_drop(set.ids[i], core::DropStage::Tier2BudgetCut, std::string(reason));
      }
    }
  }
  cut(set, n);
}

// Appends the pairs of `from` whose id `to` does not hold yet.
void append_new(core::CandidateSet& to, const core::CandidateSet& from) {
  if (from.empty()) return;
  IdSet seen(to.size() + from.size());
  for (uint64_t id : to.ids) seen.insert(id);
  for (size_t i = 0; i < from.size(); ++i) {
    if (seen.insert(from.ids[i])) to.push(from.ids[i], from.scores[i]);
  }
}

}  // namespace

SegmentSteps segment_steps_for(const DagRunner& runner, const core::Batch& batch, const TableDiskView& view) {
  SegmentSteps steps;
  if (batch.table.empty() || !view.on_disk) return steps;
  const index::TableCorpus* held = runner.corpus().table(batch.table);
  if (batch.use_sparse && view.has_bm25_files) {
    const bool memory_bm25_empty = held == nullptr || held->bm25.doc_count == 0;
    steps.bm25 = view.segment_only || memory_bm25_empty;
  }
  // Vectors held in memory are searched through the table's shard graphs; vectors not held in
  // memory (after a bulk ingest) through the segments' vector files.
  // The DiskANN graph asked for by name, holding exactly the current vectors, searches every
  // document itself.
  const bool diskann_walk = batch.diskann_asked && held != nullptr && held->current_diskann_graph() != nullptr;
  if (batch.use_dense && batch.query_vector && !batch.query_vector->empty() && !diskann_walk) {
    const bool memory_vectors = held != nullptr && held->has_vectors();
    if (view.segment_only || !memory_vectors) {
      if (view.has_vector_files) steps.dense = SegmentSteps::Dense::kFiles;
    } else if (runner.corpus().has_segment_hnsw(batch.table)) {
      // A table graph built from exactly the current vectors holds every document the shards
      // hold: one walk over it searches them all once.
      steps.dense = held->current_table_graph() != nullptr ? SegmentSteps::Dense::kTableGraph
                                                           : SegmentSteps::Dense::kShards;
    }
  }
  return steps;
}

std::string_view dense_graph_name(const DagRunner& runner, const core::Batch& batch, const SegmentSteps& steps) {
  if (!batch.use_dense) return "none";
  if (!batch.use_diskann || steps.dense != SegmentSteps::Dense::kNone) return "hnsw";
  const index::TableCorpus* held = runner.corpus().table(batch.table);
  return held != nullptr && held->diskann.size() >= index::kTableGraphMinNodes ? "diskann" : "hnsw";
}

std::string_view segment_scan_name(const SegmentSteps& steps) {
  const bool table_graph = steps.dense == SegmentSteps::Dense::kTableGraph;
  if (steps.dense == SegmentSteps::Dense::kNone) return steps.bm25 ? "bm25_shards" : "table_level";
  if (steps.bm25) return table_graph ? "bm25_shards+hnsw_table" : "bm25_shards+hnsw_shards";
  return table_graph ? "hnsw_table" : "hnsw_shards";
}

namespace {

// What one run of the pipeline carries from step to step. Lives for one DagRunner::run.
struct PipelineRun {
  PipelineRun(DagRunner& runner, core::Batch& batch, const core::TierBudgets& budgets, const TableDiskView& view)
      : runner(runner), batch(batch), budgets(budgets), view(view) {}

  DagRunner& runner;
  core::Batch& batch;
  const core::TierBudgets& budgets;  // the caller's budgets: the cuts of the answer
  const TableDiskView& view;
  const std::set<uint64_t>* deleted = nullptr;  // the table's deleted ids, read once admitted
  core::ProvenanceCollector* collector = nullptr;
  // The budgets of the lists: the caller's, never below the fusion depth, so that every list
  // reaches the depth whatever page is asked; the segment steps make their own room for deleted ids.
  core::TierBudgets deep{};
  // The same grown by room for the deleted ids the in-memory retrievers may return.
  core::TierBudgets asked{};
  // How much of the caller's budgets the answer keeps (run_pipeline's cuts).
  core::TierBudgets cuts{};
  // The hits the in-memory lexical list is asked for (see lexical_reach).
  size_t lexical_k = SIZE_MAX;
  uint32_t fusion_k = 1;
  SegmentSteps steps;
  Clock::time_point tier1_start{};
  DagRunStats stats;
};

// The tier-1 lists once the segment steps ran and the deleted ids left them.
struct RetrievedLists {
  index::Tier1Lists lists;
  bool dense_scored_exactly = false;  // the dense list holds the rescoring's scores already
  bool dense_rescored = false;        // step 3 gave every entry of the dense list its exact score
};

// The tier-1 ranking and what tier 3 needs to know of how it was made.
struct Tier1Ranking {
  core::CandidateSet list;
  bool dense_only = false;  // a dense list and no lexical one
  // The exact dot products of a dense-only list scanned or rescored exactly (segment files, the
  // table graph or step 3), kept for tier 3.
  std::optional<IdTable<float>> exact_dense;
};

bool has_query_vector(const core::Batch& batch) { return batch.query_vector && !batch.query_vector->empty(); }

// Step 1, admission: the table must be queryable (unless the caller found it so already); HyDE
// widens the query.
bool admit(PipelineRun& run, bool admitted_before) {
  if (run.batch.table.empty()) return true;
  if (auto admitted = admitted_before ? Status{} : run.runner.ensure_table_queryable(run.batch.table); !admitted) {
    write_diagnostic_line(base::format_text("nyvalo: {}", admitted.error()));
    return false;
  }
  if (run.batch.hyde) run.batch.query = run.runner.corpus().expand_query_terms(run.batch.table, run.batch.query);
  return true;
}

// How deep the lexical list can reach into the answer: the tier-1 fusion reads a list no further
// than its reach (twice the final budget) and the fusion depth past it, since every rank below the
// depth adds an entry unless it is one of the other list's first `depth`; alone, the list's entry
// at rank r lands at place r - 2 x depth or later after the tier-2 fusion, which keeps the first
// cuts.tier2. So a list of max(2 x tier3, cuts.tier2) + 2 x depth hits gives the answer the whole
// tier-1 budget would. Not so when the whole list counts: CRAG's median, the key:value and #tag
// matches placed after it, the provenance record of every hit; nor for a learned-sparse list, whose
// search may answer a longer list otherwise.
size_t lexical_reach(const PipelineRun& run) {
  const index::QueryFilters filters = index::query_filters(run.batch.query);
  if (run.batch.crag || run.collector != nullptr || filters.field || filters.tag || run.batch.wants_learned_sparse()) {
    return SIZE_MAX;
  }
  const size_t depth = fusion::kFusionDepth;
  return room_for_deleted(std::max<size_t>(2 * size_t{run.budgets.tier3}, run.cuts.tier2) + 2 * depth,
                          run.deleted->size());
}

// The run's deleted ids, collector, fusion constant, list budgets and segment steps.
Status plan(PipelineRun& run) {
  NYVALO_ASSIGN_OR_RETURN(run.deleted, deleted_ids(run.runner, run.batch.table));
  run.collector = run.batch.provenance ? &*run.batch.provenance : nullptr;
  run.fusion_k = run.batch.fusion_k == 0 ? 1 : run.batch.fusion_k;
  const uint32_t depth = count_u32(fusion::kFusionDepth);
  run.deep = run.budgets;
  run.deep.tier1 = std::max(run.budgets.tier1, depth);
  run.deep.tier2 = std::max(run.budgets.tier2, depth);
  run.asked = run.deep;
  run.asked.tier1 = count_u32(room_for_deleted(run.deep.tier1, run.deleted->size()));
  run.asked.tier2 = count_u32(room_for_deleted(run.deep.tier2, run.deleted->size()));
  run.asked.tier3 = count_u32(room_for_deleted(run.deep.tier3, run.deleted->size()));
  run.steps = segment_steps_for(run.runner, run.batch, run.view);
  run.lexical_k = lexical_reach(run);
  run.tier1_start = Clock::now();
  return {};
}

// Whether the BM25 and dense segment steps of the run may search at the same time: a table kept
// in segments only, searched locally on at least two segment workers, whose dense side is its
// vector files. Its BM25 step then reads only what the caches share between threads (the mapped
// BM25 files, routes and lexicons), and the dense step takes its graphs and vector files on the
// calling thread as it always does.
bool steps_run_side_by_side(const PipelineRun& run) {
  return run.view.segment_only && !run.batch.distributed && run.steps.dense == SegmentSteps::Dense::kFiles &&
         segment_workers_of(run.view) >= 2;
}

// Step 2, tier 1: one list per retriever from the in-memory corpus, each segment step's answer
// replacing its own retriever's list, then the deleted ids removed.
RetrievedLists retrieve(PipelineRun& run) {
  RetrievedLists out;
  index::Tier1Lists& lists = out.lists;
  // A dense segment step replaces the in-memory dense list whenever it finds anything: that list
  // is fetched only when the step found nothing (or to record it in the provenance).
  const bool dense_step = run.steps.dense != SegmentSteps::Dense::kNone;
  const bool dense_deferred = dense_step && run.collector == nullptr;
  lists = run.runner.runtime.tier1_lists(run.batch, run.asked, !dense_deferred, run.lexical_k);
  if (run.steps.bm25 || dense_step) {
    const SegmentStepInput input{run.runner, run.batch, run.deep, run.view, *run.deleted};
    core::CandidateSet bm25_found;
    core::CandidateSet dense_found;
    DagRunStats dense_stats;
    bool exact = false;
    const auto run_bm25 = [&] { bm25_found = bm25_segment_step(input, run.stats); };
    const auto run_dense = [&] {
      dense_found = run.steps.dense == SegmentSteps::Dense::kFiles ? dense_file_step(input, dense_stats)
                                                                   : dense_shard_step(input, dense_stats, exact);
    };
    if (run.steps.bm25 && dense_step && steps_run_side_by_side(run)) {
      // The BM25 step searches on the workers while the calling thread walks the dense side.
      run_beside_on_worker_pool(segment_workers_of(run.view), run_bm25, run_dense);
    } else {
      if (run.steps.bm25) run_bm25();
      if (dense_step) run_dense();
    }
    if (run.steps.bm25) {
      core::CandidateSet& found = bm25_found;
      if (!found.empty()) {
        rank_segment_result(found, run.asked.tier1);
        record_replaced(run.collector, lists.lexical, found, "replaced by the segment BM25 step");
        lists.lexical = std::move(found);
      }
    }
    if (dense_step) {
      core::CandidateSet& found = dense_found;
      if (!run.steps.bm25) {
        run.stats.segments_scanned = dense_stats.segments_scanned;
        run.stats.segment_workers = dense_stats.segment_workers;
      }
      if (!found.empty()) {
        rank_segment_result(found, run.asked.tier1);
        record_replaced(run.collector, lists.dense, found, "replaced by the segment dense step");
        lists.dense = std::move(found);
        out.dense_scored_exactly = exact;
      } else if (dense_deferred) {
        lists.dense = run.runner.runtime.tier1_dense(run.batch, run.asked);
      }
    }
  }
  // A walk over the DiskANN graph of exactly the current vectors scores as the table graph does.
  if (!dense_step && run.batch.diskann_asked) {
    const index::TableCorpus* held = run.runner.corpus().table(run.batch.table);
    out.dense_scored_exactly = held != nullptr && held->current_diskann_graph() != nullptr;
  }
  remove_deleted(lists.lexical, *run.deleted);
  remove_deleted(lists.dense, *run.deleted);
  remove_deleted(lists.filtered, *run.deleted);
  return out;
}

// Step 3, the dense side ranked by exact dot products (the lexical side is left as it is). The
// segment vector files are scanned exactly already; rescoring them from the 8-bit files would
// only blur them.
void rank_dense_side(PipelineRun& run, RetrievedLists& retrieved) {
  core::CandidateSet& dense = retrieved.lists.dense;
  if (retrieved.dense_scored_exactly) {
    dense.sort_by_score(true);  // the order rescoring would leave
  } else if (has_query_vector(run.batch) && !dense.empty() && run.steps.dense != SegmentSteps::Dense::kFiles) {
    const size_t replaced = lowering::rescore_exact(dense, run.batch.table, *run.batch.query_vector,
                                                    run.runner.corpus(), run.view.quant_files, &run.runner.caches);
    retrieved.dense_rescored = replaced == dense.size();
  }
}

// Step 4, the tier-1 ranking: the lexical and dense lists fused at the fusion depth (at equal
// fused scores the dense entry first), or the one list there is with its own order and scores;
// the filter matches after it; cut at the tier-1 budget.
Tier1Ranking rank_tier1(PipelineRun& run, RetrievedLists& retrieved) {
  index::Tier1Lists& lists = retrieved.lists;
  Tier1Ranking ranking;
  ranking.dense_only = lists.lexical.empty() && !lists.dense.empty();
  if (!lists.lexical.empty() && !lists.dense.empty()) {
    // The ranking is made as far as the answer can reach (the final cut, doubled for CRAG, which
    // keeps the upper half) and at least the whole fused head: its first entries never depend on
    // how far it is made.
    const size_t reach = 2 * size_t{run.budgets.tier3};
    ranking.list = fusion::rrf_ranked(lists.dense, lists.lexical, run.fusion_k, fusion::kFusionDepth, reach);
    record_replaced(run.collector, lists.dense, ranking.list, "below the reach of the fused ranking");
    record_replaced(run.collector, lists.lexical, ranking.list, "below the reach of the fused ranking");
  } else {
    ranking.list = lists.lexical.empty() ? std::move(lists.dense) : std::move(lists.lexical);
  }
  const bool exact = retrieved.dense_scored_exactly || retrieved.dense_rescored ||
                     run.steps.dense == SegmentSteps::Dense::kFiles;
  if (ranking.dense_only && exact && !ranking.list.empty()) {
    IdTable<float>& scores = ranking.exact_dense.emplace(ranking.list.size());
    for (size_t i = 0; i < ranking.list.size(); ++i) scores.try_emplace(ranking.list.ids[i], ranking.list.scores[i]);
  }
  append_new(ranking.list, lists.filtered);
  run.stats.tier1 = count_u32(ranking.list.size());
  cut_recorded(ranking.list, run.budgets.tier1, run.collector, true, "cut at the tier-1 budget after fusion");
  if (run.collector != nullptr && run.collector->enabled) {
    run.collector->record.tier1.latency_us = elapsed_us(run.tier1_start);
  }
  return ranking;
}

// Step 5, tier 2: filter refinement and graph expansion of the tier-1 ranking (each expansion id
// once), fused with it at the fusion depth: the candidates are the fused ranking.
void rank_tier2(PipelineRun& run, const core::CandidateSet& tier1) {
  core::Batch& batch = run.batch;
  batch.candidates = tier1;
  // The tier-2 list reaches as far as the answer can (twice the final cut, at least the fused
  // head): expansion ids follow every candidate, so the neighbours of a long list never reach it
  // and are not walked.
  core::TierBudgets asked = run.asked;
  const size_t reach = std::max<size_t>(fusion::kFusionDepth, 2 * size_t{run.budgets.tier3});
  asked.tier2 = std::min(asked.tier2, count_u32(room_for_deleted(reach, run.deleted->size())));
  run.runner.runtime.run_tier2(batch, asked);
  remove_deleted(batch.candidates, *run.deleted);
  // The expansion repeats the candidates and may reach an id more than once: each id counts once.
  core::CandidateSet tier2;
  if (batch.graph_expand) {
    tier2 = core::CandidateSet::with_capacity(batch.candidates.size());
    append_new(tier2, batch.candidates);
  } else {
    tier2 = std::move(batch.candidates);
  }
  cut(tier2, run.deep.tier2);
  batch.candidates = fusion::rrf_ranked(tier1, tier2, run.fusion_k, fusion::kFusionDepth);
  if (run.collector != nullptr) {
    for (size_t i = 0; i < batch.candidates.size(); ++i) run.collector->record_rrf(batch.candidates.ids[i], batch.candidates.scores[i]);
  }
}

// Step 6, CRAG: the candidates below the median relevance are dropped.
void apply_crag_step(PipelineRun& run) {
  core::CandidateSet& candidates = run.batch.candidates;
  const std::vector<uint64_t> before = run.collector != nullptr ? candidates.ids : std::vector<uint64_t>{};
  advanced::apply_crag(candidates);
  if (run.collector != nullptr && before.size() != candidates.size()) {
    const std::unordered_set<uint64_t> kept(candidates.ids.begin(), candidates.ids.end());
    for (uint64_t id : before) {
      if (!kept.contains(id)) run.collector->record_drop(id, core::DropStage::CragFilter, "removed by CRAG median relevance filter");
    }
  }
}

// Step 7, tier 3: a dense-only answer is ranked by the exact dot product; a fused one keeps the
// fused ranking. Then the final cut.
void rank_tier3(PipelineRun& run, const Tier1Ranking& tier1, const core::TierBudgets& cuts) {
  core::Batch& batch = run.batch;
  const Clock::time_point tier3_start = Clock::now();
  const std::vector<uint64_t> before_tier3 = run.collector != nullptr ? batch.candidates.ids : std::vector<uint64_t>{};
  // Scores kept from an exactly scored list stand for the rescoring when they cover every
  // candidate (tier 2 may have added others).
  const bool files_exact = run.steps.dense == SegmentSteps::Dense::kFiles;
  const bool kept_cover = tier1.exact_dense && !files_exact &&
                          std::all_of(batch.candidates.ids.begin(), batch.candidates.ids.end(),
                                      [&](uint64_t id) { return tier1.exact_dense->contains(id); });
  if (tier1.dense_only && has_query_vector(batch) && !files_exact && !kept_cover) {
    lowering::tier3_rescore(batch, cuts, run.runner.corpus(), run.view.quant_files, &run.runner.caches);
  } else if (tier1.dense_only && tier1.exact_dense) {
    for (size_t i = 0; i < batch.candidates.size(); ++i) {
      if (const float* exact = tier1.exact_dense->find(batch.candidates.ids[i])) batch.candidates.scores[i] = *exact;
    }
    batch.candidates.sort_by_score(true);
  }
  cut(batch.candidates, cuts.tier3);
  run.stats.tier3 = count_u32(batch.candidates.size());
  if (run.collector != nullptr) {
    const std::unordered_set<uint64_t> kept(batch.candidates.ids.begin(), batch.candidates.ids.end());
    for (uint64_t id : before_tier3) {
      if (!kept.contains(id)) run.collector->record_drop(id, core::DropStage::Tier2BudgetCut, "cut at tier2\u2192tier3 budget");
    }
    if (run.collector->enabled) run.collector->record.tier3.latency_us = elapsed_us(tier3_start);
  }
}

}  // namespace

Result<DagRunStats> run_pipeline(DagRunner& runner, core::Batch& batch, const core::TierBudgets& budgets,
                                 const TableDiskView& view, bool admitted, size_t keep) {
  PipelineRun run(runner, batch, budgets, view);
  // The cuts of the answer: the caller may keep more of the ranking than the final budget.
  run.cuts = budgets;
  run.cuts.tier3 = std::max(budgets.tier3, count_u32(keep));
  run.cuts.tier2 = std::max(budgets.tier2, run.cuts.tier3);
  const core::TierBudgets& cuts = run.cuts;
  if (!admit(run, admitted)) return run.stats;
  NYVALO_TRY(plan(run));

  RetrievedLists retrieved = retrieve(run);
  rank_dense_side(run, retrieved);
  const Tier1Ranking tier1 = rank_tier1(run, retrieved);

  const Clock::time_point tier2_start = Clock::now();
  rank_tier2(run, tier1.list);
  if (batch.crag) apply_crag_step(run);
  cut_recorded(batch.candidates, cuts.tier2, run.collector, false, "cut at the tier-2 budget after fusion");
  run.stats.tier2 = count_u32(batch.candidates.size());
  if (run.collector != nullptr && run.collector->enabled) run.collector->record.tier2.latency_us = elapsed_us(tier2_start);

  rank_tier3(run, tier1, cuts);
  if (!batch.table.empty() && view.on_disk && !view.quant_files.empty()) run.stats.decompressions = run.stats.tier3;
  return run.stats;
}

}  // namespace nyvalo::engine
