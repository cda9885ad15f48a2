#pragma once
// The photon source of the forward tracers (fPAR/BRF and flux). A photon is made from nothing but its
// index, so it follows the same path on whichever thread traces it and in whichever order.
#include <cstdint>
#include <vector>

#include "core/forward_photons.h"
#include "core/sampling.h"
#include "core/vec3.h"
#include "embree/scene_manager.h"

namespace vorn::embree {

// One photon, on the stack of the thread that traces it. A tally of band b is power * band_weights[b]
// (times the tracer's own factor); the tracers change band_weights at every event and never power.
struct ForwardPhoton {
    std::vector<double> band_weights;  // sun: irradiance, sky: pi * radiance, times the source's area factor
    Vec3 position;
    Vec3 direction{0.0f, 0.0f, -1.0f};  // unit, propagation
    double power = 0.0;                 // photon_area over the probability of the chosen source
    std::uint8_t from_sun = 1;
    std::uint8_t periodic = 0;
    std::int32_t num_repetitions = 0;
};

using core::BoxEntrySample;
using core::PhotonSourceScene;
using core::sample_box_sky_entry;
using core::sample_box_sun_entry;

PhotonSourceScene photon_source_scene(const EmbreeSceneManager& scene);

// False: this index emits nothing (it still counts in the photon total). extent_x/y span the source
// plane of the periodic geometry.
bool emit_photon(const PhotonSourceScene& source, std::uint64_t photon_index, float extent_x, float extent_y,
                 double photon_area, float prob_sun, std::int32_t n_bands, Pcg32& rng, ForwardPhoton& photon);

}  // namespace vorn::embree
