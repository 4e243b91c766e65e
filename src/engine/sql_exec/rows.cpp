/*
 * Runs the relational parts of a retrieval SELECT over a candidate set: fetching the documents it
 * reads, WHERE filtering, ORDER BY on a column or expression, DISTINCT and the projection of a
 * page's columns. StatementDocs holds fetched documents as a vector of entries plus an
 * id-to-position map, and every step looks documents up through it. A missing document or metadata
 * key reads as empty text. Sort keys are first rendered as text and then parsed under a column
 * type once per sort; comparisons fall back to bytes when a key does not parse. Filters and sorts
 * change the candidate set in place, through retain_indices and reorder.
 */
#include "engine/sql_exec/rows.h"

#include <chrono>
#include <cmath>
#include <compare>
#include <cstdio>
#include <numeric>
#include <unordered_set>
#include <variant>

#include "base/siphash.h"
#include "core/typed_compare.h"
#include "engine/dag_runner.h"
#include "engine/expr/metadata_filter.h"
#include "engine/expr/calendar.h"
#include "engine/sql_exec/highlight.h"

namespace nyvalo::engine::sql_exec {

namespace {

using metadata_filter::text_like;
using metadata_filter::typed_key;
using metadata_filter::TypedKey;

// One ORDER BY key: its text, its type and its value read under that type.
struct SortKey {
  std::string text;
  core::ColumnType type = core::ColumnType::Text;
  // Left default until sort_by_keys parses `text` under `type`, just before any comparison.
  TypedKey parsed;
};

// Maps the sign of compare() onto strong_ordering so it can be returned from the same function as
// the integer <=> result.
std::strong_ordering byte_order(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Two values where neither is less, NaN included, come out equal.
std::strong_ordering number_order(double a, double b) {
  return a < b ? std::strong_ordering::less : b < a ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// a against b under a's type; bytes when the type gives no order.
std::strong_ordering compare_keys(const SortKey& a, const SortKey& b) {
  if (text_like(a.type)) return byte_order(a.text, b.text);
  // When the types differ, b's text is parsed again under a's type. For example, a Int "10"
  // against b Text "9" compares 10 with 9 and gives greater.
  const TypedKey other = a.type == b.type ? b.parsed : typed_key(a.type, b.text);
  if (a.parsed.ok && other.ok) {
    // Every non-Float, non-text type compares the parsed integer field.
    return a.type == core::ColumnType::Float ? number_order(a.parsed.real, other.real) : a.parsed.integer <=> other.integer;
  }
  // If either side failed to parse, the raw texts decide: Int "10" against "x" gives less by
  // bytes.
  return byte_order(a.text, b.text);
}

// Only Int, Float and Bool values keep a typed order; every other kind sorts as Text, that is, by
// bytes.
core::ColumnType type_of_value(const scalar::ScalarValue& value) {
  switch (value.kind()) {
    case scalar::ScalarValue::Kind::Int: return core::ColumnType::Int;
    case scalar::ScalarValue::Kind::Float: return core::ColumnType::Float;
    case scalar::ScalarValue::Kind::Bool: return core::ColumnType::Bool;
    default: return core::ColumnType::Text;
  }
}

// Compiled expressions of one statement and the field values of the row being evaluated.
struct RowEvaluator {
  // Names of the fields the compiled expressions read, filled by compile_expr.
  scalar::FieldSlots slots;
  // Per-row buffer of field values, indexed like `slots.names`.
  std::vector<std::optional<std::string_view>> fields;

  scalar::FieldRow row(uint64_t id, std::optional<float> score, const index::IngestDoc* doc) {
    // Reset on every call so that a key absent from this document reads as nullopt and not as the
    // previous row's value.
    fields.assign(slots.names.size(), std::nullopt);
    if (doc != nullptr) {
      for (size_t i = 0; i < slots.names.size(); ++i) {
        if (const auto it = doc->metadata.find(slots.names[i]); it != doc->metadata.end()) fields[i] = it->second;
      }
    }
    scalar::FieldRow r;
    r.id = id;
    r.score = score;
    if (doc != nullptr) r.text = std::string_view(doc->text);
    r.fields = fields;
    return r;
  }
};

// A null document or an absent key yields an empty view, so missing metadata sorts, groups and
// projects as the empty string.
std::string_view metadata_of(const index::IngestDoc* doc, std::string_view name) {
  if (doc == nullptr) return {};
  const auto it = doc->metadata.find(name);
  return it == doc->metadata.end() ? std::string_view{} : std::string_view(it->second);
}

std::string_view text_of(const index::IngestDoc* doc) { return doc == nullptr ? std::string_view{} : doc->text; }

// Fixed six decimals, so 0.5 gives "0.500000"; DISTINCT therefore treats scores that agree to six
// decimals as equal. A failed snprintf gives an empty string.
std::string score_text(float score) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(score));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool has_name(const std::vector<NamedColumn>& columns, std::string_view name) {
  for (const auto& column : columns) {
    if (column.first == name) return true;
  }
  return false;
}

void add_needed(std::vector<std::string>& names, std::string_view name) {
  // id and score come from the candidate set, never from documents, so they are never requested.
  // Duplicates are skipped with a linear scan.
  if (name == "id" || name == "score") return;
  for (const std::string& n : names) {
    if (n == name) return;
  }
  names.emplace_back(name);
}

// Stable sort of the candidates by their keys (reversed comparison for DESC); keys are read
// under their types once.
void sort_by_keys(core::CandidateSet& candidates, std::vector<SortKey>& keys, bool descending) {
  const size_t n = keys.size();
  if (n < 2) return;
  // Each key is parsed once here, not on every comparison.
  for (SortKey& key : keys) key.parsed = typed_key(key.type, key.text);
  const std::vector<size_t> order = stable_positions(n, [&](size_t a, size_t b) {
    // For DESC the arguments are swapped rather than the result negated, so equal keys still keep
    // their input order.
    return descending ? compare_keys(keys[b], keys[a]) < 0 : compare_keys(keys[a], keys[b]) < 0;
  });
  candidates.reorder(order);
}

}  // namespace

// Maps each id to its index in `entries`; with duplicate ids, emplace keeps the first.
StatementDocs StatementDocs::from(std::vector<index::DocEntry> entries) {
  StatementDocs docs;
  docs.entries = std::move(entries);
  docs.positions.reserve(docs.entries.size());
  for (size_t i = 0; i < docs.entries.size(); ++i) {
    docs.positions.emplace(docs.entries[i].first, static_cast<uint32_t>(i));
  }
  return docs;
}

// Returns a pointer into `entries`, which a later push_back into `entries` can invalidate.
const index::IngestDoc* StatementDocs::find(uint64_t id) const {
  const auto it = positions.find(id);
  return it == positions.end() ? nullptr : &entries[it->second].second;
}

Result<StatementDocs> fetch_statement_docs(DagRunner& runner, std::string_view table,
                                           std::span<const uint64_t> ids,
                                           const storage::columnar::reader::RowProjection& projection) {
  NYVALO_ASSIGN_OR_RETURN(std::vector<index::DocEntry> entries, runner.fetch_documents(table, ids, projection));
  return StatementDocs::from(std::move(entries));
}

Result<scalar::ColumnTypeMap> column_type_map(const DagRunner& runner, std::string_view table) {
  NYVALO_ASSIGN_OR_RETURN(const auto declared, runner.column_types_for(table));
  scalar::ColumnTypeMap types;
  for (const auto& [name, type] : declared) types.emplace(name, type);
  return types;
}

void filter_where_with_docs(core::CandidateSet& candidates, const sql::WherePred& predicate,
                            const StatementDocs& docs, scalar::ColumnTypeMap types, int64_t now_ms) {
  // `types` is a copy, so adding "id" as Int lets a predicate such as id > 5 compare numerically
  // without changing the caller's map.
  types.insert_or_assign("id", core::ColumnType::Int);
  scalar::FieldSlots slots;
  const metadata_filter::CompiledPredicate compiled = metadata_filter::compile_predicate(predicate, types, slots);
  std::string id_text;
  std::vector<std::optional<std::string_view>> fields;
  std::vector<size_t> kept;
  const size_t n = candidates.size();
  kept.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = candidates.ids[i];
    const index::IngestDoc* doc = docs.find(id);
    // A candidate whose document was not fetched never passes.
    if (doc == nullptr) continue;
    fields.assign(slots.names.size(), std::nullopt);
    for (size_t f = 0; f < slots.names.size(); ++f) {
      if (slots.names[f] == "id") {
        id_text = std::to_string(id);
        // A view into `id_text`; it is rewritten only on the next row, after predicate_matches has
        // read it.
        fields[f] = id_text;
      } else if (const auto it = doc->metadata.find(slots.names[f]); it != doc->metadata.end()) {
        fields[f] = std::string_view(it->second);
      }
    }
    if (metadata_filter::predicate_matches(compiled, fields, now_ms)) kept.push_back(i);
  }
  // Only touches the set when something was dropped.
  if (kept.size() != n) candidates.retain_indices(kept);
}

void order_by_metadata_sort(core::CandidateSet& candidates, const sql::OrderBy& order_by,
                            const StatementDocs& docs, const scalar::ColumnTypeMap& types,
                            int64_t now_ms) {
  const size_t n = candidates.size();
  if (n < 2) return;
  std::vector<SortKey> keys(n);
  // An expression key is evaluated for each candidate. Its type comes from the value's kind, so
  // rows can differ in type, and compare_keys applies the left side's type.
  if (order_by.key) {
    RowEvaluator eval;
    const scalar::CompiledExpr expr = scalar::compile_expr(*order_by.key, types, eval.slots);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t id = candidates.ids[i];
      const scalar::ScalarValue value =
          scalar::eval_compiled(expr, eval.row(id, candidates.scores[i], docs.find(id)), now_ms);
      value.append_string(keys[i].text);
      keys[i].type = type_of_value(value);
    }
  } else {
    const auto declared = types.find(order_by.column);
    // A column with no declared type sorts as text.
    const core::ColumnType type = declared == types.end() ? core::ColumnType::Text : declared->second;
    for (size_t i = 0; i < n; ++i) {
      keys[i].text = metadata_of(docs.find(candidates.ids[i]), order_by.column);
      keys[i].type = type;
    }
  }
  sort_by_keys(candidates, keys, order_by.descending);
}

namespace {

// Ranks of positions sorted by less (equal keys share a rank), descending reversing the order.
template <class Less>
std::vector<uint32_t> ranks_by(size_t count, bool descending, Less&& less) {
  // Produces dense ranks. For example, texts ["b","a","b"] ascending sort to the order [1,0,2];
  // rank goes up only between distinct keys, giving ranks [1,0,1]. An unstable sort is enough
  // because equal keys get the same rank.
  std::vector<uint32_t> order(count);
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::vector<uint32_t> ranks(count);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return descending ? less(b, a) : less(a, b); });
  uint32_t rank = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && (descending ? less(order[k], order[k - 1]) : less(order[k - 1], order[k]))) ++rank;
    ranks[order[k]] = rank;
  }
  return ranks;
}

}  // namespace

std::optional<std::vector<uint32_t>> order_key_ranks(std::span<const std::string_view> texts, core::ColumnType type,
                                                     bool descending) {
  // Under these conditions compare_keys is bytes for text-like types and the parsed numbers
  // otherwise; sort positions by exactly that.
  if (text_like(type)) return ranks_by(texts.size(), descending, [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; });
  std::vector<TypedKey> parsed(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    parsed[i] = typed_key(type, texts[i]);
    // One unparseable text makes the whole column unrankable here, so the caller gets nullopt and
    // must order another way.
    if (!parsed[i].ok) return std::nullopt;
  }
  return typed_key_ranks(parsed, type, descending);
}

std::vector<uint32_t> typed_key_ranks(std::span<const TypedKey> keys, core::ColumnType type, bool descending) {
  if (type == core::ColumnType::Float) {
    // Float keys rank by `real`; every other type ranks by `integer`.
    return ranks_by(keys.size(), descending, [&](uint32_t a, uint32_t b) { return keys[a].real < keys[b].real; });
  }
  return ranks_by(keys.size(), descending, [&](uint32_t a, uint32_t b) { return keys[a].integer < keys[b].integer; });
}

void order_by_key_texts(core::CandidateSet& candidates, std::vector<std::string> key_texts, core::ColumnType type,
                        bool descending) {
  // Only as many keys as the shorter of the two inputs are built.
  std::vector<SortKey> keys(std::min(candidates.size(), key_texts.size()));
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i].text = std::move(key_texts[i]);
    keys[i].type = type;
  }
  sort_by_keys(candidates, keys, descending);
}

void append_key_part(std::string& key, std::string_view part) {
  // The length prefix keeps the joined parts unambiguous: "ab","c" gives "2:ab1:c" while "a","bc"
  // gives "1:a2:bc".
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

// Builds one key per row from the select list and keeps the first row with each key, so ranking
// order decides which duplicate survives.
void apply_distinct(core::CandidateSet& candidates, std::span<const sql::SelectExpr> select_list,
                    const StatementDocs* docs, const scalar::ColumnTypeMap& types, int64_t now_ms) {
  const size_t n = candidates.size();
  RowEvaluator eval;
  std::vector<std::optional<scalar::CompiledExpr>> compiled(select_list.size());
  for (size_t i = 0; i < select_list.size(); ++i) {
    if (const auto* e = std::get_if<sql::SelectExpr::Expression>(&select_list[i].node)) {
      compiled[i] = scalar::compile_expr(e->expr, types, eval.slots);
    }
  }
  std::unordered_set<std::string, base::KeyedStringHash, std::equal_to<>> seen;
  seen.reserve(n);
  std::vector<size_t> kept;
  kept.reserve(n);
  std::string key;
  for (size_t row = 0; row < n; ++row) {
    const uint64_t id = candidates.ids[row];
    const float score = candidates.scores[row];
    const index::IngestDoc* doc = docs != nullptr ? docs->find(id) : nullptr;
    key.clear();
    // With an empty select list the key is the id alone, so only repeated ids collapse.
    if (select_list.empty()) append_key_part(key, std::to_string(id));
    for (size_t i = 0; i < select_list.size(); ++i) {
      const auto& node = select_list[i].node;
      if (std::holds_alternative<sql::SelectExpr::Star>(node)) {
        // `*` includes the id in the key, so `*` rows collapse only when they share an id.
        append_key_part(key, std::to_string(id));
        append_key_part(key, score_text(score));
        append_key_part(key, text_of(doc));
      } else if (const auto* column = std::get_if<sql::SelectExpr::Column>(&node)) {
        if (column->name == "id") {
          append_key_part(key, std::to_string(id));
        } else if (column->name == "score") {
          append_key_part(key, score_text(score));
        } else if (column->name == "text") {
          append_key_part(key, text_of(doc));
        } else {
          append_key_part(key, metadata_of(doc, column->name));
        }
      } else if (compiled[i]) {
        std::string part;
        scalar::eval_compiled(*compiled[i], eval.row(id, score, doc), now_ms).append_string(part);
        append_key_part(key, part);
      }
    }
    if (seen.insert(key).second) kept.push_back(row);
  }
  if (kept.size() != n) candidates.retain_indices(kept);
}

void collect_columns(const sql::Expr& expr, std::vector<std::string>& names) {
  // Recurses through function arguments; other node kinds name no column.
  if (const auto* column = std::get_if<sql::Expr::Column>(&expr.node)) {
    add_needed(names, column->name);
  } else if (const auto* func = std::get_if<sql::Expr::Func>(&expr.node)) {
    for (const sql::Expr& arg : func->args) collect_columns(arg, names);
  }
}

Result<std::vector<NamedColumn>> project_retrieval_columns(DagRunner& runner, std::string_view table,
                                                           const sql::SelectStmt& stmt,
                                                           std::span<const uint64_t> ids,
                                                           std::span<const float> scores,
                                                           const StatementDocs* docs, int64_t now_ms) {
  // Projects only as many rows as the shorter of ids and scores.
  const size_t n = ids.size() < scores.size() ? ids.size() : scores.size();
  std::vector<std::string> needed;
  bool has_expression = false;
  for (const sql::SelectExpr& item : stmt.select_list) {
    if (std::holds_alternative<sql::SelectExpr::Star>(item.node)) {
      add_needed(needed, "text");
    } else if (const auto* column = std::get_if<sql::SelectExpr::Column>(&item.node)) {
      add_needed(needed, column->name);
    } else if (const auto* e = std::get_if<sql::SelectExpr::Expression>(&item.node)) {
      collect_columns(e->expr, needed);
      has_expression = true;
    } else {
      return Err("aggregates require GROUP BY (analytics path)");
    }
  }

  StatementDocs page_docs;
  // Fetches only the page's documents, and only when the caller passed none and a column or
  // HIGHLIGHT reads them; otherwise `docs` stays null and text columns come out empty.
  if (docs == nullptr && (!needed.empty() || stmt.highlight)) {
    // Plain columns read only what they show: the text, and the metadata keys they name.
    storage::columnar::reader::RowProjection projection;
    // Expressions and highlighting can read any field, so for them the projection keeps its
    // defaults.
    if (!has_expression && !stmt.highlight) {
      projection.embedding = false;
      projection.text = std::find(needed.begin(), needed.end(), "text") != needed.end();
      for (const std::string& name : needed) {
        if (name != "id" && name != "score" && name != "text") projection.metadata_keys.push_back(name);
      }
      projection.metadata = !projection.metadata_keys.empty();
    }
    NYVALO_ASSIGN_OR_RETURN(page_docs, fetch_statement_docs(runner, table, ids.first(n), projection));
    docs = &page_docs;
  }
  const auto doc_at = [&](size_t row) { return docs != nullptr ? docs->find(ids[row]) : nullptr; };

  scalar::ColumnTypeMap types;
  // Types are needed only to compile expressions.
  if (has_expression) {
    NYVALO_ASSIGN_OR_RETURN(types, column_type_map(runner, table));
  }

  std::vector<NamedColumn> columns;
  const auto id_column = [&] { return SqlProjectedColumn(std::vector<uint64_t>(ids.begin(), ids.begin() + n)); };
  const auto score_column = [&] { return SqlProjectedColumn(std::vector<float>(scores.begin(), scores.begin() + n)); };
  const auto text_column = [&](auto&& value_of) {
    std::vector<std::string> values;
    values.reserve(n);
    for (size_t row = 0; row < n; ++row) values.emplace_back(value_of(row));
    return SqlProjectedColumn(std::move(values));
  };
  // A name already present is skipped and its maker is never called, so SELECT id, id yields one
  // column and `*, score` keeps the first score.
  const auto add = [&](std::string name, auto&& make) {
    if (!has_name(columns, name)) columns.emplace_back(std::move(name), make());
  };

  // An empty select list projects id and score.
  if (stmt.select_list.empty()) {
    add("id", id_column);
    add("score", score_column);
  }
  for (const sql::SelectExpr& item : stmt.select_list) {
    if (std::holds_alternative<sql::SelectExpr::Star>(item.node)) {
      add("id", id_column);
      add("score", score_column);
      add("text", [&] { return text_column([&](size_t row) { return text_of(doc_at(row)); }); });
    } else if (const auto* column = std::get_if<sql::SelectExpr::Column>(&item.node)) {
      // An alias overrides the column's own name.
      std::string name = item.output_name().value_or(column->name);
      if (column->name == "id") {
        add(std::move(name), id_column);
      } else if (column->name == "score") {
        add(std::move(name), score_column);
      } else if (column->name == "text") {
        add(std::move(name), [&] { return text_column([&](size_t row) { return text_of(doc_at(row)); }); });
      } else {
        add(std::move(name), [&] {
          return text_column([&](size_t row) { return metadata_of(doc_at(row), column->name); });
        });
      }
    } else if (const auto* e = std::get_if<sql::SelectExpr::Expression>(&item.node)) {
      std::string name = item.output_name().value_or(e->expr.alias());
      // Compiled inside the maker, so an expression whose name is already taken is never
      // evaluated.
      add(std::move(name), [&] {
        RowEvaluator eval;
        const scalar::CompiledExpr expr = scalar::compile_expr(e->expr, types, eval.slots);
        return text_column([&](size_t row) {
          std::string out;
          scalar::eval_compiled(expr, eval.row(ids[row], scores[row], doc_at(row)), now_ms).append_string(out);
          return out;
        });
      });
    }
  }
  // The snippet column is appended last, after all other columns.
  if (stmt.highlight) {
    std::vector<const index::IngestDoc*> rows(n);
    for (size_t row = 0; row < n; ++row) rows[row] = doc_at(row);
    columns.emplace_back("snippet", snippet_texts(stmt, rows));
  }
  return columns;
}

}  // namespace nyvalo::engine::sql_exec
