#include "embree/turbid_transport.h"

#include <algorithm>
#include <cmath>

namespace vorn::embree {

HitRecord closest_transport_hit(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    return transport_hit(EmbreeRayQuery(scene), origin, direction);
}

int32_t boundary_medium(const EmbreeSceneManager& scene, int32_t material_id) {
    const auto& ids = scene.material_medium_ids();
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= ids.size()) return -1;
    return ids[static_cast<std::size_t>(material_id)];
}

float active_medium_extinction(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction) {
    return active_medium_extinction(list, scene_tables(scene), direction);
}

int32_t select_active_medium(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction, float u) {
    return select_active_medium(list, scene_tables(scene), direction, u);
}

PeriodicExit periodic_exit_distance(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    return core::periodic_exit_distance(scene.repetitive(), origin, direction);
}

TransportStep next_transport_step(const EmbreeSceneManager& scene, const HitRecord& hit, const PeriodicExit& exit,
                                  int32_t periodic_crossings) {
    return next_transport_step(scene_tables(scene), hit, exit, periodic_crossings);
}

ActiveMediumList collect_enclosing_media(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    return collect_enclosing_media(scene_tables(scene), EmbreeRayQuery(scene), origin, direction);
}

MediumOpticalDepth medium_optical_depth(const EmbreeSceneManager& scene, Vec3& origin, Vec3 direction,
                                        ActiveMediumList& list, const ActiveMediumList* tracked) {
    return medium_optical_depth(scene_tables(scene), EmbreeRayQuery(scene), origin, direction, list, tracked);
}

MediumEvent next_medium_event(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction,
                              const ActiveMediumList& list, int32_t periodic_crossings, Pcg32& rng) {
    const SceneTables tables = scene_tables(scene);
    MediumEvent event;
    event.hit = closest_transport_hit(scene, origin, direction);
    const PeriodicExit exit = core::periodic_exit_distance(tables.tiling, origin, direction);
    event.exit_distance = exit.distance;
    event.exit_axis = exit.axis;

    const TransportStep next = next_transport_step(tables, event.hit, exit, periodic_crossings);

    if (list.count > 0) {
        const float d[3] = {direction.x, direction.y, direction.z};
        const float u_distance = rng.next_float();
        const backend::CombinedFreePathSample free_path = backend::sample_combined_free_path_native(
            tables.media, tables.media_count, list.medium_ids, list.count, d, u_distance, 0.0f);
        if (free_path.sigma_total > 0.0f && next.distance > free_path.distance) {
            // the same extinction sum as the free path's, so a slot is always found
            const int32_t slot = std::max(0, select_active_medium(list, tables, direction, rng.next_float()));
            event.kind = MediumEventKind::medium_collision;
            event.distance = free_path.distance;
            event.position = origin + free_path.distance * direction;
            event.medium_id = list.medium_ids[slot];
            event.instance_id = list.instance_ids[slot];
            return event;
        }
    }
    if (next.cross_tile) {
        event.kind = MediumEventKind::periodic_exit;
        event.distance = exit.distance;
        event.position = origin + exit.distance * direction;
        return event;
    }
    if (event.hit.hit) {
        const int32_t medium_at_hit = core::boundary_medium(tables, event.hit.material_id);
        event.kind = medium_at_hit >= 0 ? MediumEventKind::medium_boundary : MediumEventKind::surface;
        event.distance = event.hit.t;
        event.position = load_vec3(event.hit.position);
        event.medium_id = medium_at_hit;
        event.instance_id = event.hit.instance_id;
    }
    return event;
}

}  // namespace vorn::embree
