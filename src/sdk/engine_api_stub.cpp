// Placeholder for the engine calls of later issues (SQL and streaming SQL): each
// fails with RuntimeError "not built yet".
#include "sdk/engine_api.h"

namespace nyvalo::sdk {

struct StreamStatement {};

void StreamStatementCloser::operator()(StreamStatement* statement) const { delete statement; }

namespace {

std::unexpected<EngineError> not_built() {
  return engine_error("not built yet", ErrorKind::kRuntimeError);
}

}  // namespace

EngineResult<SqlOutcome> execute_sql(Engine&, const std::string&) { return not_built(); }
EngineResult<PreparedStream> prepare_stream(Engine&, const std::string&) { return not_built(); }
EngineResult<SqlSelectResult> run_stream_page(Engine&, StreamStatement&, uint32_t, uint32_t) {
  return not_built();
}

}  // namespace nyvalo::sdk
