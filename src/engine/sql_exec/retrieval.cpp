#include "engine/sql_exec/retrieval.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>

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

constexpr size_t kFacetTopN = 20;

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

// The strategy word that plans the statement's levels as Table.search plans its own: HYDE, CRAG
// and GRAPH EXPAND by name; else "dense" for VECTOR SEARCH alone, "bm25" for SPARSE SEARCH alone,
// none for both.
std::optional<std::string> ranking_strategy(const core::Batch& batch) {
  if (batch.hyde) return "hyde";
  if (batch.crag) return "crag";
  if (batch.graph_expand) return "graph";
  if (batch.use_dense && !batch.use_sparse) return "dense";
  if (batch.use_sparse && !batch.use_dense) return "bm25";
  return std::nullopt;
}

// Whether the statement sorts the pool: an ORDER BY on anything but the score descending (the
// ranking's own order).
bool sorts_pool(const sql::SelectStmt& stmt) {
  return stmt.order_by && (stmt.order_by->column != "score" || stmt.order_by->key || !stmt.order_by->descending);
}

// Whether the ORDER BY key is read from the documents (a column or a function), not the score.
bool metadata_order(const sql::SelectStmt& stmt) {
  return stmt.order_by && (stmt.order_by->column != "score" || stmt.order_by->key);
}

}  // namespace

// The ranking of one retrieval statement and what its clauses made of it so far; kept by a
// stream between its pages. `passing` grows with the ranking: the entries that pass WHERE and
// JOIN, in ranking order.
struct SearchState {
  core::Batch batch;
  std::shared_ptr<const TableDiskView> view;  // shared with the engine's read cache
  std::optional<std::string> strategy;
  int64_t now_ms = 0;
  scalar::ColumnTypeMap types;
  std::optional<core::ColumnType> decay_type;
  std::optional<StatementDocs> docs;  // the documents read, when a clause reads them
  LeveledRanking leveled;
  core::CandidateSet passing;
  size_t filtered = 0;                   // entries of the ranking filtered into `passing`
  std::optional<size_t> pool_passing;    // entries of `passing` from the pool, once known
  core::CandidateSet distinct;           // the first `distinct_of` of `passing` after DISTINCT
  size_t distinct_of = 0;
  std::optional<core::CandidateSet> rows;  // the answer's rows once final (the sorted pool)
  std::optional<std::vector<core::FacetResult>> facets;  // counted once, over the pool
};

namespace {

Result<std::shared_ptr<SearchState>> start_search(DagRunner& runner, const sql::SelectStmt& stmt) {
  const std::string_view table = stmt.table;
  auto state = std::make_shared<SearchState>();
  state->view = read_table_disk_view(runner, table);
  core::Batch& batch = state->batch;
  batch = retrieval_batch(runner, stmt);
  if (batch.use_dense) {
    // An empty vector literal is no vector: the words stand in, as for ANN('words').
    if (stmt.vector_literal && !stmt.vector_literal->empty()) {
      NYVALO_TRY(check_query_vector(runner, table, *state->view, *stmt.vector_literal));
      batch.query_vector = *stmt.vector_literal;
    } else {
      const std::optional<size_t> dim = table_vector_length(runner, table, *state->view);
      if (!dim) return Err("VECTOR SEARCH requires a table with embeddings");
      const std::string_view text = stmt.vector_text ? std::string_view(*stmt.vector_text)
                                    : stmt.sparse_query ? std::string_view(*stmt.sparse_query)
                                                        : std::string_view{};
      batch.query_vector = index::dense::lexical_proxy_vector(text, *dim);
    }
  }
  state->strategy = ranking_strategy(batch);
  state->now_ms = base::unix_millis_now();
  if (stmt.where_clause || knobs_active(stmt) || stmt.distinct || metadata_order(stmt) || !stmt.facets.empty()) {
    state->docs.emplace();
  }
  if (stmt.where_clause || metadata_order(stmt) || stmt.distinct || batch.decay) {
    NYVALO_ASSIGN_OR_RETURN(state->types, column_type_map(runner, table));
  }
  if (batch.decay) {
    if (auto it = state->types.find(batch.decay->field); it != state->types.end()) state->decay_type = it->second;
  }
  return state;
}

// Reads the documents of `ids` the state does not hold yet.
Status read_docs(DagRunner& runner, std::string_view table, SearchState& state, std::span<const uint64_t> ids) {
  if (!state.docs) return {};
  std::vector<uint64_t> missing;
  for (uint64_t id : ids) {
    if (state.docs->find(id) == nullptr) missing.push_back(id);
  }
  if (missing.empty()) return {};
  NYVALO_ASSIGN_OR_RETURN(StatementDocs more, fetch_statement_docs(runner, table, missing));
  merge_docs(*state.docs, std::move(more));
  return {};
}

// Filters the ranking's entries up to `upto` into `passing` (WHERE, then JOIN), noting how many
// passing entries the pool gave once the filter has passed its end.
Status filter_ranking(DagRunner& runner, const sql::SelectStmt& stmt, SearchState& state, size_t upto) {
  const core::CandidateSet& ranking = state.leveled.ranking;
  upto = std::min(upto, ranking.size());
  while (state.filtered < upto) {
    const size_t end = state.filtered < kRankingPool ? std::min(upto, kRankingPool) : upto;
    core::CandidateSet part = ranking.slice_range(state.filtered, end - state.filtered);
    NYVALO_TRY(read_docs(runner, stmt.table, state, part.ids));
    if (stmt.where_clause) filter_where_with_docs(part, *stmt.where_clause, *state.docs, state.types, state.now_ms);
    if (stmt.join) NYVALO_TRY(join::apply_metadata_join(runner, stmt.table, *stmt.join, part));
    for (size_t i = 0; i < part.size(); ++i) state.passing.push(part.ids[i], part.scores[i]);
    state.filtered = end;
    if (end == kRankingPool) state.pool_passing = state.passing.size();
  }
  if (!state.pool_passing && state.leveled.complete && state.filtered == ranking.size()) {
    state.pool_passing = state.passing.size();
  }
  return {};
}

// The entries with DISTINCT applied (the first entry of each key along the ranking).
core::CandidateSet distinct_rows(const sql::SelectStmt& stmt, const SearchState& state, core::CandidateSet rows) {
  if (stmt.distinct) apply_distinct(rows, stmt.select_list, &*state.docs, state.types, state.now_ms);
  return rows;
}

// The passing entries after DISTINCT: `passing` itself without it, else kept up to date with it.
const core::CandidateSet& answer_rows(const sql::SelectStmt& stmt, SearchState& state) {
  if (!stmt.distinct) return state.passing;
  if (state.distinct_of != state.passing.size()) {
    state.distinct = distinct_rows(stmt, state, state.passing);
    state.distinct_of = state.passing.size();
  }
  return state.distinct;
}

// Runs the levels the statement's page needs beyond those the state holds: a statement that
// sorts the pool needs the pool; any other the page's rows after WHERE, JOIN and DISTINCT (and
// the pool too when it counts facets).
Status rank_for_page(DagRunner& runner, const sql::SelectStmt& stmt, SearchState& state) {
  const std::vector<std::pair<std::string, float>> boosts(stmt.boosts.begin(), stmt.boosts.end());
  const RankingShape shape{state.batch.query, &state.strategy, knobs_active(stmt)};
  RankingPlan plan;
  plan.level = [&](uint32_t reach) { return ranking_level(shape, reach); };
  if (knobs_active(stmt)) {
    plan.finish = [&](core::CandidateSet& list) -> Status {
      NYVALO_TRY(read_docs(runner, stmt.table, state, list.ids));
      const DocumentMap doc_refs = document_map(*state.docs);
      rerank::apply_ranking_knobs_with_docs(list, doc_refs, boosts, state.batch.decay, state.now_ms, nullptr,
                                            state.decay_type);
      return {};
    };
  }
  if (sorts_pool(stmt)) {
    plan.wanted = kRankingPool;
  } else {
    plan.wanted = uint64_t{std::max<uint32_t>(stmt.limit, 1)} + stmt.offset;
    plan.counted = [&](const core::CandidateSet& ranking) -> Result<size_t> {
      if (!stmt.facets.empty() && ranking.size() < kRankingPool) return 0;  // facets count the whole pool
      NYVALO_TRY(filter_ranking(runner, stmt, state, ranking.size()));
      return answer_rows(stmt, state).size();
    };
  }
  const bool admitted = !stmt.table.empty();
  NYVALO_TRY(extend_ranking_levels(runner, state.batch, *state.view, admitted, plan, state.leveled));
  NYVALO_TRY(filter_ranking(runner, stmt, state, sorts_pool(stmt) ? kRankingPool : state.leveled.ranking.size()));
  return {};
}

// The pool's rows after WHERE, JOIN and DISTINCT, sorted by the ORDER BY as one list.
core::CandidateSet sorted_pool(const sql::SelectStmt& stmt, const SearchState& state) {
  core::CandidateSet rows = state.passing.slice_range(0, state.pool_passing.value_or(state.passing.size()));
  rows = distinct_rows(stmt, state, std::move(rows));
  if (metadata_order(stmt)) {
    order_by_metadata_sort(rows, *stmt.order_by, *state.docs, state.types, state.now_ms);
  } else {
    rows.sort_by_score(stmt.order_by->descending);
  }
  return rows;
}

}  // namespace

Result<SqlSearchResult> run_search(DagRunner& runner, const sql::SelectStmt& stmt, RankingCursor* cursor) {
  if (!has_sparse_clause(stmt) && !has_vector_clause(stmt)) {
    return Err("SELECT retrieval requires SPARSE SEARCH ... BM25('query') and/or VECTOR SEARCH ... ANN([...])");
  }
  const std::string_view table = stmt.table;
  // A table in bulk ingest or under an index build is refused, as the table search refuses it.
  if (!table.empty()) NYVALO_TRY(runner.ensure_table_queryable(table));
  runner.corpus().ensure_table(table);
  std::shared_ptr<SearchState> state = cursor != nullptr ? cursor->state : nullptr;
  if (state == nullptr) {
    NYVALO_ASSIGN_OR_RETURN(state, start_search(runner, stmt));
    if (cursor != nullptr) cursor->state = state;
  }

  // One ranking per statement, made level by level (ranking_levels.h) as Table.search makes it;
  // BOOST and DECAY re-rank each level. WHERE and JOIN filter that ranking, DISTINCT keeps the
  // first entry of each key along it; an ORDER BY sorts its pool (the first kRankingPool
  // entries) as one list. LIMIT and OFFSET cut every page from the outcome.
  if (!state->rows) {
    NYVALO_TRY(rank_for_page(runner, stmt, *state));
    if (sorts_pool(stmt)) state->rows = sorted_pool(stmt, *state);
  }
  SqlSearchResult result;
  result.stats = state->leveled.stats;
  if (!stmt.facets.empty()) {
    if (!state->facets) {
      const core::CandidateSet pool = distinct_rows(
          stmt, *state, state->passing.slice_range(0, state->pool_passing.value_or(state->passing.size())));
      state->facets = olap::count_facets_for_ids(stmt.facets, document_map(*state->docs), pool.ids, kFacetTopN);
    }
    result.facets = *state->facets;
  }
  const uint32_t limit = std::max<uint32_t>(stmt.limit, 1);
  if (state->rows) {
    result.candidates = state->rows->slice_range(stmt.offset, limit);
  } else {
    result.candidates = answer_rows(stmt, *state).slice_range(stmt.offset, limit);
  }
  const StatementDocs* docs = state->docs ? &*state->docs : nullptr;
  NYVALO_ASSIGN_OR_RETURN(result.columns, project_retrieval_columns(runner, table, stmt, result.candidates.ids,
                                                                    result.candidates.scores, docs, state->now_ms));
  return result;
}

}  // namespace nyvalo::engine::sql_exec
