/*
 * Entry point for SQL text. It parses the text and runs a single statement through the Dispatch
 * visitor, which has one handler per statement kind. The answer comes back as SqlOutcome: a text
 * message, a table or a search result. Several statements in one text are accepted only when all
 * are CREATE TABLE or CREATE INDEX, and then they are bound into the catalog without being run.
 * Each SELECT first passes check_select_tables. The stream functions parse one SELECT once, then
 * run it page by page with a cursor the caller keeps between pages.
 */
#include "engine/sql_exec/dispatch.h"

#include <algorithm>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "base/unicode_case.h"
#include "core/schema.h"
#include "core/typed_compare.h"
#include "engine/dag_runner.h"
#include "engine/sql_exec/delete.h"
#include "engine/sql_exec/views.h"
#include "engine/persist/view_store.h"
#include "engine/persist/ddl_text.h"
#include "engine/persist/reads.h"
#include "engine/persist/table_settings.h"
#include "engine/sql_exec/select.h"
#include "engine/sql_exec/scan_sources.h"
#include "sql/parser.h"

namespace nyvalo::engine::sql_dispatch {

namespace {

// Views live as files under the database root, so every view statement fails with this message
// when runner.root() is null.
constexpr const char* kViewsNeedDisk = "materialized views require a local on-disk database";

// Wraps a failure as the unexpected side of a Result, so handlers can return it directly.
std::unexpected<base::Failure> fail(base::Failure failure) { return std::unexpected(std::move(failure)); }

// Table and view names are compared lower-cased throughout, so "Docs" and "docs" name the same
// table.
std::string lower(std::string_view name) { return base::utf8::to_lower_unicode(name); }

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += separator;
    out += names[i];
  }
  return out;
}

// Refuses a literal written as a date its month does not have ("2023-02-31") compared with a
// declared date or timestamp column, as an added value is refused: read as no date it would
// match nothing, silently.
Status check_date_literals(const std::map<std::string, core::ColumnType>& declared, const sql::WherePred& where) {
  const auto check = [&](const std::string& column, const std::string& value) -> Status {
    // A qualified column such as "t.created" is checked under its last part, "created"; an
    // unqualified name is used whole.
    const std::string name = lower(column.substr(column.rfind('.') == std::string::npos ? 0 : column.rfind('.') + 1));
    const auto it = declared.find(name);
    // Columns that are undeclared, or declared with a type other than date or timestamp, are not
    // checked.
    if (it == declared.end() || (it->second != core::ColumnType::Date && it->second != core::ColumnType::Timestamp)) {
      return {};
    }
    // Only values names_impossible_date flags are refused; for example "2023-02-31" fails while
    // "2023-02-28" passes.
    if (!core::names_impossible_date(value)) return {};
    return Err(base::format_text("field '{}' value '{}' is not a valid {}", name, value,
                                 core::column_type_name(it->second)));
  };
  return std::visit(
      [&](const auto& node) -> Status {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, sql::WherePred::Compare>) {
          return check(node.column, node.value);
        } else if constexpr (std::is_same_v<Node, sql::WherePred::In>) {
          for (const std::string& value : node.values) NYVALO_TRY(check(node.column, value));
          return {};
        } else if constexpr (std::is_same_v<Node, sql::WherePred::Between>) {
          NYVALO_TRY(check(node.column, node.low));
          return check(node.column, node.high);
        } else if constexpr (std::is_same_v<Node, sql::WherePred::And> || std::is_same_v<Node, sql::WherePred::Or>) {
          for (const sql::WherePred& member : node.members) NYVALO_TRY(check_date_literals(declared, member));
          return {};
        } else {
          // Other predicate kinds carry no literal that this check reads.
          return {};
        }
      },
      where.node);
}

// Refuses a SELECT that reads a table the open could not load (its FROM, JOIN and WITH tables),
// so its rows are never answered as absent, and one whose WHERE compares a declared date or
// timestamp column with a date the calendar does not hold.
Status check_select_tables(const DagRunner& runner, const sql::SelectStmt& select) {
  // WITH entries are checked first, recursively, so a table read only inside an entry is checked
  // too.
  for (const sql::Cte& cte : select.ctes) NYVALO_TRY(check_select_tables(runner, *cte.query));
  if (!select.table.empty()) NYVALO_TRY(runner.check_table_loaded(lower(select.table)));
  if (select.join) {
    const std::string joined = lower(select.join->table);
    // A JOIN may name a WITH entry instead of a stored table; only a name that matches no entry
    // must exist as a table.
    const bool names_cte =
        std::ranges::any_of(select.ctes, [&](const sql::Cte& cte) { return lower(cte.name) == joined; });
    if (!names_cte) NYVALO_TRY(sql_exec::check_table_exists(runner, joined));
    NYVALO_TRY(runner.check_table_loaded(joined));
  }
  if (select.where_clause) {
    std::map<std::string, core::ColumnType> declared;
    // The declared types of the FROM and JOIN tables go into one map. When both tables declare a
    // column, map::merge keeps the FROM table's type.
    for (const std::string* table : {&select.table, select.join ? &select.join->table : nullptr}) {
      if (table == nullptr || table->empty()) continue;
      // A table whose types cannot be read contributes nothing instead of failing the SELECT.
      declared.merge(runner.column_types_for(lower(*table)).value_or(std::map<std::string, core::ColumnType>{}));
    }
    if (!declared.empty()) NYVALO_TRY(check_date_literals(declared, *select.where_clause));
  }
  return {};
}

// Runs one statement; the dispatcher's state for the call.
struct Dispatch {
  DagRunner& runner;
  sql::Binder& binder;
  const persist::Path& path;

  // Null when the database has no on-disk root.
  const persist::Path* root() const { return runner.root(); }

  Result<SqlOutcome> operator()(const sql::Stmt::CreateTable& create) {
    // A catalog.json that could not be read at open is never replaced by one holding only the
    // entries added since: the statement refuses before doing anything.
    if (binder.load_error()) return fail(*binder.load_error());
    // A namespaced name becomes "ns.name" and is lower-cased as one string.
    const std::string name =
        create.namespace_name ? lower(base::format_text("{}.{}", *create.namespace_name, create.name)) : lower(create.name);
    // Each step returns at its first failure. The catalog file is written only after the table
    // exists in the runner and on disk.
    if (auto free = sql_exec::check_table_name_free(runner, name); !free) return fail(free.error());
    if (auto writable = runner.prepare_table_write(name); !writable) return fail(writable.error());
    if (auto bound = binder.bind(sql::Stmt{create}); !bound) return fail(bound.error());
    if (auto ensured = runner.ensure_table(name); !ensured) return fail(ensured.error());
    if (auto on_disk = persist::ensure_table_on_disk(path, name); !on_disk) return fail(on_disk.error());
    persist::ColumnTypeList columns;
    for (const auto& [column, type] : create.columns) columns.emplace_back(column, core::ColumnTypeSpec::parse(type));
    // A table declared without columns writes no column types.
    if (!columns.empty()) {
      if (auto stored = persist::set_table_column_types(path, name, columns); !stored) return fail(stored.error());
    }
    if (auto saved = binder.save_catalog(path); !saved) return fail(saved.error());
    return SqlOutcome(base::format_text("ok: created table {}", name));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::CreateIndex& create) {
    // The index entry must reach catalog.json; with a catalog.json that could not be read the
    // statement refuses before building anything.
    if (binder.load_error()) return fail(*binder.load_error());
    const std::string table = lower(create.table);
    // The index is built before binding, so a failed build leaves the catalog without the entry.
    if (auto made = runner.create_index(table, create.using_word); !made) return fail(made.error());
    if (auto bound = binder.bind(sql::Stmt{create}); !bound) return fail(bound.error());
    // Saved at once so the index entry survives a reopen.
    if (auto saved = binder.save_catalog(path); !saved) return fail(saved.error());
    return SqlOutcome(base::format_text("ok: created index {} on {} ({}) USING {}", create.name, table, create.column,
                                        create.using_word));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::CreateMaterializedView& create) {
    if (root() == nullptr) return fail(kViewsNeedDisk);
    auto rows = materialized::create_materialized_view(runner, *root(), create.name, create.query);
    if (!rows) return fail(rows.error());
    return SqlOutcome(base::format_text("ok: created materialized view {} ({} rows)", create.name, *rows));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::RefreshMaterializedView& refresh) {
    if (root() == nullptr) return fail(kViewsNeedDisk);
    // Existence is checked first, so a missing view gets a "does not exist" failure that names it.
    if (!sql_exec::view_exists(runner, refresh.name)) {
      return fail(base::format_text("materialized view {} does not exist", refresh.name));
    }
    auto rows = materialized::refresh_materialized_view(runner, *root(), refresh.name);
    if (!rows) return fail(rows.error());
    return SqlOutcome(base::format_text("ok: refreshed materialized view {} ({} rows)", refresh.name, *rows));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::DropMaterializedView& drop) {
    if (root() == nullptr) return fail(kViewsNeedDisk);
    if (auto dropped = materialized::drop_materialized_view(*root(), drop.name); !dropped) return fail(dropped.error());
    return SqlOutcome(base::format_text("ok: dropped materialized view {}", drop.name));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::SetSegmentWorkers& set) {
    // The table name is lower-cased for the runner but echoed as written in the message.
    if (auto done = runner.set_segment_workers(lower(set.table), set.workers); !done) return fail(done.error());
    return SqlOutcome(base::format_text("ok: set segment_workers={} on {}", set.workers, set.table));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::AlterColumnType& alter) {
    if (root() == nullptr) return fail("ALTER COLUMN TYPE requires a local on-disk database");
    const std::string table = lower(alter.table);
    if (auto known = sql_exec::check_table_exists(runner, table); !known) return fail(known.error());
    if (auto writable = runner.prepare_table_write(table); !writable) return fail(writable.error());
    const core::ColumnTypeSpec spec = core::ColumnTypeSpec::parse(alter.type_name);
    if (auto altered = persist::alter_table_column_type(*root(), table, alter.column, spec); !altered) {
      return fail(altered.error());
    }
    std::optional<std::string> note;
    // With REWRITE, the table is fully compacted right after the type change, and the message
    // reports the segment counts before and after.
    if (alter.rewrite) {
      auto report = runner.compact_table(table, true);
      if (!report) return fail(report.error());
      note = base::format_text("compacted {} -> {} segments", report->segments_before, report->segments_after);
    }
    // A failed check of whether segments need a typed rewrite counts as no hint.
    const bool hint = persist::table_needs_typed_segment_rewrite(*root(), table).value_or(false);
    return SqlOutcome(persist::format_alter_column_type_message(table, alter.column, spec, hint, note));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::CompactTable& compact) {
    if (auto known = sql_exec::check_table_exists(runner, lower(compact.table)); !known) return fail(known.error());
    auto report = runner.compact_table(lower(compact.table), compact.full);
    if (!report) return fail(report.error());
    return SqlOutcome(base::format_text("ok: compacted {} merges={} segments {} -> {}", compact.table, report->merges,
                                        report->segments_before, report->segments_after));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::DropTable& drop) {
    const std::string table = lower(drop.table);
    // The name is validated before the existence check, so a malformed name fails even under IF
    // EXISTS.
    if (auto valid = persist::check_table_name(table); !valid) return fail(valid.error());
    if (!sql_exec::stored_table_exists(runner, table)) {
      // IF EXISTS turns an absent table into a success message instead of a not-found failure.
      if (drop.if_exists) return SqlOutcome(base::format_text("ok: no table {} to drop", table));
      return fail(base::Failure(base::format_text("unknown table {}", table), ErrorKind::kNotFound));
    }
    if (auto dropped = runner.drop_table(table); !dropped) return fail(dropped.error());
    return SqlOutcome(base::format_text("ok: dropped table {}", table));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::Delete& del) {
    auto count = sql_exec::run_delete(runner, del.table, del.where_clause);
    if (!count) return fail(count.error());
    return SqlOutcome(base::format_text("ok: deleted {} rows from {}", *count, lower(del.table)));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::ShowTables&) {
    auto names = runner.list_tables();
    if (!names) return fail(names.error());
    olap::AggregateTable table{{"table"}, {}, {"rows"}, {}};
    for (std::string& name : *names) {
      // A table whose row count cannot be read is listed with 0 rows.
      table.values.push_back({static_cast<double>(runner.table_row_count(name).value_or(0))});
      table.group_keys.push_back(std::move(name));
    }
    return SqlOutcome(std::move(table));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::ShowMaterializedViews&) {
    if (root() == nullptr) return fail(kViewsNeedDisk);
    auto names = materialized::list_materialized_views(*root());
    if (!names) return fail(names.error());
    olap::AggregateTable table{{"view"}, {}, {"rows"}, {}};
    for (std::string& name : *names) {
      // One damaged view file is that view's own: it is listed as damaged, naming the file and
      // why, with no row count, and the other views are listed as ever.
      auto rows = materialized::load_view_row_count(*root(), name);
      if (!rows) {
        // NaN marks the damaged view's row count, and its key carries the reason.
        table.values.push_back({std::numeric_limits<double>::quiet_NaN()});
        table.group_keys.push_back(base::format_text("{} (damaged: {})", name, rows.error()));
        continue;
      }
      table.values.push_back({static_cast<double>(*rows)});
      table.group_keys.push_back(std::move(name));
    }
    return SqlOutcome(std::move(table));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::ShowIndexes& show) {
    const std::string table = lower(show.table);
    if (auto known = sql_exec::check_table_exists(runner, table); !known) return fail(known.error());
    // When the index sidecar files cannot be listed, the answer shows "(none)".
    const std::vector<std::string> files = runner.table_index_sidecars(table).value_or(std::vector<std::string>{});
    return SqlOutcome(base::format_text("indexes on {}: {}", table, files.empty() ? "(none)" : joined(files, ", ")));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::ShowCreateTable& show) {
    const std::string table = lower(show.table);
    const core::TableManifest* entry = binder.catalog().get(table);
    if (entry == nullptr) return fail(base::Failure(base::format_text("unknown table {}", table), ErrorKind::kNotFound));
    persist::ColumnTypeList columns;
    // Without a disk root, the DDL lists no columns.
    if (root() != nullptr) columns = persist::table_column_types_ordered(*root(), table);
    // Any index mode other than Text or Vector is shown as HYBRID.
    const char* mode = entry->index_mode == core::IndexMode::Text     ? "TEXT"
                       : entry->index_mode == core::IndexMode::Vector ? "VECTOR"
                                                                      : "HYBRID";
    return SqlOutcome(persist::format_create_table_ddl(entry->name, columns, mode));
  }

  Result<SqlOutcome> operator()(const sql::Stmt::Describe& describe) {
    const std::string name = lower(describe.table);
    // A materialized view is checked first, so a view and a table with the same name are described
    // as the view.
    if (root() != nullptr && materialized::is_materialized_view(*root(), name)) {
      auto rows = materialized::load_view_row_count(*root(), name);
      if (!rows) return fail(rows.error());
      return SqlOutcome(
          base::format_text("materialized_view: {}\nrows: {}\nsource: cached search results", name, *rows));
    }
    if (auto known = sql_exec::check_table_exists(runner, name); !known) return fail(known.error());
    const uint64_t rows = runner.table_row_count(name).value_or(0);
    std::optional<uint64_t> dim;
    if (const auto d = runner.vector_dim(name)) dim = *d;
    std::optional<uint32_t> segments;
    std::optional<uint32_t> workers;
    persist::ColumnTypeList columns;
    if (root() != nullptr) {
      // Counts that cannot be read are left empty rather than failing DESCRIBE.
      if (auto n = persist::table_segment_count(*root(), name)) segments = *n;
      if (auto n = persist::table_segment_workers(*root(), name, &runner.caches)) workers = *n;
      columns = persist::table_column_types_ordered(*root(), name);
    }
    const std::vector<std::string> files = runner.table_index_sidecars(name).value_or(std::vector<std::string>{});
    return SqlOutcome(persist::format_describe_table(name, rows, dim, segments, workers, files, columns));
  }

  Result<SqlOutcome> operator()(const sql::SelectStmt& select) {
    // EXPLAIN with STREAM is refused before any table is checked.
    if (select.explain && select.stream) return fail("EXPLAIN does not support STREAM");
    if (auto loaded = check_select_tables(runner, select); !loaded) return fail(loaded.error());
    auto result = sql_exec::run_select(runner, select);
    if (!result) return fail(result.error());
    // Each alternative of run_select's answer becomes the matching SqlOutcome.
    return std::visit([](auto&& answer) { return SqlOutcome(std::move(answer)); }, std::move(*result));
  }
};

}  // namespace

Result<SqlOutcome> execute_sql(DagRunner& runner, sql::Binder& binder, const persist::Path& path,
                               std::string_view sql, StatementKind& statement) {
  // Reset first, so any failure leaves the kind at kOther.
  statement = StatementKind::kOther;
  auto statements = sql::parser::parse(sql);
  if (!statements) return fail(statements.error());
  // Text that parses to no statements succeeds with a count of 0.
  if (statements->empty()) return SqlOutcome(std::string("ok:0 stmts"));
  if (statements->size() > 1) {
    // Several statements are only bound, never run: anything but a definition among them would
    // be answered as done without having been done.
    for (const sql::Stmt& statement : *statements) {
      if (!std::holds_alternative<sql::Stmt::CreateTable>(statement.node) &&
          !std::holds_alternative<sql::Stmt::CreateIndex>(statement.node)) {
        return fail("only CREATE TABLE and CREATE INDEX can be sent together");
      }
    }
    // The batch is bound as a whole: no table or index is built, and no catalog save happens here.
    if (auto bound = binder.bind(*statements); !bound) return fail(bound.error());
    return SqlOutcome(base::format_text("ok:{} stmts", statements->size()));
  }
  const auto& node = statements->front().node;
  // Only DROP TABLE and SHOW TABLES are reported as kTableFiles; every other kind leaves kOther.
  if (std::holds_alternative<sql::Stmt::DropTable>(node) || std::holds_alternative<sql::Stmt::ShowTables>(node)) {
    statement = StatementKind::kTableFiles;
  }
  return std::visit(Dispatch{runner, binder, path}, node);
}

Result<SqlOutcome> execute_sql(DagRunner& runner, sql::Binder& binder, const persist::Path& path,
                               std::string_view sql) {
  StatementKind statement = StatementKind::kOther;
  // The statement kind is computed and discarded, for callers that do not need it.
  return execute_sql(runner, binder, path, sql, statement);
}

Result<sql::SelectStmt> prepare_stream(std::string_view sql) {
  auto statements = sql::parser::parse(sql);
  if (!statements) return fail(statements.error());
  // Only the first statement is used, and any after it are ignored.
  if (statements->empty()) return fail("expected a single SELECT");
  auto* select = std::get_if<sql::SelectStmt>(&statements->front().node);
  if (select == nullptr) return fail("sql_stream requires a retrieval SELECT");
  // A stream yields pages of ranked rows, so GROUP BY and EXPLAIN are refused once here, before
  // any page runs.
  if (!select->group_by.empty()) return fail("sql_stream does not support GROUP BY");
  if (select->explain) return fail("sql_stream does not support EXPLAIN");
  return std::move(*select);
}

Result<sql_exec::SqlSearchResult> run_stream_page(DagRunner& runner, sql::SelectStmt& stmt, uint32_t limit,
                                                     uint32_t offset, sql_exec::RankingCursor& cursor) {
  // The prepared statement is changed in place for each page: for example, a second page of 50
  // rows sets limit 50 and offset 50.
  stmt.limit = limit;
  stmt.offset = offset;
  // Tables are checked again on every page, so a table that stops being loaded between pages fails
  // that page.
  if (auto loaded = check_select_tables(runner, stmt); !loaded) return fail(loaded.error());
  // The same cursor object is passed to run_select for every page of one stream.
  auto result = sql_exec::run_select(runner, stmt, &cursor);
  if (!result) return fail(result.error());
  auto* rows = std::get_if<sql_exec::SqlSearchResult>(&*result);
  // A SELECT whose answer is anything other than rows, such as an aggregate table, is refused
  // here.
  if (rows == nullptr) return fail("sql_stream requires a retrieval SELECT");
  return std::move(*rows);
}

}  // namespace nyvalo::engine::sql_dispatch
