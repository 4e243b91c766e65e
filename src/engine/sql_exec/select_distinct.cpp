#include "engine/sql_exec/select_distinct.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/siphash.h"
#include "engine/expr/functions.h"
#include "engine/expr/metadata_filter.h"
#include "engine/olap/column_distinct.h"
#include "engine/olap/column_filter.h"
#include "engine/olap/derived_key.h"
#include "engine/sql_exec/column_page.h"
#include "engine/sql_exec/rows.h"
#include "engine/sql_exec/scan_sources.h"

namespace nyvalo::engine::sql_exec {

namespace {

// A row found in the parts: its id, its part and its slot there.
struct FoundRow {
  uint64_t id = 0;
  uint32_t part = 0;
  uint32_t slot = 0;
};

std::string_view value_at(const index::TextColumn& column, uint32_t slot) {
  const uint32_t code = column.rows[slot];
  return code == 0 ? std::string_view() : column.value(code);
}

// One item of the DISTINCT key as the columns read it: a metadata field, or a function of one
// field (its text as the row path projects it), worked out once per value of the field the rows show.
struct KeyItem {
  size_t field = 0;                          // the field's place among the shown fields
  std::optional<scalar::CompiledExpr> expr;  // absent: the field's own value
};

// Whether an expression reads metadata fields only (not the row id, the score or the text).
bool reads_fields_only(const scalar::CompiledExpr& expr) {
  if (expr.kind == scalar::CompiledExpr::Kind::Column) return expr.role == scalar::CompiledExpr::Role::Field;
  return std::all_of(expr.args.begin(), expr.args.end(), reads_fields_only);
}

// The key items of the select list and the fields they read (`shown`, the fields the page's
// projection reads too); none when an item cannot be read from columns (the text, `*`, a function
// of no field or of several, or of the row id, the score or the text).
std::optional<std::vector<KeyItem>> key_items(const sql::SelectStmt& stmt, const scalar::ColumnTypeMap& types,
                                              std::vector<std::string>& shown) {
  if (stmt.highlight) return std::nullopt;
  std::vector<KeyItem> items;
  const auto field_of = [&](const std::string& name) {
    const auto at = std::find(shown.begin(), shown.end(), name);
    if (at != shown.end()) return static_cast<size_t>(at - shown.begin());
    shown.push_back(name);
    return shown.size() - 1;
  };
  for (const sql::SelectExpr& item : stmt.select_list) {
    if (const auto* column = std::get_if<sql::SelectExpr::Column>(&item.node)) {
      if (column->name == "text") return std::nullopt;
      if (column->name == "id" || column->name == "score") continue;
      items.push_back(KeyItem{field_of(column->name), std::nullopt});
    } else if (const auto* e = std::get_if<sql::SelectExpr::Expression>(&item.node)) {
      scalar::FieldSlots slots;
      scalar::CompiledExpr expr = scalar::compile_expr(e->expr, types, slots);
      if (slots.names.size() != 1 || !reads_fields_only(expr)) return std::nullopt;
      items.push_back(KeyItem{field_of(slots.names.front()), std::move(expr)});
    } else {
      return std::nullopt;
    }
  }
  return items;
}

// Whether some value of the column is the empty text (its rows then read as the rows without a
// value do: two codes, one key text).
bool holds_empty_text(const index::TextColumn& column) {
  for (uint32_t code = 1; code <= column.size(); ++code) {
    if (column.value(code).empty()) return true;
  }
  return false;
}

}  // namespace

bool distinct_keeps_every_row(const sql::SelectStmt& stmt) {
  if (stmt.select_list.empty()) return true;
  return std::any_of(stmt.select_list.begin(), stmt.select_list.end(), [](const sql::SelectExpr& item) {
    if (std::holds_alternative<sql::SelectExpr::Star>(item.node)) return true;
    const auto* column = std::get_if<sql::SelectExpr::Column>(&item.node);
    return column != nullptr && column->name == "id";
  });
}

Result<std::optional<SqlSearchResult>> distinct_from_columns(DagRunner& runner, const sql::SelectStmt& stmt,
                                                             const olap::JoinFilter* join, int64_t now_ms) {
  using Answer = std::optional<SqlSearchResult>;
  const std::string_view table = stmt.table;
  NYVALO_ASSIGN_OR_RETURN(const scalar::ColumnTypeMap types, column_type_map(runner, table));
  std::vector<std::string> shown;
  const std::optional<std::vector<KeyItem>> items = key_items(stmt, types, shown);
  if (!items) return Answer();
  // ORDER BY score keeps the ascending id order of a scan.
  const bool ordered = stmt.order_by && stmt.order_by->column != "score";
  if (ordered && (stmt.order_by->key || stmt.order_by->column == "id")) return Answer();
  scalar::FieldSlots slots;
  NYVALO_ASSIGN_OR_RETURN(const std::optional<metadata_filter::CompiledPredicate> predicate,
                          scan_predicate(runner, stmt, slots));
  if (std::find(slots.names.begin(), slots.names.end(), "id") != slots.names.end()) return Answer();
  // The columns read: the predicate's slots, the ORDER BY column, the JOIN's left column, then the
  // key columns (the shown ones, last as KeptRows has them).
  std::vector<std::string> columns = slots.names;
  const size_t order_column = columns.size();
  if (ordered) columns.push_back(stmt.order_by->column);
  const size_t join_column = columns.size();
  if (join != nullptr) columns.push_back(join->left_column());
  const size_t first_key = columns.size();
  columns.insert(columns.end(), shown.begin(), shown.end());
  NYVALO_ASSIGN_OR_RETURN(auto parts, column_scan_for(runner, table, columns, predicate ? &*predicate : nullptr));
  if (!parts) return Answer();
  KeptRows kept;
  kept.parts = std::move(*parts);
  kept.shown = std::move(shown);

  core::ColumnType order_type = core::ColumnType::Text;
  if (ordered) {
    const auto declared = types.find(stmt.order_by->column);
    if (declared != types.end()) order_type = declared->second;
  }
  const size_t part_count = kept.parts.size();
  std::optional<std::vector<std::optional<olap::ColumnFilter>>> filters =
      part_filters(kept.parts, predicate, slots.names.size(), now_ms);
  if (!filters) return Answer();
  std::vector<olap::DistinctPart> programs(part_count);
  // The keys of the function items, per part: items.size() of them, those of plain fields unused.
  std::vector<olap::DerivedKey> derived(part_count * items->size());
  // Each part's first rows of a key tuple hold the statement's rows unless some part's ORDER BY
  // values are in no strict weak order: then every row that passes is looked at.
  bool by_key = true;
  for (size_t p = 0; p < part_count; ++p) {
    const olap::ColumnScan& scan = kept.parts[p];
    olap::DistinctPart& program = programs[p];
    program.scan = &scan;
    if ((*filters)[p]) program.filter = &*(*filters)[p];
    for (const KeyItem& item : *items) program.keys.push_back({scan.columns[first_key + item.field]});
    if (ordered) {
      const index::TextColumn& column = *scan.columns[order_column];
      program.order_codes = column.rows.data();
      const std::optional<std::vector<uint32_t>>& ranks = key_ranks(column, order_type, stmt.order_by->descending);
      if (ranks) {
        program.order_ranks = &*ranks;
      } else {
        by_key = false;
      }
    }
  }
  std::vector<olap::JoinPart> join_parts;
  if (join != nullptr) {
    join_parts = join->parts(kept.parts, join_column);
    for (size_t p = 0; p < part_count; ++p) programs[p].join = &join_parts[p];
  }
  std::vector<std::optional<std::vector<uint32_t>>> rows(part_count);
  // The page's end in distinct keys, where the rows are read in id order and each key tuple is
  // one key text.
  const uint64_t page_end = uint64_t{stmt.offset} + std::max<uint32_t>(stmt.limit, 1);
  const auto run_part = [&](size_t p) {
    bool tuples_are_texts = true;
    for (size_t k = 0; k < items->size(); ++k) {
      const KeyItem& item = (*items)[k];
      if (!item.expr) {
        tuples_are_texts = tuples_are_texts && !holds_empty_text(*programs[p].keys[k].column);
        continue;
      }
      olap::DerivedKey& key = derived[p * items->size() + k];
      olap::start_derived_key(key, *item.expr, *programs[p].keys[k].column, now_ms);
      programs[p].keys[k].derived = &key;
    }
    if (!ordered && tuples_are_texts) programs[p].stop_after = page_end;
    rows[p] = by_key ? olap::first_rows_by_key(programs[p]) : olap::passing_rows(programs[p]);
  };
  tbb::task_arena arena;
  arena.execute([&] { tbb::parallel_for(size_t{0}, part_count, run_part); });

  std::vector<FoundRow> found;
  for (size_t p = 0; p < part_count; ++p) {
    if (!rows[p]) return Answer();  // key tuples too wide to number
    for (const uint32_t slot : *rows[p]) found.push_back({kept.parts[p].ids[slot], static_cast<uint32_t>(p), slot});
  }
  rows = {};
  // The statement's order of the rows: ascending id, or the ORDER BY sort of that. The ranks of a
  // single part's values order all the rows: there the order is (rank, id), and the rows are taken
  // off a heap one at a time, as far as the page reaches. Otherwise the ORDER BY keys of all rows
  // are sorted as their texts.
  const bool by_texts = ordered && !(by_key && part_count == 1);
  const auto later = [&](const FoundRow& a, const FoundRow& b) {
    return by_texts || !ordered ? b.id < a.id : olap::comes_before(programs[0], b.slot, a.slot);
  };
  std::vector<size_t> sorted;  // by_texts: the positions of the rows in the statement's order
  if (by_texts) {
    std::sort(found.begin(), found.end(), [](const FoundRow& a, const FoundRow& b) { return a.id < b.id; });
    core::CandidateSet positions;
    positions.ids.resize(found.size());
    std::iota(positions.ids.begin(), positions.ids.end(), uint64_t{0});
    positions.scores.assign(found.size(), 0.0f);
    std::vector<std::string> texts;
    texts.reserve(found.size());
    for (const FoundRow& row : found) {
      texts.emplace_back(value_at(*kept.parts[row.part].columns[order_column], row.slot));
    }
    order_by_key_texts(positions, std::move(texts), order_type, stmt.order_by->descending);
    sorted.assign(positions.ids.begin(), positions.ids.end());
  } else {
    std::make_heap(found.begin(), found.end(), later);
  }
  size_t taken = 0;
  auto heap_end = found.end();
  const auto next_row = [&]() -> const FoundRow* {
    if (by_texts) return taken < sorted.size() ? &found[sorted[taken++]] : nullptr;
    if (heap_end == found.begin()) return nullptr;
    std::pop_heap(found.begin(), heap_end, later);
    return &*--heap_end;
  };
  // The first row of each key (a missing field reads as the empty text), up to the page's end.
  std::unordered_set<std::string, base::KeyedStringHash, std::equal_to<>> seen;
  std::string key;
  uint64_t distinct = 0;
  SqlSearchResult result;
  for (const FoundRow* row = nullptr; distinct < page_end && (row = next_row()) != nullptr;) {
    key.clear();
    const std::vector<olap::DistinctKey>& keys = programs[row->part].keys;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].derived == nullptr) {
        append_key_part(key, value_at(*keys[k].column, row->slot));
      } else {
        const uint32_t code = keys[k].code(row->slot);
        append_key_part(key, keys[k].derived->texts.value(code + 1));
      }
    }
    if (!seen.insert(key).second) continue;
    if (distinct++ < stmt.offset) continue;
    result.candidates.push(row->id, 0.0f);
    kept.slots.emplace(row->id, std::pair<uint32_t, size_t>(row->part, row->slot));
  }
  const std::optional<StatementDocs> docs = kept_page_docs(kept, result.candidates.ids);
  NYVALO_ASSIGN_OR_RETURN(result.columns,
                          project_retrieval_columns(runner, table, stmt, result.candidates.ids,
                                                    result.candidates.scores, docs ? &*docs : nullptr, now_ms));
  return Answer(std::move(result));
}

}  // namespace nyvalo::engine::sql_exec
