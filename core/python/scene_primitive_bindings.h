/*
 * Defines one Python method per call, chosen by name, for reading the scene's primitives. Counts,
 * offsets, material ids and areas come straight from getters of s.description(), while the normals
 * and the full geometry are copied out of a table from build_primitive_table. The numpy arrays own
 * their memory, so they outlive that temporary table and do not follow later scene changes.
 * Nothing here alters the scene, and each lambda takes the manager as const.
 */
#pragma once
// Python methods of a scene manager's global primitive ids and primitive table, written once for every
// backend. The table is built anew on each call from the current meshes and instances.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/python/scene_binding_style.h"

namespace vorn::backend {

namespace primitive_binding_detail {

// Turns the table's array of records into one numpy array per field. Row i of every array
// describes record i, so the arrays can be indexed together. An empty table gives arrays with a
// first dimension of 0.
inline pybind11::dict primitive_geometry(const std::vector<PrimitiveRecord>& table) {
    namespace py = pybind11;
    const auto n = static_cast<py::ssize_t>(table.size());
    // The 3s are written as py::ssize_t so that all entries of the braced shape have the type of
    // n. The arrays start uninitialised, and the loop below must fill every element.
    py::array_t<float> vertices({n, py::ssize_t{3}, py::ssize_t{3}});
    py::array_t<float> normals({n, py::ssize_t{3}});
    py::array_t<float> areas(n);
    py::array_t<std::int32_t> material_ids(n);
    py::array_t<std::int32_t> instance_ids(n);
    py::array_t<std::int32_t> primitive_ids(n);
    float* v = vertices.mutable_data();
    float* nm = normals.mutable_data();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const PrimitiveRecord& r = table[i];
        // Each triangle takes 3 x 3 = 9 floats in row-major order, with its vertices at offsets 0,
        // 3 and 6. Triangle 2 thus starts at float 18, its second vertex at 21 and its third at
        // 24. The sizeof relies on the vertex members being arrays of three floats; a pointer
        // member would give the wrong size.
        std::memcpy(v + 9 * i, r.vertex0, sizeof(r.vertex0));
        std::memcpy(v + 9 * i + 3, r.vertex1, sizeof(r.vertex1));
        std::memcpy(v + 9 * i + 6, r.vertex2, sizeof(r.vertex2));
        std::memcpy(nm + 3 * i, r.normal, sizeof(r.normal));
        areas.mutable_data()[i] = r.area;
        material_ids.mutable_data()[i] = r.material_id;
        instance_ids.mutable_data()[i] = r.instance_id;
        primitive_ids.mutable_data()[i] = r.primitive_id;
    }
    py::dict d;
    d["vertices"] = vertices;
    d["normals"] = normals;
    d["areas"] = areas;
    d["material_ids"] = material_ids;
    d["instance_ids"] = instance_ids;
    d["primitive_ids"] = primitive_ids;
    return d;
}

// Copies just the normals, three floats per record, without allocating the other geometry arrays.
// Rows follow table order, as in primitive_geometry, so normal i starts at float 3 * i.
inline pybind11::array_t<float> primitive_normals(const std::vector<PrimitiveRecord>& table) {
    pybind11::array_t<float> normals({static_cast<pybind11::ssize_t>(table.size()), pybind11::ssize_t{3}});
    float* out = normals.mutable_data();
    for (std::size_t i = 0; i < table.size(); ++i) std::memcpy(out + 3 * i, table[i].normal, sizeof(table[i].normal));
    return normals;
}

}  // namespace primitive_binding_detail

// n_primitives, instance_triangle_counts, get_instance_primitive_offsets, get_primitive_mat_ids,
// get_primitive_areas, get_primitive_normals, primitive_geometry. False when `name` is not one of them.
template <class Manager, class Class>
bool bind_scene_primitives(Class& cls, std::string_view name) {
    if (name == "n_primitives") {
        cls.def("n_primitives", [](const Manager& s) { return s.description().n_primitives(); });
    } else if (name == "instance_triangle_counts") {
        cls.def("instance_triangle_counts", [](const Manager& s) { return s.description().instance_triangle_counts(); });
    } else if (name == "get_instance_primitive_offsets") {
        cls.def("get_instance_primitive_offsets",
                [](const Manager& s) { return s.description().get_instance_primitive_offsets(); });
    } else if (name == "get_primitive_mat_ids") {
        cls.def("get_primitive_mat_ids", [](const Manager& s) { return array_copy(s.description().get_primitive_mat_ids()); });
    } else if (name == "get_primitive_areas") {
        cls.def("get_primitive_areas", [](const Manager& s) { return array_copy(s.description().get_primitive_areas()); });
    } else if (name == "get_primitive_normals") {
        cls.def("get_primitive_normals", [](const Manager& s) {
            // The table is a temporary that lives until the helper returns, which is long enough
            // because the helper copies the values out.
            return primitive_binding_detail::primitive_normals(s.description().build_primitive_table());
        });
    } else if (name == "primitive_geometry") {
        cls.def("primitive_geometry", [](const Manager& s) {
            return primitive_binding_detail::primitive_geometry(s.description().build_primitive_table());
        });
    } else {
        // Reached only when no branch matched, with cls left unchanged.
        return false;
    }
    return true;
}

}  // namespace vorn::backend
