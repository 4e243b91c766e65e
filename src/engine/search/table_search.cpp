#include "engine/search/table_search.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/search/facets.h"
#include "engine/search/query_vector.h"
#include "engine/persist/search_log.h"
#include "engine/search/ranking_knobs.h"
#include "engine/search/ranking_levels.h"
#include "engine/search/search_table.h"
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

// Documents of the ids into `docs`: views into the in-memory table where it holds them, fetched
// copies (kept in `owned`, with the parts of `projection` only) for the rest. A failed fetch is
// the search's error.
Status documents_for(DagRunner& runner, std::string_view table, std::span<const uint64_t> ids,
                     std::vector<index::DocEntry>& owned, const storage::columnar::reader::RowProjection& projection,
                     DocumentMap& docs) {
  docs.reserve(ids.size());
  std::vector<uint64_t> missing;
  const index::TableCorpus* held = runner.corpus().table(table);
  for (uint64_t id : ids) {
    if (held != nullptr) {
      if (const auto doc = held->docs.find(id); doc != held->docs.end()) {
        docs.emplace(id, DocRef{doc->second.text, nullptr, held, &doc->second});
        continue;
      }
    }
    missing.push_back(id);
  }
  if (missing.empty() || !runner.db_path) return {};
  NYVALO_ASSIGN_OR_RETURN(owned, runner.fetch_documents(table, missing, projection));
  for (const index::DocEntry& entry : owned) docs.try_emplace(entry.first, DocRef{entry.second.text, &entry.second.metadata});
  return {};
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

// The strategy a search runs: the given one, else "sparse" for a table kept in segments only
// searched without a query vector (with one, it fuses both signals like any other table).
std::optional<std::string> search_strategy(const SearchTable& table, const TableSearchOptions& options) {
  if (options.strategy) return options.strategy;
  const bool has_query_vector = options.query_vector && !options.query_vector->empty();
  if (table.root != nullptr && table.segment_only() && !has_query_vector) return std::string("sparse");
  return std::nullopt;
}

// The batch a search runs and what the steps after the pipeline need of its set-up.
struct SearchSetup {
  core::Batch batch;
  std::vector<std::pair<std::string, float>> boosts;  // one entry per field, in first-seen order
  bool knobs = false;                                 // boosts or a decay re-rank the candidates
  uint32_t top_k = kDefaultTopK;
  uint32_t offset = 0;
};

// The batch's retrievers from the strategy word, the query vector (or the lexical stand-in of an
// explicitly dense strategy), the knobs, the provenance collector, the top k and the offset.
SearchSetup set_up_batch(DagRunner& runner, const SearchTable& table, const TableDiskView& view,
                         TableSearchOptions& options, const std::optional<std::string>& strategy) {
  SearchSetup setup;
  core::Batch& batch = setup.batch;
  batch.table = std::string(table.name);
  batch.query = options.query;
  batch.query_vector = std::move(options.query_vector);
  batch.sparse_weights = std::move(options.sparse);
  if (is_one_of(strategy, {"ann", "hnsw", "dense", "vector"})) {
    batch.use_sparse = false;
  } else if (is_one_of(strategy, {"diskann"})) {
    batch.use_sparse = false;
    batch.use_diskann = true;
    batch.diskann_asked = true;
  } else if (is_one_of(strategy, {"ivf"})) {
    batch.use_ivf = true;
  } else if (is_one_of(strategy, {"bm25", "text", "sparse"})) {
    batch.use_dense = false;
  } else if (is_one_of(strategy, {"splade"})) {
    batch.sparse_backend = "splade";
  } else if (is_one_of(strategy, {"seismic"})) {
    batch.sparse_backend = "seismic";
  }
  if (batch.use_dense && !batch.use_sparse && !batch.use_diskann && view.has_diskann_file) {
    batch.use_diskann = true;
  }
  // Without a query vector only the explicitly dense strategies stand in a vector made from the
  // query's words, of the length of the table's vectors wherever they are; the default and the
  // hybrid words then search lexically.
  if (batch.use_dense && !batch.query_vector) {
    const auto dim = is_one_of(strategy, {"dense", "vector", "ann", "hnsw", "diskann"})
                         ? table_vector_length(runner, table.name, view)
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
  setup.boosts = unique_boosts(std::move(options.boosts));
  for (const auto& [field, weight] : setup.boosts) batch.boosts[field] = weight;
  batch.decay = options.decay;

  if (options.explain) {
    core::ProvenanceCollector collector;
    collector.enabled = true;
    collector.record.query = options.query;
    collector.record.strategy = strategy;
    batch.provenance = std::move(collector);
  }

  setup.knobs = !setup.boosts.empty() || options.decay.has_value();
  setup.top_k = options.top_k.value_or(kDefaultTopK);
  setup.offset = options.offset.value_or(0);
  return setup;
}

// The explain line: the table, the strategy, the backends, the switches and the counters.
std::string explain_line(const DagRunner& runner, const SearchTable& table, const TableDiskView& view,
                         const core::Batch& batch, const std::optional<std::string>& strategy, const DagRunStats& stats) {
  const std::string_view dense_backend = dense_graph_name(runner, batch, segment_steps_for(runner, batch, view));
  std::string sparse_backend = batch.sparse_backend;
  if (batch.wants_learned_sparse() && (!batch.sparse_weights || batch.sparse_weights->empty())) {
    sparse_backend = base::format_text("{}(fallback=bm25)", sparse_backend);
  }
  uint32_t segment_workers = stats.segment_workers;
  if (batch.distributed && segment_workers == 0) {
    segment_workers = 1;
    if (table.root != nullptr) {
      if (const auto stored = table.stored_segment_workers()) segment_workers = *stored;
    }
  }
  const std::string strategy_text = strategy ? "Some(" + sql::debug_text(*strategy) + ")" : "None";
  return base::format_text(
      "table={} strategy={} dense_backend={} sparse_backend={} sparse={} dense={} graph_expand={} depth={} "
      "hyde={} crag={} distributed={} segment_workers={} segments_scanned={} tier1={} tier2={} tier3={}",
      table.name, strategy_text, dense_backend, sparse_backend, bool_text(batch.use_sparse),
      bool_text(batch.use_dense), bool_text(batch.graph_expand), batch.depth, bool_text(batch.hyde),
      bool_text(batch.crag), bool_text(batch.distributed), segment_workers, stats.segments_scanned, stats.tier1,
      stats.tier2, stats.tier3);
}

// One snippet per page id (empty for a document not found in `documents`).
std::vector<std::string> page_snippets(const TableSearchOptions& options, const core::CandidateSet& page,
                                       const DocumentMap& documents) {
  const size_t length = options.snippet_len == 0 ? kDefaultSnippetLen : options.snippet_len;
  const snippets::TokenSet tokens = snippets::snippet_query_tokens(options.query);
  std::vector<std::string> out;
  out.reserve(page.size());
  for (uint64_t id : page.ids) {
    const auto it = documents.find(id);
    out.push_back(it == documents.end()
                      ? std::string()
                      : snippets::generate_snippet(it->second.text, tokens, length, "<em>", "</em>"));
  }
  return out;
}

}  // namespace

Result<TableSearchResult> run_table_search(DagRunner& runner, TableSearchOptions options) {
  NYVALO_ASSIGN_OR_RETURN(const SearchTable table, open_search_table(runner, options.table));
  if (!table.name.empty()) NYVALO_TRY(runner.check_table_queryable(table.name));  // the name is checked
  const std::shared_ptr<const TableDiskView> shared_view = read_table_disk_view(runner, table);
  const TableDiskView& view = *shared_view;
  // An empty query vector is no vector, on every strategy.
  if (options.query_vector && options.query_vector->empty()) options.query_vector.reset();
  if (options.query_vector) NYVALO_TRY(check_query_vector(runner, table.name, view, *options.query_vector));
  const std::optional<std::string> strategy = search_strategy(table, options);
  SearchSetup setup = set_up_batch(runner, table, view, options, strategy);
  core::Batch& batch = setup.batch;

  const auto started = std::chrono::steady_clock::now();
  // Documents for facets and ranking knobs: the knobs read those of every level's list, the
  // facets those of the pool. Fetched ones carry metadata only; views into memory carry
  // everything, so snippets read the texts from them when nothing had to be fetched. Each
  // fetch's documents stay where they are (the map views them).
  std::deque<std::vector<index::DocEntry>> owned;
  DocumentMap documents;
  const storage::columnar::reader::RowProjection projection =
      metadata_projection(options.facets, setup.boosts, batch.decay);
  const auto fetch_missing = [&](std::span<const uint64_t> ids) -> Status {
    std::vector<uint64_t> missing;
    for (uint64_t id : ids) {
      if (!documents.contains(id)) missing.push_back(id);
    }
    return documents_for(runner, table.name, missing, owned.emplace_back(), projection, documents);
  };
  const std::optional<core::ColumnType> decay_type = batch.decay ? table.column_type(batch.decay->field) : std::nullopt;
  const int64_t now_ms = base::unix_millis_now();
  bool first_level = true;
  const RankingShape shape{options.query, &strategy, setup.knobs};
  RankingPlan plan;
  plan.wanted = std::min<uint64_t>(uint64_t{setup.top_k} + setup.offset, kMaxSearchK);
  // Facets count the pool, whatever the page.
  if (!options.facets.empty()) plan.wanted = std::max(plan.wanted, kRankingPool);
  plan.level = [&](uint32_t reach) { return ranking_level(shape, reach); };
  if (setup.knobs) {
    plan.finish = [&](core::CandidateSet& list) -> Status {
      NYVALO_TRY(fetch_missing(list.ids));
      core::ProvenanceCollector* collector = first_level && batch.provenance ? &*batch.provenance : nullptr;
      rerank::apply_ranking_knobs_with_docs(list, documents, setup.boosts, batch.decay, now_ms, collector,
                                            decay_type);
      first_level = false;
      return {};
    };
  }
  NYVALO_ASSIGN_OR_RETURN(LeveledRanking leveled,
                          run_ranking_levels(runner, batch, view, !table.name.empty(), plan));
  const DagRunStats& stats = leveled.stats;
  batch.candidates = std::move(leveled.ranking);
  const std::span<const uint64_t> pool(batch.candidates.ids.data(),
                                       std::min(batch.candidates.size(), kRankingPool));
  if (!options.facets.empty()) NYVALO_TRY(fetch_missing(pool));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  TableSearchResult result;
  result.stats = stats;
  result.strategy = strategy;
  result.page = batch.candidates.slice_range(setup.offset, setup.top_k);
  if (options.explain) result.explain = explain_line(runner, table, view, batch, strategy, stats);
  // Facets count the ranking's first kRankingPool entries (all it has when fewer), on every page.
  if (!options.facets.empty()) {
    result.facets = olap::count_facets_for_ids(options.facets, documents, pool,
                                               options.facet_top_n.value_or(kDefaultFacetTopN));
  }
  if (options.highlight && !result.page.empty()) {
    // Without the texts at hand, the page's documents are fetched with their texts only.
    std::vector<index::DocEntry> page_owned;
    DocumentMap page_documents;
    // The texts are at hand when every page document is a view into memory.
    const bool texts_fetched =
        std::all_of(owned.begin(), owned.end(), [](const auto& v) { return v.empty(); }) &&
        std::all_of(result.page.ids.begin(), result.page.ids.end(), [&](uint64_t id) { return documents.contains(id); });
    if (!texts_fetched) {
      NYVALO_TRY(documents_for(runner, table.name, result.page.ids, page_owned, text_projection(), page_documents));
    }
    result.snippets = page_snippets(options, result.page, texts_fetched ? documents : page_documents);
  }

  // Provenance and the search log.
  if (batch.provenance) {
    core::ProvenanceCollector& collector = *batch.provenance;
    // The ranking holds more than the page: the rest is accounted for as left out of it.
    const size_t page_end = std::min(batch.candidates.size(), size_t{setup.offset} + result.page.size());
    for (size_t i = 0; i < batch.candidates.size(); ++i) {
      if (i < setup.offset || i >= page_end) {
        collector.record_drop(batch.candidates.ids[i], core::DropStage::Tier2BudgetCut, "outside the page");
      }
    }
    collector.set_final(result.page.ids);
    if (collector.enabled) {
      collector.record.total_latency_ms =
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000.0;
    }
    collector.set_facets(result.facets);
    result.provenance = std::move(collector).finish();
    if (table.root != nullptr && result.provenance) {
      persist::append_search_log(*table.root, table.name, *result.provenance);
    }
  }
  return result;
}

}  // namespace nyvalo::engine
