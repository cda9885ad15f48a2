#include "module/entry/stub_docstrings.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace vorn {

namespace {

struct StubDoc {
    const char* owner;           // "" for module functions
    const char* name;            // "" for the class docstring of `owner`
    const char* text_signature;  // "(a, b=1, /)", or "" for functions the stub overloads
    const char* doc;
};

constexpr StubDoc kStubDocs[] = {
#include "stub_docstrings.inc"
};

// The PyCFunction behind a module function, an instance method or a static method of a class.
PyObject* underlying_function(PyObject* member) {
    if (PyInstanceMethod_Check(member)) return PyInstanceMethod_GET_FUNCTION(member);
    if (Py_IS_TYPE(member, &PyStaticMethod_Type)) {
        PyObject* function = PyObject_GetAttrString(member, "__func__");
        if (function == nullptr) throw py::error_already_set();
        Py_DECREF(function);  // the static method keeps it alive
        return function;
    }
    return member;
}

// pybind11 writes "name(typed arguments) -> result" and any registered docstring into the method
// definition it owns (allocated with strdup, released with free); the first line is kept as the typed
// signature, followed by the stub's text. A "name(arguments)\n--\n\n" head is CPython's text-signature
// form, which inspect.signature reads and __doc__ leaves out.
void replace_function_doc(PyObject* member, const StubDoc& entry) {
    PyObject* object = underlying_function(member);
    if (!PyCFunction_Check(object)) return;
    auto* function = reinterpret_cast<PyCFunctionObject*>(object);
    PyMethodDef* definition = function->m_ml;
    const std::string_view previous = definition->ml_doc != nullptr ? definition->ml_doc : "";
    const std::string_view name = definition->ml_name;
    std::string doc;
    if (entry.text_signature[0] != '\0') doc.append(name).append(entry.text_signature).append("\n--\n\n");
    // Overloaded registrations list every signature; a single one is its first line.
    const bool overloaded = previous.find("Overloaded function.") != std::string_view::npos;
    doc.append(overloaded ? previous : previous.substr(0, previous.find('\n')));
    doc.append("\n");
    if (entry.doc[0] != '\0') doc.append("\n").append(entry.doc).append("\n");
    char* copy = strdup(doc.c_str());
    if (copy == nullptr) throw std::bad_alloc();
    std::free(const_cast<char*>(definition->ml_doc));
    definition->ml_doc = copy;
}

}  // namespace

void attach_stub_docstrings(py::module_& m) {
    for (const StubDoc& entry : kStubDocs) {
        py::object owner = entry.owner[0] == '\0' ? py::object(m) : py::getattr(m, entry.owner, py::none());
        if (owner.is_none()) continue;
        if (entry.name[0] == '\0') {
            if (entry.doc[0] != '\0') owner.attr("__doc__") = py::str(entry.doc);
            continue;
        }
        // A class's own attribute, not one it inherits (an __init__ pybind11 did not register).
        const py::object members = owner.attr("__dict__");
        if (!members.contains(entry.name)) continue;
        const py::object member = members[py::str(entry.name)];
        replace_function_doc(member.ptr(), entry);
    }
}

}  // namespace vorn
