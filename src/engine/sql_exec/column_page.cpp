/*
 * Answers a SELECT page from column scans instead of whole documents. shown_columns decides
 * whether the select list allows that at all; scan_predicate compiles the WHERE over the table's
 * declared types, and part_filters turns it into one column filter per scanned part.
 * kept_page_docs then rebuilds the page's documents from the rows the scan kept, reading the shown
 * columns at the end of each part. key_ranks computes ORDER BY ranks for a column's codes and
 * caches them on the column itself.
 */
#include "engine/sql_exec/column_page.h"

#include <algorithm>
#include <variant>

#include "engine/expr/metadata_filter.h"
#include "engine/olap/column_values.h"

namespace nyvalo::engine::sql_exec {

std::optional<std::vector<std::string>> shown_columns(const sql::SelectStmt& stmt) {
  // HIGHLIGHT needs the full text for its snippets, so a column-only page cannot serve it; a
  // "text" item or any item that is not a plain column falls back the same way.
  if (stmt.highlight) return std::nullopt;
  std::vector<std::string> names;
  for (const sql::SelectExpr& item : stmt.select_list) {
    const auto* column = std::get_if<sql::SelectExpr::Column>(&item.node);
    if (column == nullptr || column->name == "text") return std::nullopt;
    // id and score come from the ranking rather than from metadata columns, so they are not read;
    // a repeated name is kept once, in first-seen order.
    if (column->name == "id" || column->name == "score") continue;
    if (std::find(names.begin(), names.end(), column->name) == names.end()) names.push_back(column->name);
  }
  return names;
}

std::optional<StatementDocs> kept_page_docs(const KeptRows& kept, std::span<const uint64_t> page) {
  std::vector<index::DocEntry> entries;
  entries.reserve(page.size());
  for (const uint64_t id : page) {
    const auto where = kept.slots.find(id);
    // One page id missing from the kept rows fails the whole page, so the caller never gets a
    // partial page.
    if (where == kept.slots.end()) return std::nullopt;
    const olap::ColumnScan& part = kept.parts[where->second.first];
    index::IngestDoc doc;
    // The shown columns are the last kept.shown.size() columns of each part: for example, a part
    // with 5 columns and 2 shown names reads columns 3 and 4.
    const size_t first = part.columns.size() - kept.shown.size();
    for (size_t i = 0; i < kept.shown.size(); ++i) {
      const index::TextColumn& column = *part.columns[first + i];
      const uint32_t code = column.rows[where->second.second];
      // Code 0 means the row lacks the field, so the document simply gets no entry for it.
      if (code != 0) doc.metadata.insert_or_assign(kept.shown[i], std::string(column.value(code)));
    }
    entries.emplace_back(id, std::move(doc));
  }
  return StatementDocs::from(std::move(entries));
}

Result<std::optional<metadata_filter::CompiledPredicate>> scan_predicate(const DagRunner& runner,
                                                                         const sql::SelectStmt& stmt,
                                                                         scalar::FieldSlots& slots) {
  std::optional<metadata_filter::CompiledPredicate> predicate;
  if (!stmt.where_clause) return predicate;
  NYVALO_ASSIGN_OR_RETURN(scalar::ColumnTypeMap types, column_type_map(runner, stmt.table));
  // The row id is not among the declared columns, so it is typed int here; that lets a comparison
  // like id > 5 compile numerically.
  types.insert_or_assign("id", core::ColumnType::Int);
  predicate = metadata_filter::compile_predicate(*stmt.where_clause, types, slots);
  return predicate;
}

std::optional<std::vector<std::optional<olap::ColumnFilter>>> part_filters(
    std::span<const olap::ColumnScan> parts, const std::optional<metadata_filter::CompiledPredicate>& predicate,
    size_t slot_count, int64_t now_ms) {
  std::vector<std::optional<olap::ColumnFilter>> filters(parts.size());
  if (!predicate) return filters;
  for (size_t p = 0; p < parts.size(); ++p) {
    filters[p] = olap::ColumnFilter::compile(*predicate, std::span(parts[p].columns).first(slot_count), slot_count,
                                             now_ms);
    // If one part's filter cannot compile, every part falls back, so all parts are filtered the
    // same way.
    if (!filters[p]) return std::nullopt;
  }
  return filters;
}

const std::optional<std::vector<uint32_t>>& key_ranks(const index::TextColumn& column, core::ColumnType type,
                                                      bool descending) {
  // The empty text is ranked only when some row lacks the field.
  const bool any_missing = std::find(column.rows.begin(), column.rows.end(), 0u) != column.rows.end();
  // Packs the type, the direction and the missing flag into one cache key. For example, type value
  // 3, descending, with a missing row gives ((3*2+1)*2+1) = 15.
  const uint32_t order = (static_cast<uint32_t>(type) * 2 + (descending ? 1 : 0)) * 2 + (any_missing ? 1 : 0);
  for (const auto& ranking : column.rankings) {
    // A cached ranking counts only if it was built for the current number of values; an older
    // entry for the same key is erased below and rebuilt.
    if (ranking.order == order && ranking.values == column.size()) return ranking.ranks;
  }
  std::erase_if(column.rankings, [&](const auto& ranking) { return ranking.order == order; });
  std::optional<std::vector<uint32_t>> ranks;
  if (metadata_filter::text_like(type)) {
    std::vector<std::string_view> texts;
    texts.reserve(column.size() + 1);
    // Slot 0 holds the empty text that stands for a missing field; it reaches the ranking only
    // when some row lacks the field.
    texts.emplace_back();
    for (uint32_t code = 1; code <= column.size(); ++code) texts.push_back(column.value(code));
    ranks = order_key_ranks(any_missing ? std::span(texts) : std::span(texts).subspan(1), type, descending);
  } else if (const olap::Reading& reading = olap::typed_reading(column, type); reading.all_valid) {
    // The keys of the values as the column read them once under the type.
    std::vector<metadata_filter::TypedKey> keys(column.size() + 1);
    keys[0] = metadata_filter::typed_key(type, "");
    for (uint32_t code = 1; code <= column.size(); ++code) {
      keys[code] = {true, reading.integers.empty() ? 0 : reading.integers[code],
                    reading.reals.empty() ? 0.0 : reading.reals[code]};
    }
    // When some rows are missing but the empty text has no valid key under the type, no ranking is
    // produced and the result stays none.
    if (!any_missing || keys[0].ok) {
      ranks = typed_key_ranks(any_missing ? std::span(keys) : std::span(keys).subspan(1), type, descending);
    }
  }
  // A ranking computed without slot 0 gets a placeholder rank 0 at the front, so ranks stay
  // indexed by code.
  if (ranks && !any_missing) ranks->insert(ranks->begin(), 0);  // code 0 is never read
  column.rankings.push_back({order, column.size(), std::move(ranks)});
  return column.rankings.back().ranks;
}

}  // namespace nyvalo::engine::sql_exec
