/*
 * Wraps a Python callable as a progress callback in two forms. The borrowed form keeps a bare
 * pointer and takes the GIL for each call; the owned form keeps a reference and relies on its
 * caller holding the GIL. Both end in call_once, and a Python exception leaves it as
 * error_already_set.
 */
#include "module/python/progress_argument.h"

#include <utility>

namespace py = pybind11;

namespace vorn {

namespace {

// Owning adapter: a strong reference managed with the GIL held.
class OwnedProgress {
public:
    explicit OwnedProgress(py::handle callable) : callable_(callable.ptr()) { Py_XINCREF(callable_); }
    // Each copy takes its own reference, so copies can be destroyed in any order.
    OwnedProgress(const OwnedProgress& other) : callable_(other.callable_) { Py_XINCREF(callable_); }
    // The source is left null, which makes its destructor a no-op and keeps the count balanced.
    OwnedProgress(OwnedProgress&& other) noexcept : callable_(std::exchange(other.callable_, nullptr)) {}
    OwnedProgress& operator=(const OwnedProgress&) = delete;
    OwnedProgress& operator=(OwnedProgress&&) = delete;
    ~OwnedProgress() { release_progress_owned(); }

    void operator()(std::int64_t completed, std::int64_t total, float elapsed_ms) const {
        invoke_progress_owned(callable_, completed, total, elapsed_ms);
    }

private:
    // The field is cleared before the reference is dropped, so code run by that drop never finds a
    // stale pointer here.
    void release_progress_owned() { Py_XDECREF(std::exchange(callable_, nullptr)); }
    PyObject* callable_;
};

void call_once(PyObject* callable, std::int64_t completed, std::int64_t total, float elapsed_ms) {
    // Checked first, so a pending Ctrl-C stops the run without another call to the callable.
    raise_pending_signals();
    py::tuple args = make_progress_args(completed, total, elapsed_ms);
    // These are borrowed references; `args` must stay alive until the call returns.
    PyObject* argv[3] = {PyTuple_GET_ITEM(args.ptr(), 0), PyTuple_GET_ITEM(args.ptr(), 1),
                         PyTuple_GET_ITEM(args.ptr(), 2)};
    PyObject* result = PyObject_Vectorcall(callable, argv, 3, nullptr);
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);  // the return value never steers the run
}

}  // namespace

void raise_pending_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void raise_pending_signals_with_gil() {
    py::gil_scoped_acquire gil;
    raise_pending_signals();
}

py::tuple make_progress_args(std::int64_t completed, std::int64_t total, float elapsed_ms) {
    return py::make_tuple(py::int_(completed), py::int_(total), py::float_(static_cast<double>(elapsed_ms)));
}

void invoke_progress_with_gil(PyObject* callable, std::int64_t completed, std::int64_t total, float elapsed_ms) {
    // Declared before any Python object is made, so temporaries are released while the lock is
    // still held.
    py::gil_scoped_acquire gil;
    call_once(callable, completed, total, elapsed_ms);
}

void invoke_progress_owned(PyObject* callable, std::int64_t completed, std::int64_t total, float elapsed_ms) {
    call_once(callable, completed, total, elapsed_ms);
}

ProgressCallback borrow_progress(py::handle progress) {
    if (progress.is_none()) return {};
    // No reference is taken, so the caller's argument must keep the object alive.
    PyObject* callable = progress.ptr();
    return [callable](std::int64_t completed, std::int64_t total, float elapsed_ms) {
        invoke_progress_with_gil(callable, completed, total, elapsed_ms);
    };
}

ProgressCallback own_progress(py::handle progress) {
    if (progress.is_none()) return {};
    return OwnedProgress(progress);
}

ProgressCallback borrow_batch_report(py::handle progress) {
    if (!progress.is_none()) return borrow_progress(progress);
    // Takes the GIL itself, as the borrowed adapter does; the owned counterpart below expects it
    // to be held already.
    return [](std::int64_t, std::int64_t, float) { raise_pending_signals_with_gil(); };
}

ProgressCallback own_batch_report(py::handle progress) {
    if (!progress.is_none()) return own_progress(progress);
    return [](std::int64_t, std::int64_t, float) { raise_pending_signals(); };
}

}  // namespace vorn
