#pragma once
// UserWarnings about what a run traces that is almost surely not what was meant: an instance moved and not
// refit, a source brighter than the sun, and, after a forward run, the power its depth limit ended and the
// light that met the terrain from below. Written once for every backend's bindings; the caller holds the GIL.
#include <cstdint>
#include <vector>

#include "core/scene_description.h"

namespace vorn::backend {

// A run on a built scene with instances moved by update_instance_transform since the last build() or
// refit_ias(): the backends that run then (the CPU and OptiX; Vulkan refuses) trace them where they were.
// `call` names the run.
void warn_move_not_refit(const SceneDescription& scene, const char* call);

// The most any band of sunlight holds, W m-2: the whole solar constant.
inline constexpr double kSolarConstant = 1361.0;

// A forward run whose sun (while prob_sun is above 0) or isotropic sky (its radiance times pi, while
// prob_sun is below 1) sends more than the solar constant in one band: the spectral table holds W m-2 per
// band (or per nm), and such a value is most likely PAR in µmol m-2 s-1 (4.57 µmol J-1 for sunlight).
void warn_source_irradiance(const SceneDescription& scene, float prob_sun, const char* call);

// After a forward run, from what it measured of itself per band (the result's `emitted`, `depth_limited`
// and `terrain_below`, never result keys): more than 1 % of the power that entered in a band ended by the
// depth limit (max_depth too small for leaves that scatter most of the light, as in the near infrared), or
// more than 1 % of it meeting the terrain instance from below (light entering an untiled crop under the
// ground's open edges, without a skirt, or through the walls of a tiled slope). `call` names the run.
void warn_forward_losses(const std::vector<float>& emitted, const std::vector<float>& depth_limited,
                         const std::vector<float>& terrain_below, std::int32_t max_depth,
                         std::int32_t terrain_instance_id, const char* call);

// What a depth limit left out of a run, per band: the power its forward photons still carried (`brf` false;
// `whole` the power that entered), or the BRF that the scattering orders past it would add (`brf`; `whole`
// the BRF with them, depth_limit_tail). Warns past 1 % in some band, naming the band with the largest share.
void warn_depth_limit(const std::vector<float>& whole, const std::vector<float>& left_out, std::int32_t max_depth,
                      bool brf, const char* call);

// After a backward BRF run: `brf` (directions x n_bands) and what its depth limit left out per band, summed
// over the directions (warn_depth_limit), named as a share of the two together.
void warn_brf_depth_limit(const std::vector<float>& brf, std::int32_t n_bands, const std::vector<float>& left_out,
                          std::int32_t max_depth, const char* call);

}  // namespace vorn::backend
