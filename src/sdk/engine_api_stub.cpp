// Placeholder for the engine calls until the engine is wired in: every call fails with
// RuntimeError "not built yet".
#include "sdk/engine_api.h"

namespace nyvalo::sdk {

struct Engine {};
struct StreamStatement {};

void EngineCloser::operator()(Engine* engine) const { delete engine; }
void StreamStatementCloser::operator()(StreamStatement* statement) const { delete statement; }

namespace {

std::unexpected<EngineError> not_built() {
  return engine_error("not built yet", ErrorKind::kRuntimeError);
}

}  // namespace

EngineResult<EnginePtr> open_database(const std::string&, bool) { return not_built(); }
EngineResult<void> check_table_name(const std::string&) { return not_built(); }
EngineResult<void> ensure_table(Engine&, const std::string&) { return not_built(); }
EngineResult<SqlOutcome> execute_sql(Engine&, const std::string&) { return not_built(); }
EngineResult<PreparedStream> prepare_stream(Engine&, const std::string&) { return not_built(); }
EngineResult<SqlSelectResult> run_stream_page(Engine&, StreamStatement&, uint32_t, uint32_t) {
  return not_built();
}
EngineResult<std::vector<base::json::Value>> read_search_log(Engine&, const std::string&,
                                                             uint64_t) {
  return not_built();
}
EngineResult<std::pair<uint64_t, uint64_t>> cache_stats(Engine&) { return not_built(); }
EngineResult<std::vector<std::string>> list_tables(Engine&) { return not_built(); }
EngineResult<std::vector<std::pair<uint64_t, IngestDoc>>> fetch_documents(
    Engine&, const std::string&, const std::vector<uint64_t>&) {
  return not_built();
}
EngineResult<void> begin_bulk_ingest(Engine&, const std::string&) { return not_built(); }
EngineResult<bool> bulk_ingest_active(Engine&, const std::string&) { return not_built(); }
EngineResult<void> finish_bulk_ingest(Engine&, const std::string&, bool) { return not_built(); }
EngineResult<void> resume_index_build(Engine&, const std::string&, bool) { return not_built(); }
EngineResult<std::optional<IndexBuildStatusView>> index_build_status(Engine&,
                                                                     const std::string&) {
  return not_built();
}
EngineResult<uint64_t> add_documents(Engine&, const std::string&, std::vector<IngestDoc>) {
  return not_built();
}
EngineResult<uint64_t> ingest_record_batch(Engine&, const std::string&,
                                           const std::shared_ptr<arrow::RecordBatch>&) {
  return not_built();
}
EngineResult<TableSearchResult> run_table_search(Engine&, TableSearchOptions) {
  return not_built();
}

}  // namespace nyvalo::sdk
