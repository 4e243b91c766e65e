// The engine calls of the Python binding that are plain calls of the engine handle: opening,
// table names, listing, cache counters, document reads, ingest, bulk ingest and the index-build
// status and search log readers.
#include "sdk/engine_api.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <utility>

#include "base/map_guard.h"
#include "core/provenance_json.h"
#include "engine/index_build/build_status.h"
#include "engine/index_build/paths.h"
#include "engine/persist/search_log.h"
#include "engine/sql_exec/scan_sources.h"
#include "sdk/engine_state.h"
#include "sdk/worker_threads.h"

namespace nyvalo::sdk {

// Engine is a complete type in this file, since open_database builds one with new, so the deleter
// that the header only declares is defined here to run Engine's destructor.
void EngineCloser::operator()(Engine* engine) const { delete engine; }

namespace {

// Turns the binding's list form into the engine's keyed form: text and vector are moved over, and
// metadata and sparse weights go into keyed maps.
index::IngestDoc to_index_doc(IngestDoc&& doc) {
  index::IngestDoc out;
  out.text = std::move(doc.text);
  // Later entries of a name replace earlier ones.
  out.metadata.reserve(doc.metadata.size());
  for (auto& [name, value] : doc.metadata) out.metadata.insert_or_assign(std::move(name), std::move(value));
  out.vector = std::move(doc.vector);
  if (doc.sparse) {
    index::sparse::SparseWeightMap weights;
    // Sparse terms follow the same last-wins rule as metadata, so [("x",0.5),("x",0.9)] keeps
    // x=0.9; weights of a repeated term are not summed.
    for (auto& [term, weight] : *doc.sparse) weights.insert_or_assign(std::move(term), weight);
    out.sparse = std::move(weights);
  }
  return out;
}

// The sparse field is not carried back, so a read-back document always has it empty.
IngestDoc to_sdk_doc(index::IngestDoc&& doc) {
  IngestDoc out;
  out.text = std::move(doc.text);
  out.metadata.reserve(doc.metadata.size());
  for (auto& [name, value] : doc.metadata) out.metadata.emplace_back(name, std::move(value));
  // Sorting the pairs gives the documented by-name order, because iterating the engine's hash map
  // yields no set order.
  std::sort(out.metadata.begin(), out.metadata.end());
  out.vector = std::move(doc.vector);
  return out;
}

}  // namespace

// Worker threads are prepared before anything is opened; if that fails, no engine is opened.
Result<EnginePtr> open_database(const std::string& path, bool reload) {
  NYVALO_TRY(prepare_worker_threads());
  auto dag = engine::DagRunner::open_with_reload(path, reload);
  if (!dag) return std::unexpected(std::move(dag).error());
  // The raw new is wrapped at once in EnginePtr, so EngineCloser owns and deletes it from here on.
  EnginePtr engine(new Engine{path, std::move(*dag), sql::Binder::open(path)});
  return engine;
}

Result<void> check_table_name(const std::string& table) {
  return engine::persist::check_table_name(table);
}

// Only the name check and the engine's own error can fail this call; on success the engine's
// returned value is dropped and an empty success is returned.
Result<void> ensure_table(Engine& engine, const std::string& table) {
  NYVALO_TRY(engine::sql_exec::check_table_name_free(*engine.dag, table));
  auto ensured = engine.dag->ensure_table(table);
  if (!ensured) return std::unexpected(std::move(ensured).error());
  return {};
}

Result<std::vector<base::json::Value>> read_search_log(Engine& engine, const std::string& table,
                                                             uint64_t limit) {
  // A database without an on-disk path has no log file to read, so this fails before the table is
  // checked.
  if (!engine.dag->db_path) return Err("database has no on-disk path");
  NYVALO_TRY(engine::sql_exec::check_table_exists(*engine.dag, table));
  auto records = engine::persist::read_search_log(*engine.dag->db_path, table, limit);
  if (!records) return std::unexpected(std::move(records).error());
  std::vector<base::json::Value> out;
  out.reserve(records->size());
  // Records keep the order read_search_log returned them in, each converted to a JSON value tree.
  for (const core::ProvenanceRecord& record : *records) out.push_back(core::to_json_value(record));
  return out;
}

Result<std::pair<uint64_t, uint64_t>> cache_stats(Engine& engine) { return engine.dag->cache_stats(); }

Result<std::vector<std::string>> list_tables(Engine& engine) {
  return engine.dag->list_tables();
}

Result<std::vector<std::pair<uint64_t, IngestDoc>>> fetch_documents(Engine& engine, const std::string& table,
                                                                          const std::vector<uint64_t>& ids) {
  NYVALO_TRY(engine::sql_exec::check_table_exists(*engine.dag, table));
  // The cut count is read before the fetch, and unless_cut receives both it and the fetch's
  // result.
  const uint64_t cuts = base::mapping_cuts();
  auto docs = base::unless_cut(cuts, engine.dag->fetch_documents(table, ids));
  if (!docs) return std::unexpected(std::move(docs).error());
  std::vector<std::pair<uint64_t, IngestDoc>> out;
  out.reserve(docs->size());
  // Ids stay paired with their converted documents in the engine's order.
  for (auto& [id, doc] : *docs) out.emplace_back(id, to_sdk_doc(std::move(doc)));
  return out;
}

Result<void> begin_bulk_ingest(Engine& engine, const std::string& table) {
  // Starting bulk ingest runs the name-free check, like ensure_table and the add calls; querying,
  // finishing and resuming below instead require the table to exist.
  NYVALO_TRY(engine::sql_exec::check_table_name_free(*engine.dag, table));
  return engine.dag->begin_bulk_ingest(table);
}

Result<bool> bulk_ingest_active(Engine& engine, const std::string& table) {
  NYVALO_TRY(engine::sql_exec::check_table_exists(*engine.dag, table));
  return engine.dag->bulk_ingest_active(table);
}

Result<void> finish_bulk_ingest(Engine& engine, const std::string& table, bool compact) {
  NYVALO_TRY(engine::sql_exec::check_table_exists(*engine.dag, table));
  return engine.dag->finish_bulk_ingest(table, compact);
}

Result<void> resume_index_build(Engine& engine, const std::string& table, bool compact) {
  NYVALO_TRY(engine::sql_exec::check_table_exists(*engine.dag, table));
  return engine.dag->resume_index_build(table, compact);
}

Result<std::optional<IndexBuildStatus>> index_build_status(Engine& engine, const std::string& table) {
  // Unlike the other calls, a name that fails the check gives "no status" rather than an error,
  // and so does a database without an on-disk path; only a missing table fails.
  if (!engine.dag->db_path || !engine::persist::check_table_name(table)) return std::nullopt;
  NYVALO_TRY(engine::sql_exec::check_table_exists(*engine.dag, table));
  // The status is read from the files under the database path.
  return engine::index_build_status::read_index_build_status(*engine.dag->db_path, table);
}

Result<uint64_t> add_documents(Engine& engine, const std::string& table, std::vector<IngestDoc> docs) {
  NYVALO_TRY(engine::sql_exec::check_table_name_free(*engine.dag, table));
  std::vector<index::IngestDoc> converted;
  converted.reserve(docs.size());
  for (IngestDoc& doc : docs) converted.push_back(to_index_doc(std::move(doc)));
  // Resetting the vector frees the emptied input documents' storage before the engine call, so
  // both copies are not held while adding.
  docs = {};
  Result<uint64_t> added = engine.dag->add_documents(table, std::move(converted));
  if (!added) return std::unexpected(std::move(added).error());
  return *added;
}

Result<uint64_t> add_engine_documents(Engine& engine, const std::string& table,
                                            std::vector<index::IngestDoc> docs) {
  NYVALO_TRY(engine::sql_exec::check_table_name_free(*engine.dag, table));
  // These documents are already in the engine's form and are passed through without conversion.
  Result<uint64_t> added = engine.dag->add_documents(table, std::move(docs));
  if (!added) return std::unexpected(std::move(added).error());
  return *added;
}

Result<uint64_t> ingest_record_batches(Engine& engine, const std::string& table,
                                             const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  NYVALO_TRY(engine::sql_exec::check_table_name_free(*engine.dag, table));
  // The batches are passed by reference; the row count the engine reports is returned unchanged.
  Result<uint64_t> written = engine.dag->ingest_record_batches(table, batches);
  if (!written) return std::unexpected(std::move(written).error());
  return *written;
}

}  // namespace nyvalo::sdk
