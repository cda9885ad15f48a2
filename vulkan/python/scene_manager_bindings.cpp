/*
 * Registers VulkanSceneManager with Python. Most of its methods come from the shared scene
 * description binder, which is given a list of method names and a style record, while the
 * constructor and trace_closest are bound here. A trace converts the ray arrays, runs the scene's
 * query and then adds a reflectance table to the shared hit dictionary.
 */
#include "vulkan/python/scene_manager_bindings.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/python/scene_description_bindings.h"
#include "core/python/trace_bindings.h"
#include "vulkan/context.h"
#include "vulkan/scene_manager.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

using Manager = VulkanSceneManager;

// The values are matched to the fields of SceneBindingStyle by position, so their order must
// follow that struct's declaration. The strings include argument names and error texts that Python
// callers can see, so changing one can break keyword calls.
constexpr backend::SceneBindingStyle kVulkanBindingStyle{
    false,
    "transform",
    "instance_id",
    "transforms",
    true,
    "transform must contain 12 floats",
    backend::SceneError::invalid_argument,
    "transforms must have shape (N, 12)",
    nullptr,
    "parameters",
    true,
    "direction must contain three values",
    "camera_transform",
    backend::FovConversion::degree_factor,
    "count",
    nullptr,
};

// The names are handed to bind_scene_description below and are the Python spellings of the scene
// methods, so renaming an entry affects scripts that call it.
constexpr std::string_view kVulkanSceneMethods[] = {
    "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform", "refit_ias",
    "refit_instances", "set_num_bands", "add_material", "upload_spectral_params", "update_spectral_params",
    "set_optical_turbid_media", "num_optical_turbid_media", "material_medium_ids", "optical_turbid_medium",
    "sample_combined_free_path", "conditional_hotspot_transmittance", "geometry_build_revision", "set_emitter",
    "update_emitter_direction", "set_sensor", "set_sky", "set_directional_sky", "set_hw_sky", "set_repetitive",
    "set_thermal_mode", "thermal_mode", "band_wavelengths", "n_primitives", "instance_triangle_counts",
    "get_instance_primitive_offsets", "is_populate_primitive_soa", "set_populate_primitive_soa",
    "get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals", "primitive_geometry",
    "set_primitive_emissivities", "get_primitive_emissivities", "repetitive_config", "set_primitive_temperatures",
    "clear_primitive_temperatures", "get_primitive_temperatures", "set_primitive_sif_spectra",
    "clear_primitive_sif_spectra", "set_instance_turbid_thermal_state", "clear_instance_turbid_thermal_state",
    "set_instance_sif_spectra", "clear_instance_sif_spectra", "set_instance_sif_source_fields",
    "clear_instance_sif_source_fields", "set_sif_only_mode", "set_measurement_plane", "clear_for_reuse",
    "build_reuse_geometry", "build_reuse_gas", "build", "is_built", "has_meshes", "has_gpu_meshes", "num_instances",
    "total_triangles", "max_height", "min_height", "aabb", "sensor_config",
};

// The shared hit arrays plus "reflectance": per band, the hit material's reflectance (0 for a miss).
py::dict trace_closest(Manager& scene, const backend::ContiguousFloats& origins,
                       const backend::ContiguousFloats& directions, float t_min, float t_max) {
    const std::vector<HitRecord> hits = scene.trace_closest(backend::trace_rays_of(origins, directions, t_min, t_max));
    // A negative band count would be an invalid array dimension. With zero bands the result still
    // has one row per hit, each of them empty.
    const std::int32_t bands = std::max(scene.description().n_bands(), 0);
    py::array_t<float> reflectance({static_cast<py::ssize_t>(hits.size()), static_cast<py::ssize_t>(bands)});
    // A single pointer walks the fresh row-major array, so the hit loop must stay outside the band
    // loop. With 3 bands, hit 1 at band 2 lands at index 5. A miss never looks up its material id,
    // and a back-face hit asks for the material's back side.
    float* row = reflectance.mutable_data();
    for (const HitRecord& h : hits) {
        for (std::int32_t b = 0; b < bands; ++b) {
            *row++ = h.hit ? scene.material_reflectance_at_band(h.material_id, b, h.is_back_face != 0) : 0.0f;
        }
    }
    py::dict result = backend::hit_dict(hits);
    result["reflectance"] = reflectance;
    return result;
}

}  // namespace

void bind_vulkan_scene_manager(py::module_& m) {
    py::class_<Manager, std::unique_ptr<Manager>> cls(m, "VulkanSceneManager");
    // keep_alive<1, 2> ties the context (argument 2) to the new manager (argument 1), so Python
    // cannot collect the context while the manager still exists.
    cls.def(py::init([](VulkanContext& context, std::string trace_shader) {
                return std::make_unique<Manager>(context, std::move(trace_shader));
            }),
            py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>());
    backend::bind_scene_description<Manager>(cls, kVulkanSceneMethods, kVulkanBindingStyle,
                                            &Manager::build_reuse_geometry);
    // The defaults let Python callers omit the ray interval; the lower bound of 1e-4 keeps a ray
    // from hitting at its own origin.
    cls.def("trace_closest", &trace_closest, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
            py::arg("t_max") = 1e30f);
}

}  // namespace vorn::vulkan
