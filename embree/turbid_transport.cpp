#include "embree/turbid_transport.h"

#include <algorithm>
#include <cmath>

#include "embree/ray_query.h"

namespace vorn::embree {

namespace {

const backend::OpticalTurbidMedium* medium_or_null(const EmbreeSceneManager& scene, int32_t medium_id) {
    const auto& media = scene.optical_turbid_media_table().media;
    if (medium_id < 0 || static_cast<std::size_t>(medium_id) >= media.size()) return nullptr;
    return &media[static_cast<std::size_t>(medium_id)];
}

// A boundary that names a medium the table lacks is a broken scene, not an empty medium.
const backend::OpticalTurbidMedium& checked_medium(const EmbreeSceneManager& scene, int32_t medium_id) {
    return scene.optical_turbid_media_table().media.at(static_cast<std::size_t>(medium_id));
}

float extinction_along(const backend::OpticalTurbidMedium& medium, Vec3 direction) {
    const float d[3] = {direction.x, direction.y, direction.z};
    return backend::medium_extinction(medium, d);
}

}  // namespace

HitRecord closest_transport_hit(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    const float o[3] = {origin.x, origin.y, origin.z};
    const float d[3] = {direction.x, direction.y, direction.z};
    return scene.intersect_closest(o, d, kTransportNear, kTransportFar);
}

int32_t boundary_medium(const EmbreeSceneManager& scene, int32_t material_id) {
    return core::boundary_medium(scene_tables(scene), material_id);
}

float active_medium_extinction(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction) {
    return core::active_medium_extinction(list, scene_tables(scene), direction);
}

int32_t select_active_medium(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction, float u) {
    return core::select_active_medium(list, scene_tables(scene), direction, u);
}

PeriodicExit periodic_exit_distance(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    return core::periodic_exit_distance(scene.repetitive(), origin, direction);
}

TransportStep next_transport_step(const EmbreeSceneManager& scene, const HitRecord& hit, const PeriodicExit& exit,
                                  int32_t periodic_crossings) {
    return core::next_transport_step(scene_tables(scene), hit, exit, periodic_crossings);
}

ActiveMediumList collect_enclosing_media(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    return core::collect_enclosing_media(scene_tables(scene), EmbreeRayQuery(scene), origin, direction);
}

MediumOpticalDepth medium_optical_depth(const EmbreeSceneManager& scene, Vec3& origin, Vec3 direction,
                                        ActiveMediumList& list, const ActiveMediumList* tracked) {
    MediumOpticalDepth result;
    const RepetitiveConfig& tiling = scene.repetitive();
    int32_t crossings = 0;
    for (int step = 0; step < kMaxTransportSteps; ++step) {
        const HitRecord hit = closest_transport_hit(scene, origin, direction);
        const PeriodicExit exit = periodic_exit_distance(scene, origin, direction);
        const TransportStep next = next_transport_step(scene, hit, exit, crossings);

        if (list.count > 0) {
            const float sigma = active_medium_extinction(list, scene, direction);
            if (!hit.hit && !next.cross_tile && sigma > 0.0f) {
                // the ray would leave the scene inside a medium
                result.blocked = 1;
                return result;
            }
            result.optical_depth += sigma * next.distance;
            if (tracked != nullptr) {
                for (int32_t j = 0; j < tracked->count; ++j) {
                    if (find_active_medium(list, tracked->medium_ids[j], tracked->instance_ids[j]) < 0) continue;
                    result.tracked_distances[j] += next.distance;
                    const backend::OpticalTurbidMedium* medium = medium_or_null(scene, tracked->medium_ids[j]);
                    if (medium != nullptr) {
                        result.tracked_optical_depths[j] += extinction_along(*medium, direction) * next.distance;
                    }
                }
            }
        }

        if (next.cross_tile) {
            origin = wrap_to_opposite_wall(tiling, origin + exit.distance * direction, direction, exit.axis) +
                     kPastSurface * direction;
            ++crossings;
            list = collect_enclosing_media(scene, origin, direction);
            continue;
        }
        if (!hit.hit) return result;
        const int32_t medium = boundary_medium(scene, hit.material_id);
        if (medium < 0) {
            result.blocked = 1;
            return result;
        }
        checked_medium(scene, medium);
        if (!toggle_active_medium(list, medium, hit.instance_id)) {
            result.blocked = 1;
            return result;
        }
        origin = load_vec3(hit.position) + kPastSurface * direction;
    }
    result.blocked = 1;
    return result;
}

float hotspot_transmittance(const EmbreeSceneManager& scene, const MediumOpticalDepth& record,
                            const ActiveMediumList& tracked, Vec3 sun, Vec3 view) {
    if (record.blocked) return 0.0f;
    float factor = 1.0f;
    float tracked_depth = 0.0f;
    for (int32_t j = 0; j < tracked.count; ++j) {
        const backend::OpticalTurbidMedium* medium = medium_or_null(scene, tracked.medium_ids[j]);
        const float ls = record.tracked_distances[j];
        const float tau = record.tracked_optical_depths[j];
        if (medium == nullptr || !(ls > 0.0f) || !(tau > 0.0f)) continue;
        const float lv = tracked.path_lengths[j];
        const float l = medium->leaf_characteristic_length;
        float f;
        if (lv > 0.0f && l > 0.0f) {
            const float sigma_s = extinction_along(*medium, sun);
            const float delta = length(sun - view);
            if (delta <= 1e-6f) {
                // the sun path re-travels the viewed leaves; only its part beyond the camera path counts
                f = -sigma_s * std::max(0.0f, ls - lv);
            } else {
                const float sigma_v = extinction_along(*medium, view);
                const float x = delta / l;
                const float m = std::min(lv, ls);
                const float overlap = std::min(std::sqrt(std::max(0.0f, sigma_v * sigma_s)) * (-std::expm1(-x * m)) / x,
                                               std::min(sigma_s * ls, sigma_v * lv));
                f = std::min(0.0f, overlap - tau);
            }
        } else {
            f = -tau;
        }
        factor *= std::exp(f);
        tracked_depth += tau;
    }
    return std::exp(-std::max(0.0f, record.optical_depth - tracked_depth)) * factor;
}

}  // namespace vorn::embree
