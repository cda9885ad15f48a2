#pragma once
// What the forward photon programs (raygen_forward.cu, raygen_flux.cu) share: one photon per launch
// index, its band weights in the path's slot of "tp", the photon source and scattering steps of
// core/forward_photons.h, and the moves that do not scatter (tile re-entry, medium boundaries) as the
// CPU tracers make them. Tallies are f64 sums added atomically; the host converts them.
#include <stdint.h>

#include "core/forward_photons.h"
#include "core/medium_transport.h"
#include "core/transport_steps.h"
#include "optix/programs/device_scene.h"

namespace vorn::optix::device {

inline constexpr unsigned int kPhotonRadianceMiss = 0;
inline constexpr unsigned int kPhotonShadowMiss = 1;
inline constexpr int32_t kMaxPhotonBoundaryCrossings = 128;

struct Photon {
    core::PhotonStart start;
    float* weights = nullptr;  // n_bands
    core::Pcg32 rng;
    Vec3 origin;
    Vec3 direction;
    int32_t reentries = 0;           // tile walls crossed
    int32_t boundary_crossings = 0;  // medium boundaries crossed
};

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

// After a miss in a scene without media: moves a periodic photon through the tile wall ahead while it
// has re-entries left. False: the photon escapes.
static __forceinline__ __device__ bool reenter_tile_after_miss(Photon& photon) {
    if (!photon.start.periodic || photon.reentries >= photon.start.num_repetitions) return false;
    const backend::RepetitiveConfig tiling = photon_scene().tiling();
    const core::PeriodicExit exit = core::periodic_exit_distance(tiling, photon.origin, photon.direction);
    if (exit.axis < 0) return false;
    photon.origin = core::wrap_to_opposite_wall(tiling, photon.origin + exit.distance * photon.direction,
                                                photon.direction, exit.axis);
    ++photon.reentries;
    return true;
}

// A tile exit (re-entry on the far side, media collected anew) or a boundary crossing (toggle). False:
// the photon ends (more than 128 crossings, or a ninth medium).
static __forceinline__ __device__ bool follow_transport_event(const core::MediumEvent& event,
                                                              core::ActiveMediumList& list, Photon& photon) {
    if (event.kind == core::MediumEventKind::periodic_exit) {
        photon.origin = core::wrap_to_opposite_wall(photon_scene().tiling(),
                                                    photon.origin + event.exit_distance * photon.direction,
                                                    photon.direction, event.exit_axis) +
                        core::kPastSurface * photon.direction;
        list = core::collect_enclosing_media(photon_scene(), photon.origin, photon.direction);
        ++photon.reentries;
        return true;
    }
    if (++photon.boundary_crossings > kMaxPhotonBoundaryCrossings) return false;
    if (!core::toggle_active_medium(list, event.medium_id, event.instance_id)) return false;
    photon.origin = event.position + core::kPastSurface * photon.direction;
    return true;
}

// Medium and leaf material of a collision; the material is null when either id lies outside its table.
struct CollisionOptics {
    const backend::OpticalTurbidMedium* medium = nullptr;
    const backend::SurfaceMaterial* material = nullptr;
};

static __forceinline__ __device__ CollisionOptics collision_optics(int32_t medium_id) {
    const PathScene s = photon_scene();
    if (medium_id < 0 || medium_id >= s.media_count()) return {};
    const backend::OpticalTurbidMedium* medium = s.media() + medium_id;
    return {medium, s.material(medium->material_id)};
}

}  // namespace vorn::optix::device
