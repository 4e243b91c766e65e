#include "engine/search/table_search.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/text_format.h"
#include "engine/search/budgets.h"
#include "engine/dag_runner.h"
#include "engine/search/facets.h"
#include "engine/persist/index_files.h"
#include "engine/persist/search_log.h"
#include "engine/persist/table_settings.h"
#include "engine/search/ranking_knobs.h"
#include "engine/search/snippets.h"
#include "index/dense/query_embed.h"
#include "sql/ast.h"

namespace nyvalo::engine {

namespace {

std::string_view bool_text(bool v) { return v ? "true" : "false"; }

bool is_one_of(const std::optional<std::string>& s, std::initializer_list<std::string_view> words) {
  if (!s) return false;
  return std::find(words.begin(), words.end(), std::string_view(*s)) != words.end();
}

// Documents of the ids: views into the in-memory table where it holds them, fetched copies (kept
// in `owned`, with the parts of `projection` only) for the rest. A failed fetch is the search's
// error.
Result<DocumentMap> documents_for(DagRunner& runner, std::string_view table, std::span<const uint64_t> ids,
                                  std::vector<index::DocEntry>& owned,
                                  const storage::columnar::reader::RowProjection& projection) {
  DocumentMap docs;
  docs.reserve(ids.size());
  std::vector<uint64_t> missing;
  const index::TableCorpus* held = runner.corpus().table(table);
  for (uint64_t id : ids) {
    if (held != nullptr) {
      if (const auto view = held->view(id)) {
        docs.emplace(id, DocRef{view->text, view->metadata});
        continue;
      }
    }
    missing.push_back(id);
  }
  if (missing.empty() || !runner.db_path) return docs;
  NYVALO_ASSIGN_OR_RETURN(owned, runner.fetch_documents(table, missing, projection));
  for (const index::DocEntry& entry : owned) docs.try_emplace(entry.first, DocRef{entry.second.text, &entry.second.metadata});
  return docs;
}

// What facets and ranking knobs read of a fetched document: the metadata of the fields they look
// up, never the text or the vector.
storage::columnar::reader::RowProjection metadata_projection(std::span<const std::string> facets,
                                                             std::span<const std::pair<std::string, float>> boosts,
                                                             const std::optional<core::TimeDecay>& decay) {
  storage::columnar::reader::RowProjection projection;
  projection.text = false;
  projection.embedding = false;
  std::vector<std::string>& keys = projection.metadata_keys;
  keys.assign(facets.begin(), facets.end());
  for (const auto& boost : boosts) keys.push_back(boost.first);
  if (decay) keys.push_back(decay->field);
  if (keys.empty()) projection.metadata = false;
  return projection;
}

// What snippets read of a fetched document: its text.
storage::columnar::reader::RowProjection text_projection() {
  storage::columnar::reader::RowProjection projection;
  projection.embedding = false;
  projection.metadata = false;
  return projection;
}

// Boost entries with one entry per field, the last given weight winning, in first-seen order.
std::vector<std::pair<std::string, float>> unique_boosts(std::vector<std::pair<std::string, float>> boosts) {
  std::vector<std::pair<std::string, float>> out;
  out.reserve(boosts.size());
  std::unordered_map<std::string_view, size_t> position;  // views into `boosts`, which stays put
  position.reserve(boosts.size());
  for (auto& [field, weight] : boosts) {
    const auto [it, inserted] = position.try_emplace(field, out.size());
    if (inserted) {
      out.emplace_back(field, weight);
    } else {
      out[it->second].second = weight;
    }
  }
  return out;
}

}  // namespace

core::TierBudgets search_budgets(uint32_t top_k, uint32_t offset, bool needs_documents, std::string_view query,
                                 const std::optional<std::string>& strategy) {
  uint64_t k = std::min<uint64_t>(uint64_t{top_k} + offset, kMaxSearchK);
  if (needs_documents) k = std::max<uint64_t>(k, std::min<uint64_t>(20 * k, kMaxSearchK));
  core::TierBudgets budgets;
  budgets.tier1 = static_cast<uint32_t>(std::min<uint64_t>(50 * k, 1000));
  budgets.tier2 = static_cast<uint32_t>(std::min<uint64_t>(5 * k, 100));
  budgets.tier3 = static_cast<uint32_t>(k);
  budgets = adaptive::tune_ctx(budgets, query, strategy);
  budgets.tier2 = std::max(budgets.tier2, budgets.tier3);
  return budgets;
}

Result<TableSearchResult> run_table_search(DagRunner& runner, TableSearchOptions options) {
  const std::string& table = options.table;
  if (!table.empty()) NYVALO_TRY(persist::check_table_name(table));
  const persist::Path* root = runner.root();

  // 1. Strategy.
  std::optional<std::string> strategy = options.strategy;
  if (!strategy && root != nullptr) {
    const auto mode = persist::table_index_mode(*root, table);
    if (mode && *mode == storage::manifest::IndexMode::segment_only) strategy = "sparse";
  }

  // 2-5. Batch and switches.
  core::Batch batch;
  batch.table = table;
  batch.query = options.query;
  batch.query_vector = std::move(options.query_vector);
  batch.sparse_weights = std::move(options.sparse);
  if (is_one_of(strategy, {"ann", "hnsw", "dense", "vector"})) {
    batch.use_sparse = false;
  } else if (is_one_of(strategy, {"diskann"})) {
    batch.use_sparse = false;
    batch.use_diskann = true;
  } else if (is_one_of(strategy, {"ivf"})) {
    batch.use_ivf = true;
  } else if (is_one_of(strategy, {"bm25", "text", "sparse"})) {
    batch.use_dense = false;
  } else if (is_one_of(strategy, {"splade"})) {
    batch.sparse_backend = "splade";
  } else if (is_one_of(strategy, {"seismic"})) {
    batch.sparse_backend = "seismic";
  }
  if (batch.use_dense && !batch.use_sparse && !batch.use_diskann && root != nullptr &&
      persist::table_has_diskann_sidecar(*root, table)) {
    batch.use_diskann = true;
  }
  // Without a query vector only the explicitly dense strategies stand in a vector made from the
  // query's words; the default and the hybrid words then search lexically.
  if (batch.use_dense && !batch.query_vector) {
    const auto dim = is_one_of(strategy, {"dense", "vector", "ann", "hnsw", "diskann"})
                         ? runner.corpus().vector_dim(table)
                         : std::nullopt;
    if (dim) {
      batch.query_vector = index::dense::lexical_proxy_vector(options.query, *dim);
    } else {
      batch.use_dense = false;
    }
  }
  batch.hyde = is_one_of(strategy, {"hyde"});
  batch.crag = is_one_of(strategy, {"crag"});
  batch.graph_expand = options.graph_expand.value_or(false) || is_one_of(strategy, {"graph", "hybrid"});
  batch.depth = options.depth.value_or(kDefaultDepth);
  batch.distributed = is_one_of(strategy, {"distributed"});
  batch.bm25_params = options.bm25_params;
  const std::vector<std::pair<std::string, float>> boosts = unique_boosts(std::move(options.boosts));
  for (const auto& [field, weight] : boosts) batch.boosts[field] = weight;
  batch.decay = options.decay;

  // 6. Provenance.
  if (options.explain) {
    core::ProvenanceCollector collector;
    collector.enabled = true;
    collector.record.query = options.query;
    collector.record.strategy = strategy;
    batch.provenance = std::move(collector);
  }

  // 7. Budgets.
  const bool knobs = !boosts.empty() || options.decay.has_value();
  const bool needs_documents = !options.facets.empty() || knobs;
  const uint32_t top_k = options.top_k.value_or(kDefaultTopK);
  const uint32_t offset = options.offset.value_or(0);
  const core::TierBudgets budgets = search_budgets(top_k, offset, needs_documents, options.query, strategy);

  // 8. Admission.
  if (!table.empty()) NYVALO_TRY(runner.ensure_table_queryable(table));

  // 9. The pipeline.
  const auto started = std::chrono::steady_clock::now();
  const TableDiskView view = read_table_disk_view(runner, table);
  const DagRunStats stats = run_pipeline(runner, batch, budgets, view);

  // 10. Documents and ranking knobs.
  std::vector<index::DocEntry> owned;
  DocumentMap documents;
  // Whether `documents` holds the texts snippets read: documents fetched for facets and knobs
  // carry only metadata, views into memory carry everything.
  bool texts_fetched = false;
  if (needs_documents) {
    NYVALO_ASSIGN_OR_RETURN(documents, documents_for(runner, table, batch.candidates.ids, owned,
                                                     metadata_projection(options.facets, boosts, batch.decay)));
    texts_fetched = owned.empty();
    if (knobs) {
      core::ProvenanceCollector* collector = batch.provenance ? &*batch.provenance : nullptr;
      std::optional<core::ColumnType> decay_type;
      if (batch.decay && !table.empty()) {
        if (auto types = runner.column_types_for(table)) {
          if (auto it = types->find(batch.decay->field); it != types->end()) decay_type = it->second;
        }
      }
      rerank::apply_ranking_knobs_with_docs(batch.candidates, documents, boosts, batch.decay, base::unix_millis_now(),
                                            collector, decay_type);
    }
  }
  // 11. Elapsed.
  const auto elapsed = std::chrono::steady_clock::now() - started;

  TableSearchResult result;
  result.stats = stats;
  result.strategy = strategy;
  // 12. Page.
  result.page = batch.candidates.slice_range(offset, top_k);

  // 13. Explain line.
  if (options.explain) {
    const std::string dense_backend = batch.use_diskann ? "diskann" : batch.use_dense ? "hnsw" : "none";
    std::string sparse_backend = batch.sparse_backend;
    if (batch.wants_learned_sparse() && (!batch.sparse_weights || batch.sparse_weights->empty())) {
      sparse_backend = base::format_text("{}(fallback=bm25)", sparse_backend);
    }
    uint32_t segment_workers = stats.segment_workers;
    if (batch.distributed && segment_workers == 0) {
      segment_workers = 1;
      if (root != nullptr) {
        if (auto stored = persist::table_segment_workers(*root, table)) segment_workers = *stored;
      }
    }
    const std::string strategy_text = strategy ? "Some(" + sql::debug_text(*strategy) + ")" : "None";
    result.explain = base::format_text(
        "table={} strategy={} dense_backend={} sparse_backend={} sparse={} dense={} graph_expand={} depth={} "
        "hyde={} crag={} distributed={} segment_workers={} segments_scanned={} tier1={} tier2={} tier3={}",
        table, strategy_text, dense_backend, sparse_backend, bool_text(batch.use_sparse), bool_text(batch.use_dense),
        bool_text(batch.graph_expand), batch.depth, bool_text(batch.hyde), bool_text(batch.crag),
        bool_text(batch.distributed), segment_workers, stats.segments_scanned, stats.tier1, stats.tier2,
        stats.tier3);
  }

  // 14. Facets over every ranked candidate.
  if (!options.facets.empty()) {
    result.facets = olap::count_facets_for_ids(options.facets, documents, batch.candidates.ids,
                                               options.facet_top_n.value_or(kDefaultFacetTopN));
  }

  // 15. Snippets of the page.
  if (options.highlight && !result.page.empty()) {
    const size_t length = options.snippet_len == 0 ? kDefaultSnippetLen : options.snippet_len;
    const snippets::TokenSet tokens = snippets::snippet_query_tokens(options.query);
    std::vector<index::DocEntry> page_owned;
    DocumentMap page_documents;
    const DocumentMap* source = &documents;
    if (!texts_fetched) {
      NYVALO_ASSIGN_OR_RETURN(page_documents,
                              documents_for(runner, table, result.page.ids, page_owned, text_projection()));
      source = &page_documents;
    }
    result.snippets.reserve(result.page.size());
    for (uint64_t id : result.page.ids) {
      const auto it = source->find(id);
      result.snippets.push_back(it == source->end()
                                    ? std::string()
                                    : snippets::generate_snippet(it->second.text, tokens, length, "<em>", "</em>"));
    }
  }

  // 16. Provenance and the search log.
  if (batch.provenance) {
    core::ProvenanceCollector& collector = *batch.provenance;
    collector.set_final(result.page.ids);
    if (collector.enabled) {
      collector.record.total_latency_ms =
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000.0;
    }
    collector.set_facets(result.facets);
    result.provenance = std::move(collector).finish();
    if (root != nullptr && result.provenance) persist::append_search_log(*root, table, *result.provenance);
  }
  return result;
}

}  // namespace nyvalo::engine
