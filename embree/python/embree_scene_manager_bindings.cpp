/*
 * Makes the Embree scene available as a Python class. Most methods come from a binder shared
 * through a template and driven by a list of names, while closest-hit tracing is bound by hand.
 * That trace runs without the interpreter lock, so it marks the scene as in use first and touches
 * only raw buffers until the lock is held again.
 */
#include "embree/python/embree_scene_manager_bindings.h"

#include <pybind11/numpy.h>

#include <memory>
#include <vector>

#include "core/python/scene_description_bindings.h"
#include "core/python/trace_bindings.h"
#include "core/python/traced_verdicts_bindings.h"
#include "embree/embree_scene_manager.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

using Manager = EmbreeSceneManager;

// These names are plain strings handed to the shared binder, so the compiler does not tie an entry
// to a member of Manager; renaming a method means looking here as well.
constexpr std::string_view kEmbreeSceneMethods[] = {
    // construction, geometry, bands, materials and spectra
    "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
    "refit_ias", "refit_instances", "set_num_bands", "add_material", "upload_spectral_params",
    // optical turbid media
    "set_optical_turbid_media", "num_optical_turbid_media", "material_medium_ids", "optical_turbid_medium",
    "sample_combined_free_path", "conditional_hotspot_transmittance",
    // revision, emitter, sensor, sky, thermal mode and tiling
    "geometry_build_revision", "set_emitter", "update_emitter_direction", "set_sensor", "set_sky",
    "set_directional_sky", "set_hw_sky", "set_thermal_mode", "thermal_mode", "band_wavelengths", "set_repetitive",
    // build state and scene queries
    "build", "is_built", "has_gpu_meshes", "has_meshes", "clear_for_reuse", "build_reuse_gas", "build_reuse_geometry",
    "total_triangles", "num_instances", "max_height", "min_height", "aabb", "set_measurement_plane", "n_primitives",
    "is_populate_primitive_soa", "set_populate_primitive_soa",
    // per-primitive and per-instance data
    "get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals", "primitive_geometry",
    "instance_triangle_counts", "get_instance_primitive_offsets", "set_primitive_emissivities",
    "get_primitive_emissivities", "set_primitive_temperatures", "clear_primitive_temperatures",
    "get_primitive_temperatures", "set_primitive_sif_spectra", "clear_primitive_sif_spectra",
    "set_instance_turbid_thermal_state", "clear_instance_turbid_thermal_state", "set_instance_sif_spectra",
    "clear_instance_sif_spectra", "set_instance_sif_source_fields", "clear_instance_sif_source_fields",
    // modes and configuration read-back
    "set_sif_only_mode", "repetitive_config", "sensor_config",
};

py::dict trace_closest_body(Manager& scene, const backend::ContiguousFloats& origins,
                            const backend::ContiguousFloats& directions, float t_min, float t_max) {
    // Gets the ray count from both arrays together, and that count sizes the result and bounds the
    // trace.
    const std::size_t n = backend::ray_rows(origins, directions);
    // The result arrays are Python objects, so they are created before the lock is released; the
    // trace writes through the columns taken from them.
    backend::HitArrays arrays(static_cast<py::ssize_t>(n));
    const backend::HitColumns columns = arrays.columns();
    {
        // Taken while the interpreter lock is held, so no Python thread can start a mutation in
        // between; released only after the lock is back.
        const Manager::UseGuard in_use(scene);
        // Declared after in_use on purpose: C++ destroys locals in reverse order, so the lock is
        // taken back before the guard ends.
        const py::gil_scoped_release unlocked;
        // No Python object may be created or released in this scope; only pointers and plain
        // values are passed.
        scene.trace_closest(origins.data(), directions.data(), n, t_min, t_max, columns);
    }
    // Building the dict needs the interpreter lock, so it stays outside the block.
    return arrays.dict();
}

}  // namespace

void bind_embree_scene_manager(py::module_& m) {
    // The unique_ptr holder makes the Python object the sole owner of its scene.
    py::class_<Manager, std::unique_ptr<Manager>> cls(m, "EmbreeSceneManager");
    cls.def(py::init<>());
    backend::bind_scene_description<Manager>(cls, kEmbreeSceneMethods, &Manager::build_reuse_gas);
#if defined(VORN_TRACED_SCENE_HOOKS)
    backend::bind_traced_verdicts<Manager>(m);  // test builds only
#endif
    // Not wrapped in marks_busy, since the body takes its own UseGuard.
    cls.def("trace_closest", &trace_closest_body, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 0.0001,
            py::arg("t_max") = 1e30);
}

}  // namespace vorn::embree
