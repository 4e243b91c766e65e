// Table.search: the engine's table search (which checks the query vector).
#include <utility>

#include "base/map_guard.h"
#include "engine/dag_runner.h"
#include "engine/search/table_search.h"
#include "sdk/engine_api.h"
#include "sdk/engine_state.h"

namespace nyvalo::sdk {

Result<TableSearchResult> run_table_search(Engine& engine, TableSearchOptions options) {
  const uint64_t cuts = base::mapping_cuts();
  auto found = base::unless_cut(cuts, engine::run_table_search(*engine.dag, std::move(options)));
  if (!found) return std::unexpected(std::move(found).error());
  return *std::move(found);
}

}  // namespace nyvalo::sdk
