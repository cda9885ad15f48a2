/*
 * Adapts Python calls for element radiation to the scene manager and packs the results as numpy
 * arrays. Each binding copies its array arguments into vectors, runs the scene method, and passes
 * the flat results through shaped, which checks their length before giving them dimensions. The
 * multiband and turbid-leaf bindings also attach an execution identity to their payload, while the
 * single-band one returns a bare tuple. Shape errors found here are raised before the scene method
 * runs.
 */
#include "vulkan/python/element_radiation_bindings.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/python/slip_warnings.h"
#include "module/execution_identity.h"
#include "module/python/envelopes.h"
#include "module/python/owner_process_caster.h"
#include "module/python/progress_argument.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

// The c_style and forcecast flags make pybind11 hand over a contiguous row-major array of T, so
// one pointer range covers it whatever its number of dimensions. The vector is a copy and does not
// depend on the Python array's lifetime.
template <typename T>
std::vector<T> all_values(const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
    return std::vector<T>(array.data(), array.data() + array.size());
}

// None gives no values; anything else is converted to float32 by numpy (whose error a failed
// conversion raises) and copied whole in row-major order.
std::vector<float> optional_values(const py::object& value) {
    if (value.is_none()) return {};
    return all_values(ContiguousFloatArray(value));
}

// pybind11 turns the std::runtime_error into a Python RuntimeError. Because of noreturn, callers
// need no return statement after it.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The table's values, band by band; none for None.
std::vector<float> sky_table_values(const py::object& table_arg, std::int32_t n_bands) {
    if (table_arg.is_none()) return {};
    const ContiguousFloatArray table(table_arg);
    // The number of dimensions is tested first because shape(1) and shape(2) are only valid on an
    // array that has those axes. With 4 bands the table must be [4, 16, 32], which is 2048 values.
    if (table.ndim() != 3 || table.shape(0) != n_bands || table.shape(1) != 16 || table.shape(2) != 32) {
        fail("sky_directional_table must have shape [n_bands, 16, 32]");
    }
    return all_values(table);
}

// Copies a flat row-major vector into a new array of the given shape. The shape {2, 5} needs
// exactly 10 values, with the first five forming row 0.
py::array_t<float> shaped(const std::vector<float>& values, std::vector<py::ssize_t> shape) {
    py::array_t<float> array(shape);
    // Without this check a short vector would make the copy leave part of the array uninitialised,
    // and a long one would make it write past the end.
    if (static_cast<std::size_t>(array.size()) != values.size()) {
        throw std::runtime_error("Vulkan element radiation result has an unexpected length");
    }
    // An empty vector may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(float));
    return array;
}

// The && keeps shape(1) from being read on a one-dimensional array. An empty [0, 3] array passes.
bool triples(const py::array& array) { return array.ndim() == 2 && array.shape(1) == 3; }

}  // namespace

// Returns (top, bottom) as one-dimensional arrays whose lengths come from the result vectors
// themselves, so the length check in shaped holds for both.
py::tuple run_energy_balance_gpu_binding(VulkanSceneManager& scene, std::int32_t band_type, std::int32_t n_samples,
                                         float sun_irradiance, float sky_diffuse_radiance, float sky_lw_radiance,
                                         float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                         const ContiguousFloatArray& sw_albedos) {
    backend::warn_tiled_layout(scene, "run_energy_balance_gpu");
    auto [top, bottom] =
        scene.run_energy_balance_gpu(band_type, n_samples, sun_irradiance, sky_diffuse_radiance, sky_lw_radiance,
                                     sun_dir_x, sun_dir_y, sun_dir_z, two_sided, all_values(sw_albedos),
                                     own_batch_report(py::none()));
    const auto top_length = static_cast<py::ssize_t>(top.size());
    const auto bottom_length = static_cast<py::ssize_t>(bottom.size());
    return py::make_tuple(shaped(top, {top_length}), shaped(bottom, {bottom_length}));
}

// The payload is (top, bottom, sunlit fraction), with the first two shaped [n_bands, n_primitives]
// and the last [n_primitives]. The three optional optical arrays become empty vectors when None is
// passed.
py::dict run_energy_balance_multiband_gpu_binding(VulkanSceneManager& scene, std::int32_t n_bands,
                                                  std::int32_t n_samples, const ContiguousFloatArray& sun_irradiance,
                                                  const ContiguousFloatArray& sky_diffuse_radiance, float sun_dir_x,
                                                  float sun_dir_y, float sun_dir_z, bool two_sided,
                                                  const ContiguousFloatArray& sw_albedos,
                                                  const py::object& sky_directional_table, std::int32_t max_depth,
                                                  const py::object& sw_reflectance,
                                                  const py::object& sw_back_reflectance,
                                                  const py::object& sw_transmittance) {
    backend::warn_tiled_layout(scene, "run_energy_balance_multiband_gpu");
    // The vectors are named locals built before the call, so a wrong table shape or a failed numpy
    // conversion raises before any radiation work starts.
    const std::vector<float> directional = sky_table_values(sky_directional_table, n_bands);
    const std::vector<float> transmittance = optional_values(sw_transmittance);
    const std::vector<float> back_reflectance = optional_values(sw_back_reflectance);
    const std::vector<float> reflectance = optional_values(sw_reflectance);
    const ElementRadiationResult result = scene.run_energy_balance_multiband_gpu(
        n_bands, n_samples, max_depth, all_values(sun_irradiance), all_values(sky_diffuse_radiance), directional,
        sun_dir_x, sun_dir_y, sun_dir_z, two_sided, all_values(sw_albedos), reflectance, back_reflectance,
        transmittance, own_batch_report(py::none()));
    const py::ssize_t bands = n_bands;
    const py::ssize_t p = scene.description().n_primitives();
    // A one-sided run returns an empty [0, 0] array for bottom, which keeps the tuple at three
    // entries. Callers can unpack it the same way in both cases.
    py::tuple payload = py::make_tuple(
        shaped(result.top, {bands, p}), two_sided ? shaped(result.bottom, {bands, p}) : shaped({}, {0, 0}),
        shaped(result.sunlit_fraction, {p}));
    return wrap_payload(std::move(payload),
                        make_execution_identity(NativeBackend::vulkan, NativeWorkflow::radiation_field_process,
                                                "ray_query"));
}

// Takes one row per leaf sample, and the first dimension of positions sets the sample count n that
// the other per-sample arrays must match. The payload holds top, bottom, direct top and direct
// bottom, each [n_bands, n], followed by the sunlit probability as [n].
py::dict run_turbid_leaf_rrt_gpu_binding(
    VulkanSceneManager& scene, const ContiguousFloatArray& positions, const ContiguousFloatArray& normals,
    const ContiguousIntArray& medium_ids, const ContiguousIntArray& instance_ids,
    const ContiguousIntArray& active_medium_offsets, const ContiguousIntArray& active_medium_ids,
    const ContiguousIntArray& active_instance_ids, std::int32_t n_bands, std::int32_t rays_per_sample,
    std::int32_t max_depth, const ContiguousFloatArray& sun_irradiance,
    const ContiguousFloatArray& sky_diffuse_radiance, const py::object& sky_directional_table,
    const ContiguousFloatArray& medium_reflectance, const ContiguousFloatArray& medium_back_reflectance,
    const ContiguousFloatArray& medium_transmittance, bool thermal_mode,
    const ContiguousFloatArray& instance_lw_radiance, const ContiguousFloatArray& instance_emissivity,
    float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    if (!triples(positions)) fail("positions must have shape [n_leaf_samples, 3]");
    const py::ssize_t n = positions.shape(0);
    if (!triples(normals) || normals.shape(0) != n) fail("normals must have the same [n_leaf_samples, 3] shape");
    if (medium_ids.ndim() != 1 || medium_ids.shape(0) != n) fail("medium_ids must have shape [n_leaf_samples]");
    if (instance_ids.ndim() != 1 || instance_ids.shape(0) != n) fail("instance_ids must have shape [n_leaf_samples]");
    // The offsets need one entry more than the samples: 3 samples take 4 offsets, and an empty
    // sample set still takes 1.
    if (active_medium_offsets.ndim() != 1 || active_medium_offsets.shape(0) != n + 1) {
        fail("active_medium_offsets must have shape [n_leaf_samples + 1]");
    }
    // Must come before the sky table check, which compares the table's first axis with n_bands and
    // would accept an empty table for zero bands.
    if (n_bands < 1) fail("n_bands must be positive");
    const std::vector<float> directional = sky_table_values(sky_directional_table, n_bands);

    const TurbidLeafRrtResult result = scene.run_turbid_leaf_rrt_gpu(
        all_values(positions), all_values(normals), all_values(medium_ids), all_values(instance_ids),
        all_values(active_medium_offsets), all_values(active_medium_ids), all_values(active_instance_ids), n_bands,
        rays_per_sample, max_depth, all_values(sun_irradiance), all_values(sky_diffuse_radiance), directional,
        all_values(medium_reflectance), all_values(medium_back_reflectance), all_values(medium_transmittance),
        thermal_mode, all_values(instance_lw_radiance), all_values(instance_emissivity), sun_dir_x, sun_dir_y,
        sun_dir_z, own_batch_report(py::none()));
    // Bands are the outer axis, so sample s of band b is at flat index b * n + s; with n = 5,
    // sample 2 of band 1 is value 7.
    const std::vector<py::ssize_t> tally{n_bands, n};
    py::tuple payload = py::make_tuple(shaped(result.top, tally), shaped(result.bottom, tally),
                                       shaped(result.direct_top, tally), shaped(result.direct_bottom, tally),
                                       shaped(result.sunlit_probability, {n}));
    return wrap_payload(std::move(payload),
                        make_execution_identity(NativeBackend::vulkan, NativeWorkflow::radiation_field_process,
                                                "ray_query", "turbid_leaf_rrt"));
}

}  // namespace vorn::vulkan
