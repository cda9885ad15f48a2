#pragma once
// Transport of the CPU tracers through optical turbid media: the shared steps of core/transport_steps.h
// over a launch record's scene tables and a ray query (the media that enclose a point, the extinction
// of a list of active media, the optical depth of a ray to the sky through
// media and periodic tiles, and its hotspot correction). Everything here only reads the scene; the list,
// origin and generator of a path belong to the caller. Nothing allocates: lists hold at most
// kMaxOverlappingMedia entries and every loop has a fixed bound.
#include <math.h>
#include <stdint.h>

#include <stdexcept>

#include "core/medium_transport.h"
#include "core/optical_turbid_media.h"
#include "core/physical_constants.h"
#include "core/sampling.h"
#include "core/scene_tables.h"
#include "core/transport_steps.h"
#include "core/vec3.h"
#include "embree/ray_query.h"
#include "embree/embree_scene_manager.h"

namespace vorn::embree {

// Closest hit from `origin` between kTransportNear and kTransportFar.
template <class RayQuery>
HitRecord transport_hit(const RayQuery& rays, Vec3 origin, Vec3 direction, HitFields fields = HitFields::normals) {
    return rays.closest_hit(origin, direction, kTransportNear, kTransportFar, fields);
}

// The scene as the shared transport steps see it (their TransportScene): the launch record's tables
// and a ray query. Refuses a boundary that names a medium the table lacks, which is a broken scene
// rather than an empty medium.
template <class RayQuery>
class TransportView {
public:
    TransportView(const SceneTables& tables, const RayQuery& rays) : tables_(tables), rays_(rays) {}
    // the steps read only the hit's topology
    HitRecord closest(Vec3 origin, Vec3 direction) const {
        return transport_hit(rays_, origin, direction, HitFields::topology);
    }
    int32_t boundary_medium(int32_t material_id) const { return core::boundary_medium(tables_, material_id); }
    int32_t medium_orientation(int32_t medium) const {
        const backend::OpticalTurbidMedium* record = medium_at(tables_, medium);
        if (record == nullptr) throw std::out_of_range("a boundary material names a medium outside the media table");
        return record->orientation;
    }
    const backend::OpticalTurbidMedium* media() const { return tables_.media; }
    int32_t media_count() const { return tables_.media_count; }
    const RepetitiveConfig& tiling() const { return tables_.tiling; }

private:
    const SceneTables& tables_;
    const RayQuery& rays_;
};

// Summed extinction of the list along `direction`; ids outside the media table add nothing.
inline float active_medium_extinction(const ActiveMediumList& list, const SceneTables& scene, Vec3 direction) {
    return core::active_medium_extinction(list, scene.media, scene.media_count, direction);
}

// Slot chosen in proportion to extinction, or -1 for an empty list or no extinction.
inline int32_t select_active_medium(const ActiveMediumList& list, const SceneTables& scene, Vec3 direction, float u) {
    return core::select_active_medium(list, scene.media, scene.media_count, direction, u);
}

// Which of `hit` and the tile wall at `exit` a path takes next, `periodic_crossings` tile crossings into it.
inline TransportStep next_transport_step(const SceneTables& scene, const HitRecord& hit, const PeriodicExit& exit,
                                         int32_t periodic_crossings) {
    const bool boundary = hit.hit && core::boundary_medium(scene, hit.material_id) >= 0;
    return core::next_transport_step(scene.tiling.num_repetitions, periodic_crossings, hit.hit != 0, hit.t, boundary,
                                     exit);
}

// Media containing `origin`, from one probe ray along `direction`. Throws std::out_of_range for a
// material mapped beyond the media table.
template <class RayQuery>
ActiveMediumList collect_enclosing_media(const SceneTables& scene, const RayQuery& rays, Vec3 origin,
                                         Vec3 direction) {
    return core::collect_enclosing_media(TransportView<RayQuery>(scene, rays), origin, direction);
}

// Optical depth from `origin` to the sky along `direction`. Moves `origin` and rewrites `list` as the
// ray crosses boundaries and tiles. The entries of `tracked` (may be null) that are also in the current
// list receive the lengths and depths gathered inside them. Throws std::out_of_range for a material
// mapped beyond the media table.
template <class RayQuery>
MediumOpticalDepth medium_optical_depth(const SceneTables& scene, const RayQuery& rays, Vec3& origin,
                                        Vec3 direction, ActiveMediumList& list, const ActiveMediumList* tracked) {
    return core::medium_optical_depth(TransportView<RayQuery>(scene, rays), origin, direction, list, tracked);
}

// Sun transmittance of a record computed with `tracked`, given that the camera ray already crossed the
// leaves of every tracked medium: in each, the part of the sun path that runs through the same leaves
// as the camera path is not counted twice. `view` points back along the camera ray.
inline float hotspot_transmittance(const SceneTables& scene, const MediumOpticalDepth& record,
                                   const ActiveMediumList& tracked, Vec3 sun, Vec3 view) {
    return core::hotspot_transmittance(scene.media, scene.media_count, record, tracked, sun, view);
}

// ----- the same over the CPU scene manager, for the forward photon tracers ---------------------------

HitRecord closest_transport_hit(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction);
int32_t boundary_medium(const EmbreeSceneManager& scene, int32_t material_id);
float active_medium_extinction(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction);
int32_t select_active_medium(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction, float u);
// The crossing count is not consulted: callers compare theirs with num_repetitions.
PeriodicExit periodic_exit_distance(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction);
TransportStep next_transport_step(const EmbreeSceneManager& scene, const HitRecord& hit, const PeriodicExit& exit,
                                  int32_t periodic_crossings);
ActiveMediumList collect_enclosing_media(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction);
MediumOpticalDepth medium_optical_depth(const EmbreeSceneManager& scene, Vec3& origin, Vec3 direction,
                                        ActiveMediumList& list, const ActiveMediumList* tracked);

}  // namespace vorn::embree
