/*
 * Wraps finished engine answers (search pages and SELECT rows, grouped analytics tables,
 * index-build snapshots) in read-only Python objects, and turns JSON value trees into Python
 * values. The module creates each class once with `create_type`, which stores the class in a
 * file-level pointer; `new_*` then allocates an instance of that stored class and moves the record
 * into a heap copy that `dealloc_object` deletes. Every method and getter builds fresh lists and
 * dicts from the record on each access, so nothing is cached. `create_search_results_type` and
 * `create_analytics_results_type` must run before their `new_*` functions, while the status class
 * is made on first use.
 */
#include "sdk/results.h"

#include <string_view>

#include "core/provenance_json.h"

namespace nyvalo::sdk {

namespace {

// The classes, kept alive by the module that added them and by this reference.
PyTypeObject* search_results_type = nullptr;
// Set by `create_analytics_results_type`; `new_analytics_results` uses it without checking it.
PyTypeObject* analytics_results_type = nullptr;
// Null until the first `new_index_build_status` call creates the class, which then stays alive
// here for the life of the process.
PyTypeObject* index_build_status_type = nullptr;

// ---- list builders ---------------------------------------------------------------------------

PyObject* str_list(const std::vector<std::string>& texts) {
  // `PyList_SET_ITEM` steals each item. If an item fails, `list` releases the partly filled list;
  // its unfilled slots are still null, which list deallocation skips.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = text_to_str(texts[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// `PyLong_FromUnsignedLongLong` covers the whole uint64 range, so ids above 2^63 keep their value
// instead of turning negative.
PyObject* int_list(const std::vector<uint64_t>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Serves float and double vectors alike. A float is widened to double first, so 0.1f shows in
// Python as 0.10000000149011612.
template <class Float>
PyObject* float_list_of(const std::vector<Float>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// The visit picks a builder by the column's stored type: uint64 gives ints, float gives floats,
// and every other type goes to `str_list`, so it must be a vector of strings.
PyObject* column_list(const SqlProjectedColumn& column) {
  return std::visit(
      [](const auto& values) -> PyObject* {
        using Values = std::decay_t<decltype(values)>;
        if constexpr (std::is_same_v<Values, std::vector<uint64_t>>) {
          return int_list(values);
        } else if constexpr (std::is_same_v<Values, std::vector<float>>) {
          return float_list_of(values);
        } else {
          return str_list(values);
        }
      },
      column);
}

// Sets dict[key] = value, taking over the new reference `value`.
bool set_item(PyObject* dict, std::string_view key, PyObject* value) {
  // `value` is adopted before it is checked. A builder that failed (null, exception set) then
  // yields false with its exception kept, and a built value is released on every path, because
  // `PyDict_SetItem` only adds its own reference.
  PyRef held = PyRef::steal(value);
  if (!held) return false;
  PyRef name = PyRef::steal(text_to_str(key));
  if (!name) return false;
  return PyDict_SetItem(dict, name.get(), held.get()) == 0;
}

// The type is read before `tp_free`, since `self` is gone afterwards. Instances of a heap type
// hold a reference to their class, which is dropped last.
template <class Object>
void dealloc_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Object*>(self)->data;
  type->tp_free(self);
  Py_DECREF(type);
}

template <class Object, class Data>
PyObject* new_object(PyTypeObject* type, Data data) {
  // `tp_alloc` zero-fills the object and takes a reference to the heap type, which
  // `dealloc_object` gives back.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<Object*>(self)->data = new Data(std::move(data));
  return self;
}

// ---- SearchResults ---------------------------------------------------------------------------

struct SearchResultsObject {
  // `PyObject_HEAD` must come first so that a `PyObject*` can be cast to this struct.
  PyObject_HEAD
  SearchData* data;
};

const SearchData& search_of(PyObject* self) {
  return *reinterpret_cast<SearchResultsObject*>(self)->data;
}

// Answers one of two shapes. With no projected columns (a table search) it gives {"id": [...],
// "score": [...]}. Otherwise it gives one key per column in select-list order, and a repeated
// column name keeps its first position but takes the later values.
PyObject* search_to_dict(PyObject* self, PyObject*) {
  const SearchData& data = search_of(self);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  if (data.columns.empty()) {
    if (!set_item(dict.get(), "id", int_list(data.ids)) ||
        !set_item(dict.get(), "score", float_list_of(data.scores))) {
      return nullptr;
    }
    return dict.release();
  }
  for (const auto& [name, column] : data.columns) {
    if (!set_item(dict.get(), name, column_list(column))) return nullptr;
  }
  return dict.release();
}

// Falls back to the run counters when the engine gave no explain text, e.g. "tier1=3 tier2=1
// tier3=0 decompressions=2".
PyObject* search_explain(PyObject* self, PyObject*) {
  const SearchData& data = search_of(self);
  if (data.explain) return text_to_str(*data.explain);
  return PyUnicode_FromFormat("tier1=%u tier2=%u tier3=%u decompressions=%u", data.stats.tier1,
                              data.stats.tier2, data.stats.tier3, data.stats.decompressions);
}

PyObject* search_provenance(PyObject* self, void*) {
  const SearchData& data = search_of(self);
  if (!data.provenance) Py_RETURN_NONE;
  return text_to_str(*data.provenance);
}

// Explicit snippets (from a table search) come first. Failing those, it uses a projected column
// named "snippet" that holds strings; a "snippet" column of another type is passed over. With
// neither, it answers an empty list.
PyObject* search_snippets(PyObject* self, void*) {
  const SearchData& data = search_of(self);
  if (!data.snippets.empty()) return str_list(data.snippets);
  for (const auto& [name, column] : data.columns) {
    if (name != "snippet") continue;
    if (const auto* texts = std::get_if<std::vector<std::string>>(&column)) return str_list(*texts);
  }
  return PyList_New(0);
}

// Builds {field: {bucket value: count}} with buckets in the engine's order. A field or bucket
// value that appears twice keeps only its last count.
PyObject* search_facets(PyObject* self, void*) {
  const SearchData& data = search_of(self);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const core::FacetResult& facet : data.facets) {
    PyRef buckets = PyRef::steal(PyDict_New());
    if (!buckets) return nullptr;
    for (const core::FacetValue& bucket : facet.values) {
      if (!set_item(buckets.get(), bucket.value, PyLong_FromUnsignedLongLong(bucket.count))) {
        return nullptr;
      }
    }
    // `buckets.release()` hands the inner dict to `set_item`, which owns it from then on.
    if (!set_item(dict.get(), facet.field, buckets.release())) return nullptr;
  }
  return dict.release();
}

// Parses the stored text again on each access. Bad JSON raises ValueError carrying the parser's
// message.
PyObject* search_provenance_dict(PyObject* self, void*) {
  const SearchData& data = search_of(self);
  if (!data.provenance) Py_RETURN_NONE;
  auto parsed = base::json::parse(*data.provenance);
  if (!parsed) return raise(ExceptionKind::kValueError, "invalid provenance JSON: " + parsed.error().message);
  return json_to_py(*parsed);
}

// Both export names return the same plain dict of column lists. The "$self\n--\n\n" docstring
// prefix gives Python the method's text signature.
PyMethodDef search_methods[] = {
    {"to_pandas", NYVALO_METHOD(search_to_dict, kRuntimeError), METH_NOARGS, "to_pandas($self)\n--\n\n"},
    {"to_polars", NYVALO_METHOD(search_to_dict, kRuntimeError), METH_NOARGS, "to_polars($self)\n--\n\n"},
    {"explain", NYVALO_METHOD(search_explain, kRuntimeError), METH_NOARGS, "explain($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No setters are given, so these attributes are read-only and are computed anew on each read.
PyGetSetDef search_getset[] = {
    {"provenance", NYVALO_GETTER(search_provenance), nullptr, nullptr, nullptr},
    {"snippets", NYVALO_GETTER(search_snippets), nullptr, nullptr, nullptr},
    {"facets", NYVALO_GETTER(search_facets), nullptr, nullptr, nullptr},
    {"provenance_dict", NYVALO_GETTER(search_provenance_dict), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot search_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, NYVALO_SLOT(dealloc_object<SearchResultsObject>, kRuntimeError)},
    {Py_tp_methods, search_methods},
    {Py_tp_getset, search_getset},
    {0, nullptr},
};

// With instantiation disallowed and no `tp_new` slot, `new_search_results` is the only way to make
// an instance.
PyType_Spec search_spec = {
    "_nyvalo_sdk.SearchResults",
    sizeof(SearchResultsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    search_slots,
};

// ---- AnalyticsResults ------------------------------------------------------------------------

struct AnalyticsResultsObject {
  PyObject_HEAD
  AnalyticsTable* data;
};

// Piece `i` of every key split at "|", or "_null" when the key has fewer pieces.
std::vector<std::string> key_pieces(const std::vector<std::string>& keys, size_t i) {
  // Walks the "|" separators up to piece `i`; the last piece runs to the key's end. For keys
  // ["a|b", "c"] and i = 1: "a|b" reaches piece 1 at start 2 and gives "b", while "c" ends at
  // piece 0 and gives "_null". An empty piece such as the middle of "a||b" is kept as "".
  std::vector<std::string> pieces;
  pieces.reserve(keys.size());
  for (const std::string& key : keys) {
    size_t start = 0;
    size_t piece = 0;
    bool found = false;
    while (true) {
      const size_t bar = key.find('|', start);
      if (piece == i) {
        pieces.push_back(key.substr(start, bar == std::string::npos ? std::string::npos
                                                                     : bar - start));
        found = true;
        break;
      }
      if (bar == std::string::npos) break;
      start = bar + 1;
      ++piece;
    }
    if (!found) pieces.emplace_back("_null");
  }
  return pieces;
}

// The group columns come first. With no group columns, the keys go under "_all". With one, the
// keys go in whole, any "|" included. With more, each column takes its piece of the split keys.
// Each value column is then gathered row by row.
PyObject* analytics_to_dict(PyObject* self, PyObject*) {
  const AnalyticsTable& table = *reinterpret_cast<AnalyticsResultsObject*>(self)->data;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const size_t groups = table.group_columns.size();
  if (groups == 0) {
    if (!set_item(dict.get(), "_all", str_list(table.group_keys))) return nullptr;
  } else if (groups == 1) {
    if (!set_item(dict.get(), table.group_columns[0], str_list(table.group_keys))) return nullptr;
  } else {
    for (size_t i = 0; i < groups; ++i) {
      if (!set_item(dict.get(), table.group_columns[i], str_list(key_pieces(table.group_keys, i)))) {
        return nullptr;
      }
    }
  }
  for (size_t j = 0; j < table.value_columns.size(); ++j) {
    std::vector<double> column;
    column.reserve(table.values.size());
    for (const std::vector<double>& row : table.values) {
      // A short row is padded with 0.0. For values [[1, 2], [3]] and columns ["sum", "count"], sum
      // is [1.0, 3.0] and count is [2.0, 0.0].
      column.push_back(j < row.size() ? row[j] : 0.0);
    }
    // A value column named like a group column replaces that column's list.
    if (!set_item(dict.get(), table.value_columns[j], float_list_of(column))) return nullptr;
  }
  return dict.release();
}

PyMethodDef analytics_methods[] = {
    {"to_pandas", NYVALO_METHOD(analytics_to_dict, kRuntimeError), METH_NOARGS, "to_pandas($self)\n--\n\n"},
    {"to_polars", NYVALO_METHOD(analytics_to_dict, kRuntimeError), METH_NOARGS, "to_polars($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot analytics_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, NYVALO_SLOT(dealloc_object<AnalyticsResultsObject>, kRuntimeError)},
    {Py_tp_methods, analytics_methods},
    {0, nullptr},
};

PyType_Spec analytics_spec = {
    "_nyvalo_sdk.AnalyticsResults",
    sizeof(AnalyticsResultsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    analytics_slots,
};

// ---- IndexBuildStatusPy ----------------------------------------------------------------------

struct IndexBuildStatusObject {
  PyObject_HEAD
  IndexBuildStatus* data;
};

const IndexBuildStatus& status_of(PyObject* self) {
  return *reinterpret_cast<IndexBuildStatusObject*>(self)->data;
}

PyObject* optional_text(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return text_to_str(*text);
}

PyObject* status_state(PyObject* self, void*) {
  // The state is shown by its engine name, not as a number.
  return text_to_str(engine::index_build_status::state_name(status_of(self).state));
}
PyObject* status_phase(PyObject* self, void*) {
  const auto& phase = status_of(self).phase;
  // A status with no phase reads as None.
  if (!phase) Py_RETURN_NONE;
  return text_to_str(engine::index_build_status::phase_name(*phase));
}
PyObject* status_done(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(status_of(self).segments_done);
}
PyObject* status_total(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(status_of(self).segments_total);
}
PyObject* status_message(PyObject* self, void*) { return optional_text(status_of(self).message); }
PyObject* status_updated(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(status_of(self).updated_unix_secs);
}

PyGetSetDef status_getset[] = {
    {"state", NYVALO_GETTER(status_state), nullptr, nullptr, nullptr},
    {"phase", NYVALO_GETTER(status_phase), nullptr, nullptr, nullptr},
    {"segments_done", NYVALO_GETTER(status_done), nullptr, nullptr, nullptr},
    {"segments_total", NYVALO_GETTER(status_total), nullptr, nullptr, nullptr},
    {"message", NYVALO_GETTER(status_message), nullptr, nullptr, nullptr},
    {"updated_unix_secs", NYVALO_GETTER(status_updated), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot status_slots[] = {
    {Py_tp_dealloc, NYVALO_SLOT(dealloc_object<IndexBuildStatusObject>, kRuntimeError)},
    {Py_tp_getset, status_getset},
    {0, nullptr},
};

PyType_Spec status_spec = {
    "_nyvalo_sdk.IndexBuildStatusPy",
    sizeof(IndexBuildStatusObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    status_slots,
};

// Creates a class and keeps one reference in `slot`; answers a new reference.
PyObject* create_type(PyType_Spec* spec, PyTypeObject*& slot) {
  // `PyType_FromSpec` gives one new reference. A class stored by an earlier call is released, one
  // extra reference is kept in `slot`, and the other is returned for the module to add.
  PyObject* type = PyType_FromSpec(spec);
  if (type == nullptr) return nullptr;
  Py_XDECREF(slot);
  Py_INCREF(type);
  slot = reinterpret_cast<PyTypeObject*>(type);
  return type;
}

}  // namespace

// Stats are copied and everything else is moved; `snippets` and `provenance` stay empty.
SearchData search_data_from_sql(SqlSearchResult result) {
  SearchData data;
  data.ids = std::move(result.candidates.ids);
  data.scores = std::move(result.candidates.scores);
  data.columns = std::move(result.columns);
  data.facets = std::move(result.facets);
  data.explain = std::move(result.explain);
  data.stats = result.stats;
  return data;
}

SearchData search_data_from_table_search(TableSearchResult result) {
  SearchData data;
  data.ids = std::move(result.page.ids);
  data.scores = std::move(result.page.scores);
  data.facets = std::move(result.facets);
  data.snippets = std::move(result.snippets);
  data.explain = std::move(result.explain);
  // The provenance record is serialised here, once, so getters only reread the text.
  if (result.provenance) data.provenance = core::to_pretty_json(*result.provenance);
  data.stats = result.stats;
  return data;
}

PyObject* create_search_results_type() { return create_type(&search_spec, search_results_type); }

PyObject* create_analytics_results_type() {
  return create_type(&analytics_spec, analytics_results_type);
}

// Needs `create_search_results_type` to have run, since the stored class is used unchecked.
PyObject* new_search_results(SearchData data) {
  return new_object<SearchResultsObject>(search_results_type, std::move(data));
}

PyObject* new_analytics_results(AnalyticsTable table) {
  return new_object<AnalyticsResultsObject>(analytics_results_type, std::move(table));
}

PyObject* new_index_build_status(IndexBuildStatus status) {
  if (index_build_status_type == nullptr) {
    // The returned reference is dropped at once, so the class lives on only through
    // `index_build_status_type`.
    PyRef type = PyRef::steal(create_type(&status_spec, index_build_status_type));
    if (!type) return nullptr;
  }
  return new_object<IndexBuildStatusObject>(index_build_status_type, std::move(status));
}

// Converts recursively, so depth follows the JSON's nesting. Unsigned and signed integers are
// separate types and each keeps its full 64-bit range. Any failure releases what was built and
// answers null.
PyObject* json_to_py(const base::json::Value& value) {
  using base::json::Array;
  using base::json::Object;
  return std::visit(
      [](const auto& v) -> PyObject* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          Py_RETURN_NONE;
        } else if constexpr (std::is_same_v<V, bool>) {
          // `PyBool_FromLong` answers a new reference to True or False.
          return PyBool_FromLong(v ? 1 : 0);
        } else if constexpr (std::is_same_v<V, uint64_t>) {
          return PyLong_FromUnsignedLongLong(v);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return PyLong_FromLongLong(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return PyFloat_FromDouble(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return text_to_str(v);
        } else if constexpr (std::is_same_v<V, Array>) {
          PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
          if (!list) return nullptr;
          for (size_t i = 0; i < v.size(); ++i) {
            PyObject* item = json_to_py(v[i]);
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
          }
          return list.release();
        } else {
          PyRef dict = PyRef::steal(PyDict_New());
          if (!dict) return nullptr;
          for (const auto& [key, member] : v) {
            // A key that appears twice keeps the value of its last occurrence.
            if (!set_item(dict.get(), key, json_to_py(member))) return nullptr;
          }
          return dict.release();
        }
      },
      value.data);
}

}  // namespace nyvalo::sdk
