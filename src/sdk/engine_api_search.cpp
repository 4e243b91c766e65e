// Table.search: the binding's options turned into the engine's, the search run, and its answer
// turned back (the provenance record as pretty JSON text).
#include <cmath>
#include <utility>

#include "base/text_format.h"
#include "core/provenance_json.h"
#include "core/record_json.h"
#include "engine/dag_runner.h"
#include "engine/search/table_search.h"
#include "sdk/engine_api.h"
#include "sdk/engine_state.h"

namespace nyvalo::sdk {

namespace {

engine::TableSearchOptions engine_options(TableSearchOptions options) {
  engine::TableSearchOptions out;
  out.table = std::move(options.table);
  out.query = std::move(options.query);
  out.top_k = options.top_k;
  out.offset = options.offset;
  out.strategy = std::move(options.strategy);
  out.explain = options.explain;
  out.graph_expand = options.graph_expand;
  out.depth = options.depth;
  out.query_vector = std::move(options.query_vector);
  out.facets = std::move(options.facets);
  if (options.facet_top_n) out.facet_top_n = static_cast<size_t>(*options.facet_top_n);
  if (options.sparse) {
    base::StringMap<float> weights;
    for (auto& [term, weight] : *options.sparse) weights[std::move(term)] = weight;
    out.sparse = std::move(weights);
  }
  if (options.bm25_params) out.bm25_params = core::Bm25Params{options.bm25_params->first, options.bm25_params->second};
  out.boosts = std::move(options.boosts);
  if (options.decay) out.decay = core::TimeDecay{std::move(options.decay->first), options.decay->second};
  out.highlight = options.highlight;
  out.snippet_len = options.snippet_len;
  return out;
}

DagRunStats sdk_stats(const engine::DagRunStats& stats) {
  return {stats.tier1, stats.tier2, stats.tier3, stats.decompressions, stats.segments_scanned, stats.segment_workers};
}

}  // namespace

EngineResult<TableSearchResult> run_table_search(Engine& engine, TableSearchOptions options) {
  if (options.query_vector) {
    for (size_t i = 0; i < options.query_vector->size(); ++i) {
      if (!std::isfinite((*options.query_vector)[i])) {
        return engine_error(base::format_text("query vector value {} at position {} is not a finite number",
                                              (*options.query_vector)[i], i));
      }
    }
  }
  auto found = engine::run_table_search(*engine.dag, engine_options(std::move(options)));
  if (!found) return engine_error(std::move(found.error()));
  TableSearchResult out;
  out.page = std::move(found->page);
  out.facets = std::move(found->facets);
  out.snippets = std::move(found->snippets);
  out.explain = std::move(found->explain);
  out.strategy = std::move(found->strategy);
  if (found->provenance) out.provenance = core::to_pretty_json(*found->provenance);
  out.stats = sdk_stats(found->stats);
  return out;
}

}  // namespace nyvalo::sdk
