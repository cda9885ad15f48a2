#pragma once
// Element reverse ray tracing: the irradiance on the top (and bottom) face of every triangle of the
// built scene, from rays traced backwards from random points on the triangle. Elements are indexed by
// global primitive id. Optical turbid media are not seen: every hit is a surface.
#include <cstdint>
#include <vector>

#include "core/element_paths.h"
#include "embree/embree_scene_manager.h"
#include "module/optical_results.h"
#include "module/progress.h"

namespace vorn::embree {

// Single band, one ray per sample and one reflection where it lands. band_type 1 is longwave, any other
// value shortwave; the direct sun is added only for band_type 0. max_depth and the three split-optics
// arrays are accepted and not read. sw_albedos holds one albedo per element (shortwave only).
// Result: top and, when two_sided, bottom with one value per element; sunlit_fraction empty.
// `batch_report` (may be empty) runs on the calling thread after each batch of elements (elements done,
// elements in all, milliseconds): the run's Ctrl-C check; its exception ends the run.
ElementRadiationResult run_element_rt_cpu(const EmbreeSceneManager& scene, std::int32_t n_samples,
                                          std::int32_t max_depth, std::int32_t band_type,
                                          const float* sun_irradiance, const float* sky_diffuse_radiance,
                                          float sky_lw_radiance, float sun_x, float sun_y, float sun_z,
                                          bool two_sided, const float* sw_albedos, const float* sw_reflectance,
                                          const float* sw_back_reflectance, const float* sw_transmittance,
                                          std::int32_t n_threads, const ProgressCallback& batch_report = {});

// Shortwave in n_bands bands with a random walk of up to max_depth scattering events. Band-sized inputs
// hold n_bands values, the directional sky n_bands x 16 x 32, the element optics n_bands x N values
// band-major (band b, element e at b N + e). Result tallies are band-major; sunlit_fraction has N values.
// Throws std::invalid_argument when n_bands exceeds kMaxElementBands. `batch_report` as above.
ElementRadiationResult run_radiation_field_cpu(const EmbreeSceneManager& scene, std::int32_t n_bands,
                                               std::int32_t n_samples, std::int32_t max_depth,
                                               const float* sun_irradiance, const float* sky_diffuse_radiance,
                                               const float* sky_directional_table, float sun_x, float sun_y,
                                               float sun_z, bool two_sided, const float* sw_albedos,
                                               const float* sw_reflectance, const float* sw_back_reflectance,
                                               const float* sw_transmittance, std::int32_t n_threads,
                                               const ProgressCallback& batch_report = {});

}  // namespace vorn::embree
