#pragma once
#include <pybind11/pybind11.h>

namespace vorn {
// make_ground_plane, make_sphere, make_cylinder: each returns {"vertices", "normals", "indices"}.
pybind11::module_& bind_make_ground_plane(pybind11::module_& m);
pybind11::module_& bind_make_sphere(pybind11::module_& m);
pybind11::module_& bind_make_cylinder(pybind11::module_& m);
}  // namespace vorn
