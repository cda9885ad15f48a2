#pragma once
// Python methods over a scene manager's acceleration structures, written once for every backend whose
// scene manager offers build, refit_ias, clear_for_reuse, is_built, geometry_build_revision,
// max_height, min_height, aabb and the primitive-table switch under these C++ names; the rebuild over
// kept geometry is passed in, as the backends name it differently.
#include <pybind11/pybind11.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/python/scene_binding_style.h"
#include "core/python/slip_warnings.h"
#include "core/scene_checks.h"
#include "core/traced_scene.h"
#include "module/out_of_memory.h"

namespace vorn::backend {

// The bounds are those of the last build: before it they are zeros, which placed as a measurement plane
// would start the forward photons under the canopy. std::runtime_error naming build().
inline void require_built_bounds(bool built, const char* method) {
    if (!built) {
        throw std::runtime_error(std::string(method) +
                                 "() reads the bounds of the built scene: call build() first (and again after "
                                 "changing the geometry)");
    }
}

// build, build_reuse_gas, build_reuse_geometry, refit_ias, refit_instances, clear_for_reuse, is_built,
// geometry_build_revision, max_height, min_height, aabb, is_populate_primitive_soa,
// set_populate_primitive_soa. False when `name` is not one of them.
template <class Manager, class Class>
bool bind_scene_build(Class& cls, std::string_view name, void (Manager::*build_reuse)()) {
    namespace py = pybind11;
    // warned before the build, so that a warning turned into an error leaves the scene as it was
    if (name == "build") {
        cls.def("build", [](Manager& s) {
            const SceneDescription& scene = s.description();
            try {
                warn_scene_build(scene);
                warn_far_from_origin(scene, scene.instances(), "build");
            } catch (const std::bad_alloc& error) {
                // the checks measure the whole scene, and may be the first to find the memory gone
                throw_out_of_memory(
                    "build() ran out of memory", [&] { return build_step_text(scene, scene.rules().backend, kWholeBuild); },
                    error);
            }
            s.build();
            // the build's measurements and staging arrays are gone; the scene keeps what it traces
            return_freed_pages();
        });
    } else if (name == "build_reuse_gas" || name == "build_reuse_geometry") {
        const char* method = name == "build_reuse_gas" ? "build_reuse_gas" : "build_reuse_geometry";
        cls.def(method, [build_reuse, method](Manager& s) {
            // the geometry it keeps: the instances as traced (a move waits for refit_ias())
            const SceneDescription& scene = s.description();
            warn_far_from_origin(scene, scene.traced().revision() > 0 ? scene.traced().instances() : scene.instances(), method);
            (s.*build_reuse)();
        });
    } else if (name == "refit_ias" || name == "refit_instances") {
        const char* method = name == "refit_ias" ? "refit_ias" : "refit_instances";
        cls.def(method, [method](Manager& s) {
            warn_far_from_origin(s.description(), s.description().instances(), method);
            s.refit_ias();
        });
    } else if (name == "clear_for_reuse") {
        cls.def("clear_for_reuse", [](Manager& s) {
            s.clear_for_reuse();
            s.stated_settings() = StatedSettings{};
        });
    } else if (name == "is_built") {
        cls.def("is_built", &Manager::is_built);
    } else if (name == "geometry_build_revision") {
        cls.def("geometry_build_revision", &Manager::geometry_build_revision);
    } else if (name == "max_height") {
        cls.def("max_height", [](const Manager& s) {
            require_built_bounds(s.has_traced_bounds(), "max_height");
            return s.max_height();
        });
    } else if (name == "min_height") {
        cls.def("min_height", [](const Manager& s) {
            require_built_bounds(s.has_traced_bounds(), "min_height");
            return s.min_height();
        });
    } else if (name == "aabb") {
        cls.def("aabb", [](const Manager& s) {
            require_built_bounds(s.has_traced_bounds(), "aabb");
            const std::array<float, 6> b = s.aabb();
            return py::make_tuple(py::make_tuple(b[0], b[1], b[2]), py::make_tuple(b[3], b[4], b[5]));
        });
    } else if (name == "is_populate_primitive_soa") {
        cls.def("is_populate_primitive_soa", &Manager::is_populate_primitive_soa);
    } else if (name == "set_populate_primitive_soa") {
        cls.def("set_populate_primitive_soa", &Manager::set_populate_primitive_soa, py::arg("enabled"));
    } else {
        return false;
    }
    return true;
}

}  // namespace vorn::backend
