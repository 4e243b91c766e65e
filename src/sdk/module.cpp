// Definition of the extension module `_nyvalo_sdk` (multi-phase initialisation).
// Importing the module reads no file and starts no thread.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef_Slot module_slots[] = {
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_nyvalo_sdk",
    "Embedded hybrid-search database.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__nyvalo_sdk(void) { return PyModuleDef_Init(&module_def); }
