#pragma once
// Adapters that turn the Python `progress` argument into a ProgressCallback.
#include <pybind11/pybind11.h>

#include "module/progress.h"

namespace vorn {

// Python arguments of one report: int, int, float.
pybind11::tuple make_progress_args(std::int64_t completed, std::int64_t total, float elapsed_ms);

// Calls `callable` once with the GIL acquired (re-entrantly) on the invoking thread.
void invoke_progress_with_gil(PyObject* callable, std::int64_t completed, std::int64_t total, float elapsed_ms);
// Same without lock handling: the caller holds the GIL.
void invoke_progress_owned(PyObject* callable, std::int64_t completed, std::int64_t total, float elapsed_ms);

// Borrows the `progress` object of the running binding call; never outlives that call.
// None gives an empty callback.
ProgressCallback borrow_progress(pybind11::handle progress);

// Holds its own reference; copy, move, destruction and calls need the GIL.
ProgressCallback own_progress(pybind11::handle progress);

}  // namespace vorn
