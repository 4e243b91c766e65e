// The retrieval SELECT: one Batch and one set of budgets from the statement, the engine's
// pipeline, then the relational clauses on the retrieved candidates.
#include <algorithm>
#include <cstdio>

#include "base/clock.h"
#include "base/unicode_case.h"
#include "engine/dag_runner.h"
#include "engine/search/facets.h"
#include "engine/search/query_vector.h"
#include "engine/sql_exec/join.h"
#include "engine/index_build/index_files.h"
#include "engine/search/ranking_knobs.h"
#include "engine/sql_exec/select.h"
#include "engine/sql_exec/rows.h"
#include "index/dense/query_embed.h"

namespace nyvalo::engine::sql_exec {

namespace {

constexpr uint32_t kU32Max = UINT32_MAX;
constexpr size_t kFacetTopN = 20;

uint32_t saturate(uint64_t v) { return v > kU32Max ? kU32Max : static_cast<uint32_t>(v); }

bool knobs_active(const sql::SelectStmt& stmt) { return !stmt.boosts.empty() || stmt.decay.has_value(); }

}  // namespace

core::Batch retrieval_batch(const DagRunner& runner, const sql::SelectStmt& stmt) {
  core::Batch batch;
  batch.table = stmt.table;
  if (stmt.sparse_query) {
    batch.query = *stmt.sparse_query;
  } else if (stmt.vector_text) {
    batch.query = *stmt.vector_text;
  }
  batch.use_sparse = has_sparse_clause(stmt);
  batch.use_dense = has_vector_clause(stmt);
  batch.use_diskann = batch.use_dense && !batch.use_sparse && runner.root() != nullptr &&
                      persist::table_has_diskann_sidecar(*runner.root(), stmt.table);
  batch.distributed = stmt.distributed;
  batch.hyde = stmt.hyde;
  batch.crag = stmt.crag;
  batch.graph_expand = stmt.graph_expand;
  batch.depth = stmt.graph_expand ? std::max<uint32_t>(stmt.graph_depth, 1) : 0;
  batch.fusion_k = std::max<uint32_t>(stmt.fusion_k, 1);
  batch.sparse_backend = stmt.sparse_method ? base::utf8::to_lower_unicode(*stmt.sparse_method) : "bm25";
  if (stmt.k1) {
    batch.bm25_params = core::Bm25Params{*stmt.k1, stmt.b.value_or(core::kDefaultBm25B)};
  } else if (stmt.b) {
    batch.bm25_params = core::Bm25Params{core::kDefaultBm25K1, *stmt.b};
  }
  for (const auto& [field, weight] : stmt.boosts) batch.boosts.emplace(field, weight);
  if (stmt.decay) batch.decay = core::TimeDecay{stmt.decay->first, stmt.decay->second};
  return batch;
}

namespace {

// The documents of the statement as the ranking knobs and facet counts read them.
DocumentMap document_map(const StatementDocs& docs) {
  DocumentMap map;
  map.reserve(docs.entries.size());
  for (const auto& [id, doc] : docs.entries) map.emplace(id, DocRef{doc.text, &doc.metadata});
  return map;
}

}  // namespace

namespace {

// k = max(LIMIT, 1) + OFFSET, widened when a later step may drop or re-order candidates.
uint64_t retrieval_k(const sql::SelectStmt& stmt) {
  uint64_t k = uint64_t{std::max<uint32_t>(stmt.limit, 1)} + stmt.offset;
  if (stmt.order_by || stmt.distinct || !stmt.facets.empty() || knobs_active(stmt) || stmt.where_clause ||
      stmt.join) {
    k = std::max<uint64_t>(k, std::min<uint64_t>(20 * k, 1000));
  }
  return k;
}

core::TierBudgets budgets_for_k(uint64_t k) {
  core::TierBudgets budgets;
  budgets.tier3 = saturate(k);
  budgets.tier1 = std::max(saturate(std::min<uint64_t>(50 * k, 1000)), budgets.tier3);
  budgets.tier2 = std::max(saturate(std::min<uint64_t>(5 * k, 100)), budgets.tier3);
  return budgets;
}

}  // namespace

core::TierBudgets retrieval_budgets(const sql::SelectStmt& stmt) { return budgets_for_k(retrieval_k(stmt)); }

Result<SqlSearchResult> run_search(DagRunner& runner, const sql::SelectStmt& stmt) {
  if (!has_sparse_clause(stmt) && !has_vector_clause(stmt)) {
    return Err("SELECT retrieval requires SPARSE SEARCH ... BM25('query') and/or VECTOR SEARCH ... ANN([...])");
  }
  const std::string_view table = stmt.table;
  // A table in bulk ingest or under an index build is refused, as the table search refuses it.
  if (!table.empty()) NYVALO_TRY(runner.ensure_table_queryable(table));
  runner.corpus().ensure_table(table);
  core::Batch batch = retrieval_batch(runner, stmt);
  if (batch.use_dense) {
    if (stmt.vector_literal) {
      NYVALO_TRY(check_query_vector(runner, table, read_table_disk_view(runner, table), *stmt.vector_literal));
      batch.query_vector = *stmt.vector_literal;
    } else {
      const std::optional<size_t> dim = runner.corpus().vector_dim(table);
      if (!dim) return Err("VECTOR SEARCH requires a table with embeddings");
      const std::string_view text = stmt.vector_text ? std::string_view(*stmt.vector_text)
                                    : stmt.sparse_query ? std::string_view(*stmt.sparse_query)
                                                        : std::string_view{};
      batch.query_vector = index::dense::lexical_proxy_vector(text, *dim);
    }
  }
  SqlSearchResult result;
  const int64_t now_ms = base::unix_millis_now();
  const bool metadata_order = stmt.order_by && stmt.order_by->column != "score";
  const bool filtered = stmt.where_clause.has_value() || stmt.join.has_value();
  const uint64_t needed = uint64_t{std::max<uint32_t>(stmt.limit, 1)} + stmt.offset;
  core::CandidateSet candidates;
  std::optional<StatementDocs> docs;
  scalar::ColumnTypeMap types;
  // WHERE and JOIN drop candidates after retrieval: while fewer rows than the page needs survive
  // and the pipeline filled its budget (more may match), the budget grows and the search runs again.
  for (uint64_t k = retrieval_k(stmt);; k *= 4) {
    core::Batch run = batch;
    const core::TierBudgets budgets = budgets_for_k(k);
    NYVALO_ASSIGN_OR_RETURN(result.stats, runner.run(run, budgets));
    candidates = std::move(run.candidates);
    const bool exhausted = candidates.size() < budgets.tier3;

    // Documents are fetched once, for every candidate, when any later step reads them.
    docs.reset();
    if (stmt.where_clause || knobs_active(stmt) || stmt.distinct || metadata_order || !stmt.facets.empty()) {
      NYVALO_ASSIGN_OR_RETURN(docs, fetch_statement_docs(runner, table, candidates.ids));
    }
    if (types.empty() && (stmt.where_clause || metadata_order || stmt.distinct)) {
      NYVALO_ASSIGN_OR_RETURN(types, column_type_map(runner, table));
    }
    if (stmt.where_clause) filter_where_with_docs(candidates, *stmt.where_clause, *docs, types, now_ms);
    if (stmt.join) NYVALO_TRY(join::apply_metadata_join(runner, table, *stmt.join, candidates));
    if (!filtered || candidates.size() >= needed || exhausted || budgets.tier3 == kU32Max) break;
  }

  DocumentMap doc_refs;
  if (docs) doc_refs = document_map(*docs);
  if (knobs_active(stmt)) {
    const std::vector<std::pair<std::string, float>> boosts(stmt.boosts.begin(), stmt.boosts.end());
    std::optional<core::ColumnType> decay_type;
    if (batch.decay) {
      if (types.empty()) {
        NYVALO_ASSIGN_OR_RETURN(types, column_type_map(runner, table));
      }
      if (auto it = types.find(batch.decay->field); it != types.end()) decay_type = it->second;
    }
    rerank::apply_ranking_knobs_with_docs(candidates, doc_refs, boosts, batch.decay, now_ms, nullptr, decay_type);
  }
  if (!stmt.order_by) {
    candidates.sort_by_score(true);
  } else if (!metadata_order) {
    candidates.sort_by_score(stmt.order_by->descending);
  }
  if (metadata_order) order_by_metadata_sort(candidates, *stmt.order_by, *docs, types, now_ms);
  if (stmt.distinct) apply_distinct(candidates, stmt.select_list, &*docs, types, now_ms);

  if (!stmt.facets.empty()) {
    result.facets = olap::count_facets_for_ids(stmt.facets, doc_refs, candidates.ids, kFacetTopN);
  }
  result.candidates = candidates.slice_range(stmt.offset, std::max<uint32_t>(stmt.limit, 1));
  NYVALO_ASSIGN_OR_RETURN(result.columns,
                          project_retrieval_columns(runner, table, stmt, result.candidates.ids,
                                                    result.candidates.scores, docs ? &*docs : nullptr, now_ms));
  return result;
}

}  // namespace nyvalo::engine::sql_exec
