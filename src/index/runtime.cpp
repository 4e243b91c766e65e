/*
 * Builds the candidate lists of a search batch over the corpus. tier1_lists gathers up to three
 * lists: lexical or learned-sparse, dense through tier1_dense, and filter matches chosen by
 * query_filters. run_tier1 concatenates them in that order into batch.candidates. run_tier2 reads
 * those candidates and replaces them with the refined list, optionally followed by graph
 * expansion, so its input is whatever tier 1 left there. Every list passes through append_within,
 * the one capping step. The segment functions search one segment of a table and leave batches
 * untouched.
 */
#include "index/runtime.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "index/dense/hnsw_index.h"
#include "index/dense_table_search.h"
#include "index/filter/bitmap.h"
#include "index/filter/metadata.h"
#include "index/filter/query_tokens.h"
#include "index/graph/acorn.h"
#include "index/graph/graph_expand.h"

namespace nyvalo::index {

namespace {

// Appends pairs of `from` in order while `to` holds fewer than k.
void append_within(core::CandidateSet& to, const core::CandidateSet& from, size_t k) {
  // Without this check, k - to.size() below would wrap around.
  if (to.size() >= k || from.empty()) return;
  // With k = 10, `to` holding 7 and `from` holding 5, three pairs are copied.
  const size_t taken = std::min(from.size(), k - to.size());
  to.ids.insert(to.ids.end(), from.ids.begin(), from.ids.begin() + static_cast<std::ptrdiff_t>(taken));
  to.scores.insert(to.scores.end(), from.scores.begin(), from.scores.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace

QueryFilters query_filters(std::string_view query) {
  QueryFilters filters;
  filter::for_each_query_token(query, [&](std::string_view token) {
    const size_t colon = token.find(':');
    // A token counts as a key:value filter only with text on both sides of its first colon: "a:b"
    // does, ":b", "a:" and "a" do not.
    if (colon != std::string_view::npos && colon != 0 && colon + 1 != token.size()) filters.field = true;
    // Only the first #tag is kept, without its '#': "#red" gives "red".
    if (!filters.tag && !token.empty() && token.front() == '#') filters.tag = token.substr(1);
    return true;
  });
  return filters;
}

core::CandidateSet RetrievalRuntime::tier1_dense(core::Batch& batch, const core::TierBudgets& budgets) const {
  core::CandidateSet list;
  // An empty table name is not looked up; a missing or empty table yields an empty list.
  const TableCorpus* t = batch.table.empty() ? nullptr : corpus.table(batch.table);
  if (t == nullptr || t->docs.empty()) return list;
  if (!batch.use_dense || !batch.query_vector || batch.query_vector->empty()) return list;
  const size_t k = budgets.tier1;
  const std::span<const float> query = *batch.query_vector;
  // A graph walk expands as many nodes as results are asked for: the dense list asks for what
  // the tier-2 cut can keep (at least the search breadth), not for the whole tier-1 budget.
  const size_t dense_k = std::min(k, std::max<size_t>(dense::ef_search(), budgets.tier2));
  core::CandidateSet found;
  // use_diskann takes precedence over use_ivf; with neither set, the table's own vector_search
  // runs.
  if (batch.use_diskann) {
    found = dense::diskann::search(corpus, batch.table, query, dense_k);
  } else if (batch.use_ivf) {
    found = dense::search::search(corpus, batch.table, query, dense_k);
  } else {
    found = t->vector_search(query, dense_k, std::min<size_t>(dense_k, budgets.tier3));
  }
  // Hits are recorded before the cap below is applied.
  if (batch.provenance) {
    for (size_t i = 0; i < found.size(); ++i) batch.provenance->record_hnsw(found.ids[i], found.scores[i]);
  }
  append_within(list, found, k);
  return list;
}

Tier1Lists RetrievalRuntime::tier1_lists(core::Batch& batch, const core::TierBudgets& budgets,
                                         bool with_dense, size_t lexical_k) const {
  Tier1Lists lists;
  const TableCorpus* t = batch.table.empty() ? nullptr : corpus.table(batch.table);
  if (t == nullptr || t->docs.empty()) return lists;
  const size_t k = budgets.tier1;
  core::ProvenanceCollector* collector = batch.provenance ? &*batch.provenance : nullptr;

  if (batch.use_sparse) {
    // This k shadows the outer one: only the lexical list is capped by lexical_k, while the filter
    // lists below still use the full tier-1 budget.
    const size_t k = std::min<size_t>(budgets.tier1, lexical_k);
    core::CandidateSet found;
    // Learned-sparse search needs non-empty weights and a table with sparse documents; otherwise
    // BM25 over the query text runs instead.
    if (batch.wants_learned_sparse() && batch.sparse_weights && !batch.sparse_weights->empty() &&
        t->sparse.doc_count > 0) {
      // The last argument is true only for the exact backend name "seismic".
      found = t->sparse_search(*batch.sparse_weights, k, batch.sparse_backend == "seismic");
    } else {
      const core::Bm25Params params = batch.effective_bm25_params();
      found = sparse::bm25_search(t->bm25, batch.query, params.k1, params.b, k);
    }
    if (collector) {
      for (size_t i = 0; i < found.size(); ++i) {
        collector->record_bm25(found.ids[i], found.scores[i]);
      }
    }
    append_within(lists.lexical, found, k);
  }

  if (with_dense) lists.dense = tier1_dense(batch, budgets);

  // Filter tokens of the query text: one key:value filter, then the first #tag.
  const QueryFilters filters = query_filters(batch.query);
  // The filter lists share one cap: key:value matches fill first, and #tag matches take only the
  // room left.
  if (filters.field) {
    append_within(lists.filtered, filter::metadata::filter(corpus, batch.table, batch.query, k), k);
  }
  if (filters.tag) append_within(lists.filtered, filter::bitmap::filter(corpus, batch.table, *filters.tag, k), k);
  return lists;
}

void RetrievalRuntime::run_tier1(core::Batch& batch, const core::TierBudgets& budgets) const {
  Tier1Lists lists = tier1_lists(batch, budgets);
  const size_t k = budgets.tier1;
  // Lexical hits lead, then dense and filtered hits fill the rest of the tier-1 budget, so later
  // lists lose their tail first; ids repeated across lists are not merged.
  core::CandidateSet list = std::move(lists.lexical);
  append_within(list, lists.dense, k);
  append_within(list, lists.filtered, k);
  batch.candidates = std::move(list);
}

void RetrievalRuntime::run_tier2(core::Batch& batch, const core::TierBudgets& budgets) const {
  if (batch.table.empty()) return;
  const size_t k = budgets.tier2;
  const core::CandidateSet refined =
      graph::acorn::refine(corpus, batch.table, batch, batch.query, k);
  core::CandidateSet list;
  append_within(list, refined, k);
  // The expansion is the candidates, then their neighbours: the neighbours are walked only when
  // the candidates leave them room.
  if (batch.graph_expand && list.size() < k) {
    // With k = 100, 40 refined and 50 candidates, 90 < 100 and the graph walk runs (depth at least
    // 1). With 70 candidates, 110 >= 100, so the existing candidates are appended directly
    // instead.
    if (list.size() + batch.candidates.size() < k) {
      append_within(list, graph::graph_expand::expand(corpus, batch.table, batch, std::max<uint32_t>(batch.depth, 1)), k);
    } else {
      append_within(list, batch.candidates, k);
    }
  }
  // Candidates not carried into `list` are dropped here, including all of them when graph_expand
  // is off.
  batch.candidates = std::move(list);
}

core::CandidateSet RetrievalRuntime::segment_candidates(std::string_view table, uint32_t segment,
                                                        std::string_view query,
                                                        const core::TierBudgets& budgets) const {
  const TableCorpus* t = corpus.table(table);
  // An unknown table gives an empty set rather than an error.
  return t ? t->segment_bm25(query, segment, budgets.tier1) : core::CandidateSet{};
}

core::CandidateSet RetrievalRuntime::segment_dense_candidates(std::string_view table,
                                                              uint32_t segment,
                                                              std::span<const float> query,
                                                              size_t k) const {
  return corpus.segment_vector_search(table, query, segment, k);
}

}  // namespace nyvalo::index
