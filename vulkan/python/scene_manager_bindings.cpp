#include "vulkan/python/scene_manager_bindings.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/python/scene_description_bindings.h"
#include "core/python/trace_bindings.h"
#include "module/python/envelopes.h"
#include "module/python/progress.h"
#include "vulkan/context.h"
#include "vulkan/scene_manager.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

using Manager = VulkanSceneManager;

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
    const std::int32_t bands = std::max(scene.description().n_bands(), 0);
    py::array_t<float> reflectance({static_cast<py::ssize_t>(hits.size()), static_cast<py::ssize_t>(bands)});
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

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

std::size_t extent(std::int32_t n) { return static_cast<std::size_t>(n); }

py::dict simulate_flux(Manager& scene, std::int32_t nx, std::int32_t ny, std::int64_t num_photons,
                       std::int32_t num_bands, float prob_sun, std::int32_t max_bounces, std::int32_t max_depth,
                       std::int32_t rr_depth, bool decompose, const py::object& progress) {
    const FluxResult r = scene.simulate_flux(nx, ny, num_photons, num_bands, prob_sun, max_bounces, max_depth,
                                             rr_depth, decompose, own_progress(progress));
    const std::size_t bands = extent(r.n_bands);
    const std::vector<std::size_t> columns{extent(r.ny), extent(r.nx), bands};
    py::dict d;
    d["downwelling"] = make_float_array_shaped(columns, r.downwelling);
    d["upwelling"] = make_float_array_shaped(columns, r.upwelling);
    if (decompose) {
        d["downwelling_direct"] = make_float_array_shaped(columns, r.downwelling_direct);
        d["downwelling_diffuse"] = make_float_array_shaped(columns, r.downwelling_diffuse);
    }
    if (!r.grid.empty()) d["grid"] = make_float_array_shaped(columns, r.grid);
    if (!r.leaf.empty()) d["leaf"] = make_float_array_shaped({r.leaf.size() / bands, bands}, r.leaf);
    if (!r.terrain.empty()) d["terrain"] = make_float_array_shaped({bands}, r.terrain);
    if (!r.escaped.empty()) d["escaped"] = make_float_array_shaped({bands}, r.escaped);
    if (!r.incident.empty()) d["incident"] = make_float_array_shaped({bands}, r.incident);
    if (!r.grid_direct.empty()) d["grid_direct"] = make_float_array_shaped(columns, r.grid_direct);
    if (!r.grid_diffuse.empty()) d["grid_diffuse"] = make_float_array_shaped(columns, r.grid_diffuse);
    d["_execution"] = identity_to_dict(r.execution);
    return d;
}

py::dict simulate_forward_radiation(Manager& scene, std::int32_t nx, std::int32_t ny, const py::array& layer_heights,
                                    std::int64_t num_photons, std::int32_t num_bands, bool per_leaf, float prob_sun,
                                    std::int32_t max_depth, std::int32_t rr_depth, std::int32_t terrain_instance_id,
                                    bool decompose, const py::object& progress) {
    if (layer_heights.ndim() != 1) throw std::invalid_argument("layer_heights must be 1D");
    const ProgressCallback callback = own_progress(progress);
    const FloatArray heights = FloatArray::ensure(layer_heights);
    if (!heights) throw py::error_already_set();
    const std::vector<float> values(heights.data(), heights.data() + heights.size());
    const ForwardRadiationResult r =
        scene.simulate_forward_radiation(nx, ny, values, num_photons, num_bands, per_leaf, prob_sun, max_depth,
                                         rr_depth, terrain_instance_id, decompose, callback);
    const std::size_t bands = extent(r.n_bands);
    const std::vector<std::size_t> volume{extent(r.nz), extent(r.ny), extent(r.nx), bands};
    py::dict d;
    d["grid"] = make_float_array_shaped(volume, r.grid);
    if (!r.leaf.empty()) d["leaf"] = make_float_array_shaped({r.leaf.size() / bands, bands}, r.leaf);
    if (!r.terrain.empty()) d["terrain"] = make_float_array_shaped({bands}, r.terrain);
    if (!r.escaped.empty()) d["escaped"] = make_float_array_shaped({bands}, r.escaped);
    if (!r.incident.empty()) d["incident"] = make_float_array_shaped({bands}, r.incident);
    if (!r.grid_direct.empty()) d["grid_direct"] = make_float_array_shaped(volume, r.grid_direct);
    if (!r.grid_diffuse.empty()) d["grid_diffuse"] = make_float_array_shaped(volume, r.grid_diffuse);
    d["_execution"] = identity_to_dict(r.execution);
    return d;
}

}  // namespace

void bind_vulkan_scene_manager(py::module_& m) {
    py::class_<Manager, std::unique_ptr<Manager>> cls(m, "VulkanSceneManager");
    cls.def(py::init([](VulkanContext& context, std::string trace_shader) {
                return std::make_unique<Manager>(context, std::move(trace_shader));
            }),
            py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>());
    backend::bind_scene_description<Manager>(cls, kVulkanSceneMethods, kVulkanBindingStyle,
                                            &Manager::build_reuse_geometry);
    cls.def("trace_closest", &trace_closest, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
            py::arg("t_max") = 1e30f);
    cls.def("simulate_flux", &simulate_flux, py::arg("nx"), py::arg("ny"), py::arg("num_photons"),
            py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16,
            py::arg("rr_depth") = 3, py::arg("decompose") = false, py::arg("progress") = py::none());
    cls.def("simulate_forward_radiation", &simulate_forward_radiation, py::arg("nx"), py::arg("ny"),
            py::arg("layer_heights"), py::arg("num_photons"), py::arg("num_bands"), py::arg("per_leaf") = false,
            py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("rr_depth") = 3,
            py::arg("terrain_instance_id") = -1, py::arg("decompose") = false, py::arg("progress") = py::none());
}

}  // namespace vorn::vulkan
