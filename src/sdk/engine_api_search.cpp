// Table.search: the query vector checked, then the engine's table search.
#include <cmath>
#include <utility>

#include "base/text_format.h"
#include "engine/dag_runner.h"
#include "engine/search/table_search.h"
#include "sdk/engine_api.h"
#include "sdk/engine_state.h"

namespace nyvalo::sdk {

EngineResult<TableSearchResult> run_table_search(Engine& engine, TableSearchOptions options) {
  if (options.query_vector) {
    for (size_t i = 0; i < options.query_vector->size(); ++i) {
      if (!std::isfinite((*options.query_vector)[i])) {
        return engine_error(base::format_text("query vector value {} at position {} is not a finite number",
                                              (*options.query_vector)[i], i));
      }
    }
  }
  auto found = engine::run_table_search(*engine.dag, std::move(options));
  if (!found) return engine_error(std::move(found.error()));
  return *std::move(found);
}

}  // namespace nyvalo::sdk
