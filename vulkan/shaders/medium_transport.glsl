// GLSL twin of the pure transport steps of core/medium_transport.h: the list of media that contain a
// path's point, the optical depths and tile-wall steps a path gathers, and the periodic tile wall with
// its rule against a hit beyond it. Same names and argument order as the C++, under the rules stated in
// sampling.glsl; the records are GLSL structs of the same fields (RepetitiveConfig passed by value), and
// every program that includes this file enables GL_EXT_control_flow_attributes (cmath.glsl).
#ifndef VORN_MEDIUM_TRANSPORT_GLSL
#define VORN_MEDIUM_TRANSPORT_GLSL

#include "cmath.glsl"

const float kTransportNear = 1e-4;
const float kTransportFar = 1e30;
const float kPastSurface = 2e-4;  // step past a surface or boundary after crossing it
const float kTileReentryBack = 2.0 * kTransportNear;
const float kCoincident = 5e-4;   // a boundary this close to a tile edge is the tile edge
const float kNoDistance = 1e30;
const int kMaxTransportSteps = 128;
const float kParallelToWall = 1e-8;
const int kMaxActiveMedia = 8;  // kMaxOverlappingMedia

struct ActiveMediumList {
    int count;
    int medium_ids[kMaxActiveMedia];
    int instance_ids[kMaxActiveMedia];
    float path_lengths[kMaxActiveMedia];
};

struct RepetitiveConfig {
    int num_repetitions;
    float scene_x_size;
    float scene_y_size;
};

ActiveMediumList empty_active_medium_list() {
    ActiveMediumList list;
    list.count = 0;
    for (int i = 0; i < kMaxActiveMedia; ++i) {
        list.medium_ids[i] = 0;
        list.instance_ids[i] = 0;
        list.path_lengths[i] = 0.0;
    }
    return list;
}

struct MediumOpticalDepth {
    float optical_depth;
    bool blocked;  // the ray cannot reach the sky
    float tracked_distances[kMaxActiveMedia];
    float tracked_optical_depths[kMaxActiveMedia];
};

MediumOpticalDepth medium_optical_depth_record() {
    MediumOpticalDepth record;
    record.optical_depth = 0.0;
    record.blocked = false;
    for (int i = 0; i < kMaxActiveMedia; ++i) {
        record.tracked_distances[i] = 0.0;
        record.tracked_optical_depths[i] = 0.0;
    }
    return record;
}

bool tiles_periodically(RepetitiveConfig tiling) {
    return tiling.num_repetitions > 0 && tiling.scene_x_size > 0.0 && tiling.scene_y_size > 0.0;
}

// Distance to the wall of the periodic tile and its axis (0 x, 1 y, -1 none).
struct PeriodicExit {
    float distance;
    int axis;
};

PeriodicExit periodic_exit() { return PeriodicExit(kNoDistance, -1); }

struct TransportStep {
    bool cross_tile;
    float distance;  // kNoDistance: neither a hit nor a crossing ahead
};

TransportStep transport_step() { return TransportStep(false, kNoDistance); }

bool tile_wall_comes_first(bool crossing_left, bool hit, float hit_distance, bool hit_is_medium_boundary,
                           float exit_distance) {
    if (!crossing_left) return false;
    if (!hit || hit_distance > exit_distance) return true;
    return hit_is_medium_boundary && hit_distance + kCoincident >= exit_distance;
}

const float kTileOverlap = 9.5367431640625e-7;  // 2^-20

vec3 wrap_to_opposite_wall(RepetitiveConfig tiling, vec3 point, vec3 direction, int axis) {
    const float d = axis == 0 ? direction.x : direction.y;
    const float size = axis == 0 ? tiling.scene_x_size : tiling.scene_y_size;
    const float inward = fminf(kTileOverlap * size, 0.25 * kTileReentryBack * abs(d));
    const float shift = d > 0.0 ? inward - size : size - inward;
    if (axis == 0) point.x += shift;
    if (axis == 1) point.y += shift;
    return point;
}

PeriodicExit periodic_exit_distance(RepetitiveConfig tiling, vec3 origin, vec3 direction) {
    PeriodicExit exit_ = periodic_exit();
    if (tiling.scene_x_size <= 0.0 || tiling.scene_y_size <= 0.0) return exit_;
    for (int axis = 0; axis < 2; ++axis) {
        const float o = axis == 0 ? origin.x : origin.y;
        const float d = axis == 0 ? direction.x : direction.y;
        if (!(abs(d) > kParallelToWall)) continue;
        const float wall = d > 0.0 ? (axis == 0 ? tiling.scene_x_size : tiling.scene_y_size) : 0.0;
        const float t = (wall - o) / d;
        if (t > 0.0 && t < exit_.distance) {
            exit_.distance = t;
            exit_.axis = axis;
        }
    }
    return exit_;
}

vec3 tile_reentry_origin(RepetitiveConfig tiling, vec3 point, vec3 direction, int axis) {
    return wrap_to_opposite_wall(tiling, point, direction, axis) - kTileReentryBack * direction;
}

void reenter_tile(RepetitiveConfig tiling, PeriodicExit exit_, vec3 direction, inout vec3 origin, out float lead) {
    origin = tile_reentry_origin(tiling, origin + exit_.distance * direction, direction, exit_.axis);
    lead = -kTileReentryBack;
}

int find_active_medium(ActiveMediumList list, int medium_id, int instance_id) {
    VORN_LOOP for (int i = 0; i < list.count; ++i) {
        if (list.medium_ids[i] == medium_id && list.instance_ids[i] == instance_id) return i;
    }
    return -1;
}

bool toggle_active_medium(inout ActiveMediumList list, int medium_id, int instance_id) {
    const int at = find_active_medium(list, medium_id, instance_id);
    if (at >= 0) {
        VORN_LOOP for (int j = at + 1; j < list.count; ++j) {
            list.medium_ids[j - 1] = list.medium_ids[j];
            list.instance_ids[j - 1] = list.instance_ids[j];
            list.path_lengths[j - 1] = list.path_lengths[j];
        }
        --list.count;
        return true;
    }
    if (list.count == kMaxActiveMedia) return false;
    list.medium_ids[list.count] = medium_id;
    list.instance_ids[list.count] = instance_id;
    list.path_lengths[list.count] = 0.0;
    ++list.count;
    return true;
}

#endif
