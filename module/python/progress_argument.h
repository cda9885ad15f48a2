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

// Runs the Python handlers of signals that arrived since the last check (Ctrl-C's raises
// KeyboardInterrupt) and throws what they raise as pybind11::error_already_set. The caller holds the GIL.
void raise_pending_signals();

// raise_pending_signals with the GIL taken (re-entrantly) on the calling thread: the check every Python
// entry point of a workflow installs as its call's check_for_interrupt (marks_busy).
void raise_pending_signals_with_gil();

// Borrows the `progress` object of the running binding call; never outlives that call.
// None gives an empty callback. Each call first checks for signals (raise_pending_signals).
ProgressCallback borrow_progress(pybind11::handle progress);

// Holds its own reference; copy, move, destruction and calls need the GIL. Checks for signals as above.
ProgressCallback own_progress(pybind11::handle progress);

// What the workflows call at their batch boundaries: the adapter above for a callable, and for None a
// callback that only checks for signals, so a run stops on Ctrl-C at its next batch boundary whether or
// not a callable is given.
ProgressCallback borrow_batch_report(pybind11::handle progress);
ProgressCallback own_batch_report(pybind11::handle progress);

}  // namespace vorn
