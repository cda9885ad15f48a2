#pragma once
// Forward fPAR and BRF tracer of the CPU backend: photons from the sun and the sky, absorption binned
// into a grid of columns and height layers, per leaf triangle, per medium and on a terrain instance,
// and optionally the BRF towards given directions estimated at every surface scattering event.
#include <cstdint>
#include <vector>

#include "embree/embree_scene_manager.h"
#include "module/optical_results.h"
#include "module/progress.h"

namespace vorn::embree {

// brf_directions: 3 * num_brf_dirs floats (x, y, z) when num_brf_dirs > 0, else may be null; each view
// counts by its direction alone (unit_directions).
// threads 0 = one per hardware thread.
ForwardRadiationResult run_forward_cpu(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                                       const std::vector<float>& layer_heights, std::int64_t num_photons,
                                       std::int32_t n_bands, bool per_leaf, float prob_sun,
                                       const float* brf_directions, std::int32_t num_brf_dirs,
                                       std::int32_t max_depth, std::int32_t rr_depth, std::int32_t threads,
                                       const ProgressCallback& progress, std::int32_t terrain_instance_id);

}  // namespace vorn::embree
