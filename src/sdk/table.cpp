// The `Table` class: a table name and the `Database` it belongs to. Every method converts its
// arguments completely, then takes the database exclusively for the engine call only.
#include <string_view>

#include "engine/persist/arrow_batch.h"
#include "sdk/arrow_stream.h"
#include "sdk/objects.h"
#include "sdk/py_convert.h"
#include "sdk/results.h"

namespace nyvalo::sdk {

namespace {

// Set by `create_table_type`; `new_table` uses it without checking, so that function must run
// first.
PyTypeObject* table_type = nullptr;

// Owned by the `Table` object: the name exactly as given (checked when the handle was made:
// Database.table and create_table are the only makers, so the methods do not check it again)
// and a strong reference to the database.
struct TableObject {
  // Both fields are set only by `new_table` and released in `table_dealloc`: the name is a heap
  // string, and the database reference keeps the database alive at least as long as the table.
  PyObject_HEAD
  std::string* name;
  PyObject* database;
};

TableObject& table_of(PyObject* self) { return *reinterpret_cast<TableObject*>(self); }

using Mode = Borrow::Mode;

// As with other heap types, the class is read before `tp_free` and released last, because each
// instance holds a reference to it.
void table_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete table_of(self).name;
  Py_XDECREF(table_of(self).database);
  type->tp_free(self);
  Py_DECREF(type);
}

// The name is inserted as is, without quotes: a table named docs shows as Table(docs).
PyObject* table_repr(PyObject* self) { return text_to_str("Table(" + *table_of(self).name + ")"); }

// ---- add -------------------------------------------------------------------------------------

PyObject* text_key = nullptr;

// One dict document; false with an exception set.
bool dict_document(PyObject* dict, IngestDoc& doc) {
  // The interned key is made once and kept for the process. If making it fails, it stays null and
  // the next call tries again.
  if (text_key == nullptr) text_key = PyUnicode_InternFromString("text");
  if (text_key == nullptr) return false;
  // The answer is borrowed. Null with no exception means the field is missing; null with an
  // exception means the lookup failed, and that exception is passed on.
  PyObject* text = PyDict_GetItemWithError(dict, text_key);
  if (text == nullptr) {
    if (!PyErr_Occurred()) raise(ExceptionKind::kValueError, "dict document requires a 'text' field");
    return false;
  }
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "add() document field 'text' must be str, not %.50s",
                 Py_TYPE(text)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return false;
  // Copying by size keeps embedded NUL characters.
  doc.text.assign(data, static_cast<size_t>(size));

  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // The loop visits every entry, including "text", which was already read and is skipped below.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // Conversions may run Python code that changes the dict: hold what is being read.
    PyRef held_key = PyRef::borrow(key);
    PyRef held_value = PyRef::borrow(value);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "add() document keys must be str, not %.50s",
                   Py_TYPE(key)->tp_name);
      return false;
    }
    const char* key_data = PyUnicode_AsUTF8AndSize(key, &size);
    if (key_data == nullptr) return false;
    const std::string_view name(key_data, static_cast<size_t>(size));
    if (name == "text") continue;
    // "vector" and "embedding" fill the same field, so when both are present the one later in dict
    // order wins. A value of the wrong kind, such as a str, is dropped without error.
    if (name == "vector" || name == "embedding") {
      std::vector<float> vector;
      const Converted converted = float_list(value, vector);
      if (converted == Converted::kFailed) return false;
      if (converted == Converted::kYes) doc.vector = std::move(vector);
      continue;
    }
    // A "sparse" value that is not a dict of str to numbers is likewise ignored without error.
    if (name == "sparse") {
      std::vector<std::pair<std::string, float>> weights;
      const Converted converted = float_map(value, weights);
      if (converted == Converted::kFailed) return false;
      if (converted == Converted::kYes) doc.sparse = std::move(weights);
      continue;
    }
    std::string text_value;
    // Every other field becomes metadata text. Values `metadata_text` does not accept, such as
    // lists, are left out without error.
    const Converted converted = metadata_text(value, text_value);
    if (converted == Converted::kFailed) return false;
    if (converted == Converted::kYes) doc.metadata.emplace_back(name, std::move(text_value));
  }
  return true;
}

// Runs an engine call on the owning database under its exclusive borrow; false with
// "Already borrowed" set when the database is taken.
template <class Call>
bool with_database(PyObject* self, Call&& call) {
  // True means only that the call ran. The engine's own result or error comes back through what
  // the lambda captured.
  const TableObject& table = table_of(self);
  Borrow borrow;
  if (!borrow.take(database_borrow(table.database), Mode::kExclusive)) return false;
  call(database_engine(table.database), *table.name);
  return true;
}

const char* const kAddNames[] = {"docs"};

// Takes exactly one argument, `docs`, which must be a list (subclasses are accepted). Every
// document is converted before the database is taken, so a bad item raises before anything is
// added.
PyObject* table_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments({"add", kAddNames, 1, 1}, args, nargs, kwnames, arg)) return nullptr;
  PyObject* list = arg[0];
  if (!PyList_Check(list)) return raise_wrong_type({"add", "docs"}, "list", list);
  std::vector<IngestDoc> docs;
  docs.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
  // The size is read again on each pass, because converting a dict can run Python code that
  // shrinks the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // The item is held because dict conversion may run Python code that removes it from the list.
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    IngestDoc doc;
    if (PyUnicode_Check(item.get())) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(item.get(), &size);
      if (data == nullptr) return nullptr;
      doc.text.assign(data, static_cast<size_t>(size));
    } else if (PyDict_Check(item.get())) {
      if (!dict_document(item.get(), doc)) return nullptr;
    } else {
      return raise(ExceptionKind::kTypeError, "document must be str or dict");
    }
    docs.push_back(std::move(doc));
  }
  Result<uint64_t> added;
  if (!with_database(self, [&](Engine& engine, const std::string& name) {
        added = add_documents(engine, name, std::move(docs));
      })) {
    return nullptr;
  }
  // An engine failure is raised as an add error. On success the count the engine reports comes
  // back as an int.
  if (!added) return raise(added.error(), Call::kAdd);
  return PyLong_FromUnsignedLongLong(*added);
}

// ---- add_arrow -------------------------------------------------------------------------------

const char* const kAddArrowNames[] = {"table"};

PyObject* table_add_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* arg[1];
  if (!match_arguments({"add_arrow", kAddArrowNames, 1, 1}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  // The whole stream is read and validated before the database is taken; the imported data is
  // released here, with the interpreter lock held.
  ArrowBatches batches;
  if (!read_arrow_stream(arg[0], batches)) return nullptr;

  Result<uint64_t> added;
  bool bulk_call = false;
  bool convert_failed = false;
  std::string convert_error;
  if (!with_database(self, [&](Engine& engine, const std::string& name) {
        // Whether bulk ingest is active decides the route. A failure to find out is reported as an
        // ordinary add error.
        auto bulk = bulk_ingest_active(engine, name);
        if (!bulk) {
          added = std::unexpected(std::move(bulk.error()));
          return;
        }
        if (*bulk) {
          bulk_call = true;
          // In bulk mode the record batches go to the engine unconverted, and failures are
          // labelled as bulk adds.
          added = ingest_record_batches(engine, name, batches);
          return;
        }
        // The engine's own conversion, the one bulk mode uses; its failure is ValueError here.
        auto docs = engine::arrow_batch::record_batches_to_documents(batches);
        if (!docs) {
          convert_failed = true;
          // The conversion error is recorded here and raised only after `with_database` has
          // returned.
          convert_error = std::move(docs.error().message);
          return;
        }
        added = add_engine_documents(engine, name, std::move(*docs));
      })) {
    return nullptr;
  }
  if (convert_failed) return raise(ExceptionKind::kValueError, convert_error);
  // Bulk and ordinary adds report engine failures under different call kinds.
  if (!added) return raise(added.error(), bulk_call ? Call::kAddBulk : Call::kAdd);
  return PyLong_FromUnsignedLongLong(*added);
}

// ---- search ----------------------------------------------------------------------------------

const char* const kSearchNames[] = {
    "query",   "top_k",       "offset", "strategy", "explain", "graph_expand",
    "depth",   "query_vector", "facets", "facet_top_n", "sparse", "k1",
    "b",       "boosts",      "decay",  "highlight", "snippet_len",
};
// 17 names. `search_options` reads `arg` by position in this list, so reordering the names means
// renumbering its indices.
constexpr int kSearchCount = sizeof(kSearchNames) / sizeof(kSearchNames[0]);

// An explicit None counts as not given, so passing None means the same as leaving the argument
// out.
bool given(PyObject* value) { return value != nullptr && value != Py_None; }

template <class T>
bool optional_u32(PyObject* value, const char* name, std::optional<T>& out) {
  if (!given(value)) return true;
  uint32_t n = 0;
  if (!to_u32({"search", name}, value, n)) return false;
  out = n;
  return true;
}

// Converts every search argument into the options; false with an exception set.
bool search_options(PyObject** arg, TableSearchOptions& options) {
  if (!to_text({"search", "query"}, arg[0], options.query)) return false;
  if (!optional_u32(arg[1], "top_k", options.top_k) ||
      !optional_u32(arg[2], "offset", options.offset)) {
    return false;
  }
  if (given(arg[3])) {
    std::string strategy;
    if (!to_text({"search", "strategy"}, arg[3], strategy)) return false;
    options.strategy = std::move(strategy);
  }
  // `explain` is written directly and is left at its default when not given.
  if (given(arg[4]) && !to_bool({"search", "explain"}, arg[4], options.explain)) return false;
  if (given(arg[5])) {
    bool expand = false;
    if (!to_bool({"search", "graph_expand"}, arg[5], expand)) return false;
    options.graph_expand = expand;
  }
  if (!optional_u32(arg[6], "depth", options.depth)) return false;
  if (given(arg[7])) {
    std::vector<float> vector;
    // Unlike `add`, a query vector of the wrong kind raises TypeError here instead of being
    // ignored.
    const Converted converted = float_list(arg[7], vector);
    if (converted == Converted::kFailed) return false;
    if (converted == Converted::kWrongKind) {
      raise_wrong_type({"search", "query_vector"}, "a sequence of numbers", arg[7]);
      return false;
    }
    options.query_vector = std::move(vector);
  }
  if (given(arg[8])) {
    // The names go straight into `options.facets`.
    const Converted converted = text_list(arg[8], options.facets);
    if (converted == Converted::kFailed) return false;
    if (converted == Converted::kWrongKind) {
      raise_wrong_type({"search", "facets"}, "a sequence of str", arg[8]);
      return false;
    }
  }
  if (given(arg[9])) {
    uint64_t n = 0;
    if (!to_u64({"search", "facet_top_n"}, arg[9], n)) return false;
    // Checked as a uint64, then narrowed to `size_t`.
    options.facet_top_n = static_cast<size_t>(n);
  }
  if (given(arg[10])) {
    std::vector<std::pair<std::string, float>> weights;
    const Converted converted = float_map(arg[10], weights);
    if (converted == Converted::kFailed) return false;
    if (converted == Converted::kWrongKind) {
      raise_wrong_type({"search", "sparse"}, "a dict of str to number", arg[10]);
      return false;
    }
    // Later weights of a term replace earlier ones.
    base::StringMap<float>& map = options.sparse.emplace();
    for (auto& [term, weight] : weights) map.insert_or_assign(std::move(term), weight);
  }
  std::optional<float> k1;
  std::optional<float> b;
  float number = 0.0f;
  if (given(arg[11])) {
    if (!to_float({"search", "k1"}, arg[11], number)) return false;
    k1 = number;
  }
  if (given(arg[12])) {
    if (!to_float({"search", "b"}, arg[12], number)) return false;
    b = number;
  }
  // The defaults 1.2 and 0.75 fill only the parameter that was left out, and only when the other
  // was given: k1 = 2.0 alone gives {2.0, 0.75}. With neither given, `bm25_params` stays unset.
  if (k1 || b) options.bm25_params = core::Bm25Params{k1.value_or(1.2f), b.value_or(0.75f)};
  if (given(arg[13])) {
    const Converted converted = float_map(arg[13], options.boosts);
    if (converted == Converted::kFailed) return false;
    if (converted == Converted::kWrongKind) {
      raise_wrong_type({"search", "boosts"}, "a dict of str to number", arg[13]);
      return false;
    }
  }
  if (given(arg[14])) {
    PyObject* decay = arg[14];
    // It must be a tuple (subclasses pass) of exactly two items. Errors in either item are
    // reported under the name "decay".
    if (!PyTuple_Check(decay) || PyTuple_GET_SIZE(decay) != 2) {
      raise_wrong_type({"search", "decay"}, "a tuple of (str, number)", decay);
      return false;
    }
    std::string field;
    float half_life = 0.0f;
    if (!to_text({"search", "decay"}, PyTuple_GET_ITEM(decay, 0), field) ||
        !to_float({"search", "decay"}, PyTuple_GET_ITEM(decay, 1), half_life)) {
      return false;
    }
    // ("ts", 30) gives field "ts" and half-life 30.0f.
    options.decay = core::TimeDecay{std::move(field), half_life};
  }
  if (given(arg[15]) && !to_bool({"search", "highlight"}, arg[15], options.highlight)) {
    return false;
  }
  if (given(arg[16]) && !to_u32({"search", "snippet_len"}, arg[16], options.snippet_len)) {
    return false;
  }
  return true;
}

PyObject* table_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* arg[kSearchCount];
  // Only `query` is required.
  if (!match_arguments({"search", kSearchNames, kSearchCount, 1}, args, nargs, kwnames, arg)) {
    return nullptr;
  }
  TableSearchOptions options;
  if (!search_options(arg, options)) return nullptr;
  // The table name is set after conversion, so the lambda below ignores the name passed to it.
  options.table = *table_of(self).name;

  // Other threads get a moment to run before and after the search; the search itself runs
  // with the interpreter lock held.
  yield_gil();
  Result<TableSearchResult> result;
  if (!with_database(self, [&](Engine& engine, const std::string&) {
        result = run_table_search(engine, std::move(options));
      })) {
    return nullptr;
  }
  yield_gil();
  // Engine errors are raised as search errors. The whole result is moved into a new
  // `SearchResults`.
  if (!result) return raise(result.error(), Call::kSearch);
  return new_search_results(search_data_from_table_search(std::move(*result)));
}

PyMethodDef table_methods[] = {
    {"add", NYVALO_FASTCALL(table_add, kOsError), METH_FASTCALL | METH_KEYWORDS, "add($self, docs)\n--\n\n"},
    {"add_arrow", NYVALO_FASTCALL(table_add_arrow, kOsError), METH_FASTCALL | METH_KEYWORDS,
     "add_arrow($self, table)\n--\n\n"
     "Ingest a PyArrow Table via the Arrow PyCapsule interface (zero-copy column read)."},
    {"search", NYVALO_FASTCALL(table_search, kRuntimeError), METH_FASTCALL | METH_KEYWORDS,
     "search($self, query, top_k=None, offset=None, strategy=None, explain=None, "
     "graph_expand=None, depth=None, query_vector=None, facets=None, facet_top_n=None, "
     "sparse=None, k1=None, b=None, boosts=None, decay=None, highlight=None, "
     "snippet_len=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot table_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_dealloc, NYVALO_SLOT(table_dealloc, kRuntimeError)},
    {Py_tp_repr, NYVALO_SLOT(table_repr, kRuntimeError)},
    {Py_tp_methods, table_methods},
    {0, nullptr},
};

// Instantiation is disallowed, so Python code cannot make a `Table`; they come only from
// `new_table`.
PyType_Spec table_spec = {
    "_nyvalo_sdk.Table",
    sizeof(TableObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    table_slots,
};

}  // namespace

PyObject* create_table_type() {
  // `PyType_FromSpec` gives one new reference. A class stored by an earlier call is released, one
  // reference is kept in `table_type`, and the other is returned to the caller.
  PyObject* type = PyType_FromSpec(&table_spec);
  if (type == nullptr) return nullptr;
  Py_XDECREF(table_type);
  Py_INCREF(type);
  table_type = reinterpret_cast<PyTypeObject*>(type);
  return type;
}

PyObject* new_table(PyObject* database, std::string name) {
  PyObject* self = table_type->tp_alloc(table_type, 0);
  if (self == nullptr) return nullptr;
  // The name is not checked here; the makers check it before calling.
  table_of(self).name = new std::string(std::move(name));
  Py_INCREF(database);
  table_of(self).database = database;
  return self;
}

}  // namespace nyvalo::sdk
