#include "engine/sql_exec/select.h"

#include <algorithm>
#include <queue>
#include <string>
#include <tuple>
#include <variant>

#include "base/clock.h"
#include "base/text_format.h"
#include "engine/sql_exec/column_page.h"
#include "engine/sql_exec/cte.h"
#include "engine/dag_runner.h"
#include "engine/sql_exec/delete.h"
#include "engine/sql_exec/explain.h"
#include "engine/sql_exec/join.h"
#include "engine/sql_exec/views.h"
#include "engine/persist/view_store.h"
#include "engine/expr/metadata_filter.h"
#include "engine/olap/aggregate.h"
#include "engine/olap/column_filter.h"
#include "engine/olap/join_filter.h"
#include "engine/sql_exec/rows.h"
#include "engine/sql_exec/select_distinct.h"
#include "engine/sql_exec/clauses.h"
#include "engine/sql_exec/retrieval.h"
#include "engine/sql_exec/scan_sources.h"

namespace nyvalo::engine::sql_exec {

namespace {

// Whether ORDER BY names a metadata column or a function (score keeps the scan's id order).
bool metadata_ordering(const sql::SelectStmt& stmt) { return stmt.order_by && stmt.order_by->column != "score"; }

// The smallest `keep` ids seen, for a scan whose page is a prefix of the ascending id order.
class SmallestIds {
 public:
  explicit SmallestIds(size_t keep) : keep_(keep) {}
  void add(uint64_t id) {
    if (heap_.size() < keep_) {
      heap_.push(id);
    } else if (keep_ > 0 && id < heap_.top()) {
      heap_.pop();
      heap_.push(id);
    }
  }
  std::vector<uint64_t> take() {
    std::vector<uint64_t> ids;
    ids.reserve(heap_.size());
    while (!heap_.empty()) {
      ids.push_back(heap_.top());
      heap_.pop();
    }
    return ids;
  }

 private:
  size_t keep_;
  std::priority_queue<uint64_t> heap_;
};

// The row ids of a scan read from the table's columns: the rows the predicate passes (and, with
// `join`, whose value at `join_column` is a key), into `smallest` when given, else with their ORDER BY keys into `keyed` when keys are read, else into
// `ids`. Where the ORDER BY keys of a part are in a strict weak order only the part's first
// `page_rows` rows of that order are kept. False (nothing read) when the predicate reads the row
// id or a function, or the rows cannot be read as columns.
Result<bool> scan_columns(DagRunner& runner, std::string_view table, const sql::SelectStmt& stmt,
                          const std::optional<metadata_filter::CompiledPredicate>& predicate,
                          const scalar::FieldSlots& slots, std::vector<std::string> columns, bool keys_in_scan,
                          const olap::JoinFilter* join, size_t join_column, int64_t now_ms, uint64_t page_rows,
                          std::vector<std::pair<uint64_t, std::string>>& keyed, SmallestIds* smallest,
                          std::vector<uint64_t>& ids, KeptRows* kept) {
  if (std::find(slots.names.begin(), slots.names.end(), "id") != slots.names.end()) return false;
  if (kept != nullptr) columns.insert(columns.end(), kept->shown.begin(), kept->shown.end());
  // columns: the predicate's slots in order, then the ORDER BY column, the JOIN's left column
  // (at join_column), then the shown columns.
  NYVALO_ASSIGN_OR_RETURN(auto parts, column_scan_for(runner, table, columns, predicate ? &*predicate : nullptr));
  if (!parts) return false;
  std::optional<std::vector<std::optional<olap::ColumnFilter>>> filters =
      part_filters(*parts, predicate, slots.names.size(), now_ms);
  if (!filters) return false;
  // A page of the smallest ids from a part whose ids ascend is its first page_rows rows that pass:
  // the part's scan stops there, and its JOIN values are tested as they come.
  const auto first_rows_only = [&](size_t p) { return smallest != nullptr && !keys_in_scan && (*parts)[p].ascending; };
  // JOIN: a part read whole has its left column tested whole up front, the others as rows come.
  std::vector<olap::JoinPart> join_parts;
  if (join != nullptr) {
    std::vector<uint8_t> whole(parts->size());
    for (size_t p = 0; p < parts->size(); ++p) whole[p] = first_rows_only(p) ? 0 : 1;
    join_parts = join->parts(*parts, join_column, whole);
  }
  core::ColumnType key_type = core::ColumnType::Text;
  if (keys_in_scan) {
    NYVALO_ASSIGN_OR_RETURN(const scalar::ColumnTypeMap types, column_type_map(runner, table));
    const auto declared = types.find(stmt.order_by->column);
    if (declared != types.end()) key_type = declared->second;
  }
  for (size_t p = 0; p < parts->size(); ++p) {
    const olap::ColumnScan& scan = (*parts)[p];
    const index::TextColumn* key_column = keys_in_scan ? scan.columns[slots.names.size()] : nullptr;
    olap::JoinPart* join_part = join != nullptr ? &join_parts[p] : nullptr;
    // Ranks of the part's key values: the first page_rows rows of the part by (rank, id) hold
    // every row of the part that can reach the page.
    const std::optional<std::vector<uint32_t>>* ranks = nullptr;
    if (key_column != nullptr) ranks = &key_ranks(*key_column, key_type, stmt.order_by->descending);
    std::priority_queue<std::tuple<uint32_t, uint64_t, size_t>> best;  // largest on top
    const size_t slot_count = scan.ids.size();
    const bool first_only = first_rows_only(p);
    uint64_t taken = 0;
    uint8_t mask[olap::ColumnFilter::kRun];
    for (size_t begin = 0; begin < slot_count && !(first_only && taken >= page_rows);
         begin += olap::ColumnFilter::kRun) {
      const size_t count = std::min(olap::ColumnFilter::kRun, slot_count - begin);
      std::copy_n(scan.live.data() + begin, count, mask);
      if ((*filters)[p]) (*filters)[p]->apply(begin, count, mask);
      if (join_part != nullptr && !first_only) join_part->apply(begin, count, mask);
      for (size_t i = 0; i < count; ++i) {
        if (mask[i] == 0) continue;
        if (join_part != nullptr && first_only && !join_part->keeps(begin + i)) continue;
        const uint64_t id = scan.ids[begin + i];
        if (key_column == nullptr) {
          if (smallest) {
            smallest->add(id);
            if (first_only && ++taken >= page_rows) break;
          } else {
            ids.push_back(id);
          }
          continue;
        }
        const uint32_t code = key_column->rows[begin + i];
        if (!*ranks) {
          keyed.emplace_back(id, code == 0 ? std::string() : std::string(key_column->value(code)));
          continue;
        }
        const std::tuple<uint32_t, uint64_t, size_t> entry((**ranks)[code], id, begin + i);
        if (best.size() < page_rows) {
          best.push(entry);
        } else if (entry < best.top()) {
          best.pop();
          best.push(entry);
        }
      }
    }
    for (; !best.empty(); best.pop()) {
      const auto [rank, id, slot] = best.top();
      const uint32_t code = key_column->rows[slot];
      keyed.emplace_back(id, code == 0 ? std::string() : std::string(key_column->value(code)));
      if (kept != nullptr) kept->slots.emplace(id, std::pair<uint32_t, size_t>(static_cast<uint32_t>(p), slot));
    }
  }
  if (kept != nullptr) kept->parts = std::move(*parts);
  return true;
}

Result<SqlSearchResult> run_table_scan(DagRunner& runner, const sql::SelectStmt& stmt, bool use_columns) {
  // A DISTINCT whose key holds the row id keeps every row: the scan runs without it.
  if (use_columns && stmt.distinct && distinct_keeps_every_row(stmt)) {
    sql::SelectStmt every_row = stmt;
    every_row.distinct = false;
    return run_table_scan(runner, every_row, use_columns);
  }
  const std::string_view table = stmt.table;
  runner.corpus().ensure_table(table);
  const int64_t now_ms = base::unix_millis_now();
  const uint64_t page_rows = uint64_t{std::max<uint32_t>(stmt.limit, 1)} + stmt.offset;

  // Row ids: the named ids, or every live row (with WHERE tested inside the scan).
  std::vector<uint64_t> ids;
  bool where_done = false;
  std::optional<std::vector<uint64_t>> named;
  if (stmt.where_clause) named = direct_id_lookup(*stmt.where_clause);
  // ORDER BY a plain column without DISTINCT reads its keys during the scan: no document is
  // fetched but the page's.
  // (A metadata field named "id" is read from the fetched documents instead.)
  const bool keys_in_scan = !named && metadata_ordering(stmt) && !stmt.order_by->key && stmt.order_by->column != "id" &&
                            !stmt.distinct;
  // A JOIN of a scan runs inside it, as a hash semi-join of the left column's values against the
  // joined table's keys, made once and asked by every scan below; the named ids of an id lookup
  // are joined afterwards.
  std::optional<olap::JoinFilter> join;
  if (stmt.join && !named) {
    NYVALO_ASSIGN_OR_RETURN(olap::JoinFilter made, olap::JoinFilter::make(olap_source_for(runner), *stmt.join));
    join.emplace(std::move(made));
  }
  // DISTINCT over every live row is read from the columns where they can answer it.
  if (use_columns && stmt.distinct && !named) {
    NYVALO_ASSIGN_OR_RETURN(std::optional<SqlSearchResult> answer,
                            distinct_from_columns(runner, stmt, join ? &*join : nullptr, now_ms));
    if (answer) return std::move(*answer);
  }
  std::vector<std::pair<uint64_t, std::string>> keyed;
  std::optional<KeptRows> kept;  // the rows an ORDER BY ... LIMIT column scan kept
  if (named) {
    ids = std::move(*named);
  } else {
    const bool bounded = !metadata_ordering(stmt) && !stmt.distinct;
    SmallestIds smallest(bounded ? page_rows : 0);
    // The scan reads only the WHERE's fields (the row id aside) and the ORDER BY column.
    std::vector<std::string> columns;
    scalar::FieldSlots slots;
    NYVALO_ASSIGN_OR_RETURN(const std::optional<metadata_filter::CompiledPredicate> predicate,
                            scan_predicate(runner, stmt, slots));
    constexpr size_t kRowId = SIZE_MAX;
    std::vector<size_t> slot_column(slots.names.size(), kRowId);
    for (size_t i = 0; i < slots.names.size(); ++i) {
      if (slots.names[i] == "id") continue;
      slot_column[i] = columns.size();
      columns.push_back(slots.names[i]);
    }
    const size_t key_column = columns.size();
    if (keys_in_scan) columns.push_back(stmt.order_by->column);
    const size_t join_column = columns.size();
    if (join) columns.push_back(join->left_column());

    bool from_columns = false;
    if (use_columns) {
      if (keys_in_scan) {
        if (std::optional<std::vector<std::string>> shown = shown_columns(stmt)) {
          kept.emplace();
          kept->shown = std::move(*shown);
        }
      }
      NYVALO_ASSIGN_OR_RETURN(from_columns,
                              scan_columns(runner, table, stmt, predicate, slots, columns, keys_in_scan,
                                           join ? &*join : nullptr, join_column, now_ms, page_rows, keyed,
                                           bounded ? &smallest : nullptr, ids, kept ? &*kept : nullptr));
    }
    NYVALO_ASSIGN_OR_RETURN(const olap::ScanPlan plan,
                            from_columns ? Result<olap::ScanPlan>(olap::ScanPlan{}) : scan_plan_for(runner, table));
    std::string id_text;
    std::vector<std::optional<std::string_view>> fields(slots.names.size());
    const olap::ProjectedRowVisitor visit = [&](uint64_t id,
                                                std::span<const std::optional<std::string_view>> values) -> Status {
      if (predicate) {
        for (size_t i = 0; i < fields.size(); ++i) {
          if (slot_column[i] == kRowId) {
            id_text = std::to_string(id);
            fields[i] = id_text;
          } else {
            fields[i] = values[slot_column[i]];
          }
        }
        if (!metadata_filter::predicate_matches(*predicate, fields, now_ms)) return {};
      }
      if (join && !join->keeps(values[join_column])) return {};
      if (keys_in_scan) {
        keyed.emplace_back(id, values[key_column] ? std::string(*values[key_column]) : std::string());
      } else if (bounded) {
        smallest.add(id);
      } else {
        ids.push_back(id);
      }
      return {};
    };
    for (size_t part = 0; part < plan.parts; ++part) NYVALO_TRY(plan.scan_part(part, columns, visit));
    where_done = stmt.where_clause.has_value();
    if (bounded) ids = smallest.take();
  }

  core::CandidateSet candidates;
  if (keys_in_scan) {
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> keys;
    keys.reserve(keyed.size());
    candidates.ids.reserve(keyed.size());
    for (auto& [id, key] : keyed) {
      candidates.ids.push_back(id);
      keys.push_back(std::move(key));
    }
    keyed = {};
    candidates.scores.assign(candidates.ids.size(), 0.0f);
    NYVALO_ASSIGN_OR_RETURN(const scalar::ColumnTypeMap types, column_type_map(runner, table));
    const auto declared = types.find(stmt.order_by->column);
    order_by_key_texts(candidates, std::move(keys), declared == types.end() ? core::ColumnType::Text : declared->second,
                       stmt.order_by->descending);
  } else {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    candidates.scores.assign(ids.size(), 0.0f);
    candidates.ids = std::move(ids);
  }

  // Documents are fetched once, when the id lookup's WHERE, the ordering or DISTINCT reads them.
  std::optional<StatementDocs> docs;
  if (stmt.where_clause && !where_done) {
    NYVALO_ASSIGN_OR_RETURN(docs, fetch_statement_docs(runner, table, candidates.ids));
    NYVALO_ASSIGN_OR_RETURN(const scalar::ColumnTypeMap types, column_type_map(runner, table));
    filter_where_with_docs(candidates, *stmt.where_clause, *docs, types, now_ms);
  }
  if (stmt.join && !join) NYVALO_TRY(join::apply_metadata_join(runner, table, *stmt.join, candidates));

  if ((metadata_ordering(stmt) && !keys_in_scan) || stmt.distinct) {
    if (!docs) {
      NYVALO_ASSIGN_OR_RETURN(docs, fetch_statement_docs(runner, table, candidates.ids));
    }
    NYVALO_ASSIGN_OR_RETURN(const scalar::ColumnTypeMap types, column_type_map(runner, table));
    if (metadata_ordering(stmt) && !keys_in_scan) order_by_metadata_sort(candidates, *stmt.order_by, *docs, types, now_ms);
    if (stmt.distinct) apply_distinct(candidates, stmt.select_list, &*docs, types, now_ms);
  }

  SqlSearchResult result;
  result.candidates = candidates.slice_range(stmt.offset, std::max<uint32_t>(stmt.limit, 1));
  if (!docs && kept) docs = kept_page_docs(*kept, result.candidates.ids);
  NYVALO_ASSIGN_OR_RETURN(result.columns,
                          project_retrieval_columns(runner, table, stmt, result.candidates.ids,
                                                    result.candidates.scores, docs ? &*docs : nullptr, now_ms));
  return result;
}

// Refuses a row SELECT two of whose outputs take one name ("output column {} is named twice"):
// one of them would be lost from the answer, whose columns are keyed by name.
Status check_output_names(const sql::SelectStmt& stmt) {
  std::vector<std::string> names;
  for (const sql::SelectExpr& item : stmt.select_list) {
    if (std::holds_alternative<sql::SelectExpr::Star>(item.node)) {
      names.insert(names.end(), {"id", "score", "text"});
    } else if (const auto* column = std::get_if<sql::SelectExpr::Column>(&item.node)) {
      names.push_back(item.output_name().value_or(column->name));
    } else if (const auto* e = std::get_if<sql::SelectExpr::Expression>(&item.node)) {
      names.push_back(item.output_name().value_or(e->expr.alias()));
    }
  }
  if (stmt.highlight) names.emplace_back("snippet");
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (names[j] == names[i]) return Err(base::format_text("output column {} is named twice", names[i]));
    }
  }
  return {};
}

Result<SqlSelectResult> run_select_with(DagRunner& runner, const sql::SelectStmt& original, bool use_columns,
                                        RankingCursor* cursor) {
  NYVALO_ASSIGN_OR_RETURN(const sql::SelectStmt stmt, expand_cte_select_depth(original, kCteDepth));
  if (!has_aggregate_item(stmt) && stmt.group_by.empty() && !stmt.having) NYVALO_TRY(check_output_names(stmt));
  if (!table_exists(runner, stmt.table)) return Err(ErrorKind::kNotFound, "unknown table " + stmt.table);
  if (stmt.explain) {
    if (stmt.stream) return Err("EXPLAIN does not support STREAM");
    SqlSearchResult result;
    NYVALO_ASSIGN_OR_RETURN(result.explain, explain_plan(runner, stmt));
    return result;
  }
  if (const persist::Path* root = runner.root();
      root != nullptr && materialized::is_materialized_view(*root, stmt.table)) {
    return materialized::query_materialized_view(runner, *root, stmt.table, stmt);
  }
  if (has_aggregate_item(stmt) || !stmt.group_by.empty() || stmt.having) {
    olap::OlapSource source = olap_source_for(runner);
    source.search_ids = [&runner](const sql::SelectStmt& search) -> Result<std::vector<uint64_t>> {
      NYVALO_ASSIGN_OR_RETURN(SqlSearchResult result, run_search(runner, search));
      return std::move(result.candidates.ids);
    };
    if (!use_columns) source.column_scan = nullptr;
    return olap::run_aggregate(source, stmt);
  }
  if (has_sparse_clause(stmt) || has_vector_clause(stmt)) return run_search(runner, stmt, cursor);
  return run_table_scan(runner, stmt, use_columns);
}

}  // namespace

Result<SqlSelectResult> run_select(DagRunner& runner, const sql::SelectStmt& stmt, RankingCursor* cursor) {
  return run_select_with(runner, stmt, true, cursor);
}

Result<SqlSelectResult> run_select_rows(DagRunner& runner, const sql::SelectStmt& stmt) {
  return run_select_with(runner, stmt, false, nullptr);
}

}  // namespace nyvalo::engine::sql_exec
