// PyInit_vorn_gpu through pybind11's public module macro: it refuses an interpreter whose version text
// is not "3.12" followed by a non-digit (ImportError "Python version mismatch: ..."), declares multi-phase
// initialisation whose creation slot hands back the module already completed under the same spec name,
// and whose execution slot runs the module body once per module name and interpreter.
#include <pybind11/pybind11.h>

#include "module_entry/module_body.h"

// The version test compares the interpreter with the headers this file is compiled against.
static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 12, "vorn_gpu is built for CPython 3.12 only");

PYBIND11_MODULE(vorn_gpu, m, pybind11::multiple_interpreters::not_supported()) {
    vorn::register_module_bindings(m);
}
