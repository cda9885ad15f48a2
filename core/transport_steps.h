#pragma once
// Steps of paths through periodic tiles and optical turbid media over the records of
// core/medium_transport.h, shared by the CPU tracers and the Vulkan programs (GLSL twin of both headers:
// vulkan/shaders/transport_steps.glsl): the media tracked along a camera ray, extinction and the medium
// that a collision picks, free paths, the tile walls and the entry of a camera ray into the tile, the
// choice between a hit and a wall, the media enclosing a point, the optical depth of a ray to the sky
// with its hotspot correction, and Russian roulette. Functions over plain values; the two steps that
// trace rays take the scene as a small adapter (TransportScene below). Nothing allocates and every loop
// has a fixed bound.
#include <math.h>
#include <stdint.h>

#include "core/medium_transport.h"
#include "core/optical_turbid_media.h"
#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

using backend::kMaxOverlappingMedia;
using backend::OpticalTurbidMedium;
using backend::RepetitiveConfig;

VORN_HOST_DEVICE inline float medium_extinction_along(const OpticalTurbidMedium& medium, Vec3 direction) {
    const float d[3] = {direction.x, direction.y, direction.z};
    return backend::medium_extinction(medium, d);
}

// Appends the pair unless listed; false when the list is full.
VORN_HOST_DEVICE inline bool track_medium(ActiveMediumList& tracked, int32_t medium_id, int32_t instance_id) {
    if (find_active_medium(tracked, medium_id, instance_id) >= 0) return true;
    if (tracked.count == kMaxOverlappingMedia) return false;
    tracked.medium_ids[tracked.count] = medium_id;
    tracked.instance_ids[tracked.count] = instance_id;
    tracked.path_lengths[tracked.count] = 0.0f;
    ++tracked.count;
    return true;
}

// Adds a camera-ray segment to the tracked entries that the path is inside (listed in `current`).
VORN_HOST_DEVICE inline void track_camera_segment(ActiveMediumList& tracked, const ActiveMediumList& current,
                                                  float length) {
    for (int32_t j = 0; j < tracked.count; ++j) {
        if (find_active_medium(current, tracked.medium_ids[j], tracked.instance_ids[j]) >= 0) {
            tracked.path_lengths[j] += length;
        }
    }
}

// Summed extinction of the list along `direction`; ids outside the media table add nothing.
VORN_HOST_DEVICE inline float active_medium_extinction(const ActiveMediumList& list, const OpticalTurbidMedium* media,
                                                       int32_t media_count, Vec3 direction) {
    const float d[3] = {direction.x, direction.y, direction.z};
    float sigma = 0.0f;
    for (int32_t i = 0; i < list.count; ++i)
        sigma += backend::active_slot_extinction(media, media_count, list.medium_ids[i], d);
    return sigma;
}

// Slot chosen in proportion to extinction, or -1 for an empty list or no extinction.
VORN_HOST_DEVICE inline int32_t select_active_medium(const ActiveMediumList& list, const OpticalTurbidMedium* media,
                                                     int32_t media_count, Vec3 direction, float u) {
    const float total = active_medium_extinction(list, media, media_count, direction);
    if (list.count <= 0 || !(total > 0.0f)) return -1;
    const float d[3] = {direction.x, direction.y, direction.z};
    return backend::select_turbid_medium(media, media_count, list.medium_ids, list.count, d, u, total);
}

// Free path length of a uniform u through extinction sigma > 0.
VORN_HOST_DEVICE inline float free_path_length(float u, float sigma) { return -logf(fmaxf(1.0f - u, 1e-7f)) / sigma; }

// Which of a hit (at hit_distance; a boundary of a medium when hit_is_medium_boundary) and the tile wall at
// `exit` a path takes next, `periodic_crossings` of `num_repetitions` tile crossings into it.
VORN_HOST_DEVICE inline TransportStep next_transport_step(int32_t num_repetitions, int32_t periodic_crossings, bool hit,
                                                          float hit_distance, bool hit_is_medium_boundary,
                                                          PeriodicExit exit) {
    const bool crossing_left = periodic_crossings < num_repetitions && exit.axis != -1;
    TransportStep step;
    step.cross_tile =
        tile_wall_comes_first(crossing_left, hit, hit_distance, hit && hit_is_medium_boundary, exit.distance);
    if (step.cross_tile) {
        step.distance = exit.distance;
    } else if (hit) {
        step.distance = hit_distance;
    }
    return step;
}

// Moves a camera ray that starts outside the periodic tile into it: first by whole tiles, judged where
// the ray comes down through the top of the scene (max_height), then along the ray up to the tile wall.
VORN_HOST_DEVICE inline Vec3 enter_periodic_tile(const RepetitiveConfig& tiling, float max_height, Vec3 o, Vec3 d) {
    const float X = tiling.scene_x_size;
    const float Y = tiling.scene_y_size;
    if (tiling.num_repetitions <= 0 || !(X > 0.0f) || !(Y > 0.0f)) return o;
    float gx = o.x;
    float gy = o.y;
    if (o.z > max_height && d.z < -kParallelToWall) {
        const float t = (o.z - max_height) / -d.z;
        gx = o.x + t * d.x;
        gy = o.y + t * d.y;
    }
    if (gx > X) {
        o.x += -truncf(gx / X) * X;
    } else if (gx < 0.0f) {
        o.x += truncf((X - gx) / X) * X;
    }
    if (gy > Y) {
        o.y += -truncf(gy / Y) * Y;
    } else if (gy < 0.0f) {
        o.y += truncf((Y - gy) / Y) * Y;
    }
    float h = 0.0f;
    for (int axis = 0; axis < 2; ++axis) {
        const float p = axis == 0 ? o.x : o.y;
        const float dp = axis == 0 ? d.x : d.y;
        const float size = axis == 0 ? X : Y;
        float entry = 0.0f;
        if (p > size && dp < -kParallelToWall) {
            entry = fmaxf(0.0f, (size - p) / dp);
        } else if (p < 0.0f && dp > kParallelToWall) {
            entry = fmaxf(0.0f, -p / dp);
        }
        h = fmaxf(h, entry);
    }
    if (h > 0.0f) {
        // stop short of the wall (tile_reentry_origin): the first query then begins before the wall and
        // meets a surface just inside it, such as the ground where a low ray enters
        o = o + fmaxf(h - kTileReentryBack, 0.0f) * d;
        o.x = fminf(fmaxf(o.x, 0.001f), X - 0.001f);
        o.y = fminf(fmaxf(o.y, 0.001f), Y - 0.001f);
    }
    return o;
}

// Occlusion through the periodic tiles over a ray query with `occluded(origin, direction, t_far)`: the
// ray, then its copies re-entering through the opposite tile walls, at most num_repetitions times, until
// t_far is used up.
template <class RayQuery>
VORN_HOST_DEVICE bool occluded_through_tiles(const RayQuery& rays, const RepetitiveConfig& tiling, Vec3 origin,
                                             Vec3 direction, float t_far) {
    if (rays.occluded(origin, direction, t_far)) return true;
    if (tiling.num_repetitions <= 0 || tiling.scene_x_size <= 0.0f || tiling.scene_y_size <= 0.0f) return false;

    Vec3 point = origin;
    float remaining = t_far;
    for (int repetition = 0; repetition < tiling.num_repetitions; ++repetition) {
        const PeriodicExit exit = periodic_exit_distance(tiling, point, direction);
        if (exit.axis < 0) return false;
        point = wrap_to_opposite_wall(tiling, point + exit.distance * direction, direction, exit.axis);
        remaining -= exit.distance;
        if (remaining <= 0.0f) return false;
        // from just outside the wall the query covers the tile's copy from the wall on (tile_reentry_origin)
        if (rays.occluded(point - kTileReentryBack * direction, direction, remaining + kTileReentryBack)) return true;
    }
    return false;
}

// The closest hit of a ray carried through the periodic tiles, over a scene with `closest(origin,
// direction)`: after a miss the ray re-enters through the wall opposite the one it leaves by, at most
// num_repetitions times, so the hit it returns lies in the tile (its t counts from the last re-entry).
template <class Scene>
VORN_HOST_DEVICE auto closest_hit_through_tiles(const Scene& scene, const RepetitiveConfig& tiling, Vec3 origin,
                                               Vec3 direction) {
    auto hit = scene.closest(origin, direction);
    for (int32_t crossing = 0; !hit.hit && crossing < tiling.num_repetitions; ++crossing) {
        const PeriodicExit exit = periodic_exit_distance(tiling, origin, direction);
        if (exit.axis < 0) break;
        origin = tile_reentry_origin(tiling, origin + exit.distance * direction, direction, exit.axis);
        hit = scene.closest(origin, direction);
    }
    return hit;
}

// Transmittance of an optical-depth record without hotspot correction.
VORN_HOST_DEVICE inline float plain_transmittance(const MediumOpticalDepth& record) {
    return record.blocked ? 0.0f : expf(-record.optical_depth);
}

// Sun transmittance of a record computed with `tracked`, given that the camera ray already crossed the
// leaves of every tracked medium: in each, the part of the sun path that runs through the same leaves
// as the camera path is not counted twice. `view` points back along the camera ray.
VORN_HOST_DEVICE inline float hotspot_transmittance(const OpticalTurbidMedium* media, int32_t media_count,
                                                    const MediumOpticalDepth& record, const ActiveMediumList& tracked,
                                                    Vec3 sun, Vec3 view) {
    if (record.blocked) return 0.0f;
    float factor = 1.0f;
    float tracked_depth = 0.0f;
    for (int32_t j = 0; j < tracked.count; ++j) {
        const int32_t id = tracked.medium_ids[j];
        const float ls = record.tracked_distances[j];
        const float tau = record.tracked_optical_depths[j];
        if (media == nullptr || id < 0 || id >= media_count || !(ls > 0.0f) || !(tau > 0.0f)) continue;
        const OpticalTurbidMedium& medium = media[id];
        const float lv = tracked.path_lengths[j];
        const float l = medium.leaf_characteristic_length;
        float f;
        if (lv > 0.0f && l > 0.0f) {
            const float sigma_s = medium_extinction_along(medium, sun);
            const float delta = length(sun - view);
            if (delta <= 1e-6f) {
                // the sun path re-travels the viewed leaves; only its part beyond the camera path counts
                f = -sigma_s * fmaxf(0.0f, ls - lv);
            } else {
                const float sigma_v = medium_extinction_along(medium, view);
                const float x = delta / l;
                const float m = fminf(lv, ls);
                const float overlap = fminf(sqrtf(fmaxf(0.0f, sigma_v * sigma_s)) * (-expm1f(-x * m)) / x,
                                            fminf(sigma_s * ls, sigma_v * lv));
                f = fminf(0.0f, overlap - tau);
            }
        } else {
            f = -tau;
        }
        factor *= expf(f);
        tracked_depth += tau;
    }
    return expf(-fmaxf(0.0f, record.optical_depth - tracked_depth)) * factor;
}

// Survival probability of Russian roulette for the largest band weight of a path: min(0.95, largest),
// or 0 when the path ends (one draw from `rng` either way). Survivors divide their weights by it.
VORN_HOST_DEVICE inline float russian_roulette_survival(float largest_weight, Pcg32& rng) {
    // a comparison rather than fminf, which compilers call out of line; equal for every input, NaN included
    const float q = largest_weight < 0.95f ? largest_weight : 0.95f;
    const float u = rng.next_float();
    if (u >= q || q <= 0.0f) return 0.0f;
    return q;
}

// ----- steps that trace rays ------------------------------------------------------------------------
// TransportScene, the scene as these steps see it (a class with these members):
//   closest(Vec3 origin, Vec3 direction): the closest hit between kTransportNear and kTransportFar, a
//       record with the fields hit, t, position[3], material_id, instance_id, is_back_face;
//   boundary_medium(int32_t material_id): the medium a material bounds, or -1;
//   medium_orientation(int32_t medium): 1 (medium behind its boundary's faces) or -1 (in front); a medium
//       outside the table is the adapter's to refuse;
//   media(), media_count(): the optical turbid media table;
//   tiling(): the periodic tiling (RepetitiveConfig).

// The probe that finds the media containing a point: a ray from it along one direction, of which only
// the first boundary hit of each instance decides whether the point lies inside that instance's medium.
// Each hit of the probe goes to take_enclosing_media_hit until the probe is done.
struct EnclosingMediaProbe {
    ActiveMediumList list;
    Vec3 origin;  // where the probe's next ray starts
    int32_t seen[kMaxTransportSteps] = {};
    int32_t seen_count = 0;
    int32_t step = 0;
    bool done = false;
};

VORN_HOST_DEVICE inline EnclosingMediaProbe enclosing_media_probe(Vec3 origin) {
    EnclosingMediaProbe probe;
    probe.origin = origin;
    return probe;
}

// The closest hit of the probe's ray from probe.origin along `direction`; true when the probe is done.
template <class TransportScene, class Hit>
VORN_HOST_DEVICE bool take_enclosing_media_hit(EnclosingMediaProbe& probe, const TransportScene& scene, const Hit& hit,
                                               Vec3 direction) {
    if (!hit.hit) {
        probe.done = true;
        return true;
    }
    const int32_t medium = scene.boundary_medium(hit.material_id);
    if (medium >= 0) {
        bool known = false;
        for (int k = 0; k < probe.seen_count; ++k) {
            if (probe.seen[k] == hit.instance_id) {
                known = true;
                break;
            }
        }
        if (!known) {
            if (probe.seen_count == kMaxTransportSteps) {
                probe.done = true;
                return true;
            }
            probe.seen[probe.seen_count++] = hit.instance_id;
            const int32_t orientation = scene.medium_orientation(medium);
            const bool leaving = (orientation == 1 && hit.is_back_face) || (orientation == -1 && !hit.is_back_face);
            if (leaving && find_active_medium(probe.list, medium, hit.instance_id) < 0) {
                if (probe.list.count == kMaxOverlappingMedia) {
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
template <class TransportScene>
VORN_HOST_DEVICE ActiveMediumList collect_enclosing_media(const TransportScene& scene, Vec3 origin, Vec3 direction) {
    EnclosingMediaProbe probe = enclosing_media_probe(origin);
    while (!take_enclosing_media_hit(probe, scene, scene.closest(probe.origin, direction), direction)) {
    }
    return probe.list;
}

// A path through media whose ray crosses the tile wall at `exit` re-enters through the opposite wall
// (tile_reentry_origin; its lead becomes -kTileReentryBack) among the media that enclose it there.
template <class TransportScene>
VORN_HOST_DEVICE void reenter_tile_among_media(const TransportScene& scene, const PeriodicExit& exit, Vec3 direction,
                                               Vec3& origin, float& lead, ActiveMediumList& list) {
    reenter_tile(scene.tiling(), exit, direction, origin, lead);
    list = collect_enclosing_media(scene, origin, direction);
}

// The walk that gathers the optical depth from a point to the sky along one direction, crossing medium
// boundaries (which rewrite its list) and tile walls (after which the caller probes the media anew).
struct OpticalDepthWalk {
    MediumOpticalDepth result;
    Vec3 origin;  // where the walk's next ray starts
    float lead = 0.0f;  // how far that lies along the ray past the walk's point (see kPastSurface)
    ActiveMediumList list;
    int32_t crossings = 0;
    int32_t step = 0;
    bool done = false;
};

VORN_HOST_DEVICE inline OpticalDepthWalk optical_depth_walk(Vec3 origin, const ActiveMediumList& list) {
    OpticalDepthWalk walk;
    walk.origin = origin;
    walk.list = list;
    return walk;
}

// Whether the walk traces another ray; a walk that used up its steps is blocked.
VORN_HOST_DEVICE inline bool optical_depth_walk_continues(OpticalDepthWalk& walk) {
    if (walk.done) return false;
    if (walk.step >= kMaxTransportSteps) {
        walk.result.blocked = 1;
        walk.done = true;
        return false;
    }
    return true;
}

// The closest hit of the walk's ray from walk.origin along `direction`. The entries of `tracked` (may be
// null) that are also in the walk's list receive the lengths and depths gathered inside them. True when
// the walk crossed a tile wall: the caller then stores in walk.list the media enclosing walk.origin.
template <class TransportScene, class Hit>
VORN_HOST_DEVICE bool take_optical_depth_hit(OpticalDepthWalk& walk, const TransportScene& scene, const Hit& hit,
                                             Vec3 direction, const ActiveMediumList* tracked) {
    MediumOpticalDepth& result = walk.result;
    const bool hit_any = hit.hit != 0;
    const RepetitiveConfig tiling = scene.tiling();
    const PeriodicExit exit = periodic_exit_distance(tiling, walk.origin, direction);
    const bool boundary = hit_any && scene.boundary_medium(hit.material_id) >= 0;
    const TransportStep next =
        next_transport_step(tiling.num_repetitions, walk.crossings, hit_any, hit.t, boundary, exit);

    if (walk.list.count > 0) {
        const float sigma = active_medium_extinction(walk.list, scene.media(), scene.media_count(), direction);
        if (!hit_any && !next.cross_tile && sigma > 0.0f) {
            // the ray would leave the scene inside a medium
            result.blocked = 1;
            walk.done = true;
            return false;
        }
        const float segment = next.distance + walk.lead;
        result.optical_depth += sigma * segment;
        if (tracked != nullptr) {
            for (int32_t j = 0; j < tracked->count; ++j) {
                if (find_active_medium(walk.list, tracked->medium_ids[j], tracked->instance_ids[j]) < 0) continue;
                result.tracked_distances[j] += segment;
                const int32_t id = tracked->medium_ids[j];
                if (id >= 0 && id < scene.media_count()) {
                    result.tracked_optical_depths[j] += medium_extinction_along(scene.media()[id], direction) * segment;
                }
            }
        }
    }

    if (next.cross_tile) {
        // tile crossings are bounded by num_repetitions, not by the walk's steps: a ray above everything
        // crosses walls until they run out and must still reach the sky
        reenter_tile(tiling, exit, direction, walk.origin, walk.lead);
        ++walk.crossings;
        return true;
    }
    ++walk.step;
    if (!hit_any) {
        walk.done = true;
        return false;
    }
    const int32_t medium = scene.boundary_medium(hit.material_id);
    if (medium < 0) {
        result.blocked = 1;
        walk.done = true;
        return false;
    }
    scene.medium_orientation(medium);  // refuses a medium outside the table
    if (!toggle_active_medium(walk.list, medium, hit.instance_id)) {
        result.blocked = 1;
        walk.done = true;
        return false;
    }
    walk.origin = load_vec3(hit.position) + kPastSurface * direction;
    walk.lead = kPastSurface;
    return false;
}

// Optical depth from `origin` to the sky along `direction`. Moves `origin` and rewrites `list` as the
// ray crosses boundaries and tiles. The entries of `tracked` (may be null) that are also in the current
// list receive the lengths and depths gathered inside them.
template <class TransportScene>
VORN_HOST_DEVICE MediumOpticalDepth medium_optical_depth(const TransportScene& scene, Vec3& origin, Vec3 direction,
                                                         ActiveMediumList& list, const ActiveMediumList* tracked) {
    OpticalDepthWalk walk = optical_depth_walk(origin, list);
    while (optical_depth_walk_continues(walk)) {
        if (take_optical_depth_hit(walk, scene, scene.closest(walk.origin, direction), direction, tracked)) {
            walk.list = collect_enclosing_media(scene, walk.origin, direction);
        }
    }
    origin = walk.origin;
    list = walk.list;
    return walk.result;
}

}  // namespace vorn::core
