#include "embree/turbid_transport.h"

#include <algorithm>
#include <cmath>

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
    const auto& ids = scene.material_medium_ids();
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= ids.size()) return -1;
    return ids[static_cast<std::size_t>(material_id)];
}

float active_medium_extinction(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction) {
    float sigma = 0.0f;
    for (int32_t i = 0; i < list.count; ++i) {
        const backend::OpticalTurbidMedium* medium = medium_or_null(scene, list.medium_ids[i]);
        if (medium != nullptr) sigma += extinction_along(*medium, direction);
    }
    return sigma;
}

int32_t select_active_medium(const ActiveMediumList& list, const EmbreeSceneManager& scene, Vec3 direction, float u) {
    const float total = active_medium_extinction(list, scene, direction);
    if (list.count <= 0 || !(total > 0.0f)) return -1;
    const auto& media = scene.optical_turbid_media_table().media;
    const float d[3] = {direction.x, direction.y, direction.z};
    return backend::select_turbid_medium(media.data(), static_cast<int32_t>(media.size()), list.medium_ids, list.count,
                                         d, u, total);
}

PeriodicExit periodic_exit_distance(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    PeriodicExit exit;
    const RepetitiveConfig& tiling = scene.repetitive();
    if (tiling.scene_x_size <= 0.0f || tiling.scene_y_size <= 0.0f) return exit;
    // the nearest wall wins; on a tie the x wall, which is tried first
    const auto consider = [&](float wall, float o, float d, int32_t axis) {
        const float t = (wall - o) / d;
        if (t > 1e-4f && t < exit.distance) {
            exit.distance = t;
            exit.axis = axis;
        }
    };
    if (std::fabs(direction.x) > 1e-8f) {
        consider(0.0f, origin.x, direction.x, 0);
        consider(tiling.scene_x_size, origin.x, direction.x, 0);
    }
    if (std::fabs(direction.y) > 1e-8f) {
        consider(0.0f, origin.y, direction.y, 1);
        consider(tiling.scene_y_size, origin.y, direction.y, 1);
    }
    return exit;
}

TransportStep next_transport_step(const EmbreeSceneManager& scene, const HitRecord& hit, const PeriodicExit& exit,
                                  int32_t periodic_crossings) {
    const bool crossing_left = periodic_crossings < scene.repetitive().num_repetitions && exit.axis != -1;
    const bool boundary = hit.hit && boundary_medium(scene, hit.material_id) >= 0;
    TransportStep step;
    step.cross_tile = tile_wall_comes_first(crossing_left, hit.hit != 0, hit.t, boundary, exit.distance);
    if (step.cross_tile) {
        step.distance = exit.distance;
    } else if (hit.hit) {
        step.distance = hit.t;
    }
    return step;
}

ActiveMediumList collect_enclosing_media(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction) {
    ActiveMediumList list;
    int32_t seen[kMaxTransportSteps];
    int seen_count = 0;
    for (int step = 0; step < kMaxTransportSteps; ++step) {
        const HitRecord hit = closest_transport_hit(scene, origin, direction);
        if (!hit.hit) break;
        const int32_t medium = boundary_medium(scene, hit.material_id);
        if (medium >= 0) {
            // only the first boundary hit of an instance decides whether the origin lies inside it
            const bool known = std::find(seen, seen + seen_count, hit.instance_id) != seen + seen_count;
            if (!known) {
                if (seen_count == kMaxTransportSteps) break;
                seen[seen_count++] = hit.instance_id;
                const int32_t orientation = checked_medium(scene, medium).orientation;
                const bool leaving = (orientation == 1 && hit.is_back_face) || (orientation == -1 && !hit.is_back_face);
                if (leaving && find_active_medium(list, medium, hit.instance_id) < 0) {
                    if (list.count == backend::kMaxOverlappingMedia) break;
                    list.medium_ids[list.count] = medium;
                    list.instance_ids[list.count] = hit.instance_id;
                    list.path_lengths[list.count] = 0.0f;
                    ++list.count;
                }
            }
        }
        origin = load_vec3(hit.position) + kPastSurface * direction;
    }
    return list;
}

MediumEvent next_medium_event(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction,
                              const ActiveMediumList& list, int32_t periodic_crossings, Pcg32& rng) {
    MediumEvent event;
    event.hit = closest_transport_hit(scene, origin, direction);
    const PeriodicExit exit = periodic_exit_distance(scene, origin, direction);
    event.exit_distance = exit.distance;
    event.exit_axis = exit.axis;

    const TransportStep next = next_transport_step(scene, event.hit, exit, periodic_crossings);

    if (list.count > 0) {
        const auto& media = scene.optical_turbid_media_table().media;
        const float d[3] = {direction.x, direction.y, direction.z};
        const float u_distance = rng.next_float();
        const backend::CombinedFreePathSample free_path = backend::sample_combined_free_path_native(
            media.data(), static_cast<int32_t>(media.size()), list.medium_ids, list.count, d, u_distance, 0.0f);
        if (free_path.sigma_total > 0.0f && next.distance > free_path.distance) {
            // the same extinction sum as the free path's, so a slot is always found
            const int32_t slot = std::max(0, select_active_medium(list, scene, direction, rng.next_float()));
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
        const int32_t medium_at_hit = boundary_medium(scene, event.hit.material_id);
        event.kind = medium_at_hit >= 0 ? MediumEventKind::medium_boundary : MediumEventKind::surface;
        event.distance = event.hit.t;
        event.position = load_vec3(event.hit.position);
        event.medium_id = medium_at_hit;
        event.instance_id = event.hit.instance_id;
    }
    return event;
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
