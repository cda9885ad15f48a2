/*
 * Exposes the Vulkan scene manager to Python as the class VulkanSceneManager. The
 * scene-description methods are registered from a shared template with a list of names, while the
 * trace, simulate and run methods are bound one by one and wrapped in marks_busy() under their
 * Python names. The wrappers defined here turn NumPy arrays into spans, vectors or ray lists, make
 * one call on the manager and pack its result into a dict or an array. Where a wrapper checks
 * shapes or warns about the setup, it does so before the run; warnings about losses need the
 * finished result and follow it.
 */
#include "vulkan/python/vulkan_scene_manager_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/python/lidar_front_door.h"
#include "core/python/scene_description_bindings.h"
#include "core/python/trace_bindings.h"
#include "core/python/traced_verdicts_bindings.h"
#include "module/execution_identity.h"
#include "module/python/array_shapes.h"
#include "module/out_of_memory.h"
#include "module/python/busy_calls.h"
#include "module/python/envelopes.h"
#include "core/python/slip_warnings.h"
#include "module/python/owner_process_caster.h"
#include "module/python/progress_argument.h"
#include "module/python/user_warnings.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/python/element_radiation_bindings.h"
#include "vulkan/microwave_wavefront.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

using Manager = VulkanSceneManager;

// The method names handed to bind_scene_description() below. Trace, simulate and run methods are
// absent because bind_vulkan_scene_manager() binds them itself. The views point at string
// literals, so they stay valid for the life of the program.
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
    // One record comes back per ray, and the row order of the reflectance array below follows the
    // order of these records.
    const std::vector<HitRecord> hits = scene.trace_closest(backend::trace_rays_of(origins, directions, t_min, t_max));
    // A negative band count is clamped to 0, which gives an array of shape (rays, 0) instead of a
    // negative dimension.
    const std::int32_t bands = std::max(scene.description().n_bands(), 0);
    // NumPy memory made this way starts uninitialised, so the loops below have to write every
    // cell. That is why a miss stores 0 explicitly instead of being skipped.
    py::array_t<float> reflectance({static_cast<py::ssize_t>(hits.size()), static_cast<py::ssize_t>(bands)});
    // The new array is C-contiguous, so one running pointer walks it row by row. With 3 bands, the
    // value of hit 2 in band 1 lands at float 2 * 3 + 1 = 7. Skipping a write in the loop would
    // shift all later values.
    float* row = reflectance.mutable_data();
    for (const HitRecord& h : hits) {
        // The material is looked up only for a hit, so the material id of a miss is never used.
        // The back-face flag goes along with it, so the lookup knows which side of the surface the
        // ray met.
        for (std::int32_t b = 0; b < bands; ++b) {
            *row++ = h.hit ? scene.material_reflectance_at_band(h.material_id, b, h.is_back_face != 0) : 0.0f;
        }
    }
    py::dict result = backend::hit_dict(hits);
    result["reflectance"] = reflectance;
    return result;
}

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Runs the flux simulation and returns its result as a dict. The scene is checked for warnings
// first, then the run takes place, then its losses are reported from the counters in the result.
py::dict simulate_flux(Manager& scene, std::int32_t nx, std::int32_t ny, std::int64_t num_photons,
                       std::int32_t num_bands, std::optional<float> prob_sun_argument, std::int32_t max_bounces, std::int32_t max_depth,
                       std::int32_t rr_depth, bool decompose, const py::object& progress) {
    // An omitted prob_sun runs as 1.0. The optional itself still goes to warn_forward_run(), which
    // can therefore tell an omitted value from an explicit 1.0.
    const float prob_sun = prob_sun_argument.value_or(1.0f);
    backend::warn_forward_run(scene, prob_sun_argument, "simulate_flux");
    FluxResult r = scene.simulate_flux(nx, ny, num_photons, num_bands, prob_sun, max_bounces, max_depth,
                                       rr_depth, decompose, own_batch_report(progress));
    // The counters are read here, before the next statement moves the result away. This run has no
    // terrain argument, so it passes -1, the same value simulate_forward_radiation() has as its
    // default terrain instance.
    backend::warn_forward_losses(r.emitted, r.depth_limited, r.terrain_below, max_depth, -1, "simulate_flux");
    return flux_result_to_dict(std::move(r), decompose);
}

// Follows the same course as simulate_flux(), with layer heights, optional per-leaf output and a
// terrain instance added. The warnings about the scene and the heights come before the run, those
// about lost photons after it.
py::dict simulate_forward_radiation(Manager& scene, std::int32_t nx, std::int32_t ny, const FloatArray& layer_heights,
                                    std::int64_t num_photons, std::int32_t num_bands, bool per_leaf, std::optional<float> prob_sun_argument,
                                    std::int32_t max_depth, std::int32_t rr_depth, std::int32_t terrain_instance_id,
                                    bool decompose, const py::object& progress) {
    const float prob_sun = prob_sun_argument.value_or(1.0f);
    // Later lines read the heights as one flat run of size() floats, so a 2D array would be
    // accepted silently as one long list. A scalar has ndim 0 and is refused as well.
    if (layer_heights.ndim() != 1) throw std::invalid_argument("layer_heights must be 1D");
    backend::warn_forward_run(scene, prob_sun_argument, "simulate_forward_radiation", terrain_instance_id, per_leaf);
    backend::warn_layer_heights(scene, layer_heights.data(), static_cast<std::size_t>(layer_heights.size()));
    const ProgressCallback callback = own_batch_report(progress);
    // The heights are copied out of the NumPy buffer into a vector that this function owns for the
    // whole run. An empty array gives an empty vector.
    const std::vector<float> values(layer_heights.data(), layer_heights.data() + layer_heights.size());
    ForwardRadiationResult r =
        scene.simulate_forward_radiation(nx, ny, values, num_photons, num_bands, per_leaf, prob_sun, max_depth,
                                         rr_depth, terrain_instance_id, decompose, callback);
    // These counters have to be read before the return statement moves the result into the dict
    // conversion.
    backend::warn_forward_losses(r.emitted, r.depth_limited, r.terrain_below, max_depth, terrain_instance_id,
                                 "simulate_forward_radiation");
    return forward_radiation_result_to_dict(std::move(r));
}

using IntArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using UintArray = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;

// Renders the backward image for the requested outputs. The selection is parsed before the scene
// is examined, so an error in outputs or max_output_order surfaces before any rendering starts.
py::dict simulate_backward(Manager& scene, std::int32_t spp, std::int32_t max_depth, const py::iterable& outputs,
                           std::int32_t max_output_order) {
    const OpticalOutputSelection selection = parse_optical_outputs(outputs, max_output_order);
    // Runs ahead of the render and takes spp, so that its findings can depend on the sample count
    // as well as on the scene.
    backend::check_scene_before_image(scene, "Vulkan: simulate_backward()", "simulate_backward", spp);
    return backward_result_to_dict(scene.simulate_backward(spp, max_depth, selection));
}

// Computes the BRF for a list of view directions given as one flat array of x, y, z triples. The
// result holds one row per view and one column per band, next to the identity of the execution.
py::dict simulate_brf(Manager& scene, const FloatArray& directions, std::int64_t num_photons, std::int32_t max_depth,
                      const py::object& progress) {
    backend::warn_tiled_layout(scene, "simulate_brf");
    backend::warn_backward_setup(scene, false, "simulate_brf");
    // An (N, 3) array is refused although its memory would have the right layout; the message
    // tells the caller to ravel it. Six floats make two views, seven floats are an error, and an
    // empty 1D array passes with no views.
    if (directions.ndim() != 1 || directions.size() % 3 != 0) {
        throw std::invalid_argument("directions must be a flat float3 array, not shape " + shape_text(directions) +
                                    " (np.ravel an (N, 3) array)");
    }
    std::vector<std::array<float, 3>> views(static_cast<std::size_t>(directions.size() / 3));
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes, hence the guard. For the rest, the copy relies on std::array<float, 3> being three
    // packed floats, so 2 views take 24 bytes.
    if (!views.empty()) std::memcpy(views.data(), directions.data(), views.size() * sizeof(views[0]));
    const ProgressCallback callback = own_batch_report(progress);
    const ForwardRadiationResult result = scene.simulate_brf(views, num_photons, max_depth, callback);
    backend::warn_brf_depth_limit(result.brf, result.n_bands, result.depth_limited, max_depth, "simulate_brf");
    py::dict d;
    // The clamp matters because a negative band count cast to size_t would become a huge
    // dimension.
    d["brf"] = make_float_array_shaped({views.size(), static_cast<std::size_t>(std::max(result.n_bands, 0))}, result.brf);
    d["_execution"] = identity_to_dict(result.execution);
    return d;
}

// Views an array as a flat span without copying, whatever its number of dimensions. This works
// because c_style with forcecast guarantees contiguous float or integer data of type T. The span
// owns nothing, so the array has to outlive it.
template <typename T>
std::span<const T> values_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

// Packs the scalars and tables into one request and runs the microwave wavefront over N rays. Only
// the ray arrays have their shapes checked here; the tables are passed on as flat spans, so their
// dimensions are lost and just their lengths travel with them.
py::array_t<float> run_microwave_wavefront(
    Manager& scene, bool active_mode, std::int32_t max_depth, float air_temperature, float atmosphere_tau,
    std::int32_t soil_count, std::int32_t vegetation_count, std::int32_t trunk_count, std::int32_t response_table_size,
    const FloatArray& origins, const FloatArray& directions, const IntArray& material_map,
    const FloatArray& passive_soil_table, const FloatArray& active_soil_table, const FloatArray& smooth_soil_table,
    const FloatArray& vegetation_parameters, const FloatArray& trunk_parameters, const FloatArray& trunk_response_table,
    const FloatArray& trunk_dihedral_scattering, const FloatArray& dihedral_ground_table, const UintArray& lut_info,
    const FloatArray& mueller_lut, const FloatArray& cosine_cdf, const FloatArray& azimuth_cdf) {
    // The ndim test has to come first, since shape(1) is an error on an array with fewer than two
    // dimensions.
    const auto rows_of_four = [](const FloatArray& a) { return a.ndim() == 2 && a.shape(1) == 4; };
    if (!rows_of_four(origins) || !rows_of_four(directions) || origins.shape(0) != directions.shape(0)) {
        throw std::invalid_argument("origins and directions must have shape (N, 4)");
    }
    MicrowaveWavefrontRequest request;
    request.active_mode = active_mode;
    request.max_depth = max_depth;
    request.air_temperature = air_temperature;
    request.atmosphere_tau = atmosphere_tau;
    request.soil_count = soil_count;
    request.vegetation_count = vegetation_count;
    request.trunk_count = trunk_count;
    request.response_table_size = response_table_size;
    // From here on the request borrows the memory of the NumPy arguments. They are references held
    // by the caller until this function returns, so the spans stay valid throughout the run; a
    // request kept beyond the call would dangle.
    request.origins = values_of(origins);
    request.directions = values_of(directions);
    request.material_map = values_of(material_map);
    request.passive_soil_table = values_of(passive_soil_table);
    request.active_soil_table = values_of(active_soil_table);
    request.smooth_soil_table = values_of(smooth_soil_table);
    request.vegetation_parameters = values_of(vegetation_parameters);
    request.trunk_parameters = values_of(trunk_parameters);
    request.trunk_response_table = values_of(trunk_response_table);
    request.trunk_dihedral_scattering = values_of(trunk_dihedral_scattering);
    request.dihedral_ground_table = values_of(dihedral_ground_table);
    request.lut_info = values_of(lut_info);
    request.mueller_lut = values_of(mueller_lut);
    request.cosine_cdf = values_of(cosine_cdf);
    request.azimuth_cdf = values_of(azimuth_cdf);
    // The run is passed as the last callable, so that running out of memory inside it can be
    // reported with the ray count. The request is captured by reference and used before this
    // statement ends.
    const std::vector<float> values = describing_out_of_memory(
        "Vulkan: run_microwave_wavefront() ran out of memory",
        [&] { return "Vulkan: run_microwave_wavefront() of " + std::to_string(origins.shape(0)) + " rays"; },
        [&] { return scene.run_microwave_wavefront(request); });
    // The result has four values per ray, so N input rays need 4 * N floats to fill the (N, 4)
    // array.
    return make_float_array_shaped({static_cast<std::size_t>(origins.shape(0)), 4}, values);
}

// Runs the lidar simulation through the shared lidar front door, which receives the arrays, the
// request and the Vulkan call as a lambda. The direct_mode flag goes to the run and also picks the
// workflow recorded in the result: a point cloud when set, a waveform otherwise.
py::dict simulate_lidar(Manager& scene, const FloatArray& pulse_origins, const FloatArray& pulse_directions,
                        std::int32_t num_pulses, float beam_half_angle_rad, std::int32_t beam_samples_per_dim,
                        float pulse_energy, float sensor_area, float range_resolution, float min_range, float max_range,
                        std::int32_t num_wavelengths, float pulse_fwhm_ns, float peak_threshold,
                        std::int32_t max_returns_per_pulse, bool direct_mode) {
    // This initialiser is positional and follows the field order of LidarRunRequest, not the
    // parameter order above: range_resolution comes after max_range here but before min_range
    // there. Neighbouring fields are floats, so swapping two of them would still compile.
    const backend::LidarRunRequest request{pulse_origins.data(), pulse_directions.data(), num_pulses,
                                           beam_half_angle_rad, min_range, max_range, range_resolution,
                                           peak_threshold, num_wavelengths, max_returns_per_pulse, direct_mode,
                                           beam_samples_per_dim, pulse_energy, sensor_area, pulse_fwhm_ns};
    // Counts floats, not pulses. The same n sizes both spans below, so the directions have to hold
    // as many floats as the origins.
    const auto n = static_cast<std::size_t>(pulse_origins.size());
    // The lambda captures by reference, so the arrays and n must stay alive until
    // run_lidar_request() returns, which they do as locals and parameters of this function.
    LidarResult result = backend::run_lidar_request(scene, pulse_origins, pulse_directions, request, [&] {
        return scene.simulate_lidar({pulse_origins.data(), n}, {pulse_directions.data(), n}, num_pulses,
                                    beam_half_angle_rad, beam_samples_per_dim, pulse_energy, sensor_area,
                                    range_resolution, min_range, max_range, num_wavelengths, pulse_fwhm_ns,
                                    peak_threshold, max_returns_per_pulse, direct_mode);
    });
    // The result is moved into the conversion, so nothing may read it after this statement. The
    // pulse and wavelength counts are passed separately from it.
    return lidar_result_to_dict(
        std::move(result), num_pulses, num_wavelengths,
        make_execution_identity(NativeBackend::vulkan,
                                direct_mode ? NativeWorkflow::lidar_point_cloud : NativeWorkflow::lidar_waveform,
                                "ray_query"));
}

}  // namespace

// Registers the class and its methods on the module. In each definition the py::arg names are
// matched to the C++ parameters by position, so a reordered parameter list in a wrapper needs the
// same change here.
void bind_vulkan_scene_manager(py::module_& m) {
    // Python owns the manager through a unique_ptr, so the C++ destructor, which releases the GPU
    // objects, runs when the Python object is collected.
    py::class_<Manager, std::unique_ptr<Manager>> cls(m, "VulkanSceneManager");
    // The manager keeps a plain pointer to the context and uses its device even in its destructor.
    // keep_alive<1, 2> therefore ties the context (argument 2) to the new object (argument 1), so
    // a script may drop its own reference to the context.
    cls.def(py::init([](VulkanContext& context, std::string trace_shader) {
                return std::make_unique<Manager>(context, std::move(trace_shader));
            }),
            py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>());
    // Geometry reuse is passed as a member pointer because the template is shared between managers
    // and the function has to be named for this one.
    backend::bind_scene_description<Manager>(cls, kVulkanSceneMethods, &Manager::build_reuse_geometry);
#if defined(VORN_TRACED_SCENE_HOOKS)
    backend::bind_traced_verdicts<Manager>(m);  // test builds only
#endif
    cls.def("trace_closest", marks_busy("trace_closest", &trace_closest), py::arg("origins"), py::arg("directions"),
            py::arg("t_min") = 1e-4f, py::arg("t_max") = 1e30f);
    // Default values are converted to Python objects once, at registration, and reused by later
    // calls. A tuple suits outputs because it can't be modified between calls.
    cls.def("simulate_backward", marks_busy("simulate_backward", &simulate_backward), py::arg("spp") = 16, py::arg("max_depth") = 16,
            py::arg("outputs") = py::make_tuple("radiance"), py::arg("max_output_order") = 0);
    // None for prob_sun arrives as an empty optional, which simulate_flux() turns into 1.0 after
    // passing the optional to the warning.
    cls.def("simulate_flux", marks_busy("simulate_flux", &simulate_flux), py::arg("nx"), py::arg("ny"), py::arg("num_photons"),
            py::arg("num_bands"), py::arg("prob_sun") = py::none(), py::arg("max_bounces") = 0, py::arg("max_depth") = 16,
            py::arg("rr_depth") = 3, py::arg("decompose") = false, py::arg("progress") = py::none());
    // The run arguments the CPU's and OptiX's forward runs default take the same defaults, so that a script
    // moves between backends unchanged; nx, ny and layer_heights keep their places.
    cls.def("simulate_forward_radiation", marks_busy("simulate_forward_radiation", &simulate_forward_radiation), py::arg("nx") = 1,
            py::arg("ny") = 1, py::arg("layer_heights"), py::arg("num_photons") = 10000000, py::arg("num_bands") = 1,
            py::arg("per_leaf") = false,
            py::arg("prob_sun") = py::none(), py::arg("max_depth") = 16, py::arg("rr_depth") = 3,
            py::arg("terrain_instance_id") = -1, py::arg("decompose") = false, py::arg("progress") = py::none());
    // Unlike simulate_forward_radiation(), the photon count has no default here, so a caller has
    // to choose it.
    cls.def("simulate_brf", marks_busy("simulate_brf", &simulate_brf), py::arg("directions"), py::arg("num_photons"),
            py::arg("max_depth") = 16, py::arg("progress") = py::none());
    // The default for sw_albedos is an array of length zero, not None, so the binding receives a
    // real array when the argument is left out.
    cls.def("run_energy_balance_gpu", marks_busy("run_energy_balance_gpu", &run_energy_balance_gpu_binding), py::arg("band_type") = 0,
            py::arg("n_samples") = 64, py::arg("sun_irradiance") = 0.0f, py::arg("sky_diffuse_radiance") = 0.0f,
            py::arg("sky_lw_radiance") = 0.0f, py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f,
            py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true,
            py::arg("sw_albedos") = ContiguousFloatArray(py::ssize_t{0}));
    // Required arguments follow the defaulted n_samples, so a caller who wants its default of 64
    // has to pass the irradiance and radiance by keyword.
    cls.def("run_energy_balance_multiband_gpu", marks_busy("run_energy_balance_multiband_gpu", &run_energy_balance_multiband_gpu_binding),
            py::arg("n_bands"), py::arg("n_samples") = 64, py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"),
            py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
            py::arg("two_sided") = true,
            py::arg("sw_albedos") = ContiguousFloatArray(py::ssize_t{0}), py::arg("sky_directional_table") = py::none(),
            py::arg("max_depth") = 8, py::arg("sw_reflectance") = py::none(),
            py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
    // No argument has a default. Many neighbours share one array type, such as the passive and
    // active soil tables, so two exchanged names would compile and feed the wrong table to the
    // run.
    cls.def("run_microwave_wavefront", marks_busy("run_microwave_wavefront", &run_microwave_wavefront),
            py::arg("active_mode"), py::arg("max_depth"), py::arg("air_temperature"), py::arg("atmosphere_tau"),
            py::arg("soil_count"), py::arg("vegetation_count"), py::arg("trunk_count"), py::arg("response_table_size"),
            py::arg("origins"), py::arg("directions"), py::arg("material_map"), py::arg("passive_soil_table"),
            py::arg("active_soil_table"), py::arg("smooth_soil_table"), py::arg("vegetation_parameters"),
            py::arg("trunk_parameters"), py::arg("trunk_response_table"), py::arg("trunk_dihedral_scattering"),
            py::arg("dihedral_ground_table"), py::arg("lut_info"), py::arg("mueller_lut"), py::arg("cosine_cdf"),
            py::arg("azimuth_cdf"));
    // Required arrays are mixed in after arguments with defaults, so leaving out rays_per_sample
    // or max_depth means naming the later ones by keyword. The sun direction defaults to (0, 0,
    // 1).
    cls.def("run_turbid_leaf_rrt_gpu", marks_busy("run_turbid_leaf_rrt_gpu", &run_turbid_leaf_rrt_gpu_binding),
            py::arg("positions"), py::arg("normals"), py::arg("medium_ids"), py::arg("instance_ids"),
            py::arg("active_medium_offsets"), py::arg("active_medium_ids"), py::arg("active_instance_ids"),
            py::arg("n_bands"), py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance"),
            py::arg("sky_diffuse_radiance"), py::arg("sky_directional_table") = py::none(),
            py::arg("medium_reflectance"), py::arg("medium_back_reflectance"), py::arg("medium_transmittance"),
            py::arg("thermal_mode") = false, py::arg("instance_lw_radiance"), py::arg("instance_emissivity"),
            py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f);
    // The floating defaults are stored as Python floats and narrowed to float when the call is
    // converted, so 0.0005 reaches simulate_lidar() as the nearest float.
    cls.def("simulate_lidar", marks_busy("simulate_lidar", &simulate_lidar), py::arg("pulse_origins"),
            py::arg("pulse_directions"), py::arg("num_pulses"), py::arg("beam_half_angle_rad") = 0.0005,
            py::arg("beam_samples_per_dim") = 10, py::arg("pulse_energy") = 1.0, py::arg("sensor_area") = 0.1,
            py::arg("range_resolution") = 0.15, py::arg("min_range") = 0.0, py::arg("max_range") = 100.0,
            py::arg("num_wavelengths") = 1, py::arg("pulse_fwhm_ns") = 4.0, py::arg("peak_threshold") = 1e-08,
            py::arg("max_returns_per_pulse") = 5, py::arg("direct_mode") = false);
}

}  // namespace vorn::vulkan
