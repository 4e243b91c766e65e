// A scripted stand-in for the engine calls, for testing the binding on its own. Built into a
// shared library that the binding tests load (RTLD_GLOBAL) before importing the module, so the
// module's engine calls reach these definitions. It keeps tables in memory per database path,
// and answers some calls from words in their arguments so the tests can see what the binding
// handed over:
//   search          explain = every option as text; query "fail" fails; "facets" and
//                   "provenance" fill those parts ("nan provenance": a non-finite latency);
//                   the page holds the table's documents
//   sql             "text:X" answers X; "fail:value:M" / "fail:os:M" fail; "rows" answers
//                   projected columns; "analytics:G" answers a table grouped by G columns;
//                   "fail:badbytes" fails with a message that is not UTF-8;
//                   "wait" blocks until another database runs "release"; "__last_sql" answers
//                   the text of the SQL run before it
//   sql_stream      "stream N [offset O]" has N rows; "aggregate" answers an analytics table;
//                   "fail_page P" fails on page P; "__stream_calls" (through sql) answers
//                   "limit:offset" of every page run
//   fetch_documents table "wait" blocks like sql "wait"; "__vector" and "__sparse" entries
//                   show a stored document's vector and sparse weights
#include <arrow/record_batch.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/json_value.h"
// The engine's records the calls exchange, kept out of the default-visibility block below so
// their inline code never stands in for the module's own.
#include "engine/index_build/build_status.h"
#include "engine/run_stats.h"
#include "engine/search/table_search.h"
#include "engine/sql_exec/dispatch.h"
#include "engine/sql_exec/result.h"

#pragma GCC visibility push(default)
#include "sdk/engine_api.h"
#pragma GCC visibility pop

namespace nyvalo::sdk {

namespace {

// Documents are held in insertion order, each with an id taken from next_id, starting at 0.
// bulk_rows only counts the rows passed to ingest_record_batches; those rows are not stored as
// documents, so searches and fetches never see them.
struct FakeTable {
  std::vector<std::pair<uint64_t, IngestDoc>> docs;
  uint64_t next_id = 0;
  uint64_t bulk_rows = 0;
};

// bulk holds the names of the tables in bulk-ingest mode. last_sql holds the last SQL text run, or
// the trace left by finishing a bulk ingest and resuming a build. stream_calls holds
// "limit:offset" for each stream page, failed pages included.
struct FakeDatabase {
  std::map<std::string, FakeTable> tables;
  std::set<std::string> bulk;
  std::string last_sql;
  std::vector<std::string> stream_calls;
};

// mutex guards databases, every FakeDatabase in it and released. gate and released carry the
// "wait"/"release" handshake between databases.
std::mutex mutex;
std::map<std::string, FakeDatabase> databases;  // by path: a reopen finds the same data
std::condition_variable gate;
bool released = false;

// Produces the shortest text that reads back as the same float. 32 bytes is more than any float
// needs.
std::string float_text(float v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

// For example, {1.5, 2} gives "[1.5,2]".
std::string floats_text(const std::vector<float>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + float_text(values[i]);
  return out + "]";
}

// For example, {{"a", 0.5}} gives "{a:0.5}". Names are not quoted, so the text is for comparing in
// tests, not for parsing.
std::string pairs_text(const std::vector<std::pair<std::string, float>>& pairs) {
  std::string out = "{";
  for (size_t i = 0; i < pairs.size(); ++i) {
    out += (i ? "," : "") + pairs[i].first + ":" + float_text(pairs[i].second);
  }
  return out + "}";
}

// A map built by the module is only walked here (its key hashing is the module's), in name order.
std::string pairs_text(const base::StringMap<float>& map) {
  // Copying into a vector and sorting makes the text independent of the map's iteration order.
  // Pairs with equal names sort by value.
  std::vector<std::pair<std::string, float>> pairs(map.begin(), map.end());
  std::sort(pairs.begin(), pairs.end());
  return pairs_text(pairs);
}

// Gives "-" for an unset option, 1 or 0 for a bool, and the streamed value otherwise, so an unset
// option can be told apart from a zero or a false.
template <class T>
std::string opt_text(const std::optional<T>& v) {
  if (!v) return "-";
  std::ostringstream s;
  if constexpr (std::is_same_v<T, bool>) {
    s << (*v ? 1 : 0);
  } else {
    s << *v;
  }
  return s.str();
}

// Blocks until another database runs "release" (at most ten seconds).
Result<void> wait_at_gate() {
  std::unique_lock lock(mutex);
  // The predicate rechecks released after every wakeup. Resetting it below means one "release"
  // lets one waiter through: the first to take the lock clears the flag, and any others keep
  // waiting.
  if (!gate.wait_for(lock, std::chrono::seconds(10), [] { return released; })) {
    return Err("gate timed out");
  }
  released = false;
  return {};
}

}  // namespace

struct Engine {
  std::string path;
  bool reload = true;
  // db() creates the path's database in the shared map on first use. Every call to it in this file
  // is made while holding mutex.
  FakeDatabase& db() { return databases[path]; }
};

// rows is the total number of rows the statement yields. fail_page is the zero-based index of the
// page that fails, or -1 for none. pages_run counts the pages run so far.
struct StreamStatement {
  uint64_t rows = 0;
  bool aggregate = false;
  int fail_page = -1;
  int pages_run = 0;
};

void EngineCloser::operator()(Engine* engine) const { delete engine; }
void StreamStatementCloser::operator()(StreamStatement* statement) const { delete statement; }

Result<EnginePtr> open_database(const std::string& path, bool reload) {
  // Any path containing "unopenable" fails before the lock is taken and before any database is
  // made.
  if (path.find("unopenable") != std::string::npos) return Err("cannot open " + path);
  std::lock_guard lock(mutex);
  EnginePtr engine(new Engine{path, reload});
  // Registers the path's database at once, so it exists even before any table is added.
  engine->db();
  return engine;
}

Result<void> check_table_name(const std::string& table) {
  if (table.empty() || table == "." || table == ".." || table.find('/') != std::string::npos ||
      table.find('\0') != std::string::npos) {
    return Err("invalid table name " + table);
  }
  return {};
}

Result<void> ensure_table(Engine& engine, const std::string& table) {
  std::lock_guard lock(mutex);
  // operator[] makes an empty table when the name is new and leaves an existing table untouched.
  engine.db().tables[table];
  return {};
}

Result<SqlOutcome> execute_sql(Engine& engine, const std::string& sql,
                               engine::sql_dispatch::StatementKind& statement) {
  // The statement kind is kOther for every outcome except "fail:os:".
  statement = engine::sql_dispatch::StatementKind::kOther;
  if (sql == "wait") {
    // Waits before taking mutex, because wait_at_gate takes the lock itself and the "release" from
    // another database needs it.
    if (auto waited = wait_at_gate(); !waited) return std::unexpected(waited.error());
    return SqlOutcome{std::string("waited")};
  }
  std::lock_guard lock(mutex);
  FakeDatabase& db = engine.db();
  if (sql == "release") {
    released = true;
    gate.notify_all();
    return SqlOutcome{std::string("released")};
  }
  // These queries are answered before last_sql is set, so "__last_sql" reports the SQL run before
  // it, not itself.
  if (sql == "__last_sql") return SqlOutcome{db.last_sql};
  if (sql == "__stream_calls") {
    std::string out;
    for (size_t i = 0; i < db.stream_calls.size(); ++i) out += (i ? "," : "") + db.stream_calls[i];
    return SqlOutcome{out};
  }
  if (sql == "__path") return SqlOutcome{engine.path + (engine.reload ? " reload" : " noreload")};
  db.last_sql = sql;
  if (sql.starts_with("text:")) return SqlOutcome{sql.substr(5)};
  // The prefix is 11 characters long, so "fail:value:bad" fails with the message "bad".
  if (sql.starts_with("fail:value:")) return Err(sql.substr(11));
  if (sql == "fail:badbytes") return Err("bad \xff byte");
  if (sql.starts_with("fail:os:")) {
    statement = engine::sql_dispatch::StatementKind::kTableFiles;  // as SHOW TABLES fails
    return Err(sql.substr(8));
  }
  if (sql == "rows") {
    SqlSearchResult rows;
    // Two candidates, ids 7 and 9. The column "title" appears twice with different types, and
    // facet value "x" appears twice (2 and 5), so the test can see how the binding treats repeated
    // names.
    rows.candidates.push(7, 0.5f);
    rows.candidates.push(9, 0.25f);
    rows.columns.emplace_back("title", std::vector<std::string>{"a", "b"});
    rows.columns.emplace_back("id", std::vector<uint64_t>{7, 9});
    rows.columns.emplace_back("snippet", std::vector<std::string>{"s7", "s9"});
    rows.columns.emplace_back("title", std::vector<float>{1.5f, 2.5f});
    rows.facets.push_back({"topic", {{"x", 2}, {"y", 1}, {"x", 5}}});
    rows.stats = {3, 2, 1, 4, 0, 0};
    return SqlOutcome{std::move(rows)};
  }
  if (sql.starts_with("analytics:")) {
    AnalyticsTable table;
    // The single digit after "analytics:" gives the number of group columns; "analytics:2" gives
    // g0 and g1. Keys hold "|"-joined parts, "g|" ends in an empty part, and the second value row
    // has one entry fewer than value_columns.
    const int groups = sql[10] - '0';
    for (int g = 0; g < groups; ++g) table.group_columns.push_back("g" + std::to_string(g));
    table.group_keys = {"a|b", "c", "d|e|f", "g|"};
    table.value_columns = {"count", "g0"};
    table.values = {{1, 10}, {2}, {3, 30}, {4, 40}};
    return SqlOutcome{std::move(table)};
  }
  return SqlOutcome{std::string("ok: ") + sql};
}

Result<PreparedStream> prepare_stream(Engine&, const std::string& sql) {
  // For example, "stream 5 offset 2 fail_page 1" gives 5 rows and a first offset of 2, and fails
  // on the second page run. "aggregate" takes no further words.
  std::istringstream words(sql);
  std::string word;
  // Empty or whitespace-only text has no first word and is refused.
  if (!(words >> word)) return Err("expected a single SELECT");
  auto statement = StreamStatementPtr(new StreamStatement);
  uint32_t offset = 0;
  if (word == "aggregate") {
    statement->aggregate = true;
  } else if (word == "stream") {
    words >> statement->rows;
    while (words >> word) {
      if (word == "offset") words >> offset;
      if (word == "fail_page") words >> statement->fail_page;
    }
  } else {
    return Err("sql_stream requires a retrieval SELECT");
  }
  // The parsed offset goes back to the caller beside the statement; this function runs no page
  // itself.
  return PreparedStream{std::move(statement), offset};
}

Result<SqlSelectResult> run_stream_page(Engine& engine, StreamStatement& statement,
                                              uint32_t limit, uint32_t offset) {
  {
    std::lock_guard lock(mutex);
    // Each page is logged before the failure check, so "__stream_calls" also lists the page that
    // failed.
    engine.db().stream_calls.push_back(std::to_string(limit) + ":" + std::to_string(offset));
  }
  // The post-increment compares the zero-based index of this page, so fail_page 0 fails the first
  // page run.
  if (statement.pages_run++ == statement.fail_page) return Err("page failed");
  if (statement.aggregate) return SqlSelectResult{AnalyticsTable{}};
  SqlSearchResult rows;
  const uint64_t effective = limit == 0 ? 1 : limit;  // LIMIT 0 behaves as LIMIT 1
  // Ids run from offset and stop at whichever comes first, rows or offset + limit. With rows 5,
  // offset 3 and limit 10, the page holds ids 3 and 4, and an offset at or past rows gives an
  // empty page.
  for (uint64_t id = offset; id < statement.rows && id < uint64_t{offset} + effective; ++id) {
    rows.candidates.push(id, 1.0f);
  }
  rows.explain = "plan";
  return SqlSelectResult{std::move(rows)};
}

Result<std::vector<base::json::Value>> read_search_log(Engine&, const std::string& table,
                                                             uint64_t limit) {
  if (table == "unreadable") return Err("log unreadable");
  std::vector<base::json::Value> records;
  if (table != "logged") return records;
  // Up to three records, capped by limit, and only for table "logged". Each holds the largest
  // uint64 id, a negative integer, a fraction, a null and a boolean, so the binding's conversion
  // of each JSON kind can be checked.
  for (uint64_t i = 0; i < 3 && i < limit; ++i) {
    auto parsed = base::json::parse(
        R"({"query":"q)" + std::to_string(i) +
        R"(","final_ids":[1,18446744073709551615],"tier1":{"n":-5,"f":0.5},"strategy":null,"ok":true})");
    records.push_back(std::move(*parsed));
  }
  return records;
}

Result<std::pair<uint64_t, uint64_t>> cache_stats(Engine&) {
  // Two fixed counts: 7 and the uint64_t maximum, to test that the binding carries the full 64-bit
  // range.
  return std::pair<uint64_t, uint64_t>{7, 18446744073709551615ull};
}

Result<std::vector<std::string>> list_tables(Engine& engine) {
  std::lock_guard lock(mutex);
  std::vector<std::string> names;
  for (const auto& [name, table] : engine.db().tables) names.push_back(name);
  return names;
}

Result<std::vector<std::pair<uint64_t, IngestDoc>>> fetch_documents(
    Engine& engine, const std::string& table, const std::vector<uint64_t>& ids) {
  // Waits before taking mutex, as sql "wait" does, so another database can still run "release".
  if (table == "wait") {
    if (auto waited = wait_at_gate(); !waited) return std::unexpected(waited.error());
  }
  std::lock_guard lock(mutex);
  auto found = engine.db().tables.find(table);
  if (found == engine.db().tables.end()) return Err("unknown table " + table);
  std::vector<std::pair<uint64_t, IngestDoc>> out;
  // Results follow the order of the requested ids. An unknown id is skipped, and an id asked for
  // twice is returned twice.
  for (uint64_t id : ids) {
    for (const auto& [stored_id, doc] : found->second.docs) {
      if (stored_id != id) continue;
      IngestDoc copy = doc;
      // The vector is kept in the copy and also shown as "__vector" metadata. Sparse weights
      // appear only as "__sparse" text, because the copy's sparse field is cleared.
      if (doc.vector) copy.metadata.emplace_back("__vector", floats_text(*doc.vector));
      if (doc.sparse) copy.metadata.emplace_back("__sparse", pairs_text(*doc.sparse));
      copy.sparse.reset();
      out.emplace_back(id, std::move(copy));
    }
  }
  return out;
}

Result<void> begin_bulk_ingest(Engine& engine, const std::string& table) {
  std::lock_guard lock(mutex);
  engine.db().bulk.insert(table);
  return {};
}

Result<bool> bulk_ingest_active(Engine& engine, const std::string& table) {
  std::lock_guard lock(mutex);
  return engine.db().bulk.contains(table);
}

Result<void> finish_bulk_ingest(Engine& engine, const std::string& table, bool compact) {
  std::lock_guard lock(mutex);
  // erase returns how many names it removed, so 0 means the table was not in bulk mode.
  if (engine.db().bulk.erase(table) == 0) {
    return Err("table " + table + " is not in bulk ingest mode");
  }
  // This replaces last_sql, and resume_index_build appends to it, so "__last_sql" run after both
  // reads, for example, "finish t compact | resume t".
  engine.db().last_sql = "finish " + table + (compact ? " compact" : "");
  return {};
}

Result<void> resume_index_build(Engine& engine, const std::string& table, bool compact) {
  std::lock_guard lock(mutex);
  if (table == "broken") return Err("build failed");
  engine.db().last_sql += " | resume " + table + (compact ? " compact" : "");
  return {};
}

Result<std::optional<IndexBuildStatus>> index_build_status(Engine&, const std::string& table) {
  namespace ibs = engine::index_build_status;
  // Only table "built" has a status. Any other table reports no status, not an error.
  if (table != "built") return std::optional<IndexBuildStatus>{};
  return std::optional<IndexBuildStatus>{
      IndexBuildStatus{ibs::IndexBuildState::kBuilding, ibs::IndexBuildPhase::kMergeBm25, 3, 8, std::nullopt,
                       1700000000}};
}

Result<uint64_t> add_documents(Engine& engine, const std::string& table,
                                     std::vector<IngestDoc> docs) {
  // Fails before taking the lock, so nothing is stored.
  if (table == "fail_add") return Err("disk full");
  std::lock_guard lock(mutex);
  FakeTable& stored = engine.db().tables[table];
  // Ids continue from next_id across calls, and across reopens of the same path, since tables live
  // in the shared map.
  for (IngestDoc& doc : docs) stored.docs.emplace_back(stored.next_id++, std::move(doc));
  // Moving each document out leaves the vector's size unchanged, so the count returned is the
  // number handed in.
  return docs.size();
}

// The documents of the engine's own Arrow conversion (add_arrow outside bulk mode) stored as
// add_documents stores the binding's, metadata in name order.
Result<uint64_t> add_engine_documents(Engine& engine, const std::string& table,
                                            std::vector<index::IngestDoc> docs) {
  // Carries over text, vector and metadata only; the engine's documents bring no sparse weights
  // here.
  std::vector<IngestDoc> converted;
  converted.reserve(docs.size());
  for (index::IngestDoc& doc : docs) {
    IngestDoc& out = converted.emplace_back();
    out.text = std::move(doc.text);
    out.vector = std::move(doc.vector);
    for (auto& [name, value] : doc.metadata) out.metadata.emplace_back(name, std::move(value));
    // Sorting by name, and by value for equal names, makes the stored order independent of the
    // engine's metadata container.
    std::sort(out.metadata.begin(), out.metadata.end());
  }
  return add_documents(engine, table, std::move(converted));
}

Result<uint64_t> ingest_record_batches(Engine& engine, const std::string& table,
                                             const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  if (table == "fail_bulk") return Err("segment write failed");
  std::lock_guard lock(mutex);
  uint64_t rows = 0;
  // Rows are only counted into bulk_rows, never stored as documents.
  for (const auto& batch : batches) rows += static_cast<uint64_t>(batch->num_rows());
  engine.db().tables[table].bulk_rows += rows;
  return rows;
}

Result<TableSearchResult> run_table_search(Engine& engine, TableSearchOptions o) {
  if (o.query == "fail") return Err("search failed");
  TableSearchResult result;
  // explain joins every option as "name=value", separated by ";", with "-" for an unset option.
  // For example, it begins "table=t;query=q;top_k=5;offset=-;…".
  std::ostringstream e;
  e << "table=" << o.table << ";query=" << o.query << ";top_k=" << opt_text(o.top_k)
    << ";offset=" << opt_text(o.offset) << ";strategy=" << opt_text(o.strategy)
    << ";explain=" << o.explain << ";graph_expand=" << opt_text(o.graph_expand)
    << ";depth=" << opt_text(o.depth)
    << ";query_vector=" << (o.query_vector ? floats_text(*o.query_vector) : "-");
  e << ";facets=[";
  for (size_t i = 0; i < o.facets.size(); ++i) e << (i ? "," : "") << o.facets[i];
  e << "];facet_top_n=" << opt_text(o.facet_top_n)
    << ";sparse=" << (o.sparse ? pairs_text(*o.sparse) : "-") << ";bm25="
    << (o.bm25_params ? float_text(o.bm25_params->k1) + "," + float_text(o.bm25_params->b) : "-")
    << ";boosts=" << pairs_text(o.boosts) << ";decay="
    << (o.decay ? o.decay->field + "," + float_text(o.decay->half_life) : "-")
    << ";highlight=" << o.highlight << ";snippet_len=" << o.snippet_len;
  result.explain = e.str();
  {
    std::lock_guard lock(mutex);
    // operator[] makes the table when it is missing, so a search of an unknown table gives an
    // empty page rather than an error.
    const FakeTable& table = engine.db().tables[o.table];
    float score = 1.0f;
    for (const auto& [id, doc] : table.docs) {
      result.page.push(id, score);
      // Scores halve with each document, 1, 0.5, 0.25 and so on, in stored order, so the page's
      // ranking follows insertion order.
      score /= 2;
      // One bold snippet per document, and only when highlighting is asked for.
      if (o.highlight) result.snippets.push_back("<b>" + doc.text + "</b>");
    }
  }
  if (o.query == "facets") {
    result.facets.push_back({"topic", {{"x", 2}, {"y", 1}}});
    result.facets.push_back({"year", {{"2020", 3}}});
  }
  if (o.query == "provenance") {
    // The provenance query clears explain, so the result carries the provenance record in its
    // place.
    result.explain.reset();
    core::ProvenanceRecord record;
    record.query = "provenance";
    record.tier1.bm25_candidates.push_back({7, 0.5f});
    record.final_ids = {7};
    record.total_latency_ms = 1.5;
    result.provenance = std::move(record);
    result.stats = {5, 4, 3, 2, 1, 0};
  }
  if (o.query == "nan provenance") {
    result.provenance.emplace();
    // The NaN latency checks how the binding handles a non-finite number.
    result.provenance->total_latency_ms = std::nan("");
  }
  return result;
}

}  // namespace nyvalo::sdk
