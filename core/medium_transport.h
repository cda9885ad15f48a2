#pragma once
// The records and pure steps of transport through optical turbid media that every tracer shares: the
// list of media that contain a path's point, the events and optical depths a path gathers, the periodic
// tile wall and its rule against a hit beyond it. Nothing here traces a ray, allocates or throws: lists
// hold at most kMaxOverlappingMedia entries.
#include <math.h>
#include <stdint.h>

#include "core/optical_turbid_media.h"
#include "core/scene_records.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

inline constexpr float kTransportNear = 1e-4f;
inline constexpr float kTransportFar = 1e30f;
// Step past a surface or boundary after crossing it. A path through media still counts the stretch it
// skips: its `lead` (how far its ray's origin lies along the ray past its own point, kPastSurface after
// such a step, -kTileReentryBack after a tile re-entry) is added to every distance measured from that origin.
inline constexpr float kPastSurface = 2e-4f;
inline constexpr float kTileReentryBack = 2.0f * kTransportNear;  // see tile_reentry_origin
inline constexpr float kCoincident = 5e-4f;     // a boundary this close to a tile edge is the tile edge
inline constexpr float kNoDistance = 1e30f;  // past any distance a ray is traced (kTransportFar)
inline constexpr int kMaxTransportSteps = 128;  // probe hits, optical-depth steps, seen instances
inline constexpr float kParallelToWall = 1e-8f;  // a direction component this small never meets a tile wall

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

// Whether a scene tiles periodically: a positive count and tile.
VORN_HOST_DEVICE inline bool tiles_periodically(const backend::RepetitiveConfig& tiling) {
    return tiling.num_repetitions > 0 && tiling.scene_x_size > 0.0f && tiling.scene_y_size > 0.0f;
}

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

// Share of the tile's size by which a path that crosses a wall re-enters inside the opposite one. A surface
// that ends on a wall (a ground filling the tile) meets its copy there; a float triangle test can lose
// about 1e-7 of the tile at an edge, and a path that met the wall at the edge could then miss the surface
// on both sides. Moved this far in, the path meets one of them. At most a quarter of the step back along
// the ray (kTileReentryBack), so that the query after the wall still starts outside it.
inline constexpr float kTileOverlap = 0x1p-20f;

// A point that reached the tile wall of `axis` moved to the opposite wall, kTileOverlap of the tile inside it.
VORN_HOST_DEVICE inline Vec3 wrap_to_opposite_wall(const backend::RepetitiveConfig& tiling, Vec3 point, Vec3 direction,
                                                   int32_t axis) {
    const float d = axis == 0 ? direction.x : direction.y;
    const float size = axis == 0 ? tiling.scene_x_size : tiling.scene_y_size;
    const float inward = fminf(kTileOverlap * size, 0.25f * kTileReentryBack * fabsf(d));
    const float shift = d > 0.0f ? inward - size : size - inward;
    if (axis == 0) point.x += shift;
    if (axis == 1) point.y += shift;
    return point;
}

// The nearest wall of the tile [0, x] x [0, y] that the ray leaves through, ahead of `origin`; on a tie the
// x wall. Only the wall each axis heads to counts, however close: a ray that re-entered starts just outside
// the wall it came in through (tile_reentry_origin), which is no exit, and a point a hair from the wall it
// heads to still leaves through it. Nothing for a tile without positive sizes; the repetition count is not
// consulted.
VORN_HOST_DEVICE inline PeriodicExit periodic_exit_distance(const backend::RepetitiveConfig& tiling, Vec3 origin,
                                                            Vec3 direction) {
    PeriodicExit exit;
    if (tiling.scene_x_size <= 0.0f || tiling.scene_y_size <= 0.0f) return exit;
    for (int32_t axis = 0; axis < 2; ++axis) {
        const float o = axis == 0 ? origin.x : origin.y;
        const float d = axis == 0 ? direction.x : direction.y;
        if (!(fabsf(d) > kParallelToWall)) continue;
        const float wall = d > 0.0f ? (axis == 0 ? tiling.scene_x_size : tiling.scene_y_size) : 0.0f;
        const float t = (wall - o) / d;
        if (t > 0.0f && t < exit.distance) {
            exit.distance = t;
            exit.axis = axis;
        }
    }
    return exit;
}

// Where a path that reached the tile wall of `axis` at `point` goes on: the opposite wall, moved back
// kTileReentryBack along the ray, so that the next query (which starts kTransportNear out) begins just
// before the wall. A surface at the wall or just past it is then met whatever the rounding, never skipped;
// a probe for the media there starts from the same point, so it sees the boundaries the path will cross.
// Distances from the wall are the ray's less kTileReentryBack (the path's lead, see kPastSurface).
VORN_HOST_DEVICE inline Vec3 tile_reentry_origin(const backend::RepetitiveConfig& tiling, Vec3 point, Vec3 direction,
                                                 int32_t axis) {
    return wrap_to_opposite_wall(tiling, point, direction, axis) - kTileReentryBack * direction;
}

// A path at `origin` whose ray leaves the tile at `exit` goes on from tile_reentry_origin, its lead
// -kTileReentryBack.
VORN_HOST_DEVICE inline void reenter_tile(const backend::RepetitiveConfig& tiling, const PeriodicExit& exit,
                                          Vec3 direction, Vec3& origin, float& lead) {
    origin = tile_reentry_origin(tiling, origin + exit.distance * direction, direction, exit.axis);
    lead = -kTileReentryBack;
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

}  // namespace vorn::core
