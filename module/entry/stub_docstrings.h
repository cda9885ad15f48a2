#pragma once
// The docstrings and argument lists of the type stub, attached to the registered classes, functions and
// methods: the stub is their one source, and help(), IPython's ? and inspect.signature show its text.
#include <pybind11/pybind11.h>

namespace vorn {

// Called once after every name is registered. A stub entry the module does not register is skipped
// (the stub tests compare the two sets of names).
void attach_stub_docstrings(pybind11::module_& m);

}  // namespace vorn
