// GLSL twin of core/transport_steps.h: the steps of paths through periodic tiles and optical turbid
// media over the records of medium_transport.glsl, same names and argument order as the C++, under the
// rules stated in sampling.glsl and optical_turbid_media.glsl (include that file first: the media table
// is its `vorn_optical_media[]`, the C++ argument `const OpticalTurbidMedium* media` is dropped and
// media_count stays).
//
// Further rules of this file: a record the C++ default-constructs is made by a function named after its
// type (hit_record(), medium_optical_depth_record(), empty_active_medium_list(), ...); the nullable `const ActiveMediumList* tracked` is a
// flag plus the list. The C++ steps that trace rays take a TransportScene adapter; here the adapter is
// the set of functions below whose prototypes the including shader implements (the C++ method m()
// becomes transport_m()): the backward programs answer them from their own ray queries, the twin
// harness from a scene of planes.
#ifndef VORN_TRANSPORT_STEPS_GLSL
#define VORN_TRANSPORT_STEPS_GLSL

#include "cmath.glsl"
#include "medium_transport.glsl"
#include "sampling.glsl"
#include "world_geometry.glsl"

#ifndef VORN_OPTICAL_TURBID_MEDIA_GLSL
#error "include optical_turbid_media.glsl before transport_steps.glsl"
#endif

float medium_extinction_along(int medium, vec3 direction) { return medium_extinction(medium, direction); }

bool track_medium(inout ActiveMediumList tracked, int medium_id, int instance_id) {
    if (find_active_medium(tracked, medium_id, instance_id) >= 0) return true;
    if (tracked.count == kMaxOverlappingMedia) return false;
    tracked.medium_ids[tracked.count] = medium_id;
    tracked.instance_ids[tracked.count] = instance_id;
    tracked.path_lengths[tracked.count] = 0.0;
    ++tracked.count;
    return true;
}

void track_camera_segment(inout ActiveMediumList tracked, ActiveMediumList current, float length_) {
    VORN_LOOP for (int j = 0; j < tracked.count; ++j) {
        if (find_active_medium(current, tracked.medium_ids[j], tracked.instance_ids[j]) >= 0) {
            tracked.path_lengths[j] += length_;
        }
    }
}

float active_medium_extinction(ActiveMediumList list, int media_count, vec3 direction) {
    float sigma = 0.0;
    VORN_LOOP for (int i = 0; i < list.count; ++i) {
        sigma += active_slot_extinction(media_count, list.medium_ids[i], direction);
    }
    return sigma;
}

int select_active_medium(ActiveMediumList list, int media_count, vec3 direction, float u) {
    const float total = active_medium_extinction(list, media_count, direction);
    if (list.count <= 0 || !(total > 0.0)) return -1;
    return select_turbid_medium(media_count, list.medium_ids, list.count, direction, u, total);
}

float free_path_length(float u, float sigma) { return -logf(fmaxf(1.0 - u, 1e-7)) / sigma; }

TransportStep next_transport_step(int num_repetitions, int periodic_crossings, bool hit, float hit_distance,
                                  bool hit_is_medium_boundary, PeriodicExit exit_) {
    const bool crossing_left = periodic_crossings < num_repetitions && exit_.axis != -1;
    TransportStep step = transport_step();
    step.cross_tile = tile_wall_comes_first(crossing_left, hit, hit_distance, hit && hit_is_medium_boundary,
                                            exit_.distance);
    if (step.cross_tile) {
        step.distance = exit_.distance;
    } else if (hit) {
        step.distance = hit_distance;
    }
    return step;
}

vec3 enter_periodic_tile(RepetitiveConfig tiling, float max_height, vec3 o, vec3 d) {
    const float X = tiling.scene_x_size;
    const float Y = tiling.scene_y_size;
    if (tiling.num_repetitions <= 0 || !(X > 0.0) || !(Y > 0.0)) return o;
    float gx = o.x;
    float gy = o.y;
    if (o.z > max_height && d.z < -kParallelToWall) {
        const float t = (o.z - max_height) / -d.z;
        gx = o.x + t * d.x;
        gy = o.y + t * d.y;
    }
    if (gx > X) {
        o.x += -trunc(gx / X) * X;
    } else if (gx < 0.0) {
        o.x += trunc((X - gx) / X) * X;
    }
    if (gy > Y) {
        o.y += -trunc(gy / Y) * Y;
    } else if (gy < 0.0) {
        o.y += trunc((Y - gy) / Y) * Y;
    }
    float h = 0.0;
    for (int axis = 0; axis < 2; ++axis) {
        const float p = axis == 0 ? o.x : o.y;
        const float dp = axis == 0 ? d.x : d.y;
        const float size = axis == 0 ? X : Y;
        float entry = 0.0;
        if (p > size && dp < -kParallelToWall) {
            entry = fmaxf(0.0, (size - p) / dp);
        } else if (p < 0.0 && dp > kParallelToWall) {
            entry = fmaxf(0.0, -p / dp);
        }
        h = fmaxf(h, entry);
    }
    if (h > 0.0) {
        o = o + fmaxf(h - kTileReentryBack, 0.0) * d;
        o.x = fminf(fmaxf(o.x, 0.001), X - 0.001);
        o.y = fminf(fmaxf(o.y, 0.001), Y - 0.001);
    }
    return o;
}

float plain_transmittance(MediumOpticalDepth record) { return record.blocked ? 0.0 : exp(-record.optical_depth); }

float hotspot_transmittance(int media_count, MediumOpticalDepth record, ActiveMediumList tracked, vec3 sun,
                            vec3 view) {
    if (record.blocked) return 0.0;
    float factor = 1.0;
    float tracked_depth = 0.0;
    VORN_LOOP for (int j = 0; j < tracked.count; ++j) {
        const int id = tracked.medium_ids[j];
        const float ls = record.tracked_distances[j];
        const float tau = record.tracked_optical_depths[j];
        if (id < 0 || id >= media_count || !(ls > 0.0) || !(tau > 0.0)) continue;
        const float lv = tracked.path_lengths[j];
        const float l = vorn_optical_media[id].leaf_characteristic_length;
        float f;
        if (lv > 0.0 && l > 0.0) {
            const float sigma_s = medium_extinction_along(id, sun);
            const float delta = length(sun - view);
            if (delta <= 1e-6) {
                // the sun path re-travels the viewed leaves; only its part beyond the camera path counts
                f = -sigma_s * fmaxf(0.0, ls - lv);
            } else {
                const float sigma_v = medium_extinction_along(id, view);
                const float x = delta / l;
                const float m = fminf(lv, ls);
                const float overlap = fminf(sqrt(fmaxf(0.0, sigma_v * sigma_s)) * (-expm1f(-x * m)) / x,
                                            fminf(sigma_s * ls, sigma_v * lv));
                f = fminf(0.0, overlap - tau);
            }
        } else {
            f = -tau;
        }
        factor *= exp(f);
        tracked_depth += tau;
    }
    return exp(-fmaxf(0.0, record.optical_depth - tracked_depth)) * factor;
}

float russian_roulette_survival(float largest_weight, inout Pcg32 rng) {
    const float q = fminf(0.95, largest_weight);
    const float u = next_float(rng);
    if (u >= q || q <= 0.0) return 0.0;
    return q;
}

// ----- steps that trace rays -------------------------------------------------------------------------
// The TransportScene adapter of the C++: the shader implements the prototypes below (the harness over
// its scripted scene). The steppers (take_*_hit) need only the methods that trace nothing; the loops
// collect_enclosing_media and medium_optical_depth also call transport_closest, so a program that
// traces each ray at one place of its own runs the steppers instead.
HitRecord transport_closest(vec3 origin, vec3 direction);
int transport_boundary_medium(int material_id);
int transport_medium_orientation(int medium);
int transport_media_count();
RepetitiveConfig transport_tiling();
// Only for occluded_through_tiles: anything between kTransportNear and t_far along the ray.
bool transport_occluded(vec3 origin, vec3 direction, float t_far);

// The instances a probe has seen are not in its record but in vorn_probe_seen, one array per
// invocation: copying 128 values in and out of every step would swell the program, and an invocation
// runs one probe at a time.
struct EnclosingMediaProbe {
    ActiveMediumList list;
    vec3 origin;  // where the probe's next ray starts
    int seen_count;
    int step;
    bool done;
};

int vorn_probe_seen[kMaxTransportSteps];

EnclosingMediaProbe enclosing_media_probe(vec3 origin) {
    EnclosingMediaProbe probe;
    probe.list = empty_active_medium_list();
    probe.origin = origin;
    probe.seen_count = 0;
    probe.step = 0;
    probe.done = false;
    return probe;
}

bool take_enclosing_media_hit(inout EnclosingMediaProbe probe, HitRecord hit, vec3 direction) {
    if (!hit.hit) {
        probe.done = true;
        return true;
    }
    const int medium = transport_boundary_medium(hit.material_id);
    if (medium >= 0) {
        bool known = false;
        VORN_LOOP for (int k = 0; k < probe.seen_count; ++k) {
            if (vorn_probe_seen[k] == hit.instance_id) {
                known = true;
                break;
            }
        }
        if (!known) {
            if (probe.seen_count == kMaxTransportSteps) {
                probe.done = true;
                return true;
            }
            vorn_probe_seen[probe.seen_count++] = hit.instance_id;
            const int orientation = transport_medium_orientation(medium);
            const bool leaving = (orientation == 1 && hit.is_back_face) || (orientation == -1 && !hit.is_back_face);
            if (leaving && find_active_medium(probe.list, medium, hit.instance_id) < 0) {
                if (probe.list.count == kMaxOverlappingMedia) {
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

// The closest hit of a ray carried through the periodic tiles: after a miss the ray re-enters through the
// wall opposite the one it leaves by, at most num_repetitions times, so the hit lies in the tile (its t
// counts from the last re-entry). One transport_closest call site, so a ray-query program compiles one
// traversal for it.
HitRecord closest_hit_through_tiles(RepetitiveConfig tiling, vec3 origin, vec3 direction) {
    HitRecord hit;
    VORN_LOOP for (int crossing = 0;; ++crossing) {
        hit = transport_closest(origin, direction);
        if (hit.hit || crossing >= tiling.num_repetitions) break;
        const PeriodicExit exit_ = periodic_exit_distance(tiling, origin, direction);
        if (exit_.axis < 0) break;
        origin = tile_reentry_origin(tiling, origin + exit_.distance * direction, direction, exit_.axis);
    }
    return hit;
}

// Occlusion through the periodic tiles: the ray, then its copies re-entering through the opposite tile
// walls, at most num_repetitions times, until t_far is used up; each copy's query starts just outside the
// wall. One transport_occluded call site, as above.
bool occluded_through_tiles(RepetitiveConfig tiling, vec3 origin, vec3 direction, float t_far) {
    const bool tiled = tiling.num_repetitions > 0 && tiling.scene_x_size > 0.0 && tiling.scene_y_size > 0.0;
    vec3 point = origin;
    float remaining = t_far;
    float back = 0.0;  // kTileReentryBack once the ray has re-entered
    VORN_LOOP for (int repetition = 0;; ++repetition) {
        if (transport_occluded(point - back * direction, direction, remaining + back)) return true;
        if (!tiled || repetition >= tiling.num_repetitions) return false;
        const PeriodicExit exit_ = periodic_exit_distance(tiling, point, direction);
        if (exit_.axis < 0) return false;
        point = wrap_to_opposite_wall(tiling, point + exit_.distance * direction, direction, exit_.axis);
        remaining -= exit_.distance;
        if (remaining <= 0.0) return false;
        back = kTileReentryBack;
    }
    return false;
}

ActiveMediumList collect_enclosing_media(vec3 origin, vec3 direction) {
    EnclosingMediaProbe probe = enclosing_media_probe(origin);
    while (!take_enclosing_media_hit(probe, transport_closest(probe.origin, direction), direction)) {
    }
    return probe.list;
}

struct OpticalDepthWalk {
    MediumOpticalDepth result;
    vec3 origin;  // where the walk's next ray starts
    float lead;   // how far that lies along the ray past the walk's point
    ActiveMediumList list;
    int crossings;
    int step;
    bool done;
};

OpticalDepthWalk optical_depth_walk(vec3 origin, ActiveMediumList list) {
    return OpticalDepthWalk(medium_optical_depth_record(), origin, 0.0, list, 0, 0, false);
}

bool optical_depth_walk_continues(inout OpticalDepthWalk walk) {
    if (walk.done) return false;
    if (walk.step >= kMaxTransportSteps) {
        walk.result.blocked = true;
        walk.done = true;
        return false;
    }
    return true;
}

bool take_optical_depth_hit(inout OpticalDepthWalk walk, HitRecord hit, vec3 direction, bool has_tracked,
                            ActiveMediumList tracked) {
    const int media_count = transport_media_count();
    const bool hit_any = hit.hit;
    const RepetitiveConfig tiling = transport_tiling();
    const PeriodicExit exit_ = periodic_exit_distance(tiling, walk.origin, direction);
    const bool boundary = hit_any && transport_boundary_medium(hit.material_id) >= 0;
    const TransportStep next =
        next_transport_step(tiling.num_repetitions, walk.crossings, hit_any, hit.t, boundary, exit_);

    if (walk.list.count > 0) {
        const float sigma = active_medium_extinction(walk.list, media_count, direction);
        if (!hit_any && !next.cross_tile && sigma > 0.0) {
            // the ray would leave the scene inside a medium
            walk.result.blocked = true;
            walk.done = true;
            return false;
        }
        const float segment = next.distance + walk.lead;
        walk.result.optical_depth += sigma * segment;
        if (has_tracked) {
            VORN_LOOP for (int j = 0; j < tracked.count; ++j) {
                if (find_active_medium(walk.list, tracked.medium_ids[j], tracked.instance_ids[j]) < 0) continue;
                walk.result.tracked_distances[j] += segment;
                const int id = tracked.medium_ids[j];
                if (id >= 0 && id < media_count) {
                    walk.result.tracked_optical_depths[j] += medium_extinction_along(id, direction) * segment;
                }
            }
        }
    }

    if (next.cross_tile) {
        reenter_tile(tiling, exit_, direction, walk.origin, walk.lead);
        ++walk.crossings;
        return true;
    }
    ++walk.step;
    if (!hit_any) {
        walk.done = true;
        return false;
    }
    const int medium = transport_boundary_medium(hit.material_id);
    if (medium < 0) {
        walk.result.blocked = true;
        walk.done = true;
        return false;
    }
    transport_medium_orientation(medium);  // refuses a medium outside the table
    if (!toggle_active_medium(walk.list, medium, hit.instance_id)) {
        walk.result.blocked = true;
        walk.done = true;
        return false;
    }
    walk.origin = hit.position + kPastSurface * direction;
    walk.lead = kPastSurface;
    return false;
}

MediumOpticalDepth medium_optical_depth(inout vec3 origin, vec3 direction, inout ActiveMediumList list,
                                        bool has_tracked, ActiveMediumList tracked) {
    OpticalDepthWalk walk = optical_depth_walk(origin, list);
    while (optical_depth_walk_continues(walk)) {
        if (take_optical_depth_hit(walk, transport_closest(walk.origin, direction), direction, has_tracked, tracked)) {
            walk.list = collect_enclosing_media(walk.origin, direction);
        }
    }
    origin = walk.origin;
    list = walk.list;
    return walk.result;
}

#endif
