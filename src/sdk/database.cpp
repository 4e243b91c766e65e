// The `Database` class and the module functions `local` and `connect`. Each method matches its
// arguments, takes its borrow of the object, converts the arguments, runs the engine call and
// builds the Python answer; failures become the exception kind the method gives them.
#include <filesystem>
#include <limits>
#include <system_error>

#include "sdk/objects.h"
#include "sdk/py_convert.h"
#include "sdk/results.h"

namespace nyvalo::sdk {

namespace {

// Set by create_database_type and read by open_database_object to allocate instances; it is null
// until the module builds the type.
PyTypeObject* database_type = nullptr;

// Owned by the `Database` object: the path as the caller passed it, the borrow flag and the
// engine opened on the absolute form of the path.
struct DatabaseState {
  // Every method below takes this flag first, in shared mode to read or in exclusive mode to run
  // SQL, change bulk-ingest state or hand out a table.
  BorrowFlag borrow;
  // The path exactly as the caller wrote it, used only by repr; the engine was opened on its
  // absolute form.
  std::string path;
  EnginePtr engine;
};

// The Python object holds only a pointer: the C++ state is allocated with new in
// open_database_object and deleted in database_dealloc.
struct DatabaseObject {
  PyObject_HEAD
  DatabaseState* state;
};

// Assumes `self` is a Database whose state open_database_object has already set.
DatabaseState& state_of(PyObject* self) { return *reinterpret_cast<DatabaseObject*>(self)->state; }

using Mode = Borrow::Mode;

// Shorthand for the ValueErrors this file's own argument checks raise, used as `return
// raise_value(...)`; engine failures go through the call table instead.
PyObject* raise_value(std::string_view message) { return raise(ExceptionKind::kValueError, message); }

// ---- opening ---------------------------------------------------------------------------------

// Opens a database on `path_arg` (a str) with the interpreter lock released for the open.
PyObject* open_database_object(const char* function, PyObject* path_arg, bool reload) {
  std::string path;
  if (!to_text({function, "path"}, path_arg, path)) return nullptr;
  // A NUL inside the path is refused before any filesystem call, since the path as a C string
  // would end at that byte.
  if (path.find('\0') != std::string::npos) return raise_value("embedded null character");
  // Made absolute once, without resolving links, so a later change of the working directory
  // cannot move the database under the engine.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // A working directory that cannot be read fails as OSError, like every other failure of the
  // open.
  if (ec) return raise(ExceptionKind::kOsError, ec.message());
  const std::string absolute_text = absolute.string();

  // The engine open runs without the interpreter lock, so other Python threads keep running
  // meanwhile; `opened` is read only once the lock is back.
  Result<EnginePtr> opened =
      run_without_gil([&] { return open_database(absolute_text, reload); });
  // Under the kOpen row every kind of failure becomes OSError, except running out of memory, which
  // becomes MemoryError.
  if (!opened) return raise(opened.error(), Call::kOpen);

  // The object is allocated only after the engine opened, so a failed open leaves no half-built
  // Database. If tp_alloc fails, the opened engine is dropped with `opened`.
  PyObject* self = database_type->tp_alloc(database_type, 0);
  if (self == nullptr) return nullptr;
  auto* state = new DatabaseState;
  // The relative form is kept for repr, while the engine already holds the absolute one.
  state->path = std::move(path);
  state->engine = std::move(*opened);
  reinterpret_cast<DatabaseObject*>(self)->state = state;
  return self;
}

const char* const kOpenNames[] = {"path", "reload"};

PyObject* open_function(const char* function, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* arg[2];
  // Two parameters, the first required: `path`, and `reload`, which stays null when it is not
  // passed.
  if (!match_arguments({function, kOpenNames, 2, 1}, args, nargs, kwnames, arg)) return nullptr;
  bool reload = true;
  // A missing or None reload keeps the default of true; any other value goes through to_bool,
  // whose failure returns null.
  if (arg[1] != nullptr && arg[1] != Py_None && !to_bool({function, "reload"}, arg[1], reload)) {
    return nullptr;
  }
  return open_database_object(function, arg[0], reload);
}

// local and connect share all their code; the name only appears in argument errors.
PyObject* local_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_function("local", args, nargs, kwnames);
}

PyObject* connect_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_function("connect", args, nargs, kwnames);
}

// The text up to "--" is the signature CPython shows for the function; reload=None stands for
// true.
PyMethodDef local_def = {"local", NYVALO_FASTCALL(local_function, kOsError),
                         METH_FASTCALL | METH_KEYWORDS, "local(path, reload=None)\n--\n\n"};
PyMethodDef connect_def = {"connect", NYVALO_FASTCALL(connect_function, kOsError),
                           METH_FASTCALL | METH_KEYWORDS, "connect(path, reload=None)\n--\n\n"};

const char* const kPathNames[] = {"path"};

// The constructor takes only a path and always opens with reload true.
PyObject* database_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  PyObject* arg[1];
  if (!match_tuple_arguments({"Database", kPathNames, 1, 1}, args, kwargs, arg)) return nullptr;
  return open_database_object("Database", arg[0], true);
}

// The type is read before tp_free and released after it: an instance of a heap type holds a
// reference to its type, which has to outlive the instance's memory.
void database_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<DatabaseObject*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);
}

// A shared borrow is enough because repr reads only the stored path; a refused borrow returns
// null.
PyObject* database_repr(PyObject* self) {
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kShared)) return nullptr;
  return text_to_str("Database(" + state_of(self).path + ")");
}

// ---- shared pieces of the methods ------------------------------------------------------------

// Converts the table-name argument and runs the name check (ValueError).
bool table_name(ArgName arg, PyObject* value, std::string& out) {
  if (!to_text(arg, value, out)) return false;
  // Raised through the kTableName row, so a refused name is ValueError whatever its kind, unless
  // memory ran out.
  if (auto checked = check_table_name(out); !checked) {
    raise(checked.error(), Call::kTableName);
    return false;
  }
  return true;
}

// The row of the exception table of a SQL statement of `kind`.
Call sql_call(engine::sql_dispatch::StatementKind kind) {
  // Only SHOW TABLES and DROP TABLE use kSqlTableFiles; every other statement kind, kOther
  // included, uses kSql.
  return kind == engine::sql_dispatch::StatementKind::kTableFiles ? Call::kSqlTableFiles : Call::kSql;
}

// For calls whose success has no value: None, or the call's exception for the failure's kind.
PyObject* none_or_raise(const Result<void>& result, Call call) {
  if (!result) return raise(result.error(), call);
  Py_RETURN_NONE;
}

// A text answer becomes a str and retrieval rows become search results. Any other outcome is taken
// to be the analytics table, and std::get assumes it is.
PyObject* sql_outcome_to_py(SqlOutcome outcome) {
  if (auto* text = std::get_if<std::string>(&outcome)) return text_to_str(*text);
  if (auto* rows = std::get_if<SqlSearchResult>(&outcome)) {
    return new_search_results(search_data_from_sql(std::move(*rows)));
  }
  return new_analytics_results(std::move(std::get<AnalyticsTable>(outcome)));
}

// One SQL word: a letter or underscore, then letters, digits and underscores.
bool is_sql_word(std::string_view text) {
  // ASCII only: "a1_b" passes, while "1a", the empty text and "a-b" fail.
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    // A digit is accepted anywhere except in the first place; every other byte, UTF-8 included,
    // fails the word.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// A table name written into SQL: one word, or two joined by one namespace dot.
bool is_sql_table_name(std::string_view text) {
  // Only the first dot splits: "ns.t" gives two words, "a.b.c" fails because "b.c" is not a word,
  // and ".t" fails on its empty first word.
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return is_sql_word(text);
  return is_sql_word(text.substr(0, dot)) && is_sql_word(text.substr(dot + 1));
}

// A column type written into SQL: a type word with an optional "(digits)".
bool is_sql_type(std::string_view text) {
  const size_t open = text.find('(');
  if (open == std::string_view::npos) return is_sql_word(text);
  // "VARCHAR(32)" passes. "INT()" fails because open + 2 >= size demands at least one character
  // between the parentheses, and "INT(3" fails on its last character.
  if (!is_sql_word(text.substr(0, open)) || text.back() != ')' || open + 2 >= text.size()) {
    return false;
  }
  // Every character strictly between the first "(" and the final ")" must be a digit, so
  // "INT(3)(4)" fails on its inner parentheses.
  for (size_t i = open + 1; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Changes ASCII a to z only; every other byte, UTF-8 included, passes through unchanged.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// ---- the methods -----------------------------------------------------------------------------

const char* const kQueryNames[] = {"query"};

PyObject* database_sql(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments({"sql", kQueryNames, 1, 1}, args, nargs, kwnames, arg)) return nullptr;
  Borrow borrow;
  // Exclusive for the whole statement, because which kind of statement runs is known only once
  // execute_sql has run it.
  if (!borrow.take(state_of(self).borrow, Mode::kExclusive)) return nullptr;
  std::string query;
  if (!to_text({"sql", "query"}, arg[0], query)) return nullptr;
  Engine& engine = *state_of(self).engine;
  // execute_sql reports through `statement` the kind of statement it met; the value stays kOther
  // unless execute_sql sets it. For SHOW TABLES and DROP TABLE a missing table then becomes
  // ValueError and any other failure OSError.
  engine::sql_dispatch::StatementKind statement = engine::sql_dispatch::StatementKind::kOther;
  // The statement runs without the interpreter lock; the exclusive borrow keeps other calls on
  // this Database out meanwhile.
  Result<SqlOutcome> outcome = run_without_gil([&] { return execute_sql(engine, query, statement); });
  if (!outcome) return raise(outcome.error(), sql_call(statement));
  return sql_outcome_to_py(std::move(*outcome));
}

const char* const kSearchLogNames[] = {"table", "limit"};

PyObject* database_search_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* arg[2];
  if (!match_arguments({"search_log", kSearchLogNames, 2, 1}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kShared)) return nullptr;
  std::string table;
  // Fifty records when `limit` is not passed.
  uint64_t limit = 50;
  if (!table_name({"search_log", "table"}, arg[0], table)) return nullptr;
  if (arg[1] != nullptr && !to_u64({"search_log", "limit"}, arg[1], limit)) return nullptr;
  // Runs with the interpreter lock held, unlike sql and fetch_documents.
  auto records = read_search_log(*state_of(self).engine, table, limit);
  if (!records) return raise(records.error(), Call::kSearchLog);
  // The list is created at its final size and filled with PyList_SET_ITEM, which steals each
  // record. If a conversion fails, PyRef releases the partly filled list, whose empty slots are
  // still null.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records->size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < records->size(); ++i) {
    PyObject* record = json_to_py((*records)[i]);
    if (record == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), record);
  }
  return list.release();
}

const char* const kStreamNames[] = {"query", "batch_size"};

PyObject* database_sql_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* arg[2];
  if (!match_arguments({"sql_stream", kStreamNames, 2, 1}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kExclusive)) return nullptr;
  std::string query;
  uint64_t batch_size = 128;
  if (!to_text({"sql_stream", "query"}, arg[0], query)) return nullptr;
  if (arg[1] != nullptr && !to_u64({"sql_stream", "batch_size"}, arg[1], batch_size)) {
    return nullptr;
  }
  // A batch size of 0 is taken as 1, so every page can hold a row and the offset moves forward.
  if (batch_size == 0) batch_size = 1;
  // LIMIT is a 32-bit field: a larger batch size reaches it, and the page-size test, as its
  // low 32 bits.
  const auto page_size = static_cast<uint32_t>(batch_size);

  Engine& engine = *state_of(self).engine;
  auto prepared = prepare_stream(engine, query);
  if (!prepared) return raise(prepared.error(), Call::kSqlStream);
  PyRef pages = PyRef::steal(PyList_New(0));
  if (!pages) return nullptr;
  // Paging starts at the offset prepare_stream reports for the statement, not always at 0.
  uint32_t offset = prepared->first_offset;
  while (true) {
    Result<SqlSelectResult> page = run_without_gil(
        [&] { return run_stream_page(engine, *prepared->statement, page_size, offset); });
    if (!page) return raise(page.error(), Call::kSqlStream);
    auto* rows = std::get_if<SqlSearchResult>(&*page);
    // A statement whose pages are not retrieval rows fails with ValueError, and any pages built so
    // far are dropped with `pages`.
    if (rows == nullptr) return raise_value("sql_stream requires a retrieval SELECT");
    const size_t count = rows->candidates.size();
    // An empty page ends the stream without adding an empty results object.
    if (count == 0) break;
    // The explain plan is dropped from every page.
    rows->explain.reset();
    PyRef results = PyRef::steal(new_search_results(search_data_from_sql(std::move(*rows))));
    if (!results || PyList_Append(pages.get(), results.get()) != 0) return nullptr;
    // A short page is the last one: with batch_size 128, a page of 40 rows ends the stream without
    // another query.
    if (count < page_size) break;
    // The next offset would pass the 32-bit OFFSET field: the stream ends instead of wrapping
    // around to rows already returned.
    if (count > std::numeric_limits<uint32_t>::max() - offset) break;
    // Reached only when the sum fits: at offset 4294967200 with 128 rows, 128 > 95, so the loop
    // stops above instead.
    offset += static_cast<uint32_t>(count);
  }
  // Every page is gathered before returning, so the whole result is held in memory at once.
  return pages.release();
}

const char* const kCreateTableNames[] = {"name", "mode", "schema"};

PyObject* database_create_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  PyObject* arg[3];
  if (!match_arguments({"create_table", kCreateTableNames, 3, 1}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kExclusive)) return nullptr;
  std::string name;
  // Mode "text" when `mode` is missing or None.
  std::string mode = "text";
  if (!table_name({"create_table", "name"}, arg[0], name)) return nullptr;
  if (arg[1] != nullptr && arg[1] != Py_None && !to_text({"create_table", "mode"}, arg[1], mode)) {
    return nullptr;
  }
  // A missing or None schema is treated like an empty one: no column list is written.
  PyObject* schema = arg[2] != nullptr && arg[2] != Py_None ? arg[2] : nullptr;
  if (schema != nullptr && !PyDict_Check(schema)) {
    return raise_wrong_type({"create_table", "schema"}, "dict", schema);
  }
  // Caller text reaches the statement only as single SQL words, so it cannot change what the
  // statement does.
  if (!is_sql_table_name(name)) return raise_value("invalid table name " + name);
  if (!is_sql_word(mode)) return raise_value("invalid table mode " + mode);
  // With name "docs", schema {"title": "VARCHAR(64)"} and the default mode, the statement reads
  // "CREATE TABLE DOCS (title VARCHAR(64)) USING TEXT": name and mode are upper-cased, columns and
  // types copied as written.
  std::string sql = "CREATE TABLE " + ascii_upper(name);
  if (schema != nullptr && PyDict_GET_SIZE(schema) > 0) {
    sql += " (";
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool first = true;
    // PyDict_Next yields the pairs in insertion order, so the columns appear in the order of the
    // caller's dict.
    while (PyDict_Next(schema, &pos, &key, &value)) {
      std::string column;
      std::string type;
      // The key and the value are checked apart, so the error says which of the two had the wrong
      // type.
      if (!PyUnicode_Check(key)) return raise_wrong_type({"create_table", "schema key"}, "str", key);
      if (!PyUnicode_Check(value)) {
        return raise_wrong_type({"create_table", "schema value"}, "str", value);
      }
      if (!to_text({"create_table", "schema"}, key, column) ||
          !to_text({"create_table", "schema"}, value, type)) {
        return nullptr;
      }
      if (!is_sql_word(column)) return raise_value("invalid column name " + column);
      if (!is_sql_type(type)) return raise_value("invalid column type " + type);
      if (!first) sql += ", ";
      first = false;
      sql += column + " " + type;
    }
    sql += ")";
  }
  sql += " USING " + ascii_upper(mode);

  Engine& engine = *state_of(self).engine;
  engine::sql_dispatch::StatementKind statement = engine::sql_dispatch::StatementKind::kOther;
  // Runs with the interpreter lock held; the reported kind is not used, and every failure maps
  // through the kCreateTable row.
  auto outcome = execute_sql(engine, sql, statement);
  if (!outcome) return raise(outcome.error(), Call::kCreateTable);
  // After the DDL, ensure_table gets the name as the caller wrote it, not the upper-cased form
  // used in the statement.
  if (auto ensured = ensure_table(engine, name); !ensured) {
    return raise(ensured.error(), Call::kCreateTable);
  }
  // The exclusive borrow is given back before new_table builds the Table that refers to this
  // database.
  borrow.give_back();
  return new_table(self, std::move(name));
}

const char* const kTableNameNames[] = {"name"};

PyObject* database_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments({"table", kTableNameNames, 1, 1}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kExclusive)) return nullptr;
  std::string name;
  if (!table_name({"table", "name"}, arg[0], name)) return nullptr;
  // Runs no DDL: the table has to exist already, and any failure maps through the kTable row.
  if (auto ensured = ensure_table(*state_of(self).engine, name); !ensured) {
    return raise(ensured.error(), Call::kTable);
  }
  borrow.give_back();
  return new_table(self, std::move(name));
}

PyObject* database_list_tables(PyObject* self, PyObject*) {
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kShared)) return nullptr;
  // Runs with the interpreter lock held and a shared borrow.
  auto tables = list_tables(*state_of(self).engine);
  if (!tables) return raise(tables.error(), Call::kListTables);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(tables->size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < tables->size(); ++i) {
    PyObject* item = text_to_str((*tables)[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

const char* const kReindexNames[] = {"table", "using", "column"};

PyObject* database_reindex(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* arg[3];
  if (!match_arguments({"reindex", kReindexNames, 3, 1}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kExclusive)) return nullptr;
  std::string table;
  // Defaults: a BM25 index on column "text".
  std::string method = "BM25";
  std::string column = "text";
  if (!table_name({"reindex", "table"}, arg[0], table)) return nullptr;
  if (arg[1] != nullptr && arg[1] != Py_None && !to_text({"reindex", "using"}, arg[1], method)) {
    return nullptr;
  }
  if (arg[2] != nullptr && arg[2] != Py_None && !to_text({"reindex", "column"}, arg[2], column)) {
    return nullptr;
  }
  if (!is_sql_table_name(table)) return raise_value("invalid table name " + table);
  if (!is_sql_word(method)) return raise_value("invalid index method " + method);
  if (!is_sql_word(column)) return raise_value("invalid column name " + column);
  // With the defaults, table "t" gives "CREATE INDEX sdk_reindex ON t (text) USING BM25". The
  // table name goes in as written, without the upper-casing create_table applies.
  const std::string sql =
      "CREATE INDEX sdk_reindex ON " + table + " (" + column + ") USING " + method;
  engine::sql_dispatch::StatementKind statement = engine::sql_dispatch::StatementKind::kOther;
  auto outcome = execute_sql(*state_of(self).engine, sql, statement);
  // Failures use the kCreateTable row, whatever kind of statement was reported.
  if (!outcome) return raise(outcome.error(), Call::kCreateTable);
  return sql_outcome_to_py(std::move(*outcome));
}

const char* const kTableNames[] = {"table"};

PyObject* database_begin_bulk_ingest(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments({"begin_bulk_ingest", kTableNames, 1, 1}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kExclusive)) return nullptr;
  std::string table;
  if (!table_name({"begin_bulk_ingest", "table"}, arg[0], table)) return nullptr;
  // The engine call runs with the lock held; success returns None.
  return none_or_raise(begin_bulk_ingest(*state_of(self).engine, table), Call::kBeginBulkIngest);
}

PyObject* database_bulk_ingest_active(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments({"bulk_ingest_active", kTableNames, 1, 1}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kShared)) return nullptr;
  std::string table;
  if (!table_name({"bulk_ingest_active", "table"}, arg[0], table)) return nullptr;
  auto active = bulk_ingest_active(*state_of(self).engine, table);
  if (!active) return raise(active.error(), Call::kBulkIngestActive);
  return PyBool_FromLong(*active ? 1 : 0);
}

const char* const kFinishNames[] = {"table", "compact", "reindex_bm25"};

PyObject* database_finish_bulk_ingest(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  PyObject* arg[3];
  if (!match_arguments({"finish_bulk_ingest", kFinishNames, 3, 1}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kExclusive)) return nullptr;
  std::string table;
  // Both flags stay false when they are not passed; None goes to to_bool, unlike the optional
  // arguments of create_table.
  bool compact = false;
  bool reindex_bm25 = false;
  if (!table_name({"finish_bulk_ingest", "table"}, arg[0], table)) return nullptr;
  if (arg[1] != nullptr && !to_bool({"finish_bulk_ingest", "compact"}, arg[1], compact)) {
    return nullptr;
  }
  if (arg[2] != nullptr &&
      !to_bool({"finish_bulk_ingest", "reindex_bm25"}, arg[2], reindex_bm25)) {
    return nullptr;
  }
  Engine& engine = *state_of(self).engine;
  // Finishing runs first. Only when it succeeds and reindex_bm25 is true does resume_index_build
  // run, with compact false; its failure is still mapped through the kFinishBulkIngest row.
  if (auto finished = finish_bulk_ingest(engine, table, compact); !finished) {
    return raise(finished.error(), Call::kFinishBulkIngest);
  }
  if (!reindex_bm25) Py_RETURN_NONE;
  return none_or_raise(resume_index_build(engine, table, false), Call::kFinishBulkIngest);
}

PyObject* database_cache_stats(PyObject* self, PyObject*) {
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kShared)) return nullptr;
  auto stats = cache_stats(*state_of(self).engine);
  if (!stats) return raise(stats.error(), Call::kCacheStats);
  // The counter pair becomes a two-item tuple; "K" builds each Python int from an unsigned long
  // long.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(stats->first),
                       static_cast<unsigned long long>(stats->second));
}

PyObject* database_index_build_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments({"index_build_status", kTableNames, 1, 1}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kShared)) return nullptr;
  std::string table;
  if (!table_name({"index_build_status", "table"}, arg[0], table)) return nullptr;
  auto status = index_build_status(*state_of(self).engine, table);
  if (!status) return raise(status.error(), Call::kIndexBuildStatus);
  // An empty status gives None rather than an object.
  if (!*status) Py_RETURN_NONE;
  return new_index_build_status(std::move(**status));
}

const char* const kResumeNames[] = {"table", "compact"};

PyObject* database_resume_index_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  PyObject* arg[2];
  // Both arguments are required, so arg[1] is never null here.
  if (!match_arguments({"resume_index_build", kResumeNames, 2, 2}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kExclusive)) return nullptr;
  std::string table;
  bool compact = false;
  if (!table_name({"resume_index_build", "table"}, arg[0], table) ||
      !to_bool({"resume_index_build", "compact"}, arg[1], compact)) {
    return nullptr;
  }
  return none_or_raise(resume_index_build(*state_of(self).engine, table, compact),
                       Call::kResumeIndexBuild);
}

// Keys of the document dictionaries, made once.
PyObject* interned(PyObject*& slot, const char* text) {
  // Made once and kept for the life of the process; a failed intern leaves the slot null, so the
  // next call tries again.
  if (slot == nullptr) slot = PyUnicode_InternFromString(text);
  return slot;
}
PyObject* id_key = nullptr;
PyObject* text_key = nullptr;
PyObject* metadata_key = nullptr;

// Builds {"id": int, "text": str, "metadata": {name: str}}. A metadata name that repeats keeps its
// last value, because PyDict_SetItem replaces.
PyObject* document_dict(uint64_t id, const IngestDoc& doc) {
  PyObject* keys[3] = {interned(id_key, "id"), interned(text_key, "text"),
                       interned(metadata_key, "metadata")};
  if (keys[0] == nullptr || keys[1] == nullptr || keys[2] == nullptr) return nullptr;
  PyRef metadata = PyRef::steal(PyDict_New());
  if (!metadata) return nullptr;
  for (const auto& [name, value] : doc.metadata) {
    PyRef k = PyRef::steal(text_to_str(name));
    PyRef v = PyRef::steal(text_to_str(value));
    if (!k || !v || PyDict_SetItem(metadata.get(), k.get(), v.get()) != 0) return nullptr;
  }
  PyRef id_value = PyRef::steal(PyLong_FromUnsignedLongLong(id));
  PyRef text = PyRef::steal(text_to_str(doc.text));
  PyRef dict = PyRef::steal(PyDict_New());
  // The checks run left to right, so a null part stops before any insertion, and PyRef releases
  // whatever was made.
  if (!id_value || !text || !dict || PyDict_SetItem(dict.get(), keys[0], id_value.get()) != 0 ||
      PyDict_SetItem(dict.get(), keys[1], text.get()) != 0 ||
      PyDict_SetItem(dict.get(), keys[2], metadata.get()) != 0) {
    return nullptr;
  }
  return dict.release();
}

const char* const kFetchNames[] = {"table", "ids"};

PyObject* database_fetch_documents(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  PyObject* arg[2];
  if (!match_arguments({"fetch_documents", kFetchNames, 2, 2}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  Borrow borrow;
  if (!borrow.take(state_of(self).borrow, Mode::kExclusive)) return nullptr;
  std::string table;
  if (!table_name({"fetch_documents", "table"}, arg[0], table)) return nullptr;
  // A str is itself a sequence of characters, so it is refused before the sequence check.
  if (PyUnicode_Check(arg[1]) || !PySequence_Check(arg[1])) {
    return raise_wrong_type({"fetch_documents", "ids"}, "a sequence of int", arg[1]);
  }
  std::vector<uint64_t> ids;
  {
    // PySequence_Fast gives a list or tuple for indexed access; the block ends its reference
    // before the engine call.
    PyRef items = PyRef::steal(PySequence_Fast(arg[1], "ids must be a sequence"));
    if (!items) return nullptr;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    ids.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      uint64_t id = 0;
      // The first element that is not a valid unsigned 64-bit int fails the whole call, before the
      // engine is asked.
      if (!to_u64({"fetch_documents", "ids"}, PySequence_Fast_GET_ITEM(items.get(), i), id)) {
        return nullptr;
      }
      ids.push_back(id);
    }
  }
  Engine& engine = *state_of(self).engine;
  // Runs without the interpreter lock, while the exclusive borrow stays held.
  auto docs = run_without_gil([&] { return fetch_documents(engine, table, ids); });
  if (!docs) return raise(docs.error(), Call::kFetchDocuments);
  PyRef result = PyRef::steal(PyDict_New());
  if (!result) return nullptr;
  // Keyed by id; only the pairs fetch_documents returns become entries.
  for (const auto& [id, doc] : *docs) {
    PyRef key = PyRef::steal(PyLong_FromUnsignedLongLong(id));
    PyRef value = PyRef::steal(document_dict(id, doc));
    if (!key || !value || PyDict_SetItem(result.get(), key.get(), value.get()) != 0) {
      return nullptr;
    }
  }
  return result.release();
}

// Ends with the null entry CPython uses to find the end of a method table.
PyMethodDef database_methods[] = {
    {"sql", NYVALO_FASTCALL(database_sql, kValueError), METH_FASTCALL | METH_KEYWORDS,
     "sql($self, query)\n--\n\n"},
    {"search_log", NYVALO_FASTCALL(database_search_log, kRuntimeError), METH_FASTCALL | METH_KEYWORDS,
     "search_log($self, table, limit=50)\n--\n\n"},
    {"sql_stream", NYVALO_FASTCALL(database_sql_stream, kValueError), METH_FASTCALL | METH_KEYWORDS,
     "sql_stream($self, query, batch_size=128)\n--\n\n"
     "Run a retrieval `SELECT` in pages (uses `LIMIT` / `OFFSET` under the hood)."},
    {"create_table", NYVALO_FASTCALL(database_create_table, kValueError), METH_FASTCALL | METH_KEYWORDS,
     "create_table($self, name, mode=None, schema=None)\n--\n\n"},
    {"table", NYVALO_FASTCALL(database_table, kRuntimeError), METH_FASTCALL | METH_KEYWORDS,
     "table($self, name)\n--\n\n"
     "Open an existing table (loaded on `Database.open`); does not run CREATE TABLE DDL."},
    {"list_tables", NYVALO_METHOD(database_list_tables, kOsError), METH_NOARGS, "list_tables($self)\n--\n\n"},
    {"reindex", NYVALO_FASTCALL(database_reindex, kValueError), METH_FASTCALL | METH_KEYWORDS,
     "reindex($self, table, using=None, column=None)\n--\n\n"},
    {"begin_bulk_ingest", NYVALO_FASTCALL(database_begin_bulk_ingest, kOsError),
     METH_FASTCALL | METH_KEYWORDS,
     "begin_bulk_ingest($self, table)\n--\n\n"
     "Start bulk ingest: defer per-batch dense rebuilds and table index writes until "
     "`finish_bulk_ingest`."},
    {"bulk_ingest_active", NYVALO_FASTCALL(database_bulk_ingest_active, kOsError),
     METH_FASTCALL | METH_KEYWORDS, "bulk_ingest_active($self, table)\n--\n\n"},
    {"finish_bulk_ingest", NYVALO_FASTCALL(database_finish_bulk_ingest, kOsError),
     METH_FASTCALL | METH_KEYWORDS,
     "finish_bulk_ingest($self, table, compact=False, reindex_bm25=False)\n--\n\n"
     "Finalize table indexes after bulk load. Optionally compact segments and reindex BM25."},
    {"cache_stats", NYVALO_METHOD(database_cache_stats, kRuntimeError), METH_NOARGS,
     "cache_stats($self)\n--\n\n"
     "LRU cache hits/misses for segment BM25, segment parquet, and index blobs."},
    {"index_build_status", NYVALO_FASTCALL(database_index_build_status, kRuntimeError),
     METH_FASTCALL | METH_KEYWORDS,
     "index_build_status($self, table)\n--\n\n"
     "Read on-disk index build progress without loading the full corpus."},
    {"resume_index_build", NYVALO_FASTCALL(database_resume_index_build, kOsError),
     METH_FASTCALL | METH_KEYWORDS,
     "resume_index_build($self, table, compact)\n--\n\n"
     "Resume or run index build after crash or partial finish."},
    {"fetch_documents", NYVALO_FASTCALL(database_fetch_documents, kOsError), METH_FASTCALL | METH_KEYWORDS,
     "fetch_documents($self, table, ids)\n--\n\n"
     "Load text and metadata for doc ids from RAM or on-disk Parquet segments."},
    {nullptr, nullptr, 0, nullptr},
};

// Py_tp_new routes Database(path) from Python to database_new; the list ends with the {0, nullptr}
// entry.
PyType_Slot database_slots[] = {
    {Py_tp_doc, const_cast<char*>("Database(path)\n--\n\n")},
    {Py_tp_new, NYVALO_SLOT(database_new, kOsError)},
    {Py_tp_dealloc, NYVALO_SLOT(database_dealloc, kRuntimeError)},
    {Py_tp_repr, NYVALO_SLOT(database_repr, kRuntimeError)},
    {Py_tp_methods, database_methods},
    {0, nullptr},
};

// Py_TPFLAGS_IMMUTABLETYPE forbids setting attributes on the type, and without Py_TPFLAGS_BASETYPE
// the type cannot be subclassed.
PyType_Spec database_spec = {
    "_nyvalo_sdk.Database",
    sizeof(DatabaseObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    database_slots,
};

}  // namespace

// The function binds no self object; its __module__ is set from the module's name.
PyObject* create_local_function(PyObject* module) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(&local_def, nullptr, name.get());
}

PyObject* create_connect_function(PyObject* module) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(&connect_def, nullptr, name.get());
}

// Keeps a reference of its own in database_type, dropping any earlier one, and returns another
// reference to the caller; calling it again replaces the stored type.
PyObject* create_database_type() {
  PyObject* type = PyType_FromSpec(&database_spec);
  if (type == nullptr) return nullptr;
  Py_XDECREF(database_type);
  Py_INCREF(type);
  database_type = reinterpret_cast<PyTypeObject*>(type);
  return type;
}

// Gives code outside this file access to a Database object's borrow flag.
BorrowFlag& database_borrow(PyObject* database) { return state_of(database).borrow; }

// Gives code outside this file the engine of a Database object whose state is set.
Engine& database_engine(PyObject* database) { return *state_of(database).engine; }

}  // namespace nyvalo::sdk
