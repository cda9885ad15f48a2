#pragma once
// What the forward photon programs (raygen_forward.cu, raygen_flux.cu) share: the photon loop of
// core/forward_photon.h, which the CPU tracers and the Vulkan program run too, over the launch's scene
// block, with PathScene as its ray query, and the launch's sums as the store of the core tallies. One photon per launch index carries every band, its double
// weights in the path's slot of "tp" (the host sizes it for a double per band). Tallies are f64 sums
// added atomically; the host converts them.
#include <stdint.h>

#include "core/forward_photon.h"
#include "core/forward_tallies.h"
#include "optix/programs/device_scene.h"

namespace vorn::optix::device {

inline constexpr unsigned int kPhotonRadianceMiss = 0;
inline constexpr unsigned int kPhotonShadowMiss = 1;

static __forceinline__ __device__ PathScene photon_scene() { return PathScene(kPhotonRadianceMiss, kPhotonShadowMiss); }

using core::CollisionOptics;
using core::ForwardPhoton;
using core::LeafCollision;
using core::MediumEvent;

// The run's launch record from the scene block, over a source plane of extent_x by extent_y; without an
// emitter the sun lies on the horizon and emits nothing.
static __forceinline__ __device__ core::ForwardLaunch photon_launch(float extent_x, float extent_y) {
    const LaunchParams& lp = launch();
    const SceneBlock& b = lp.scene;
    core::ForwardLaunch run;
    run.scene = launch_scene_tables();

    core::PhotonSource& s = run.source;
    if (b.emitter != nullptr) {
        s.sun_direction = core::load_vec3(b.emitter->direction);
        s.sun_spectral_offset = b.emitter->spectral_offset;
    } else {
        s.sun_direction = Vec3{0.0f, 0.0f, 0.0f};
    }
    s.sky.sky_spectral_offset = b.sky_spectral_offset;
    s.sky.directional_sky_offset = b.directional_sky_offset;
    s.sky.hw_sky_offset = b.hw_sky_offset;
    for (int c = 0; c < 3; ++c) s.sky.hw_sun_direction[c] = b.hw_sun_direction[c];
    s.tiling = run.scene.tiling;
    s.box_min = Vec3{b.scene_min_x, b.scene_min_y, b.scene_min_z};
    s.box_max = Vec3{b.scene_max_x, b.scene_max_y, b.scene_max_z};
    s.measurement_plane_height = b.measurement_plane_height;

    run.source_extent_x = extent_x;
    run.source_extent_y = extent_y;
    run.photon_area = lp.photon_area;
    run.prob_sun = lp.prob_sun;
    run.n_bands = lp.n_bands;
    run.first_band = 0;
    run.band_count = lp.n_bands;
    run.max_depth = lp.max_depth;
    run.rr_depth = lp.rr_depth;
    return run;
}

// Traces the photon of this launch index through the tally; nothing past the launch's photons.
template <class Tally>
static __forceinline__ __device__ void trace_launch_photon(float extent_x, float extent_y, Tally& tally) {
    const LaunchParams& lp = launch();
    const uint3 index = optixGetLaunchIndex();
    const int64_t local = static_cast<int64_t>(index.y) * lp.width + index.x;
    if (local >= lp.photons_this_launch || local >= lp.n_paths || lp.n_bands <= 0) return;
    double* weights = reinterpret_cast<double*>(lp.tp) + local * lp.n_bands;
    const auto photon_index =
        static_cast<uint64_t>(static_cast<int64_t>(lp.sample_offset) * kMaxPhotonsPerLaunch + local);
    const PathScene rays = photon_scene();
    core::trace_forward_photon(photon_launch(extent_x, extent_y), rays, tally, photon_index, weights);
}

// The launch's f64 sums as the tally store of the core tallies (core/forward_tallies.h): every add is
// atomic, since photons of one launch run concurrently.
struct LaunchTallies : ForwardTallyRows {};

static __forceinline__ __device__ void add_tally(LaunchTallies& tallies, int32_t row, int64_t index, double value) {
    double* r = tallies.row[row];
    if (r != nullptr) atomicAdd(r + index, value);
}

}  // namespace vorn::optix::device
