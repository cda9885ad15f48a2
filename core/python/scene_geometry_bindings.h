/*
 * Defines the Python mesh and instance methods on a scene manager class, one name per call:
 * bind_scene_geometry finds the branch for `name`, registers its body with cls.def and reports
 * whether there was one, so the caller can try another family. The bodies run later, when Python
 * calls them. They check and convert the arguments, then pass them to the scene description behind
 * s.description(). The helpers in geometry_binding_detail refuse arrays that a plain conversion
 * would accept with changed meaning, such as fractional indices or a transposed transform.
 */
#pragma once
// Python methods of a scene manager's meshes and instances, written once for every backend.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/python/scene_binding_style.h"
#include "module/out_of_memory.h"
#include "module/python/array_shapes.h"
#include "module/python/user_warnings.h"

namespace vorn::backend {

namespace geometry_binding_detail {

// Copies an (N, 3) array into N fixed rows. The caller must have checked the shape: the size comes
// from the row count alone, and three values are read for each row.
template <typename T>
std::vector<std::array<T, 3>> copy_rows(const pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>& a) {
    std::vector<std::array<T, 3>> rows(static_cast<std::size_t>(a.shape(0)));
    // The array type guarantees contiguous row-major data, so one block copy does it: 5 rows of
    // floats are 60 bytes. An empty array is skipped because memcpy needs valid pointers even for
    // zero bytes.
    if (!rows.empty()) std::memcpy(rows.data(), a.data(), rows.size() * sizeof(std::array<T, 3>));
    return rows;
}

// The vertex indices as 32-bit integers. Converting floats would truncate them: a float array passes
// only with whole numbers (as indices computed in floating point are), anything else is refused.
inline ContiguousInts whole_indices(const pybind11::object& values) {
    namespace py = pybind11;
    // `ensure` gives an empty object instead of throwing, which lets the TypeError name the method
    // and the argument.
    const py::array array = py::array::ensure(values);
    if (!array) throw py::type_error("add_mesh(): indices must be an array of integer vertex indices");
    const char kind = array.dtype().kind();
    // Kind 'f' covers floating-point types of any width; other kinds go straight to the integer
    // conversion at the end.
    if (kind == 'f') {
        // Double represents every 32-bit integer and every float32 value exactly, so widening
        // cannot make a fraction look whole.
        const auto real = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
        if (!real) throw py::type_error("add_mesh(): indices must be an array of integer vertex indices");
        for (py::ssize_t i = 0; i < real.size(); ++i) {
            const double v = real.data()[i];
            // Both tests are needed: NaN fails the first, since it equals nothing, but infinity
            // equals its own floor and is stopped by isfinite. 3.0 passes; 2.5 differs from its
            // floor 2 and is refused.
            if (v == std::floor(v) && std::isfinite(v)) continue;
            throw std::invalid_argument("indices: " + quoted_number(v) + " at flat position " + std::to_string(i) +
                                        " is not a whole number; vertex indices are integers (a float array is "
                                        "converted only when every value is whole)");
        }
    }
    const auto indices = ContiguousInts::ensure(array);
    if (!indices) throw py::type_error("add_mesh(): indices must be an array of integer vertex indices");
    return indices;
}

// A row-major 3x4 object-to-world transform: flat, as one row (1, 12) or as its three rows (3, 4), the shapes
// scripts written for any backend pass. Any other arrangement of 12 values is refused: a (4, 3) array read
// in order would be the transpose's values.
inline const float* twelve_values(const ContiguousFloats& transform, const char* argument) {
    // The number of dimensions is tested before any axis is read, because asking pybind11 for the
    // size of an axis that does not exist throws.
    const bool flat = transform.ndim() == 1 && transform.shape(0) == 12;
    const bool rows = transform.ndim() == 2 && ((transform.shape(0) == 1 && transform.shape(1) == 12) ||
                                                (transform.shape(0) == 3 && transform.shape(1) == 4));
    if (!flat && !rows) {
        throw std::invalid_argument(std::string(argument) + " must be the 12 values of a row-major 3x4 transform, of "
                                    "shape (12,) or (3, 4), not shape " + shape_text(transform));
    }
    // The pointer belongs to `transform`, so the caller must keep that array alive while using it.
    // The bindings below do so by holding it in a local named `values`.
    return transform.data();
}

}  // namespace geometry_binding_detail

// add_mesh, add_instance, add_instance_xform, add_instances_xform, update_instance_transform,
// has_meshes, has_gpu_meshes, num_instances, total_triangles. False when `name` is not one of them.
template <class Manager, class Class>
bool bind_scene_geometry(Class& cls, std::string_view name) {
    namespace py = pybind11;
    using geometry_binding_detail::twelve_values;
    if (name == "add_mesh") {
        cls.def(
            "add_mesh",
            [](Manager& s, const ContiguousFloats& vertices, const ContiguousFloats& normals,
               const py::object& index_values, std::int32_t material_id) {
                // The indices arrive as a plain object because a typed integer array parameter
                // would already have truncated floats before this check could see them.
                const ContiguousInts indices = geometry_binding_detail::whole_indices(index_values);
                // The arrays are checked in this order and the first wrong one is named. The pairs
                // hold references, so no array is copied, and the inner `name` hides the method
                // name outside.
                for (const auto& [array, name] : {std::pair<const py::array&, const char*>{vertices, "vertices"},
                                                  {normals, "normals"},
                                                  {indices, "indices"}}) {
                    // Only the column count is tested, so zero rows pass; that is how a mesh
                    // without normals gets through.
                    if (!rows_of(array, 3)) {
                        // the stated message first, then which argument has which shape
                        throw std::invalid_argument(
                            std::string("vertices, normals, and indices must have shape (N, 3): ") + name +
                            " has shape " + shape_text(array) +
                            " (a mesh without vertex normals takes an empty (0, 3) normals array)");
                    }
                }
                // a mesh too large for the memory left names itself, the copies made here included
                return describing_out_of_memory(
                    "add_mesh() ran out of memory",
                    [&] {
                        return "add_mesh() of a mesh (" + std::to_string(indices.shape(0)) + " triangles, " +
                               std::to_string(vertices.shape(0)) + " vertices)";
                    },
                    [&] {
                        using geometry_binding_detail::copy_rows;
                        // The copies are made inside this callback, after the shape checks
                        // copy_rows relies on, and the description's return value goes back to
                        // Python.
                        return s.description().add_mesh(copy_rows(vertices), copy_rows(normals), copy_rows(indices),
                                                        material_id);
                    });
            },
            py::arg("vertices"), py::arg("normals"), py::arg("indices"), py::arg("material_id") = 0);
    } else if (name == "add_instance") {
        const auto body = [](Manager& s, std::int32_t mesh_id, float x, float y, float z, float scale) {
            return s.description().add_instance(mesh_id, x, y, z, scale);
        };
        // With the mesh id alone, the instance is placed at 0, 0, 0 with scale 1.
        cls.def("add_instance", body, py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0, py::arg("z") = 0,
                py::arg("scale") = 1.0);
    } else if (name == "add_instance_xform") {
        cls.def(
            "add_instance_xform",
            [](Manager& s, std::int32_t mesh_id, const py::object& xform, const py::object& transform) {
                constexpr const char* call = "add_instance_xform";
                // With neither name given this yields "transform", but given_once throws before it
                // is used. Otherwise it is the name the caller wrote, so later errors speak of
                // that one.
                const char* named = given_name(xform, "xform", "transform");
                const auto values =
                    converted<ContiguousFloats>(call, given_once(call, xform, "xform", transform, "transform"), named);
                return s.description().add_instance_xform(mesh_id, twelve_values(values, named));
            },
            py::arg("mesh_id"), py::arg("xform") = py::none(), py::kw_only(), py::arg("transform") = py::none());
    } else if (name == "add_instances_xform") {
        const auto body = [](Manager& s, std::int32_t mesh_id, const py::object& xforms, const py::object& transforms) {
            constexpr const char* call = "add_instances_xform";
            const char* named = given_name(xforms, "xforms", "transforms");
            const auto values = converted<ContiguousFloats>(
                call, given_once(call, xforms, "xforms", transforms, "transforms"), named);
            // Unlike the single-transform methods, a flat (12,) array is refused here: one
            // transform must come as (1, 12). An array of shape (0, 12) passes and is handed on
            // with a count of 0.
            if (!rows_of(values, 12)) {
                throw std::invalid_argument(std::string(named) + " must have shape (N, 12), one row-major 3x4 "
                                            "transform per row, not shape " + shape_text(values));
            }
            // Row k starts at value 12 * k of the contiguous data, so the pointer and the row
            // count describe the whole batch.
            return s.description().add_instances_xform(mesh_id, values.data(),
                                                       static_cast<std::uint64_t>(values.shape(0)));
        };
        cls.def("add_instances_xform", body, py::arg("mesh_id"), py::arg("xforms") = py::none(), py::kw_only(),
                py::arg("transforms") = py::none());
    } else if (name == "update_instance_transform") {
        // Both arguments have two names and may be mixed, as in (3, transform=m) or
        // (instance_id=3, xform=m). All four default to None so that given_once can tell which
        // were given.
        cls.def(
            "update_instance_transform",
            [](Manager& s, const py::object& id, const py::object& xform, const py::object& instance_id,
               const py::object& transform) {
                constexpr const char* call = "update_instance_transform";
                // The id is converted before the transform, so a bad id is reported first.
                // pybind11 does not turn floats into integers: an id of 2.0 raises TypeError.
                const auto index = converted<std::int32_t>(call, given_once(call, id, "id", instance_id, "instance_id"),
                                                           given_name(id, "id", "instance_id"));
                const char* named = given_name(xform, "xform", "transform");
                const auto values =
                    converted<ContiguousFloats>(call, given_once(call, xform, "xform", transform, "transform"), named);
                // This changes the description; runs keep tracing the instance at its old place
                // until refit_ias() or a build, which is what warn_move_not_refit reports.
                s.description().update_instance_transform(index, twelve_values(values, named));
            },
            py::arg("id") = py::none(), py::arg("xform") = py::none(), py::kw_only(),
            py::arg("instance_id") = py::none(), py::arg("transform") = py::none());
    } else if (name == "has_meshes" || name == "has_gpu_meshes") {
        // Two names for one query. The literals are spelled out because `name` is a string_view,
        // which pybind11's def does not take as a method name. The const Manager& keeps the query
        // allowed while a workflow runs on the scene.
        cls.def(name == "has_meshes" ? "has_meshes" : "has_gpu_meshes",
                [](const Manager& s) { return s.description().has_meshes(); });
    } else if (name == "num_instances") {
        cls.def("num_instances", [](const Manager& s) { return s.description().num_instances(); });
    } else if (name == "total_triangles") {
        cls.def("total_triangles", [](const Manager& s) { return s.description().total_triangles(); });
    } else {
        // Nothing has been registered at this point, so bind_scene_description can offer the name
        // to the next family; it throws if none takes it.
        return false;
    }
    return true;
}

}  // namespace vorn::backend
