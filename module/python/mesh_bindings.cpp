/*
 * Exposes three procedural mesh builders to Python. Each lambda calls its builder and hands the
 * mesh to mesh_to_dict, which copies the flat vectors into new numpy arrays. The bind functions
 * return the module they were given, so calls can be chained.
 */
#include "module/python/mesh_bindings.h"

#include <pybind11/numpy.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "module/meshes.h"

namespace py = pybind11;

namespace vorn {

namespace {

// Reshapes a flat vector into (size / 3, 3), so 12 values become 4 rows. The size must be a
// multiple of 3, because the copy writes flat.size() values whatever the row count is.
template <typename T>
py::array_t<T> rows_of_three(const std::vector<T>& flat) {
    py::array_t<T> a({static_cast<py::ssize_t>(flat.size() / 3), py::ssize_t{3}});
    // An empty vector may have a null data(), which memcpy must not receive even for zero bytes.
    if (!flat.empty()) std::memcpy(a.mutable_data(), flat.data(), flat.size() * sizeof(T));
    return a;
}

py::dict mesh_to_dict(const ProceduralMesh& mesh) {
    py::dict d;
    d["vertices"] = rows_of_three(mesh.positions);
    d["normals"] = rows_of_three(mesh.normals);
    d["indices"] = rows_of_three(mesh.indices);
    return d;
}

}  // namespace

py::module_& bind_make_ground_plane(py::module_& m) {
    m.def(
        "make_ground_plane",
        [](float half_w, float half_h, int /*material_id: accepted, unused*/, float max_tri_edge) {
            return mesh_to_dict(build_ground_plane_mesh(half_w, half_h, max_tri_edge));
        },
        py::arg("half_w") = 50, py::arg("half_h") = 50, py::arg("material_id") = 0, py::arg("max_tri_edge") = 100);
    return m;
}

py::module_& bind_make_sphere(py::module_& m) {
    m.def(
        "make_sphere",
        [](float radius, py::array_t<float, py::array::forcecast> center, int subdivisions) {
            const auto c = center.unchecked<1>();  // refuses other ranks with the binding layer's ValueError
            // Only a shorter array is refused; values after the third are ignored. pybind11 turns
            // invalid_argument into a ValueError.
            if (c.shape(0) < 3)
                throw std::invalid_argument("make_sphere: center must have 3 elements");
            return mesh_to_dict(build_sphere_mesh(radius, {c(0), c(1), c(2)}, subdivisions));
        },
        py::arg("radius"), py::arg("center"), py::arg("subdivisions") = 2);
    return m;
}

py::module_& bind_make_cylinder(py::module_& m) {
    m.def(
        "make_cylinder",
        [](float radius, float height, int segments) {
            return mesh_to_dict(build_cylinder_mesh(radius, height, segments));
        },
        py::arg("radius"), py::arg("height"), py::arg("segments") = 8);
    return m;
}

}  // namespace vorn
