// PyInit_vorn_gpu: the interpreter-version test, then multi-phase initialisation. The creation slot
// is the binding layer's cached-module creation; the execution slot runs the module body once per
// module name and interpreter.
#include <pybind11/pybind11.h>

#include "module/entry/module_body.h"
#include "module/python_version.h"

namespace py = pybind11;

namespace {

int module_exec_slot(PyObject* pm) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(pm);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            vorn::register_module_bindings(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_vorn_gpu() {
    const char* version = Py_GetVersion();
    if (!vorn::python_version_accepted(version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter version "
                     "is incompatible: %s.",
                     "3.12", version);
        return nullptr;
    }
    py::detail::get_num_interpreters_seen() += 1;
    PYBIND11_ENSURE_INTERNALS_READY
    // thread-safe one-time initialisation of the slot table
    static py::detail::slots_array slots =
        py::detail::init_slots(&module_exec_slot, py::multiple_interpreters::not_supported());
    static PyModuleDef def{PyModuleDef_HEAD_INIT, "vorn_gpu", nullptr, 0, nullptr, slots.data(),
                           nullptr,               nullptr,    nullptr};
    return PyModuleDef_Init(&def);
}
