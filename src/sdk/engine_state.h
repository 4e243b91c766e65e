// What one open database holds behind the binding's Engine handle: the engine handle and the SQL
// binder with its catalog. Shared by the files that implement the engine calls.
#pragma once

#include <memory>
#include <string>

#include "engine/dag_runner.h"
#include "sdk/engine_api.h"
#include "sql/binder.h"

namespace nyvalo::sdk {

// Owned by the Python Database object through EnginePtr.
struct Engine {
  std::string path;  // the absolute directory the database was opened on
  std::unique_ptr<engine::DagRunner> dag;
  sql::Binder binder;
};

}  // namespace nyvalo::sdk
