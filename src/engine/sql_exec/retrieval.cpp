#include "engine/sql_exec/retrieval.h"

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
#include "engine/search/ranking_levels.h"
#include "engine/sql_exec/clauses.h"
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

// Adds the documents of `more` that `into` does not hold.
void merge_docs(StatementDocs& into, StatementDocs more) {
  for (index::DocEntry& entry : more.entries) {
    if (into.find(entry.first) != nullptr) continue;
    into.positions.insert_or_assign(entry.first, static_cast<uint32_t>(into.entries.size()));
    into.entries.push_back(std::move(entry));
  }
}

// The documents of the statement as the ranking knobs and facet counts read them.
DocumentMap document_map(const StatementDocs& docs) {
  DocumentMap map;
  map.reserve(docs.entries.size());
  for (const auto& [id, doc] : docs.entries) map.emplace(id, DocRef{doc.text, &doc.metadata});
  return map;
}

}  // namespace

namespace {

// Whether a later step may drop or re-order candidates: its levels are widened.
bool widened(const sql::SelectStmt& stmt) {
  return stmt.order_by || stmt.distinct || !stmt.facets.empty() || knobs_active(stmt) || stmt.where_clause ||
         stmt.join;
}

// The k of a level of reach k: widened to min(20 x k, 1000) when a later step may drop or
// re-order candidates.
uint64_t widened_k(const sql::SelectStmt& stmt, uint64_t k) {
  if (widened(stmt)) k = std::max<uint64_t>(k, std::min<uint64_t>(20 * k, 1000));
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

core::TierBudgets retrieval_budgets(const sql::SelectStmt& stmt) {
  return budgets_for_k(widened_k(stmt, uint64_t{std::max<uint32_t>(stmt.limit, 1)} + stmt.offset));
}

Result<SqlSearchResult> run_search(DagRunner& runner, const sql::SelectStmt& stmt) {
  if (!has_sparse_clause(stmt) && !has_vector_clause(stmt)) {
    return Err("SELECT retrieval requires SPARSE SEARCH ... BM25('query') and/or VECTOR SEARCH ... ANN([...])");
  }
  const std::string_view table = stmt.table;
  // A table in bulk ingest or under an index build is refused, as the table search refuses it.
  if (!table.empty()) NYVALO_TRY(runner.ensure_table_queryable(table));
  runner.corpus().ensure_table(table);
  const TableDiskView view = read_table_disk_view(runner, table);
  core::Batch batch = retrieval_batch(runner, stmt);
  if (batch.use_dense) {
    // An empty vector literal is no vector: the words stand in, as for ANN('words').
    if (stmt.vector_literal && !stmt.vector_literal->empty()) {
      NYVALO_TRY(check_query_vector(runner, table, view, *stmt.vector_literal));
      batch.query_vector = *stmt.vector_literal;
    } else {
      const std::optional<size_t> dim = table_vector_length(runner, table, view);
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
  const bool reads_docs =
      stmt.where_clause || knobs_active(stmt) || stmt.distinct || metadata_order || !stmt.facets.empty();
  std::optional<StatementDocs> docs;
  if (reads_docs) docs.emplace();
  scalar::ColumnTypeMap types;
  if (stmt.where_clause || metadata_order || stmt.distinct || batch.decay) {
    NYVALO_ASSIGN_OR_RETURN(types, column_type_map(runner, table));
  }
  std::optional<core::ColumnType> decay_type;
  if (batch.decay) {
    if (auto it = types.find(batch.decay->field); it != types.end()) decay_type = it->second;
  }
  const std::vector<std::pair<std::string, float>> boosts(stmt.boosts.begin(), stmt.boosts.end());

  // One ranking per statement, made level by level (ranking_levels.h). Each level's candidates
  // are filtered (WHERE, JOIN), re-ranked by the knobs and put in the statement's order before
  // they extend the ranking: LIMIT and OFFSET cut every page from it. A filtered statement runs
  // deeper levels while fewer rows than the page needs survive and the lists may hold more.
  RankingPlan plan;
  plan.wanted = uint64_t{std::max<uint32_t>(stmt.limit, 1)} + stmt.offset;
  plan.by_score = !stmt.order_by;
  plan.level = [&](uint32_t reach) {
    RankingLevel level;
    level.budgets = budgets_for_k(widened_k(stmt, reach));
    level.keep = widened(stmt) ? level.budgets.tier3 : std::min<uint64_t>(2 * uint64_t{reach}, kU32Max);
    return level;
  };
  plan.finish = [&](core::CandidateSet& candidates) -> Status {
    if (docs) {
      std::vector<uint64_t> missing;
      for (uint64_t id : candidates.ids) {
        if (docs->find(id) == nullptr) missing.push_back(id);
      }
      NYVALO_ASSIGN_OR_RETURN(StatementDocs more, fetch_statement_docs(runner, table, missing));
      merge_docs(*docs, std::move(more));
    }
    if (stmt.where_clause) filter_where_with_docs(candidates, *stmt.where_clause, *docs, types, now_ms);
    if (stmt.join) NYVALO_TRY(join::apply_metadata_join(runner, table, *stmt.join, candidates));
    if (knobs_active(stmt)) {
      const DocumentMap doc_refs = document_map(*docs);
      rerank::apply_ranking_knobs_with_docs(candidates, doc_refs, boosts, batch.decay, now_ms, nullptr, decay_type);
    }
    if (!stmt.order_by) {
      candidates.sort_by_score(true);
    } else if (!metadata_order) {
      candidates.sort_by_score(stmt.order_by->descending);
    }
    if (metadata_order) order_by_metadata_sort(candidates, *stmt.order_by, *docs, types, now_ms);
    return {};
  };
  if (stmt.distinct) {
    // DISTINCT keeps one row of each key: the levels go on until the page's rows have distinct keys.
    plan.counted = [&](const core::CandidateSet& ranking) {
      core::CandidateSet kept = ranking;
      apply_distinct(kept, stmt.select_list, &*docs, types, now_ms);
      return kept.size();
    };
  }
  NYVALO_ASSIGN_OR_RETURN(LeveledRanking leveled, run_ranking_levels(runner, batch, view, !table.empty(), plan));
  result.stats = leveled.stats;
  core::CandidateSet candidates = std::move(leveled.ranking);
  if (stmt.distinct) apply_distinct(candidates, stmt.select_list, &*docs, types, now_ms);

  DocumentMap doc_refs;
  if (docs) doc_refs = document_map(*docs);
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
