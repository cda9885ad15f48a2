/*
 * Declares the Python-facing wrappers for the scene manager's element radiation runs, together
 * with the array types they accept. The array aliases ask pybind11 for contiguous row-major data
 * of the right element type, converting the caller's array where needed. Arguments typed as plain
 * objects may be None, which the wrappers turn into empty inputs.
 */
#pragma once
// Python bodies of the VulkanSceneManager methods run_energy_balance_gpu,
// run_energy_balance_multiband_gpu and run_turbid_leaf_rrt_gpu; bind_vulkan_scene_manager registers them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace vorn::vulkan {

// A forward declaration is enough because the signatures use the class only by reference.
class VulkanSceneManager;

using ContiguousFloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using ContiguousIntArray = pybind11::array_t<std::int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

// Gives back a plain (top, bottom) tuple with no execution identity, unlike the two dict-returning
// functions below.
pybind11::tuple run_energy_balance_gpu_binding(VulkanSceneManager& scene, std::int32_t band_type,
                                               std::int32_t n_samples, float sun_irradiance,
                                               float sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x,
                                               float sun_dir_y, float sun_dir_z, bool two_sided,
                                               const ContiguousFloatArray& sw_albedos);

// The sky table, when given, must be [n_bands, 16, 32]. The bottom array in the payload is [0, 0]
// when two_sided is false.
pybind11::dict run_energy_balance_multiband_gpu_binding(
    VulkanSceneManager& scene, std::int32_t n_bands, std::int32_t n_samples, const ContiguousFloatArray& sun_irradiance,
    const ContiguousFloatArray& sky_diffuse_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z,
    bool two_sided, const ContiguousFloatArray& sw_albedos, const pybind11::object& sky_directional_table,
    std::int32_t max_depth, const pybind11::object& sw_reflectance, const pybind11::object& sw_back_reflectance,
    const pybind11::object& sw_transmittance);

// Positions and normals are [n, 3], medium_ids and instance_ids are [n], and active_medium_offsets
// is [n + 1]. A mismatch, or n_bands below 1, raises a RuntimeError before the scene method is
// called.
pybind11::dict run_turbid_leaf_rrt_gpu_binding(
    VulkanSceneManager& scene, const ContiguousFloatArray& positions, const ContiguousFloatArray& normals,
    const ContiguousIntArray& medium_ids, const ContiguousIntArray& instance_ids,
    const ContiguousIntArray& active_medium_offsets, const ContiguousIntArray& active_medium_ids,
    const ContiguousIntArray& active_instance_ids, std::int32_t n_bands, std::int32_t rays_per_sample,
    std::int32_t max_depth, const ContiguousFloatArray& sun_irradiance,
    const ContiguousFloatArray& sky_diffuse_radiance, const pybind11::object& sky_directional_table,
    const ContiguousFloatArray& medium_reflectance, const ContiguousFloatArray& medium_back_reflectance,
    const ContiguousFloatArray& medium_transmittance, bool thermal_mode,
    const ContiguousFloatArray& instance_lw_radiance, const ContiguousFloatArray& instance_emissivity,
    float sun_dir_x, float sun_dir_y, float sun_dir_z);

}  // namespace vorn::vulkan
