/*
 * Words the shape errors of the Python bindings: require_flat rejects arrays that are not
 * one-dimensional and uses shape_text to show what was passed.
 */
#include "module/python/array_shapes.h"

#include <stdexcept>

namespace py = pybind11;

namespace vorn {

std::string shape_text(const py::handle& value) {
    if (value.is_none()) return "None";
    // A value that is no array is described by its type, so a Python list gives "of a list".
    if (!py::isinstance<py::array>(value)) return "of a " + std::string(py::str(py::type::handle_of(value).attr("__name__")));
    const auto array = py::reinterpret_borrow<py::array>(value);
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(array.shape(i));
    }
    // One dimension needs the trailing comma of a Python tuple.
    return text + (array.ndim() == 1 ? ",)" : ")");
}

void require_flat(const py::array& array, const char* name, const char* expected) {
    if (array.ndim() == 1) return;
    throw std::invalid_argument("array has incorrect number of dimensions: " + std::to_string(array.ndim()) +
                                "; expected 1: " + name + " must be " + expected + ", not shape " +
                                shape_text(array));
}

}  // namespace vorn
