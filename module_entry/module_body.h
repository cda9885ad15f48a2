#pragma once
#include <pybind11/pybind11.h>

namespace vorn {
// Sets the module attributes and registers every class, method and function in one fixed order.
void register_module_bindings(pybind11::module_& m);
}  // namespace vorn
