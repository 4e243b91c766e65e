// The result classes `SearchResults` and `AnalyticsResults`, the index-build status class and the
// conversion of JSON value trees into Python objects. Result objects are filled once by the
// module and never change; Python only reads them.
#pragma once

#include "sdk/py_binding.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "sdk/engine_api.h"

namespace nyvalo::sdk {

// Everything a `SearchResults` object holds. Owned by the object.
struct SearchData {
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  std::vector<std::pair<std::string, SqlProjectedColumn>> columns;  // select-list order
  std::vector<core::FacetResult> facets;
  std::vector<std::string> snippets;
  std::optional<std::string> explain;
  std::optional<std::string> provenance;  // pretty-printed JSON
  DagRunStats stats;
};

// The rows of a SELECT answer; no snippets, no provenance.
SearchData search_data_from_sql(SqlSearchResult result);
// The page of a table search, the provenance record written as pretty JSON text; the strategy
// is not kept.
SearchData search_data_from_table_search(TableSearchResult result);

// Creates the classes when the module adds them (a new reference, or nullptr).
PyObject* create_search_results_type();
PyObject* create_analytics_results_type();

// New result objects (nullptr with an exception set on failure).
PyObject* new_search_results(SearchData data);
PyObject* new_analytics_results(AnalyticsTable table);
// A new `IndexBuildStatusPy` snapshot; its class is created on the first call.
PyObject* new_index_build_status(IndexBuildStatus status);

// A JSON value as Python objects: null None, booleans, ints for every integer, floats, str,
// lists, and dicts with their keys in ascending byte order.
PyObject* json_to_py(const base::json::Value& value);

}  // namespace nyvalo::sdk
