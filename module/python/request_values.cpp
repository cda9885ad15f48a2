/*
 * Holds the non-template part of the request readers: the functions that word and throw their
 * errors, and the getters for nested dicts and sequences. The getters check the type and convert
 * nothing, so the caller gets the very object stored in the request.
 */
#include "module/python/request_values.h"

namespace py = pybind11;

namespace vorn::request {

namespace {

std::string type_name(const py::handle& value) { return Py_TYPE(value.ptr())->tp_name; }

}  // namespace

void wrong_type(const char* key, const char* kind, const py::handle& value) {
    throw py::type_error(std::string(key) + " must be " + kind + ", not " + type_name(value));
}

void integer_out_of_range(const char* key, long long lowest, unsigned long long highest) {
    throw py::value_error(std::string(key) + " must be an integer from " + std::to_string(lowest) + " to " +
                          std::to_string(highest));
}

// True for a bool as well, but not for a float such as 2.0, which has no __index__.
bool is_integer(const py::handle& value) { return PyIndex_Check(value.ptr()) != 0; }

py::dict dict(const py::handle& mapping, const char* key) {
    const py::object item = mapping[key];
    if (!py::isinstance<py::dict>(item)) wrong_type(key, "a dict", item);
    // Takes its own reference, so the result stays valid after `item` is released.
    return py::reinterpret_borrow<py::dict>(item);
}

py::sequence sequence(const py::handle& mapping, const char* key) {
    const py::object item = mapping[key];
    // Text is a sequence of characters, never of values.
    if (PySequence_Check(item.ptr()) == 0 || py::isinstance<py::str>(item) || py::isinstance<py::bytes>(item)) {
        wrong_type(key, "a sequence", item);
    }
    return py::reinterpret_borrow<py::sequence>(item);
}

// Takes the entry itself instead of looking it up; `key` serves only to name the enclosing
// sequence in the message.
py::dict entry_dict(const py::handle& entry, const char* key) {
    if (!py::isinstance<py::dict>(entry)) {
        throw py::type_error(std::string(key) + " entries must be dicts, not " + type_name(entry));
    }
    return py::reinterpret_borrow<py::dict>(entry);
}

}  // namespace vorn::request
