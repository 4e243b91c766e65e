// Definition of the extension module `_nyvalo_sdk` (multi-phase initialisation). The one
// execution slot adds `local`, `connect`, `Database`, `Table`, `SearchResults` and
// `AnalyticsResults`, in that order; importing reads no file, reads no environment variable and
// starts no thread.
#include "sdk/objects.h"
#include "sdk/results.h"
#include "sdk/worker_threads.h"

namespace nyvalo::sdk {
namespace {

// Adds the new reference `value` under `name`; false when making or adding it failed.
bool add(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  const int rc = PyModule_AddObjectRef(module, name, value);
  Py_DECREF(value);
  return rc == 0;
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "expected a module, not %.50s", Py_TYPE(module)->tp_name);
    return -1;
  }
  take_thread_locals();
  const bool added = add(module, "local", create_local_function(module)) &&
                     add(module, "connect", create_connect_function(module)) &&
                     add(module, "Database", create_database_type()) &&
                     add(module, "Table", create_table_type()) &&
                     add(module, "SearchResults", create_search_results_type()) &&
                     add(module, "AnalyticsResults", create_analytics_results_type());
  return added ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, NYVALO_SLOT(exec_module, kRuntimeError)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_nyvalo_sdk",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace nyvalo::sdk

PyMODINIT_FUNC PyInit__nyvalo_sdk(void) { return PyModuleDef_Init(&nyvalo::sdk::module_def); }
