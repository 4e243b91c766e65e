// The classes `Database` and `Table` and the module functions `local` and `connect`, as the
// module definition adds them.
#pragma once

#include "sdk/py_binding.h"

#include <string>

#include "sdk/engine_api.h"

namespace nyvalo::sdk {

// New function objects `local` and `connect` (new references, or nullptr).
PyObject* create_local_function(PyObject* module);
PyObject* create_connect_function(PyObject* module);

// The classes, created when the module adds them (new references, or nullptr).
PyObject* create_database_type();
PyObject* create_table_type();

// What a `Database` object guards and reaches the engine through.
BorrowFlag& database_borrow(PyObject* database);
Engine& database_engine(PyObject* database);

// A new `Table` named `name` (exactly as given) that keeps `database` alive.
PyObject* new_table(PyObject* database, std::string name);

}  // namespace nyvalo::sdk
