#pragma once
// The paths of forward photons (fPAR/BRF and flux), shared by the CPU tracers and the OptiX programs: after
// its emission a photon is followed from surface to surface or, in scenes with optical turbid media,
// from event to event (leaf collision, tile wall, medium boundary, surface, escape), and scattered at
// each surface hit and leaf collision until it is lost or reaches max_depth scattering events. What a
// run tallies at those events is the caller's (PhotonEvents below); the order of the random draws, and
// so each photon's path, is this file's.
//
// PhotonScene, the scene as these paths see it (a class with these members):
//   closest(Vec3 origin, Vec3 direction): the closest hit between kTransportNear and kTransportFar;
//   material(int32_t id): the material, or null for an id outside the materials;
//   tiling(): the periodic tiling;
//   boundary_medium(int32_t material_id), medium_orientation(int32_t medium), media(), media_count():
//       the optical turbid media (core/transport_steps.h).
// PhotonEvents (a class with these members), each called before the photon scatters:
//   surface(const HitRecord& hit, const SurfaceMaterial& material, const PhotonPath<Weight>& photon);
//   leaf(const MediumEvent& collision, const SurfaceMaterial& material, const LeafCollision& leaf,
//        const PhotonPath<Weight>& photon);
//   escape(int32_t depth, const PhotonPath<Weight>& photon): the photon leaves the scene after `depth`
//       scattering events.
#include <stdint.h>

#include "core/forward_photons.h"
#include "core/medium_transport.h"
#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/transport_steps.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

inline constexpr int32_t kMaxPhotonBoundaryCrossings = 128;

// A photon in flight: its start, its band weights (the caller's array), its generator, where it is and
// how often it crossed tile walls and medium boundaries (neither counts as a scattering event).
template <class Weight>
struct PhotonPath {
    PhotonStart start;
    Weight* weights = nullptr;
    Pcg32 rng;
    Vec3 origin;
    Vec3 direction;
    int32_t reentries = 0;
    int32_t boundary_crossings = 0;
};

// What every photon of a run shares.
struct PhotonRun {
    const float* table = nullptr;
    int32_t n_bands = 0;
    int32_t max_depth = 0;
    int32_t rr_depth = 0;
};

// After a miss in a scene without media: moves a periodic photon through the tile wall ahead while it
// has re-entries left. False: the photon escapes.
template <class Weight>
VORN_HOST_DEVICE bool reenter_tile_after_miss(const backend::RepetitiveConfig& tiling, PhotonPath<Weight>& photon) {
    if (!photon.start.periodic || photon.reentries >= photon.start.num_repetitions) return false;
    const PeriodicExit exit = periodic_exit_distance(tiling, photon.origin, photon.direction);
    if (exit.axis < 0) return false;
    photon.origin = wrap_to_opposite_wall(tiling, photon.origin + exit.distance * photon.direction, photon.direction,
                                          exit.axis);
    ++photon.reentries;
    return true;
}

// The two media events that move a photon without scattering: a tile exit (re-entry on the far side,
// media collected anew) and a boundary crossing (toggle). False: the photon ends (more than 128
// crossings, or a ninth medium).
template <class PhotonScene, class Weight>
VORN_HOST_DEVICE bool follow_transport_event(const PhotonScene& scene, const MediumEvent& event, ActiveMediumList& list,
                                             PhotonPath<Weight>& photon) {
    if (event.kind == MediumEventKind::periodic_exit) {
        photon.origin = wrap_to_opposite_wall(scene.tiling(), photon.origin + event.exit_distance * photon.direction,
                                              photon.direction, event.exit_axis) +
                        kPastSurface * photon.direction;
        list = collect_enclosing_media(scene, photon.origin, photon.direction);
        ++photon.reentries;
        return true;
    }
    if (++photon.boundary_crossings > kMaxPhotonBoundaryCrossings) return false;
    if (!toggle_active_medium(list, event.medium_id, event.instance_id)) return false;
    photon.origin = event.position + kPastSurface * photon.direction;
    return true;
}

// Surface events, then the scattering, until the photon ends; for scenes without optical turbid media.
template <class PhotonScene, class PhotonEvents, class Weight>
VORN_HOST_DEVICE void trace_photon_surfaces(const PhotonScene& scene, PhotonEvents& events, const PhotonRun& run,
                                            PhotonPath<Weight>& photon) {
    for (int32_t depth = 0; depth < run.max_depth;) {
        const backend::HitRecord hit = scene.closest(photon.origin, photon.direction);
        if (!hit.hit) {
            if (reenter_tile_after_miss(scene.tiling(), photon)) continue;
            events.escape(depth, photon);
            return;
        }
        const backend::SurfaceMaterial* material = scene.material(hit.material_id);
        if (material == nullptr) return;
        events.surface(hit, *material, photon);
        if (!scatter_at_surface(*material, hit, run.table, run.n_bands, depth, run.rr_depth, photon.rng,
                                photon.weights, photon.origin, photon.direction)) {
            return;
        }
        ++depth;
    }
}

// The same through optical turbid media: the photon starts in the media that enclose its origin.
template <class PhotonScene, class PhotonEvents, class Weight>
VORN_HOST_DEVICE void trace_photon_media(const PhotonScene& scene, PhotonEvents& events, const PhotonRun& run,
                                         PhotonPath<Weight>& photon) {
    ActiveMediumList list = collect_enclosing_media(scene, photon.origin, photon.direction);
    for (int32_t depth = 0; depth < run.max_depth;) {
        const MediumEvent event =
            next_medium_event(scene, photon.origin, photon.direction, list, photon.reentries, photon.rng);
        switch (event.kind) {
            case MediumEventKind::medium_collision: {
                if (event.medium_id < 0 || event.medium_id >= scene.media_count()) return;
                const backend::OpticalTurbidMedium& medium = scene.media()[event.medium_id];
                const backend::SurfaceMaterial* material = scene.material(medium.material_id);
                if (material == nullptr) return;
                const LeafCollision leaf = draw_leaf_collision(medium, photon.direction, photon.rng);
                events.leaf(event, *material, leaf, photon);
                if (!scatter_at_leaf(*material, leaf, event.position, run.table, run.n_bands, depth, run.rr_depth,
                                     photon.rng, photon.weights, photon.origin, photon.direction)) {
                    return;
                }
                ++depth;
                break;
            }
            case MediumEventKind::periodic_exit:
            case MediumEventKind::medium_boundary:
                if (!follow_transport_event(scene, event, list, photon)) return;
                break;
            case MediumEventKind::surface: {
                const backend::SurfaceMaterial* material = scene.material(event.hit.material_id);
                if (material == nullptr) return;
                events.surface(event.hit, *material, photon);
                if (!scatter_at_surface(*material, event.hit, run.table, run.n_bands, depth, run.rr_depth, photon.rng,
                                        photon.weights, photon.origin, photon.direction)) {
                    return;
                }
                ++depth;
                break;
            }
            case MediumEventKind::escape:
                events.escape(depth, photon);
                return;
        }
    }
}

}  // namespace vorn::core
