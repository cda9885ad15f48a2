#pragma once
// The photon source of the forward tracers (fPAR/BRF and flux). A photon is made from nothing but its
// index, so it follows the same path on whichever thread traces it and in whichever order.
#include <cstdint>
#include <vector>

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

struct BoxEntrySample {
    Vec3 position;
    Vec3 direction;
    float area_factor = 0.0f;  // light through all lit faces per unit top area
};

// The sources' geometry, read from the scene once per run (the scene does not change while tracers run).
struct PhotonSourceScene {
    Vec3 sun_direction;  // towards the sun
    std::int32_t sun_spectral_offset = 0;
    backend::SkyConfig sky;
    backend::RepetitiveConfig tiling;
    Vec3 box_min;
    Vec3 box_max;
    float measurement_plane_height = 0.0f;
    const float* table = nullptr;
};

PhotonSourceScene photon_source_scene(const EmbreeSceneManager& scene);

// Sun and sky offsets that the source of this run will read; whether the sun takes part depends on
// its elevation and prob_sun. Throws std::invalid_argument when one lies outside the spectral table.
void require_photon_source_spectra(const EmbreeSceneManager& scene, const PhotonSourceScene& source, float prob_sun,
                                   std::int32_t n_bands);

// False: this index emits nothing (it still counts in the photon total). extent_x/y span the source
// plane of the periodic geometry.
bool emit_photon(const PhotonSourceScene& source, std::uint64_t photon_index, float extent_x, float extent_y,
                 double photon_area, float prob_sun, std::int32_t n_bands, Pcg32& rng, ForwardPhoton& photon);

// Pure: a point 0.1 outside one face of the box [lo, hi] facing the light w, faces chosen in
// proportion to the light each receives.
BoxEntrySample sample_box_sun_entry(Vec3 lo, Vec3 hi, Vec3 w, float u_face, float u_a, float u_b);

// Pure: a point 0.1 outside the top or a side of the box, faces chosen by area, and a cosine-weighted
// direction into the box.
BoxEntrySample sample_box_sky_entry(Vec3 lo, Vec3 hi, float u_face, float u_a, float u_b, float u_r, float u_phi);

}  // namespace vorn::embree
