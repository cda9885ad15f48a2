/*
 * Adapts the table-based transport steps to callers that hold an EmbreeSceneManager. Most
 * functions here derive the scene's tables, a ray query over it, or both, and pass them to the
 * header's overloads, so the stepping rules stay in one place. No state is kept between calls.
 */
#include "embree/turbid_transport.h"

#include <algorithm>
#include <cmath>

namespace vorn::embree {

HitRecord closest_transport_hit(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    return transport_hit(EmbreeRayQuery(scene), origin, direction);
}

int32_t boundary_medium(const EmbreeSceneManager& scene, int32_t material_id) {
    const auto& ids = scene.description().material_medium_ids();
    // Ids outside the table mean no medium: with three entries, both -1 and 3 give -1.
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= ids.size()) return -1;
    return ids[static_cast<std::size_t>(material_id)];
}

float active_medium_extinction(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction) {
    // The tables argument selects the header's inline overload; passing `scene` itself would
    // recurse without end.
    return active_medium_extinction(list, scene_tables(scene), direction);
}

int32_t select_active_medium(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction, float u) {
    return select_active_medium(list, scene_tables(scene), direction, u);
}

PeriodicExit periodic_exit_distance(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    return core::periodic_exit_distance(scene.description().repetitive(), origin, direction);
}

TransportStep next_transport_step(const EmbreeSceneManager& scene, const HitRecord& hit, const PeriodicExit& exit,
                                  int32_t periodic_crossings) {
    return next_transport_step(scene_tables(scene), hit, exit, periodic_crossings);
}

ActiveMediumList collect_enclosing_media(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    // TransportView stores references, and this query is a temporary that dies with the return
    // statement, so no view may outlast the call.
    return collect_enclosing_media(scene_tables(scene), EmbreeRayQuery(scene), origin, direction);
}

MediumOpticalDepth medium_optical_depth(const EmbreeSceneManager& scene, Vec3& origin, Vec3 direction,
                                        ActiveMediumList& list, const ActiveMediumList* tracked) {
    // Callers that still need the starting origin or list must copy them first.
    return medium_optical_depth(scene_tables(scene), EmbreeRayQuery(scene), origin, direction, list, tracked);
}

}  // namespace vorn::embree
