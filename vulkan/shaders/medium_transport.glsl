// GLSL twin of core/medium_transport.h: the list of media that contain a path's point, the periodic tile
// wall and its rule against a hit beyond it, the media enclosing a point and the next free-path event.
// Same names and argument order as the C++, under the rules stated in sampling.glsl; an enum class is a
// set of int constants, and the optical-depth record of the backward tracer is left out.
//
// Tables: the pointer fields of SceneTables are dropped (the spectral table is spectral_table.glsl's)
// and the steps that read a table read the bound ones: the optical turbid media of
// optical_turbid_media.glsl, the materials (SurfaceMaterial records) at VORN_MATERIALS_BINDING as
// `vorn_materials[]` and the material medium ids at VORN_MATERIAL_MEDIUM_IDS_BINDING as
// `vorn_material_medium_ids[]`. They are compiled when the includer defines VORN_MATERIAL_MEDIUM_IDS_BINDING
// (then also VORN_MATERIALS_BINDING and VORN_OPTICAL_MEDIA_BINDING, optionally VORN_TWIN_TABLE_SET)
// before including this file; without it only the records, the list and the tile walls are. A pointer
// the C++ returns into a table is an index, -1 for null.
//
// The two steps that trace rays, collect_enclosing_media and next_medium_event, take the ray query as
// the includer's function `HitRecord closest_hit(vec3 origin, vec3 direction, float t_near, float t_far)`:
// they are compiled when the includer also defines VORN_RAY_QUERY and that function before this file.
#ifndef VORN_MEDIUM_TRANSPORT_GLSL
#define VORN_MEDIUM_TRANSPORT_GLSL

#include "sampling.glsl"
#include "scene_records.glsl"

const float kTransportNear = 1e-4;
const float kTransportFar = 1e30;
const float kPastSurface = 2e-4;  // step past a surface or boundary after crossing it
const float kCoincident = 5e-4;   // a boundary this close to a tile edge is the tile edge
const float kNoDistance = 1e16;
const int kMaxTransportSteps = 128;  // probe hits, optical-depth steps, seen instances
const int kMaxActiveMedia = 8;       // kMaxOverlappingMedia

// The media that contain the current point of a path, as pairs (medium, instance) in the order they
// were added.
struct ActiveMediumList {
    int count;
    int medium_ids[kMaxActiveMedia];
    int instance_ids[kMaxActiveMedia];
    // how far the camera ray has travelled inside the entry (hotspot correlation of the backward tracer)
    float path_lengths[kMaxActiveMedia];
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

// MediumEventKind
const int kMediumEventEscape = 0;
const int kMediumEventSurface = 1;
const int kMediumEventBoundary = 2;
const int kMediumEventPeriodicExit = 3;
const int kMediumEventCollision = 4;

struct MediumEvent {
    int kind;
    HitRecord hit;
    float exit_distance;
    int exit_axis;
    float distance;
    vec3 position;
    int medium_id;
    int instance_id;
};

MediumEvent empty_medium_event() {
    return MediumEvent(kMediumEventEscape, no_hit_record(), kNoDistance, -1, kNoDistance, vec3(0.0), -1, -1);
}

// Distance to the wall of the periodic tile [0, x] x [0, y] and its axis (0 x, 1 y, -1 none).
struct PeriodicExit {
    float distance;
    int axis;
};

bool tile_wall_comes_first(bool crossing_left, bool hit, float hit_distance, bool hit_is_medium_boundary,
                           float exit_distance) {
    if (!crossing_left) return false;
    if (!hit || hit_distance > exit_distance) return true;
    return hit_is_medium_boundary && hit_distance + kCoincident >= exit_distance;
}

// The next stretch of a path: to the tile wall when the path crosses it first, else to its closest hit.
struct TransportStep {
    bool cross_tile;
    float distance;  // kNoDistance: neither a hit nor a crossing ahead
};

vec3 wrap_to_opposite_wall(RepetitiveConfig tiling, vec3 point, vec3 direction, int axis) {
    if (axis == 0) point.x += direction.x > 0.0 ? -tiling.scene_x_size : tiling.scene_x_size;
    if (axis == 1) point.y += direction.y > 0.0 ? -tiling.scene_y_size : tiling.scene_y_size;
    return point;
}

int find_active_medium(ActiveMediumList list, int medium_id, int instance_id) {
    for (int i = 0; i < list.count; ++i) {
        if (list.medium_ids[i] == medium_id && list.instance_ids[i] == instance_id) return i;
    }
    return -1;
}

bool toggle_active_medium(inout ActiveMediumList list, int medium_id, int instance_id) {
    const int at = find_active_medium(list, medium_id, instance_id);
    if (at >= 0) {
        for (int j = at + 1; j < list.count; ++j) {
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

PeriodicExit periodic_exit_distance(RepetitiveConfig tiling, vec3 origin, vec3 direction) {
    PeriodicExit exit_ = PeriodicExit(kNoDistance, -1);
    if (tiling.scene_x_size <= 0.0 || tiling.scene_y_size <= 0.0) return exit_;
    const float walls[4] = float[4](0.0, tiling.scene_x_size, 0.0, tiling.scene_y_size);
    for (int k = 0; k < 4; ++k) {
        const int axis = k / 2;
        const float d = axis == 0 ? direction.x : direction.y;
        if (!(abs(d) > 1e-8)) continue;
        const float t = (walls[k] - (axis == 0 ? origin.x : origin.y)) / d;
        if (t > 1e-4 && t < exit_.distance) {
            exit_.distance = t;
            exit_.axis = axis;
        }
    }
    return exit_;
}

// The counts of the tables a path reads, and the tiling.
struct SceneTables {
    int material_count;
    int media_count;
    int material_medium_id_count;
    RepetitiveConfig tiling;
};

int medium_at(SceneTables scene, int medium_id) {
    if (medium_id < 0 || medium_id >= scene.media_count) return -1;
    return medium_id;
}

int material_at(SceneTables scene, int material_id) {
    if (material_id < 0 || material_id >= scene.material_count) return -1;
    return material_id;
}

#ifdef VORN_MATERIAL_MEDIUM_IDS_BINDING
#include "optical_turbid_media.glsl"

#ifndef VORN_MATERIALS_BINDING
#error "define VORN_MATERIALS_BINDING with VORN_MATERIAL_MEDIUM_IDS_BINDING"
#endif

layout(std430, set = VORN_TWIN_TABLE_SET, binding = VORN_MATERIALS_BINDING) readonly buffer VornMaterials {
    SurfaceMaterial vorn_materials[];
};
layout(std430, set = VORN_TWIN_TABLE_SET, binding = VORN_MATERIAL_MEDIUM_IDS_BINDING) readonly buffer
    VornMaterialMediumIds {
    int vorn_material_medium_ids[];
};

int boundary_medium(SceneTables scene, int material_id) {
    if (material_id < 0 || material_id >= scene.material_medium_id_count) return -1;
    return vorn_material_medium_ids[material_id];
}

float active_medium_extinction(ActiveMediumList list, SceneTables scene, vec3 direction) {
    float sigma = 0.0;
    for (int i = 0; i < list.count; ++i) {
        const int medium = medium_at(scene, list.medium_ids[i]);
        if (medium >= 0) sigma += medium_extinction(medium, direction);
    }
    return sigma;
}

int select_active_medium(ActiveMediumList list, SceneTables scene, vec3 direction, float u) {
    const float total = active_medium_extinction(list, scene, direction);
    if (list.count <= 0 || !(total > 0.0)) return -1;
    return select_turbid_medium(scene.media_count, list.medium_ids, list.count, direction, u, total);
}

TransportStep next_transport_step(SceneTables scene, HitRecord hit, PeriodicExit exit_, int periodic_crossings) {
    const bool crossing_left = periodic_crossings < scene.tiling.num_repetitions && exit_.axis != -1;
    const bool boundary = hit.hit && boundary_medium(scene, hit.material_id) >= 0;
    TransportStep step_ = TransportStep(false, kNoDistance);
    step_.cross_tile = tile_wall_comes_first(crossing_left, hit.hit, hit.t, boundary, exit_.distance);
    if (step_.cross_tile) {
        step_.distance = exit_.distance;
    } else if (hit.hit) {
        step_.distance = hit.t;
    }
    return step_;
}

struct EnclosingMediaProbe {
    ActiveMediumList list;
    vec3 origin;  // where the probe's next ray starts
    int seen[kMaxTransportSteps];
    int seen_count;
    int step;
    bool done;
};

EnclosingMediaProbe enclosing_media_probe(vec3 origin) {
    EnclosingMediaProbe probe;
    probe.list = empty_active_medium_list();
    probe.origin = origin;
    for (int k = 0; k < kMaxTransportSteps; ++k) probe.seen[k] = 0;
    probe.seen_count = 0;
    probe.step = 0;
    probe.done = false;
    return probe;
}

bool take_enclosing_media_hit(inout EnclosingMediaProbe probe, SceneTables scene, HitRecord hit, vec3 direction) {
    if (!hit.hit) {
        probe.done = true;
        return true;
    }
    const int medium = boundary_medium(scene, hit.material_id);
    if (medium >= 0) {
        bool known = false;
        for (int k = 0; k < probe.seen_count; ++k) known = known || probe.seen[k] == hit.instance_id;
        if (!known) {
            if (probe.seen_count == kMaxTransportSteps) {
                probe.done = true;
                return true;
            }
            probe.seen[probe.seen_count++] = hit.instance_id;
            const int record = medium_at(scene, medium);
            const int orientation = record >= 0 ? vorn_optical_media[record].orientation : 0;
            const bool leaving = (orientation == 1 && hit.is_back_face) || (orientation == -1 && !hit.is_back_face);
            if (leaving && find_active_medium(probe.list, medium, hit.instance_id) < 0) {
                if (probe.list.count == kMaxActiveMedia) {
                    probe.done = true;
                    return true;
                }
                probe.list.medium_ids[probe.list.count] = medium;
                probe.list.instance_ids[probe.list.count] = hit.instance_id;
                probe.list.path_lengths[probe.list.count] = 0.0;
                ++probe.list.count;
            }
        }
    }
    probe.origin = hit.position + kPastSurface * direction;
    if (++probe.step == kMaxTransportSteps) probe.done = true;
    return probe.done;
}

MediumEvent medium_event(SceneTables scene, HitRecord hit, vec3 origin, vec3 direction, ActiveMediumList list,
                         int periodic_crossings, inout Pcg32 rng) {
    MediumEvent event = empty_medium_event();
    event.hit = hit;
    const PeriodicExit exit_ = periodic_exit_distance(scene.tiling, origin, direction);
    event.exit_distance = exit_.distance;
    event.exit_axis = exit_.axis;

    const TransportStep next = next_transport_step(scene, event.hit, exit_, periodic_crossings);

    if (list.count > 0) {
        const float u_distance = next_float(rng);
        const CombinedFreePathSample free_path = sample_combined_free_path_native(
            scene.media_count, list.medium_ids, list.count, direction, u_distance, 0.0);
        if (free_path.sigma_total > 0.0 && next.distance > free_path.distance) {
            // the same extinction sum as the free path's, so a slot is always found
            const int chosen = select_active_medium(list, scene, direction, next_float(rng));
            const int slot = chosen > 0 ? chosen : 0;
            event.kind = kMediumEventCollision;
            event.distance = free_path.distance;
            event.position = origin + free_path.distance * direction;
            event.medium_id = list.medium_ids[slot];
            event.instance_id = list.instance_ids[slot];
            return event;
        }
    }
    if (next.cross_tile) {
        event.kind = kMediumEventPeriodicExit;
        event.distance = exit_.distance;
        event.position = origin + exit_.distance * direction;
        return event;
    }
    if (event.hit.hit) {
        const int medium_at_hit = boundary_medium(scene, event.hit.material_id);
        event.kind = medium_at_hit >= 0 ? kMediumEventBoundary : kMediumEventSurface;
        event.distance = event.hit.t;
        event.position = event.hit.position;
        event.medium_id = medium_at_hit;
        event.instance_id = event.hit.instance_id;
    }
    return event;
}

#ifdef VORN_RAY_QUERY
ActiveMediumList collect_enclosing_media(SceneTables scene, vec3 origin, vec3 direction) {
    EnclosingMediaProbe probe = enclosing_media_probe(origin);
    while (!take_enclosing_media_hit(probe, scene, closest_hit(probe.origin, direction, kTransportNear, kTransportFar),
                                     direction)) {
    }
    return probe.list;
}

MediumEvent next_medium_event(SceneTables scene, vec3 origin, vec3 direction, ActiveMediumList list,
                              int periodic_crossings, inout Pcg32 rng) {
    return medium_event(scene, closest_hit(origin, direction, kTransportNear, kTransportFar), origin, direction, list,
                        periodic_crossings, rng);
}
#endif

#endif  // VORN_MATERIAL_MEDIUM_IDS_BINDING

#endif
