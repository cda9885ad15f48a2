#pragma once
// The records and steps of transport through optical turbid media that every tracer shares: the list of
// media that contain a path's point, the events and optical depths a path gathers, the periodic tile wall
// and its rule against a hit beyond it, the media enclosing a point and the next free-path event. The
// steps read the scene through SceneTables; the two that trace rays take a ray query (RayQuery below).
// Nothing here allocates or throws: lists hold at most kMaxOverlappingMedia entries and every loop has a
// fixed bound. GLSL twin: vulkan/shaders/medium_transport.glsl.
#include <math.h>
#include <stdint.h>

#include "core/optical_turbid_media.h"
#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

inline constexpr float kTransportNear = 1e-4f;
inline constexpr float kTransportFar = 1e30f;
inline constexpr float kPastSurface = 2e-4f;    // step past a surface or boundary after crossing it
inline constexpr float kCoincident = 5e-4f;     // a boundary this close to a tile edge is the tile edge
inline constexpr float kNoDistance = 1e16f;
inline constexpr int kMaxTransportSteps = 128;  // probe hits, optical-depth steps, seen instances

// The media that contain the current point of a path. An entry is the pair (medium, instance); entries
// keep the order they were added in, and removing one shifts the later ones down.
struct ActiveMediumList {
    int32_t count = 0;
    int32_t medium_ids[backend::kMaxOverlappingMedia] = {};
    int32_t instance_ids[backend::kMaxOverlappingMedia] = {};
    // how far the camera ray has travelled inside the entry (hotspot correlation of the backward tracer)
    float path_lengths[backend::kMaxOverlappingMedia] = {};
};

enum class MediumEventKind : int32_t {
    escape = 0,
    surface = 1,
    medium_boundary = 2,
    periodic_exit = 3,
    medium_collision = 4,
};

struct MediumEvent {
    MediumEventKind kind = MediumEventKind::escape;
    backend::HitRecord hit;
    float exit_distance = kNoDistance;
    int32_t exit_axis = -1;
    float distance = kNoDistance;
    Vec3 position;
    int32_t medium_id = -1;
    int32_t instance_id = -1;
};

struct MediumOpticalDepth {
    float optical_depth = 0.0f;
    uint8_t blocked = 0;  // the ray cannot reach the sky
    // per entry of the tracked list: length of the ray inside it and optical depth gathered there
    float tracked_distances[backend::kMaxOverlappingMedia] = {};
    float tracked_optical_depths[backend::kMaxOverlappingMedia] = {};
};

// Distance to the wall of the periodic tile [0, x] x [0, y] and its axis (0 x, 1 y, -1 none).
struct PeriodicExit {
    float distance = kNoDistance;
    int32_t axis = -1;
};

// Whether a path crosses the periodic tile wall before it takes its closest hit: when a crossing is left and
// either nothing is hit, the hit lies beyond the wall (outside the tile, where the crossing puts the tile's own
// copy of the scene), or the hit is a medium boundary within kCoincident before the wall (such a boundary is
// the wall). So every hit a path takes lies inside the tile.
VORN_HOST_DEVICE inline bool tile_wall_comes_first(bool crossing_left, bool hit, float hit_distance,
                                                   bool hit_is_medium_boundary, float exit_distance) {
    if (!crossing_left) return false;
    if (!hit || hit_distance > exit_distance) return true;
    return hit_is_medium_boundary && hit_distance + kCoincident >= exit_distance;
}

// The next stretch of a path: to the tile wall when the path crosses it first, else to its closest hit.
struct TransportStep {
    bool cross_tile = false;
    float distance = kNoDistance;  // kNoDistance: neither a hit nor a crossing ahead
};

// A point that reached the tile wall of `axis` moved to the opposite wall.
VORN_HOST_DEVICE inline Vec3 wrap_to_opposite_wall(const backend::RepetitiveConfig& tiling, Vec3 point, Vec3 direction,
                                                   int32_t axis) {
    if (axis == 0) point.x += direction.x > 0.0f ? -tiling.scene_x_size : tiling.scene_x_size;
    if (axis == 1) point.y += direction.y > 0.0f ? -tiling.scene_y_size : tiling.scene_y_size;
    return point;
}

// Position of the pair in the list, or -1.
VORN_HOST_DEVICE inline int32_t find_active_medium(const ActiveMediumList& list, int32_t medium_id,
                                                   int32_t instance_id) {
    for (int32_t i = 0; i < list.count; ++i) {
        if (list.medium_ids[i] == medium_id && list.instance_ids[i] == instance_id) return i;
    }
    return -1;
}

// Removes the pair when listed, else appends it with path length 0; false (list unchanged) when a full
// list would have to grow.
VORN_HOST_DEVICE inline bool toggle_active_medium(ActiveMediumList& list, int32_t medium_id, int32_t instance_id) {
    const int32_t at = find_active_medium(list, medium_id, instance_id);
    if (at >= 0) {
        for (int32_t j = at + 1; j < list.count; ++j) {
            list.medium_ids[j - 1] = list.medium_ids[j];
            list.instance_ids[j - 1] = list.instance_ids[j];
            list.path_lengths[j - 1] = list.path_lengths[j];
        }
        --list.count;
        return true;
    }
    if (list.count == backend::kMaxOverlappingMedia) return false;
    list.medium_ids[list.count] = medium_id;
    list.instance_ids[list.count] = instance_id;
    list.path_lengths[list.count] = 0.0f;
    ++list.count;
    return true;
}

// The tables of a scene that a path reads, as pointers and counts: what a backend hands its tracers
// (the CPU scene's vectors, a device's bound buffers). Ids outside a table read as absent.
struct SceneTables {
    const backend::SurfaceMaterial* materials = nullptr;
    int32_t material_count = 0;
    const float* spectral_table = nullptr;
    const backend::OpticalTurbidMedium* media = nullptr;
    int32_t media_count = 0;
    const int32_t* material_medium_ids = nullptr;  // per material: the medium its surfaces bound, or -1
    int32_t material_medium_id_count = 0;
    backend::RepetitiveConfig tiling;
};

// RayQuery, the scene's acceleration structure as the steps that trace rays see it (a class with these
// const members; each backend implements it):
//   backend::HitRecord closest_hit(Vec3 origin, Vec3 direction, float t_near, float t_far): the closest hit;
//   bool occluded(Vec3 origin, Vec3 direction, float t_far): any hit between 1e-4 and t_far;
//   bool occluded_periodic(Vec3 origin, Vec3 direction, float t_far): the same through the periodic tiles.

VORN_HOST_DEVICE inline const backend::OpticalTurbidMedium* medium_at(const SceneTables& scene, int32_t medium_id) {
    if (medium_id < 0 || medium_id >= scene.media_count) return nullptr;
    return &scene.media[medium_id];
}

VORN_HOST_DEVICE inline const backend::SurfaceMaterial* material_at(const SceneTables& scene, int32_t material_id) {
    if (material_id < 0 || material_id >= scene.material_count) return nullptr;
    return &scene.materials[material_id];
}

// Medium that a hit material bounds, or -1 (material outside material_medium_ids or mapped to none).
VORN_HOST_DEVICE inline int32_t boundary_medium(const SceneTables& scene, int32_t material_id) {
    if (material_id < 0 || material_id >= scene.material_medium_id_count) return -1;
    return scene.material_medium_ids[material_id];
}

// Summed extinction of the list along `direction`; ids outside the media table add nothing.
VORN_HOST_DEVICE inline float active_medium_extinction(const ActiveMediumList& list, const SceneTables& scene,
                                                       Vec3 direction) {
    const float d[3] = {direction.x, direction.y, direction.z};
    float sigma = 0.0f;
    for (int32_t i = 0; i < list.count; ++i) {
        const backend::OpticalTurbidMedium* medium = medium_at(scene, list.medium_ids[i]);
        if (medium != nullptr) sigma += backend::medium_extinction(*medium, d);
    }
    return sigma;
}

// Slot chosen in proportion to extinction, or -1 for an empty list or no extinction.
VORN_HOST_DEVICE inline int32_t select_active_medium(const ActiveMediumList& list, const SceneTables& scene,
                                                     Vec3 direction, float u) {
    const float total = active_medium_extinction(list, scene, direction);
    if (list.count <= 0 || !(total > 0.0f)) return -1;
    const float d[3] = {direction.x, direction.y, direction.z};
    return backend::select_turbid_medium(scene.media, scene.media_count, list.medium_ids, list.count, d, u, total);
}

// The nearest wall of the tile ahead of `origin`; on a tie the x wall, which is tried first. Nothing
// for a tile without positive sizes. The crossing count is not consulted: callers compare theirs with
// num_repetitions.
VORN_HOST_DEVICE inline PeriodicExit periodic_exit_distance(const backend::RepetitiveConfig& tiling, Vec3 origin,
                                                            Vec3 direction) {
    PeriodicExit exit;
    if (tiling.scene_x_size <= 0.0f || tiling.scene_y_size <= 0.0f) return exit;
    const float walls[4] = {0.0f, tiling.scene_x_size, 0.0f, tiling.scene_y_size};
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t axis = k / 2;
        const float d = axis == 0 ? direction.x : direction.y;
        if (!(fabsf(d) > 1e-8f)) continue;
        const float t = (walls[k] - (axis == 0 ? origin.x : origin.y)) / d;
        if (t > 1e-4f && t < exit.distance) {
            exit.distance = t;
            exit.axis = axis;
        }
    }
    return exit;
}

// Which of `hit` and the tile wall at `exit` a path takes next, `periodic_crossings` tile crossings into it.
VORN_HOST_DEVICE inline TransportStep next_transport_step(const SceneTables& scene, const backend::HitRecord& hit,
                                                          PeriodicExit exit, int32_t periodic_crossings) {
    const bool crossing_left = periodic_crossings < scene.tiling.num_repetitions && exit.axis != -1;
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

// The probe that finds the media containing a point: a ray from it along one direction, of which only the
// first boundary hit of each instance decides whether the point lies inside that instance's medium. Each
// closest hit of the probe's ray from probe.origin goes to take_enclosing_media_hit until it is done.
struct EnclosingMediaProbe {
    ActiveMediumList list;
    Vec3 origin;  // where the probe's next ray starts
    int32_t seen[kMaxTransportSteps] = {};
    int32_t seen_count = 0;
    int32_t step = 0;
    bool done = false;
};

// True when the probe is done.
VORN_HOST_DEVICE inline bool take_enclosing_media_hit(EnclosingMediaProbe& probe, const SceneTables& scene,
                                                      const backend::HitRecord& hit, Vec3 direction) {
    if (!hit.hit) {
        probe.done = true;
        return true;
    }
    const int32_t medium = boundary_medium(scene, hit.material_id);
    if (medium >= 0) {
        bool known = false;
        for (int32_t k = 0; k < probe.seen_count; ++k) known = known || probe.seen[k] == hit.instance_id;
        if (!known) {
            if (probe.seen_count == kMaxTransportSteps) {
                probe.done = true;
                return true;
            }
            probe.seen[probe.seen_count++] = hit.instance_id;
            // ids are checked against the media table when the table is set
            const backend::OpticalTurbidMedium* record = medium_at(scene, medium);
            const int32_t orientation = record != nullptr ? record->orientation : 0;
            const bool leaving = (orientation == 1 && hit.is_back_face) || (orientation == -1 && !hit.is_back_face);
            if (leaving && find_active_medium(probe.list, medium, hit.instance_id) < 0) {
                if (probe.list.count == backend::kMaxOverlappingMedia) {
                    probe.done = true;
                    return true;
                }
                probe.list.medium_ids[probe.list.count] = medium;
                probe.list.instance_ids[probe.list.count] = hit.instance_id;
                probe.list.path_lengths[probe.list.count] = 0.0f;
                ++probe.list.count;
            }
        }
    }
    probe.origin = load_vec3(hit.position) + kPastSurface * direction;
    if (++probe.step == kMaxTransportSteps) probe.done = true;
    return probe.done;
}

// Media containing `origin`, from one probe along `direction`.
template <class RayQuery>
VORN_HOST_DEVICE ActiveMediumList collect_enclosing_media(const SceneTables& scene, const RayQuery& rays, Vec3 origin,
                                                          Vec3 direction) {
    EnclosingMediaProbe probe;
    probe.origin = origin;
    while (!take_enclosing_media_hit(probe, scene, rays.closest_hit(probe.origin, direction, kTransportNear,
                                                                    kTransportFar),
                                     direction)) {
    }
    return probe.list;
}

// One free-path step from `origin` given the closest hit along `direction`: a collision inside the listed
// media, a tile exit, a medium boundary, a surface or an escape. Draws from `rng` only with a non-empty
// list: once per step and a second time for a collision.
VORN_HOST_DEVICE inline MediumEvent medium_event(const SceneTables& scene, const backend::HitRecord& hit, Vec3 origin,
                                                 Vec3 direction, const ActiveMediumList& list,
                                                 int32_t periodic_crossings, Pcg32& rng) {
    MediumEvent event;
    event.hit = hit;
    const PeriodicExit exit = periodic_exit_distance(scene.tiling, origin, direction);
    event.exit_distance = exit.distance;
    event.exit_axis = exit.axis;

    const TransportStep next = next_transport_step(scene, event.hit, exit, periodic_crossings);

    if (list.count > 0) {
        const float d[3] = {direction.x, direction.y, direction.z};
        const float u_distance = rng.next_float();
        const backend::CombinedFreePathSample free_path = backend::sample_combined_free_path_native(
            scene.media, scene.media_count, list.medium_ids, list.count, d, u_distance, 0.0f);
        if (free_path.sigma_total > 0.0f && next.distance > free_path.distance) {
            // the same extinction sum as the free path's, so a slot is always found
            const int32_t chosen = select_active_medium(list, scene, direction, rng.next_float());
            const int32_t slot = chosen > 0 ? chosen : 0;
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

// medium_event after the closest hit from `origin`.
template <class RayQuery>
VORN_HOST_DEVICE MediumEvent next_medium_event(const SceneTables& scene, const RayQuery& rays, Vec3 origin,
                                               Vec3 direction, const ActiveMediumList& list,
                                               int32_t periodic_crossings, Pcg32& rng) {
    return medium_event(scene, rays.closest_hit(origin, direction, kTransportNear, kTransportFar), origin, direction,
                        list, periodic_crossings, rng);
}

}  // namespace vorn::core
