#pragma once
// What the two CPU forward photon tracers (fPAR/BRF and flux) share around the one photon loop of
// core/forward_photon.h before any photon is traced: the extent the grid covers, the checks of the
// request, the launch record and the ray query. Their tallies are in embree/thread_tallies.h, the order
// and the workers that trace their photons in embree/photon_scheduler.h.
#include <cstdint>
#include <vector>

#include "core/forward_photon.h"
#include "embree/embree_scene_manager.h"
#include "embree/ray_query.h"
#include "embree/recording_ray_query.h"

namespace vorn::embree {

// The tile of periodic scenes, else the sensor's orthographic footprint, which the grid covers; one
// photon stands for photon_area of the source's area (core::source_shares).
struct ForwardExtent {
    float x = 0.0f;
    float y = 0.0f;
    float cell_width = 0.0f;
    float cell_depth = 0.0f;
    double photon_area = 0.0;
};
ForwardExtent forward_extent(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                             std::int64_t num_photons);

// Everything the forward tracers read without bounds checks, tested before any photon is traced:
// a built scene, num_bands equal to the scene's band stride, a prob_sun that is a number, and the
// spectra of every material that instances or media point to, and of the sun and sky, inside the table.
void require_forward_scene(const EmbreeSceneManager& scene, std::int32_t n_bands, float prob_sun);

// The launch record of a run over every band of the scene: the scene's tables and source, the source
// plane spanned by the grid's nx x ny cells, and the path settings.
core::ForwardLaunch forward_launch(const EmbreeSceneManager& scene, const ForwardExtent& extent, std::int32_t nx,
                                   std::int32_t ny, float prob_sun, std::int32_t n_bands, std::int32_t max_depth,
                                   std::int32_t rr_depth);

// core::russian_roulette over a whole vector of weights.
inline bool russian_roulette(std::vector<double>& band_weights, Pcg32& rng) {
    return core::russian_roulette(band_weights.data(), static_cast<std::int32_t>(band_weights.size()), rng);
}

// The ray query of the forward photon loops; a benchmark build records their rays.
#if VORN_RAY_RECORDING
using ForwardRayQuery = RecordingRayQuery;
#else
using ForwardRayQuery = EmbreeRayQuery;
#endif

}  // namespace vorn::embree
