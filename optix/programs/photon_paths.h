#pragma once
// What the forward photon programs (raygen_forward.cu, raygen_flux.cu) share: one photon per launch
// index, its band weights in the path's slot of "tp", emitted by the photon source of
// core/forward_photons.h and followed by the photon paths of core/forward_photon_paths.h, which the CPU
// tracers run too. Tallies are f64 sums added atomically; the host converts them.
#include <stdint.h>

#include "core/forward_photon_paths.h"
#include "core/forward_photons.h"
#include "optix/programs/device_scene.h"

namespace vorn::optix::device {

inline constexpr unsigned int kPhotonRadianceMiss = 0;
inline constexpr unsigned int kPhotonShadowMiss = 1;

using Photon = core::PhotonPath<float>;

static __forceinline__ __device__ PathScene photon_scene() { return PathScene(kPhotonRadianceMiss, kPhotonShadowMiss); }

// The sources as the scene block holds them; without an emitter the sun lies on the horizon and emits
// nothing.
static __forceinline__ __device__ core::PhotonSourceScene photon_source() {
    const SceneBlock& b = launch().scene;
    core::PhotonSourceScene s;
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
    s.tiling = photon_scene().tiling();
    s.box_min = Vec3{b.scene_min_x, b.scene_min_y, b.scene_min_z};
    s.box_max = Vec3{b.scene_max_x, b.scene_max_y, b.scene_max_z};
    s.measurement_plane_height = b.measurement_plane_height;
    s.table = b.spectral_params;
    return s;
}

// Emits the photon of this launch index over a source plane of extent_x by extent_y. False: past the
// launch's photons, or the photon emits nothing.
static __forceinline__ __device__ bool emit_launch_photon(float extent_x, float extent_y, Photon& photon) {
    const LaunchParams& lp = launch();
    const uint3 index = optixGetLaunchIndex();
    const int64_t local = static_cast<int64_t>(index.y) * lp.width + index.x;
    if (local >= lp.photons_this_launch || local >= lp.n_paths || lp.n_bands <= 0) return false;
    photon.weights = lp.tp + local * lp.n_bands;
    const auto photon_index = static_cast<uint64_t>(static_cast<int64_t>(lp.sample_offset) * kMaxPhotonsPerLaunch + local);
    if (!core::emit_photon(photon_source(), photon_index, extent_x, extent_y, lp.photon_area, lp.prob_sun, lp.n_bands,
                           photon.rng, photon.start, photon.weights)) {
        return false;
    }
    photon.origin = photon.start.position;
    photon.direction = photon.start.direction;
    return true;
}

// power * weight of each band, where positive, into tally[0 .. n_bands).
static __forceinline__ __device__ void add_photon_power(double* tally, const Photon& photon) {
    if (tally == nullptr) return;
    for (int32_t b = 0; b < launch().n_bands; ++b) {
        const double v = photon.start.power * photon.weights[b];
        if (v > 0.0) atomicAdd(tally + b, v);
    }
}

// What every photon of the launch shares.
static __forceinline__ __device__ core::PhotonRun photon_run() {
    const LaunchParams& lp = launch();
    return core::PhotonRun{lp.scene.spectral_params, lp.n_bands, lp.max_depth, lp.rr_depth};
}

}  // namespace vorn::optix::device
